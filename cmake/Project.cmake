# Shared options, dependencies and the helpers every module uses.

add_library(tsb_warnings INTERFACE)
target_compile_options(tsb_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wconversion -Wshadow -Wno-missing-field-initializers)

add_library(tsb_deps INTERFACE)
if(WIN32)
  # The cross build sees only the boost and nlohmann header folders, never all of /usr/include.
  set(_sysinc ${CMAKE_BINARY_DIR}/sysinc)
  file(MAKE_DIRECTORY ${_sysinc})
  foreach(_dir boost nlohmann)
    if(NOT EXISTS ${_sysinc}/${_dir})
      file(CREATE_LINK /usr/include/${_dir} ${_sysinc}/${_dir} SYMBOLIC)
    endif()
  endforeach()
  target_include_directories(tsb_deps SYSTEM INTERFACE ${_sysinc})
  target_compile_definitions(tsb_deps INTERFACE
    _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE BOOST_ALL_NO_LIB)
  target_link_libraries(tsb_deps INTERFACE ws2_32 mswsock bcrypt)
else()
  find_package(Threads REQUIRED)
  find_package(nlohmann_json 3 REQUIRED)
  find_package(Boost 1.81 REQUIRED)
  target_link_libraries(tsb_deps INTERFACE nlohmann_json::nlohmann_json Boost::headers Threads::Threads ${CMAKE_DL_LIBS})
endif()
target_compile_definitions(tsb_deps INTERFACE BOOST_ASIO_NO_DEPRECATED)

# Executables and the simulator run on their own under Windows: no MinGW runtime DLLs beside them.
function(tsb_static_runtime target)
  if(WIN32)
    # MinGW's C++23 libstdc++ defines type_info::operator== both inline and in libstdc++.a; the two are
    # the same function, so the duplicate is harmless.
    target_link_options(${target} PRIVATE -static -static-libgcc -static-libstdc++ -Wl,--allow-multiple-definition)
  endif()
endfunction()

set(TSB_UNITY_SRC 4 CACHE STRING "Product source files compiled together in one unit (0: one by one)")

# tsb_module(name DIRS dir... DEPS dep...): one static library from every .cpp in the given folders.
function(tsb_module name)
  cmake_parse_arguments(M "" "" "DIRS;DEPS;EXCLUDE" ${ARGN})
  set(_sources)
  foreach(_dir ${M_DIRS})
    file(GLOB _found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${_dir}/*.cpp)
    list(APPEND _sources ${_found})
  endforeach()
  foreach(_ex ${M_EXCLUDE})
    list(FILTER _sources EXCLUDE REGEX "${_ex}")
  endforeach()
  if(NOT _sources)
    # A module whose sources have not landed yet: headers only.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE tsb_deps ${M_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${_sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC tsb_deps ${M_DEPS} PRIVATE tsb_warnings)
  # A few sources compiled together (a unity build): they share their headers and template instances.
  if(TSB_UNITY_SRC)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TSB_UNITY_SRC})
  endif()
endfunction()
