@echo off
rem Win32/Quorax cleaner: a logon script (Group Policy, User Configuration,
rem or a user's logon script in the directory). It runs as the user who logs
rem on, removes the trojan without asking, never restarts the machine, and
rem leaves its log, report and quarantine on the share. Its exit code is the
rem one deployment tools read: 0 success, 3010 restart needed, 1641 restart
rem started, 1618 retry later; anything else is a failure (the cleaner's own
rem code). Set the two paths below for your site.
setlocal
set "CLEANER=%~dp0cleaner.exe"
set "OUTPUT=\\server\cleaner-logs"

"%CLEANER%" /f /l /o "%OUTPUT%" > "%TEMP%\cleaner-output.txt"
set CODE=%ERRORLEVEL%

rem Removed, but the trojan's hooks were live: a restart ends what may still
rem run of them in other programs (the report says "restartAdvised":true).
set ADVISED=0
for /f "delims=" %%r in ('dir /b /o:d "%OUTPUT%\cleaner.exe_%COMPUTERNAME%_*.json" 2^>nul') do set "REPORT=%OUTPUT%\%%r"
if defined REPORT find """restartAdvised"":true" "%REPORT%" > nul
if defined REPORT if not errorlevel 1 set ADVISED=1

rem The cleaner's code, as the tools read it.
if %CODE%==0 if %ADVISED%==1 exit /b 3010
if %CODE%==0 exit /b 0
if %CODE%==2 exit /b 0
if %CODE%==3 exit /b 3010
if %CODE%==5 exit /b 1641
if %CODE%==6 exit /b 1618
exit /b %CODE%
