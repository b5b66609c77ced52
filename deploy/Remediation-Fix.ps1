# Win32/Quorax cleaner: the remediation script of an Intune Remediation (with
# "Run this script using the logged-on credentials": Yes). It removes the
# trojan without asking and never restarts the machine. Remediations know no
# restart code: a removal that needs a restart succeeds, and its output says
# so; a run after the restart (the next detection) decides. Set the paths of
# cleaner.exe and of the folder for its logs below.
param(
    [string]$Cleaner = '\\server\tools\cleaner.exe',
    [string]$Output = '\\server\cleaner-logs'
)

# The cleaner's exit codes, as Remediations read them: 0 success, 1 failure.
$ToolCode = @{ 0 = 0; 2 = 0; 3 = 0; 5 = 0 }

& $Cleaner /f /l /o $Output | Out-Null
$code = $LASTEXITCODE
$report = Get-ChildItem -Path $Output -Filter "cleaner.exe_$($env:COMPUTERNAME)_*.json" -ErrorAction SilentlyContinue |
    Sort-Object LastWriteTime | Select-Object -Last 1
$advised = $report -and (Get-Content -Raw $report.FullName | ConvertFrom-Json).restartAdvised
Write-Output ("Win32/Quorax cleaner /f /l: exit code $code" +
    $(if ($code -eq 3 -or $advised) { '; restart Windows to finish' } else { '' }))
if ($ToolCode.ContainsKey($code)) { exit $ToolCode[$code] }
exit 1
