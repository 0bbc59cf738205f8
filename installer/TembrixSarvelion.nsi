; The Windows installer: per user, no administrator rights. Installs the bridge, default settings, the
; device simulator and the folder for the register's own library, with Start-menu entries and an entry in
; the list of installed programs. Built by the `installer` target of the windows preset:
;   makensis -DVERSION=... -DVERSION_QUAD=a.b.c.d -DDIST=<dist/windows> -DOUTFILE=<setup.exe> TembrixSarvelion.nsi
; Upgrading installs over the old files and keeps appsettings.json; uninstalling keeps the settings and
; the logs unless the operator ticks them (or passes /PURGE to a silent uninstall).

Unicode true
; The bridge exists only as a 64-bit program; a 64-bit installer also runs where only 64-bit Wine is.
Target amd64-unicode
RequestExecutionLevel user
SetCompressor /SOLID lzma
ManifestDPIAware true

!ifndef VERSION | DIST | OUTFILE | VERSION_QUAD
  !error "VERSION, VERSION_QUAD, DIST and OUTFILE must be defined"
!endif

!define PRODUCT "Tembrix x Sarvelion Bridge"
!define PUBLISHER "Tembrix"
!define EXE "TembrixSarvelion.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\TembrixSarvelionBridge"
!define DASHBOARD_URL "http://localhost:5150/"

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
; The user's own programs folder: writable without elevation, like other per-user installs.
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION_QUAD}"
VIFileVersion "${VERSION_QUAD}"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Copyright Tembrix"

!define MUI_ICON "${NSISDIR}/Contrib/Graphics/Icons/modern-install.ico"
!define MUI_UNICON "${NSISDIR}/Contrib/Graphics/Icons/modern-uninstall.ico"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE}"
!define MUI_FINISHPAGE_RUN_TEXT "Start the bridge now"
!define MUI_FINISHPAGE_RUN_NOTCHECKED
!define MUI_FINISHPAGE_SHOWREADME "$INSTDIR\dlls\Windows\x64\README.txt"
!define MUI_FINISHPAGE_SHOWREADME_TEXT "Show where the register's library goes"
!define MUI_FINISHPAGE_SHOWREADME_NOTCHECKED
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

Section "Bridge" SecBridge
  SectionIn RO
  SetOutPath "$INSTDIR"
  SetOverwrite on
  File "${DIST}/${EXE}"
  ; The shop's own settings survive every upgrade: only a first install writes the default file.
  SetOverwrite off
  File "/oname=appsettings.json" "appsettings.json"
  SetOverwrite on

  SetOutPath "$INSTDIR\dlls\sim"
  File "${DIST}/dlls/sim/devicesim.dll"
  File "${DIST}/dlls/sim/GMP.XML"
  SetOverwrite off
  ; The simulator's fault rules are settings too (a tester may have written some).
  File "${DIST}/dlls/sim/devicesim.json"
  SetOverwrite on

  SetOutPath "$INSTDIR\dlls\Windows\x64"
  File "${DIST}/dlls/Windows/x64/README.txt"

  ; Shortcuts start in the install folder, so a relative path in a shortcut's target is never needed.
  SetOutPath "$INSTDIR"
  CreateDirectory "$SMPROGRAMS\${PRODUCT}"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0
  WriteINIStr "$SMPROGRAMS\${PRODUCT}\${PRODUCT} Dashboard.url" "InternetShortcut" "URL" "${DASHBOARD_URL}"

  WriteUninstaller "$INSTDIR\uninstall.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE},0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" "$0"
SectionEnd

Section "un.Program files" UnSecProgram
  SectionIn RO
  Delete "$INSTDIR\${EXE}"
  Delete "$INSTDIR\uninstall.exe"
  Delete "$INSTDIR\dlls\sim\devicesim.dll"
  Delete "$INSTDIR\dlls\sim\GMP.XML"
  Delete "$INSTDIR\dlls\sim\devicesim.json"
  RMDir "$INSTDIR\dlls\sim"
  Delete "$INSTDIR\dlls\Windows\x64\README.txt"
  ; The register's library and its connection file are the shop's, not ours: a folder still holding
  ; them stays (RMDir only removes empty folders).
  RMDir "$INSTDIR\dlls\Windows\x64"
  RMDir "$INSTDIR\dlls\Windows"
  RMDir "$INSTDIR\dlls"
  Delete "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk"
  Delete "$SMPROGRAMS\${PRODUCT}\${PRODUCT} Dashboard.url"
  RMDir "$SMPROGRAMS\${PRODUCT}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  RMDir "$INSTDIR"
SectionEnd

; Off unless ticked: the settings, the logs and whatever else is left in the folder, the register's
; library included.
Section /o "un.Settings, logs and the register's library" UnSecData
  RMDir /r "$INSTDIR"
SectionEnd

!insertmacro MUI_UNFUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${UnSecProgram} "The bridge, the simulator and the Start-menu entries."
  !insertmacro MUI_DESCRIPTION_TEXT ${UnSecData} "appsettings.json, the logs folder, the crash log and the files put into dlls\Windows\x64."
!insertmacro MUI_UNFUNCTION_DESCRIPTION_END

Function un.onInit
  ; A silent uninstall keeps the data unless told /PURGE.
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/PURGE" $1
  ${IfNot} ${Errors}
    SectionSetFlags ${UnSecData} ${SF_SELECTED}
  ${EndIf}
FunctionEnd
