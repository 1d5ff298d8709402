; The Windows installer of Morvane. The Windows build runs makensis on it
; (cmake/WindowsInstaller.cmake) with these defines:
;   VERSION   the project's version (1.0.0), VERSION4 the same in four parts
;   STAGE     the folder holding the files to install
;   FILES     the generated lists of those files (files.nsh)
;   ICON      the program's icon
;   OUTFILE   the installer to write
;
; For the user who runs it by default, without administrator rights, into
; %LOCALAPPDATA%\Programs\Morvane; for everyone, into Program Files, after
; Windows has asked for administrator rights. On the command line:
;   /S                 silent
;   /AllUsers          for everyone (/CurrentUser: for the user, the default)
;   /StartWithWindows  the program starts at every logon of this user
;   /D=folder          the folder, last and without quotes
; The uninstaller takes /S (the settings are kept) and /RemoveSettings.

Unicode true
Target amd64-unicode
ManifestDPIAware true
ManifestSupportedOS all
RequestExecutionLevel user
SetCompressor /SOLID lzma

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include WinMessages.nsh
!include nsDialogs.nsh
!include "${FILES}"

!define PRODUCT "Morvane"
!define PUBLISHER "Nuvreth"
!define HOMEPAGE "https://www.nuvreth.example/"   ; as the About box has it
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Morvane"
; What the program's own menu entry Action > Start with Windows writes: the
; value named after the program file (without .exe) in the user's Run key,
; and no "switched off" mark of the Task Manager's beside it.
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define APPROVED_KEY "Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run"
!define RUN_VALUE "morvane"
; The program's settings (HKEY_CURRENT_USER, after the program file's name).
!define SETTINGS_KEY "SOFTWARE\Nuvreth\morvane"
!define SETTINGS_PARENT "SOFTWARE\Nuvreth"
; The hidden window of a running Morvane (one per logon).
!define INSTANCE_CLASS "TFrmMainRSServ"
!define SYNCHRONIZE 0x00100000

Name "${PRODUCT}"
OutFile "${OUTFILE}"
BrandingText "${PRODUCT} ${VERSION}"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION4}"
VIFileVersion "${VERSION4}"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "(c) ${PUBLISHER}"
VIAddVersionKey /LANG=1033 "OriginalFilename" "${PRODUCT}-${VERSION}-setup.exe"

Var AllUsers          ; 1: for everyone
Var ModeGiven         ; 1: /AllUsers or /CurrentUser on the command line
Var StartWithWindows  ; 1: write the Run value
Var Elevated          ; 1: started again with administrator rights (/Elevated)
Var DefaultDir        ; the folder the mode proposes
Var RemoveSettings    ; uninstaller: 1 removes the settings
Var RadioMe
Var RadioAll
Var CheckStart

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING

!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipWhenElevated
!insertmacro MUI_PAGE_LICENSE "${STAGE}/LICENSE.txt"
Page custom OptionsPage OptionsPageLeave
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN "$INSTDIR\morvane.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Start Morvane now"
!define MUI_PAGE_CUSTOMFUNCTION_SHOW FinishPageShow
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

; Functions the installer and the uninstaller both need.
!macro SHARED_FUNCTIONS un

; $R8 := 1 when this process has administrator rights (elevated), else 0.
Function ${un}IsAdmin
    UserInfo::GetAccountType
    Pop $R8
    ${If} $R8 == "Admin"
        StrCpy $R8 1
    ${Else}
        StrCpy $R8 0
    ${EndIf}
FunctionEnd

; $R9 := the command line the program writes into its Run value when it is
; $INSTDIR\morvane.exe: its path, in quotes when the path holds a blank or a
; tab (as Windows splits a command line), then --hidden.
Function ${un}RunCommand
    Push $0
    Push $1
    StrCpy $R9 "$INSTDIR\morvane.exe"
    StrCpy $0 0
    ${Do}
        StrCpy $1 $R9 1 $0
        ${If} $1 == ""
            ${Break}
        ${ElseIf} $1 == " "
        ${OrIf} $1 == "$\t"
            StrCpy $R9 '"$R9"'
            ${Break}
        ${EndIf}
        IntOp $0 $0 + 1
    ${Loop}
    StrCpy $R9 "$R9 --hidden"
    Pop $1
    Pop $0
FunctionEnd

; A running Morvane holds its files: it is closed before they are replaced
; or removed, once the user agreed (silent: at once). Its hidden window
; takes WM_CLOSE as a request to end without the usual question. Aborts
; when it does not end, or the user does not want it closed.
Function ${un}CloseRunningMorvane
    Push $0
    Push $1
    Push $2
    Push $3
    ${Do}
        FindWindow $0 "${INSTANCE_CLASS}"
        ${If} $0 == 0
            ${Break}
        ${EndIf}
        MessageBox MB_OKCANCEL|MB_ICONINFORMATION \
            "Morvane is running. It must be closed before its files can be changed.$\r$\n$\r$\nChoose OK to close Morvane now, or Cancel to stop." \
            /SD IDOK IDOK close
        Abort "Morvane is still running: nothing was changed."
    close:
        DetailPrint "Closing the running Morvane"
        System::Call 'user32::GetWindowThreadProcessId(p r0, *i 0 r1) i'
        System::Call 'kernel32::OpenProcess(i ${SYNCHRONIZE}, i 0, i r1) p .r2'
        SendMessage $0 ${WM_CLOSE} 0 0 /TIMEOUT=5000
        StrCpy $3 -1
        ${If} $2 != 0
            System::Call 'kernel32::WaitForSingleObject(p r2, i 20000) i .r3'
            System::Call 'kernel32::CloseHandle(p r2)'
        ${EndIf}
        ${If} $3 == 0
            ${Continue}
        ${EndIf}
        MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
            "Morvane did not close. Close it with Action > Exit, then choose Retry." \
            /SD IDCANCEL IDRETRY retry
        Abort "Morvane is still running: nothing was changed."
    retry:
    ${Loop}
    Pop $3
    Pop $2
    Pop $1
    Pop $0
FunctionEnd

!macroend
!insertmacro SHARED_FUNCTIONS ""
!insertmacro SHARED_FUNCTIONS "un."

; --- Installer

; The shell folders and the proposed folder of the mode; a folder given on
; the command line, chosen on the folder page or kept from an earlier
; installation stays.
Function ApplyMode
    ${If} $AllUsers == 1
        SetShellVarContext all
        StrCpy $R1 "$PROGRAMFILES64\${PRODUCT}"
    ${Else}
        SetShellVarContext current
        StrCpy $R1 "$LOCALAPPDATA\Programs\${PRODUCT}"
    ${EndIf}
    ${If} $INSTDIR == ""
    ${OrIf} $INSTDIR == $DefaultDir
        StrCpy $INSTDIR $R1
    ${EndIf}
    StrCpy $DefaultDir $R1
FunctionEnd

; Everyone's installation needs administrator rights: this installer starts
; itself again through Windows' elevation prompt, with the choices made so
; far, and ends. Refused, the choice can be changed.
Function RelaunchElevated
    StrCpy $R1 "/AllUsers /Elevated"
    ${If} $StartWithWindows == 1
        StrCpy $R1 "$R1 /StartWithWindows"
    ${EndIf}
    ${If} ${Silent}
        StrCpy $R1 "/S $R1"
    ${EndIf}
    ClearErrors
    ExecShellWait "runas" "$EXEPATH" "$R1 /D=$INSTDIR"
    ${If} ${Errors}
        MessageBox MB_OK|MB_ICONEXCLAMATION \
            "Installing Morvane for everyone needs administrator rights, which Windows did not give. Choose $\"Only for me$\" to install it without them." \
            /SD IDOK
        ${If} ${Silent}
            SetErrorLevel 5
            Quit
        ${EndIf}
        Abort
    ${EndIf}
    Quit
FunctionEnd

Function .onInit
    ${GetParameters} $R0
    StrCpy $AllUsers 0
    StrCpy $ModeGiven 0
    ClearErrors
    ${GetOptions} $R0 "/AllUsers" $R1
    ${IfNot} ${Errors}
        StrCpy $AllUsers 1
        StrCpy $ModeGiven 1
    ${EndIf}
    ClearErrors
    ${GetOptions} $R0 "/CurrentUser" $R1
    ${IfNot} ${Errors}
        StrCpy $AllUsers 0
        StrCpy $ModeGiven 1
    ${EndIf}
    StrCpy $StartWithWindows 0
    ClearErrors
    ${GetOptions} $R0 "/StartWithWindows" $R1
    ${IfNot} ${Errors}
        StrCpy $StartWithWindows 1
    ${EndIf}
    StrCpy $Elevated 0
    ClearErrors
    ${GetOptions} $R0 "/Elevated" $R1
    ${IfNot} ${Errors}
        StrCpy $Elevated 1
    ${EndIf}

    ; Without a choice, an earlier installation's mode and folder.
    ${If} $ModeGiven == 0
        ReadRegStr $R1 HKCU "${UNINSTALL_KEY}" "InstallLocation"
        ${If} $R1 == ""
            ReadRegStr $R1 HKLM "${UNINSTALL_KEY}" "InstallLocation"
            ${If} $R1 != ""
                StrCpy $AllUsers 1
            ${EndIf}
        ${EndIf}
        ${If} $INSTDIR == ""
            StrCpy $INSTDIR $R1
        ${EndIf}
    ${EndIf}
    Call ApplyMode

    ${If} $AllUsers == 1
    ${AndIf} ${Silent}
        Call IsAdmin
        ${If} $R8 == 0
            Call RelaunchElevated
        ${EndIf}
    ${EndIf}
FunctionEnd

Function SkipWhenElevated
    ${If} $Elevated == 1
        Abort
    ${EndIf}
FunctionEnd

Function OptionsPage
    ${If} $Elevated == 1
        Abort
    ${EndIf}
    !insertmacro MUI_HEADER_TEXT "Installation options" "Choose who gets Morvane and whether it starts with Windows."
    nsDialogs::Create 1018
    Pop $0
    ${NSD_CreateRadioButton} 0 0 100% 12u "Only for &me (no administrator rights needed)"
    Pop $RadioMe
    ${NSD_CreateRadioButton} 0 14u 100% 12u "For &everyone who uses this computer (needs administrator rights)"
    Pop $RadioAll
    ${If} $AllUsers == 1
        ${NSD_Check} $RadioAll
    ${Else}
        ${NSD_Check} $RadioMe
    ${EndIf}
    ${NSD_CreateCheckbox} 0 42u 100% 12u "&Start Morvane with Windows"
    Pop $CheckStart
    ${If} $StartWithWindows == 1
        ${NSD_Check} $CheckStart
    ${EndIf}
    ${NSD_CreateLabel} 12u 56u -12u 30u "Morvane then starts in the notification area each time you log on. Its menu entry Action > Start with Windows switches this off and on again."
    Pop $0
    nsDialogs::Show
FunctionEnd

Function OptionsPageLeave
    ${NSD_GetState} $RadioAll $0
    ${If} $0 == ${BST_CHECKED}
        StrCpy $AllUsers 1
    ${Else}
        StrCpy $AllUsers 0
    ${EndIf}
    ${NSD_GetState} $CheckStart $0
    ${If} $0 == ${BST_CHECKED}
        StrCpy $StartWithWindows 1
    ${Else}
        StrCpy $StartWithWindows 0
    ${EndIf}
    Call ApplyMode
    ${If} $AllUsers == 1
        Call IsAdmin
        ${If} $R8 == 0
            Call RelaunchElevated
        ${EndIf}
    ${EndIf}
FunctionEnd

; The program started from an installer with administrator rights would run
; with them: not offered there.
Function FinishPageShow
    ${If} $Elevated == 1
        SendMessage $mui.FinishPage.Run ${BM_SETCHECK} ${BST_UNCHECKED} 0
        ShowWindow $mui.FinishPage.Run ${SW_HIDE}
    ${EndIf}
FunctionEnd

Section "Morvane" SectionMain
    SectionIn RO
    Call CloseRunningMorvane

    !insertmacro MORVANE_INSTALL_FILES
    WriteUninstaller "$INSTDIR\Uninstall.exe"

    SetOutPath "$INSTDIR"   ; the shortcut's working folder
    CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\morvane.exe" "" "$INSTDIR\morvane.exe" 0 \
        SW_SHOWNORMAL "" "Web browser access to a device on a serial line"

    ; Apps & features (SHCTX: the user's or the machine's, by the mode).
    WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
    WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr SHCTX "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
    WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\morvane.exe,0"
    WriteRegStr SHCTX "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr SHCTX "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
    WriteRegStr SHCTX "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
    WriteRegStr SHCTX "${UNINSTALL_KEY}" "URLInfoAbout" "${HOMEPAGE}"
    WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoRepair" 1
    ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
    WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "EstimatedSize" $0

    ${If} $StartWithWindows == 1
        Call RunCommand
        DetailPrint "Starting Morvane with Windows: $R9"
        WriteRegStr HKCU "${RUN_KEY}" "${RUN_VALUE}" "$R9"
        DeleteRegValue HKCU "${APPROVED_KEY}" "${RUN_VALUE}"
    ${EndIf}
SectionEnd

; --- Uninstaller

Function un.onInit
    ${GetParameters} $R0
    StrCpy $RemoveSettings 0
    ClearErrors
    ${GetOptions} $R0 "/RemoveSettings" $R1
    ${IfNot} ${Errors}
        StrCpy $RemoveSettings 1
    ${EndIf}
    ; Installed for everyone: the record is the machine's, and removing it
    ; needs administrator rights; the uninstaller starts itself again
    ; through the elevation prompt.
    ReadRegStr $R1 HKLM "${UNINSTALL_KEY}" "InstallLocation"
    ${If} $R1 != ""
    ${AndIf} $R1 == $INSTDIR
        SetShellVarContext all
        Call un.IsAdmin
        ${If} $R8 == 0
            StrCpy $R1 ""
            ${If} ${Silent}
                StrCpy $R1 "/S"
            ${EndIf}
            ${If} $RemoveSettings == 1
                StrCpy $R1 "$R1 /RemoveSettings"
            ${EndIf}
            ClearErrors
            ExecShellWait "runas" "$INSTDIR\Uninstall.exe" "$R1"
            ${If} ${Errors}
                MessageBox MB_OK|MB_ICONEXCLAMATION \
                    "Morvane was installed for everyone: removing it needs administrator rights, which Windows did not give." \
                    /SD IDOK
                SetErrorLevel 5
            ${EndIf}
            Quit
        ${EndIf}
    ${Else}
        SetShellVarContext current
    ${EndIf}
FunctionEnd

Section "Uninstall"
    Call un.CloseRunningMorvane

    ; The settings: asked for when there are any; kept when silent.
    ${If} $RemoveSettings == 0
    ${AndIfNot} ${Silent}
        ClearErrors
        EnumRegKey $0 HKCU "${SETTINGS_KEY}" 0
        ${IfNot} ${Errors}
            MessageBox MB_YESNO|MB_ICONQUESTION \
                "Keep your Morvane settings (COM port, TCP port and the other choices of its Settings)?$\r$\n$\r$\nChoose Yes if you may install Morvane again." \
                /SD IDYES IDYES keep
            StrCpy $RemoveSettings 1
        keep:
        ${EndIf}
    ${EndIf}

    !insertmacro MORVANE_REMOVE_FILES
    Delete "$INSTDIR\Uninstall.exe"
    ; Only when empty: files the user put there stay.
    RMDir "$INSTDIR"

    Delete "$SMPROGRAMS\${PRODUCT}.lnk"

    ; The Run value, when it starts this program (the installer's or the
    ; program's own); one that starts another copy stays.
    Call un.RunCommand
    ReadRegStr $0 HKCU "${RUN_KEY}" "${RUN_VALUE}"
    ${If} $0 == $R9
        DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
        DeleteRegValue HKCU "${APPROVED_KEY}" "${RUN_VALUE}"
    ${EndIf}

    DeleteRegKey SHCTX "${UNINSTALL_KEY}"

    ${If} $RemoveSettings == 1
        DetailPrint "Removing the settings"
        DeleteRegKey HKCU "${SETTINGS_KEY}"
        DeleteRegKey /ifempty HKCU "${SETTINGS_PARENT}"
    ${EndIf}
SectionEnd
