; Installer of the Windows agent (makensis, from scripts/windows/package).
; Installs into the agent's directory for the current user, keeps an existing
; linkhub.conf and client/, starts the tray agent at logon and at the end of
; the installation, and registers itself with Add/Remove Programs (HKCU: no
; administrator needed). A running agent is ended before its files are
; replaced or removed. The uninstaller removes only the programs, never the
; settings or the backup data.
Unicode true
; 64-bit stubs: the programs are 64-bit, and a 64-bit Wine runs the installer too.
Target amd64-unicode
!ifndef VERSION
  !define VERSION "0.0.0"
!endif
!ifndef STAGE
  !error "STAGE (the directory with the files to install) must be defined"
!endif
!ifndef OUTFILE
  !define OUTFILE "linkhub-${VERSION}-win64-setup.exe"
!endif
!ifndef PUBLISHER
  !define PUBLISHER "The linkhub developers"
!endif
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\linkhub"
!define MENU "$SMPROGRAMS\linkhub"
; The agent's window class (shell/win32/MainWindow.cpp): WM_CLOSE ends the agent.
!define AGENT_WINDOW_CLASS "TMainW"
!define WM_CLOSE 0x0010

!include "LogicLib.nsh"

Name "linkhub ${VERSION}"
OutFile "${OUTFILE}"
Icon "${STAGE}\linkhub.ico"
UninstallIcon "${STAGE}\linkhub.ico"
InstallDir "C:\linkhub"
RequestExecutionLevel user
ShowInstDetails show
ShowUnInstDetails show

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; Ends the agent that runs from $INSTDIR: first as the operator would, by
; closing its window (it finishes the step it is in and leaves); an agent
; without a window (headless) or one that does not end in time is ended by
; force, which its design survives (every step is recorded before the next
; begins; its locks go with the process). Then waits until the programs can
; be replaced. Kept as a macro: the installer and the uninstaller each need
; their own copy.
!macro EndRunningAgent un
Function ${un}EndRunningAgent
  FindWindow $0 "${AGENT_WINDOW_CLASS}"
  ${If} $0 <> 0
    DetailPrint "Ending the running agent"
    SendMessage $0 ${WM_CLOSE} 0 0 /TIMEOUT=5000
    StrCpy $1 0
    ${Do}
      Sleep 250
      IntOp $1 $1 + 1
      FindWindow $0 "${AGENT_WINDOW_CLASS}"
      ${IfThen} $0 = 0 ${|} ${ExitDo} ${|}
    ${LoopWhile} $1 < 120
  ${EndIf}
  ; A program that still runs holds its file: no writing to it.
  StrCpy $1 0
  ${Do}
    ClearErrors
    StrCpy $2 ""
    ${If} ${FileExists} "$INSTDIR\linkhub.exe"
      FileOpen $0 "$INSTDIR\linkhub.exe" a
      ${If} ${Errors}
        StrCpy $2 "linkhub.exe"
      ${Else}
        FileClose $0
      ${EndIf}
    ${EndIf}
    ClearErrors
    ${If} ${FileExists} "$INSTDIR\rar.exe"
      FileOpen $0 "$INSTDIR\rar.exe" a
      ${If} ${Errors}
        StrCpy $2 "rar.exe"
      ${Else}
        FileClose $0
      ${EndIf}
    ${EndIf}
    ${If} $2 == ""
      Return
    ${EndIf}
    ${If} $1 = 0
      DetailPrint "Ending $2 (it holds its file)"
      nsExec::Exec '"$SYSDIR\taskkill.exe" /F /IM linkhub.exe'
      Pop $0
      nsExec::Exec '"$SYSDIR\taskkill.exe" /F /IM rar.exe'
      Pop $0
    ${EndIf}
    Sleep 250
    IntOp $1 $1 + 1
  ${LoopUntil} $1 >= 80
  DetailPrint "$2 is still in use"
FunctionEnd
!macroend
!insertmacro EndRunningAgent ""
!insertmacro EndRunningAgent "un."

Section "linkhub" SecAgent
  SetOutPath "$INSTDIR"
  ; A running agent holds its programs: end it first.
  Call EndRunningAgent
  File "${STAGE}\linkhub.exe"
  File "${STAGE}\linkhub-cds.exe"
  File "${STAGE}\linkhub-pack.exe"
  File "${STAGE}\rar.exe"
  File "${STAGE}\linkhub.ico"
  File "${STAGE}\linkhub.conf.example"
  File "${STAGE}\README-windows.txt"
  ; The operator's settings stay as they are; a first installation gets the example.
  IfFileExists "$INSTDIR\linkhub.conf" +2 0
    CopyFiles /SILENT "$INSTDIR\linkhub.conf.example" "$INSTDIR\linkhub.conf"
  ; client/ belongs to the accounting system: created when missing, never emptied.
  CreateDirectory "$INSTDIR\client"
  CreateShortCut "$SMSTARTUP\linkhub.lnk" "$INSTDIR\linkhub.exe" "" "$INSTDIR\linkhub.ico" 0

  ; The Start menu: the agent, its state (a console that stays open), and its
  ; directory, where its logs are: [log] file (relative to it), archiver.log,
  ; notify-command.log.
  CreateDirectory "${MENU}"
  CreateShortCut "${MENU}\linkhub.lnk" "$INSTDIR\linkhub.exe" "" "$INSTDIR\linkhub.ico" 0
  ; cmd /k strips the outer pair of quotes: the program's own stay.
  CreateShortCut "${MENU}\linkhub status.lnk" "$SYSDIR\cmd.exe" '/k ""$INSTDIR\linkhub.exe" --status --text"' \
    "$INSTDIR\linkhub.ico" 0
  CreateShortCut "${MENU}\linkhub log folder.lnk" "$INSTDIR"

  WriteUninstaller "$INSTDIR\uninstall.exe"
  ; Add/Remove Programs.
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "linkhub"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\linkhub.ico"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ; In KiB: the files this section installs, as makensis counted them.
  SectionGetSize ${SecAgent} $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0

  ; The agent runs from now on, as it will after every logon.
  Exec '"$INSTDIR\linkhub.exe"'
SectionEnd

Section "Uninstall"
  Call un.EndRunningAgent
  Delete "$SMSTARTUP\linkhub.lnk"
  Delete "${MENU}\linkhub.lnk"
  Delete "${MENU}\linkhub status.lnk"
  Delete "${MENU}\linkhub log folder.lnk"
  RMDir "${MENU}"
  Delete "$INSTDIR\linkhub.exe"
  Delete "$INSTDIR\linkhub-cds.exe"
  Delete "$INSTDIR\linkhub-pack.exe"
  Delete "$INSTDIR\rar.exe"
  Delete "$INSTDIR\linkhub.ico"
  Delete "$INSTDIR\linkhub.conf.example"
  Delete "$INSTDIR\README-windows.txt"
  Delete "$INSTDIR\uninstall.exe"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ; linkhub.conf, client/, the working directory with backup/ and bak/, zfilnm.txt
  ; and upload.state stay: they are the branch's settings and backup data.
SectionEnd
