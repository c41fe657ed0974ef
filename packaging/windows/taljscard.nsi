; The Windows installer of TalJsCard: the resident program and the download tool in
; Program Files\Korvane\TalJsCard, a start-menu entry, the program started at every logon, and an
; uninstaller that takes all of it away again (the log and the accounts in the machine's program
; data stay: they are the user's). Made by the build:
;   makensis -DVERSION=1.1.1 -DBUILD_DIR=<build folder> -DOUT_FILE=<setup.exe> taljscard.nsi
; Silent: taljscard-setup.exe /S, uninstall.exe /S.
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma

!include "x64.nsh"

!ifndef VERSION
  !error "VERSION is not defined"
!endif

Name "TalJsCard ${VERSION}"
OutFile "${OUT_FILE}"
InstallDir "$PROGRAMFILES64\Korvane\TalJsCard"
RequestExecutionLevel admin
ShowInstDetails show

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\TalJsCard"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Function .onInit
  SetRegView 64
FunctionEnd

Function un.onInit
  SetRegView 64
FunctionEnd

Section "TalJsCard"
  SetOutPath "$INSTDIR"
  File "${BUILD_DIR}/taljscard.exe"
  File "${BUILD_DIR}/taljscard-download.exe"
  ; libgcrypt (LGPL) and its error library, as DLLs a user may replace.
  File "${BUILD_DIR}/libgcrypt-20.dll"
  File "${BUILD_DIR}/libgpg-error-0.dll"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  ; For every user: the start menu and the logon of each.
  SetShellVarContext all
  CreateShortCut "$SMPROGRAMS\TalJsCard.lnk" "$INSTDIR\taljscard.exe"
  WriteRegStr HKLM "${RUN_KEY}" "TalJsCard" '"$INSTDIR\taljscard.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "TalJsCard"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Korvane"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  ; A running copy holds its files: it is ended first.
  nsExec::Exec 'taskkill /F /IM taljscard.exe'
  Pop $0
  SetShellVarContext all
  Delete "$SMPROGRAMS\TalJsCard.lnk"
  DeleteRegValue HKLM "${RUN_KEY}" "TalJsCard"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  Delete "$INSTDIR\taljscard.exe"
  Delete "$INSTDIR\taljscard-download.exe"
  Delete "$INSTDIR\libgcrypt-20.dll"
  Delete "$INSTDIR\libgpg-error-0.dll"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  RMDir "$PROGRAMFILES64\Korvane"
SectionEnd
