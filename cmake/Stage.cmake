# Stages a runnable folder: the executable (on Linux with its window module), its settings, and the device
# simulator with its files; on Windows also the empty home of the register's library with its note, and the
# WebView2 loader with its licence.
if(TSB_DIST_DIR)
  if(WIN32)
    set(_settings ${CMAKE_SOURCE_DIR}/config/appsettings.windows.json)
  else()
    set(_settings ${CMAKE_SOURCE_DIR}/config/appsettings.linux.json)
  endif()
  set(_commands
    COMMAND ${CMAKE_COMMAND} -E make_directory ${TSB_DIST_DIR}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:TembrixSarvelion> ${TSB_DIST_DIR}/
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${_settings} ${TSB_DIST_DIR}/appsettings.json)
  if(WIN32)
    # Where the register's own library goes, with a note saying so for the shop that unpacks the folder.
    list(APPEND _commands
      COMMAND ${CMAKE_COMMAND} -E make_directory ${TSB_DIST_DIR}/dlls/Windows/x64
      COMMAND ${CMAKE_COMMAND} -E copy_if_different ${CMAKE_SOURCE_DIR}/config/vendor-library.txt
              ${TSB_DIST_DIR}/dlls/Windows/x64/README.txt)
    # The window's WebView2 loader, which the executable loads from its own folder, with the licence
    # under which Microsoft lets it be passed on.
    list(APPEND _commands
      COMMAND ${CMAKE_COMMAND} -E copy_if_different ${TSB_WEBVIEW2_LOADER} ${TSB_DIST_DIR}/
      COMMAND ${CMAKE_COMMAND} -E copy_if_different ${TSB_WEBVIEW2_LICENSE}
              ${TSB_DIST_DIR}/WebView2Loader.LICENSE.txt)
  endif()
  set(_deps TembrixSarvelion)
  if(TARGET tsb_window_gtk)
    list(APPEND _commands
      COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:tsb_window_gtk> ${TSB_DIST_DIR}/)
    list(APPEND _deps tsb_window_gtk)
  endif()
  if(TARGET devicesim)
    list(APPEND _commands
      COMMAND ${CMAKE_COMMAND} -E make_directory ${TSB_DIST_DIR}/dlls/sim
      COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:devicesim> ${TSB_DIST_DIR}/dlls/sim/
      COMMAND ${CMAKE_COMMAND} -E copy_if_different ${CMAKE_SOURCE_DIR}/config/GMP.XML ${TSB_DIST_DIR}/dlls/sim/GMP.XML
      COMMAND ${CMAKE_COMMAND} -E copy_if_different ${CMAKE_SOURCE_DIR}/config/devicesim.json ${TSB_DIST_DIR}/dlls/sim/devicesim.json)
    list(APPEND _deps devicesim)
  endif()
  add_custom_target(stage ALL ${_commands} DEPENDS ${_deps} COMMENT "Staging ${TSB_DIST_DIR}")
endif()
