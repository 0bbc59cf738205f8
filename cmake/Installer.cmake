# The Windows installer (NSIS) and the folder the release zip holds, made from the staged dist folder. Not
# part of ALL: `cmake --build --preset windows --target installer` (scripts/release zips the folder).
if(WIN32 AND TSB_DIST_DIR)
  find_program(TSB_MAKENSIS makensis)
  # NSIS takes a four-part numeric version for the installer's own version block: 2026.05.09 -> 2026.5.9.0.
  string(REGEX MATCHALL "[0-9]+" _parts "${TSB_VERSION}")
  list(APPEND _parts 0 0 0 0)
  list(SUBLIST _parts 0 4 _parts)
  set(_quad)
  foreach(_p ${_parts})
    math(EXPR _p "${_p} + 0")
    list(APPEND _quad ${_p})
  endforeach()
  list(JOIN _quad "." TSB_VERSION_QUAD)

  set(TSB_RELEASE_DIR ${CMAKE_BINARY_DIR}/release)
  set(TSB_SETUP_EXE ${TSB_RELEASE_DIR}/TembrixSarvelion-${TSB_VERSION}-setup.exe)
  # What ships: the staged files only (never logs of a trial run), with the debugging information that
  # the build keeps for developers stripped off. scripts/release zips this folder as it is. Microsoft's
  # WebView2Loader.dll ships as Microsoft built and signed it: stripping would break its signature.
  set(_payload ${TSB_RELEASE_DIR}/TembrixSarvelion-${TSB_VERSION})
  add_custom_target(release_payload
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${_payload}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_payload}/dlls/sim ${_payload}/dlls/Windows/x64
    COMMAND ${CMAKE_COMMAND} -E copy ${TSB_DIST_DIR}/TembrixSarvelion.exe ${TSB_DIST_DIR}/appsettings.json
            ${TSB_DIST_DIR}/WebView2Loader.dll ${TSB_DIST_DIR}/WebView2Loader.LICENSE.txt ${_payload}/
    COMMAND ${CMAKE_COMMAND} -E copy ${TSB_DIST_DIR}/dlls/sim/devicesim.dll ${TSB_DIST_DIR}/dlls/sim/GMP.XML
            ${TSB_DIST_DIR}/dlls/sim/devicesim.json ${_payload}/dlls/sim/
    COMMAND ${CMAKE_COMMAND} -E copy ${TSB_DIST_DIR}/dlls/Windows/x64/README.txt ${_payload}/dlls/Windows/x64/
    COMMAND ${CMAKE_STRIP} --strip-all ${_payload}/TembrixSarvelion.exe
    COMMAND ${CMAKE_STRIP} --strip-unneeded ${_payload}/dlls/sim/devicesim.dll
    DEPENDS stage
    COMMENT "Gathering ${_payload}")
  if(TSB_MAKENSIS)
    add_custom_target(installer
      COMMAND ${TSB_MAKENSIS} -V2 -DVERSION=${TSB_VERSION} -DVERSION_QUAD=${TSB_VERSION_QUAD}
              -DDIST=${_payload} -DOUTFILE=${TSB_SETUP_EXE}
              ${CMAKE_SOURCE_DIR}/installer/TembrixSarvelion.nsi
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/installer
      DEPENDS release_payload
      BYPRODUCTS ${TSB_SETUP_EXE}
      COMMENT "Making ${TSB_SETUP_EXE}")
  else()
    add_custom_target(installer
      COMMAND ${CMAKE_COMMAND} -E echo "makensis not found: run scripts/install-deps" COMMAND false)
  endif()
endif()
