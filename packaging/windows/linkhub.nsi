; Installer of the Windows agent (makensis, from scripts/windows/package).
; Installs into the agent's directory, keeps an existing linkhub.conf and
; client/, starts the tray agent at logon; the uninstaller removes only the
; programs, never the settings or the backup data.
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

Name "linkhub ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "C:\linkhub"
RequestExecutionLevel user
ShowInstDetails show
ShowUnInstDetails show

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section "linkhub"
  SetOutPath "$INSTDIR"
  ; A running agent holds its programs: end it first (it closes cleanly on WM_CLOSE / Ctrl+C).
  File "${STAGE}\linkhub.exe"
  File "${STAGE}\linkhub-cds.exe"
  File "${STAGE}\linkhub-pack.exe"
  File "${STAGE}\rar.exe"
  File "${STAGE}\linkhub.conf.example"
  File "${STAGE}\README-windows.txt"
  ; The operator's settings stay as they are; a first installation gets the example.
  IfFileExists "$INSTDIR\linkhub.conf" +2 0
    CopyFiles /SILENT "$INSTDIR\linkhub.conf.example" "$INSTDIR\linkhub.conf"
  ; client/ belongs to the accounting system: created when missing, never emptied.
  CreateDirectory "$INSTDIR\client"
  CreateShortCut "$SMSTARTUP\linkhub.lnk" "$INSTDIR\linkhub.exe" "" "$INSTDIR\linkhub.exe" 0
  WriteUninstaller "$INSTDIR\uninstall.exe"
SectionEnd

Section "Uninstall"
  Delete "$SMSTARTUP\linkhub.lnk"
  Delete "$INSTDIR\linkhub.exe"
  Delete "$INSTDIR\linkhub-cds.exe"
  Delete "$INSTDIR\linkhub-pack.exe"
  Delete "$INSTDIR\rar.exe"
  Delete "$INSTDIR\linkhub.conf.example"
  Delete "$INSTDIR\README-windows.txt"
  Delete "$INSTDIR\uninstall.exe"
  ; linkhub.conf, client/, the working directory with backup/ and bak/, zfilnm.txt
  ; and upload.state stay: they are the branch's settings and backup data.
SectionEnd
