# Win32/Quorax cleaner: the install program of an Intune Win32 app or of a
# Configuration Manager application, packaged with cleaner.exe beside it.
# Install command:  powershell.exe -ExecutionPolicy Bypass -File App-Install.ps1
# Install behaviour: User (Intune), "Install for user" (Configuration Manager):
# the cleaner cleans the account it runs as.
# It removes the trojan without asking and never restarts the machine; its
# exit code is the tool's: 0 success, 3010 restart needed, 1641 restart
# started, 1618 retry later; any other is a failure (the cleaner's own code).
param(
    [string]$Cleaner = (Join-Path $PSScriptRoot 'cleaner.exe'),
    [string]$Output = (Join-Path $env:TEMP 'quorax-cleaner')
)

# The cleaner's exit codes, as the tool reads them.
$ToolCode = @{ 0 = 0; 2 = 0; 3 = 3010; 5 = 1641; 6 = 1618 }

& $Cleaner /f /l /o $Output | Out-Null
$code = $LASTEXITCODE
# Removed, but the trojan's hooks were live: a restart ends what may still run
# of them in other programs.
$report = Get-ChildItem -Path $Output -Filter 'cleaner.exe_*.json' -ErrorAction SilentlyContinue |
    Sort-Object LastWriteTime | Select-Object -Last 1
$advised = $report -and (Get-Content -Raw $report.FullName | ConvertFrom-Json).restartAdvised
if ($code -eq 0 -and $advised) { exit 3010 }
if ($ToolCode.ContainsKey($code)) { exit $ToolCode[$code] }
exit $code
