; The Windows installer: per user, no administrator rights. Installs the bridge with its WebView2 loader,
; default settings, the device simulator and the folder for the register's own library, with Start-menu
; entries, an entry in the list of installed programs and, unless unticked (/AUTOSTART=0 in a silent
; install), a start with Windows. Built by the `installer` target of the windows preset:
;   makensis -DVERSION=... -DVERSION_QUAD=a.b.c.d -DDIST=<dist/windows> -DOUTFILE=<setup.exe> TembrixSarvelion.nsi
; Upgrading installs over the old files and keeps appsettings.json; uninstalling keeps the settings and
; the logs unless the operator ticks them (or passes /PURGE to a silent uninstall).
; Without the Edge WebView2 runtime the finish page says to open the dashboard in a browser; a silent
; install, which has no finish page, writes that note to its standard output.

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
; The user's programs started at sign-in; the value's name is the product's.
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
; Where Task Manager keeps a startup entry the user switched off: left alone while our entry stays, so an
; upgrade does not switch it back on, and removed with our entry.
!define STARTUP_APPROVED_KEY "Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run"
; The Evergreen WebView2 runtime's entry in Edge's updater (per machine, or per user).
!define WEBVIEW2_CLIENT_KEY "Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "Sections.nsh"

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
Var FinishText
; Filled in by the last section: the usual words, and the runtime note when the runtime is missing.
!define MUI_FINISHPAGE_TEXT "$FinishText"
!define MUI_FINISHPAGE_TEXT_LARGE
!define MUI_COMPONENTSPAGE_NODESC
!insertmacro MUI_PAGE_COMPONENTS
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
  ; The bridge loads the loader from its own folder, never from the search path.
  File "${DIST}/WebView2Loader.dll"
  File "${DIST}/WebView2Loader.LICENSE.txt"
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

; Minimized, so the window is at hand in the taskbar without covering the till's screen at sign-in.
Section "Start with Windows" SecAutostart
  WriteRegStr HKCU "${RUN_KEY}" "${PRODUCT}" '"$INSTDIR\${EXE}" --minimized'
SectionEnd

Section "-Finish"
  ; Unticked: an entry an earlier install wrote goes.
  ${IfNot} ${SectionIsSelected} ${SecAutostart}
    DeleteRegValue HKCU "${RUN_KEY}" "${PRODUCT}"
    DeleteRegValue HKCU "${STARTUP_APPROVED_KEY}" "${PRODUCT}"
  ${EndIf}

  StrCpy $FinishText "${PRODUCT} has been installed on this computer."
  Call WebView2RuntimeVersion
  Pop $0
  ${If} $0 == ""
    StrCpy $1 "The Microsoft Edge WebView2 Runtime is not installed. Until it is, the bridge has no window: open the dashboard in a web browser at the address the bridge logs, by default$\r$\n${DASHBOARD_URL}"
    DetailPrint "$1"
    StrCpy $FinishText "$FinishText$\r$\n$\r$\n$1"
    ${If} ${Silent}
      Push "$1"
      Call WriteStdout
    ${EndIf}
  ${Else}
    DetailPrint "Found the Microsoft Edge WebView2 Runtime $0"
  ${EndIf}
SectionEnd

; Reads a WebView2 runtime version into $0 unless an earlier place gave one; 0.0.0.0 is what is left
; behind when the runtime was removed.
!macro READ_WEBVIEW2_VERSION ROOT SUBKEY
  ${If} $0 == ""
    ReadRegStr $0 ${ROOT} "${SUBKEY}" "pv"
    ${If} $0 == "0.0.0.0"
      StrCpy $0 ""
    ${EndIf}
  ${EndIf}
!macroend

; Pushes the version of the Evergreen WebView2 runtime, installed per machine (as a 32-bit or a 64-bit
; program) or per user, or "" when there is none.
Function WebView2RuntimeVersion
  Push $0
  StrCpy $0 ""
  SetRegView 64
  !insertmacro READ_WEBVIEW2_VERSION HKLM "SOFTWARE\WOW6432Node\${WEBVIEW2_CLIENT_KEY}"
  !insertmacro READ_WEBVIEW2_VERSION HKLM "SOFTWARE\${WEBVIEW2_CLIENT_KEY}"
  !insertmacro READ_WEBVIEW2_VERSION HKCU "Software\${WEBVIEW2_CLIENT_KEY}"
  SetRegView default
  Exch $0
FunctionEnd

; Writes the string on the stack and a line end to the standard output, when the caller gave one (a
; script that redirects it); otherwise the text goes nowhere, as a Windows program's output does.
Function WriteStdout
  Exch $0
  Push $1
  Push $2
  StrCpy $0 "$0$\r$\n"
  StrLen $2 $0
  System::Call 'kernel32::GetStdHandle(i -11) p .r1'
  ${If} $1 P<> 0
  ${AndIf} $1 P<> -1
    System::Call 'kernel32::WriteFile(p r1, m r0, i r2, *i .r2, p 0)'
  ${EndIf}
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

Function .onInit
  ; /AUTOSTART=0 leaves the start with Windows off (and removes an earlier one); 1 or nothing turns it on.
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/AUTOSTART=" $1
  ${IfNot} ${Errors}
    ${If} $1 == "0"
      !insertmacro UnselectSection ${SecAutostart}
    ${ElseIf} $1 != "1"
      MessageBox MB_ICONSTOP "/AUTOSTART= takes 0 or 1, not $\"$1$\"." /SD IDOK
      SetErrorLevel 2
      Quit
    ${EndIf}
  ${EndIf}
FunctionEnd

Section "un.Program files" UnSecProgram
  SectionIn RO
  Delete "$INSTDIR\${EXE}"
  Delete "$INSTDIR\WebView2Loader.dll"
  Delete "$INSTDIR\WebView2Loader.LICENSE.txt"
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
  DeleteRegValue HKCU "${RUN_KEY}" "${PRODUCT}"
  DeleteRegValue HKCU "${STARTUP_APPROVED_KEY}" "${PRODUCT}"
  RMDir "$INSTDIR"
SectionEnd

; Off unless ticked: the settings, the logs and whatever else is left in the folder, the register's
; library included.
Section /o "un.Settings, logs and the register's library" UnSecData
  RMDir /r "$INSTDIR"
SectionEnd

!insertmacro MUI_UNFUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${UnSecProgram} "The bridge, the simulator, the Start-menu entries and the start with Windows."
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
