# Win32/Quorax cleaner: the detection script of an Intune Win32 app or of a
# Configuration Manager application (run as the user, as the app is). The
# app counts as installed when the cleaner finds no threat on the account:
# the script then writes a line and exits 0; otherwise it writes nothing, and
# the tool runs the install program (App-Install.ps1), which removes it.
param(
    [string]$Cleaner = (Join-Path $PSScriptRoot 'cleaner.exe'),
    [string]$Output = (Join-Path $env:TEMP 'quorax-cleaner')
)

# The cleaner's exit codes that mean installed: no threat found.
$ToolCode = @{ 2 = 'installed' }

& $Cleaner /s /o $Output | Out-Null
if ($ToolCode.ContainsKey($LASTEXITCODE)) { Write-Output 'Win32/Quorax not found' }
exit 0
