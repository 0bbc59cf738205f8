# The WebView2 SDK for the Windows build: its header and x64 loader, restored from NuGet by
# scripts/install-deps at the version cmake/webview2/WebView2Sdk.csproj pins. Defines the interface target
# tsb_webview2_sdk (the header, with our own EventToken.h for MinGW) and TSB_WEBVIEW2_LOADER (the DLL that
# ships beside the executable) and TSB_WEBVIEW2_LICENSE.
file(READ ${CMAKE_SOURCE_DIR}/cmake/webview2/WebView2Sdk.csproj _csproj)
string(REGEX MATCH "\"Microsoft.Web.WebView2\" Version=\"([^\"]+)\"" _found "${_csproj}")
set(TSB_WEBVIEW2_VERSION ${CMAKE_MATCH_1})
set(TSB_WEBVIEW2_DIR ${CMAKE_SOURCE_DIR}/build/nuget/microsoft.web.webview2/${TSB_WEBVIEW2_VERSION}
    CACHE PATH "The restored Microsoft.Web.WebView2 package")
set(TSB_WEBVIEW2_LOADER ${TSB_WEBVIEW2_DIR}/build/native/x64/WebView2Loader.dll)
set(TSB_WEBVIEW2_LICENSE ${TSB_WEBVIEW2_DIR}/LICENSE.txt)
if(NOT EXISTS ${TSB_WEBVIEW2_DIR}/build/native/include/WebView2.h OR NOT EXISTS ${TSB_WEBVIEW2_LOADER})
  # A Windows executable without its window must not be built by accident.
  message(FATAL_ERROR "The WebView2 SDK ${TSB_WEBVIEW2_VERSION} is not in ${TSB_WEBVIEW2_DIR}: "
                      "run scripts/install-deps, which restores it from NuGet")
endif()
add_library(tsb_webview2_sdk INTERFACE)
target_include_directories(tsb_webview2_sdk SYSTEM INTERFACE
  ${CMAKE_SOURCE_DIR}/src/window/sdk_compat ${TSB_WEBVIEW2_DIR}/build/native/include)
target_link_libraries(tsb_webview2_sdk INTERFACE ole32 oleaut32 user32)
