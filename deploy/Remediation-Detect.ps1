# Win32/Quorax cleaner: the detection script of an Intune Remediation (with
# "Run this script using the logged-on credentials": Yes). It only scans: exit
# 1 (the issue is there, so the remediation runs) unless the cleaner finds the
# machine clean. Remediation scripts are single files: set the paths of
# cleaner.exe and of the folder for its logs below.
param(
    [string]$Cleaner = '\\server\tools\cleaner.exe',
    [string]$Output = '\\server\cleaner-logs'
)

# The cleaner's exit codes, as Remediations read them: 0 no issue, 1 issue.
$ToolCode = @{ 2 = 0 }

& $Cleaner /s /o $Output | Out-Null
$code = $LASTEXITCODE
Write-Output "Win32/Quorax cleaner /s: exit code $code"
if ($ToolCode.ContainsKey($code)) { exit $ToolCode[$code] }
exit 1
