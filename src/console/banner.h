#pragma once
#include "platform/system_utilities.h"

#include <string>

// The program's logo with its title, version and build date.
bool ShowBanner(const std::wstring& threatName, const std::wstring& version, const std::wstring& buildDate);
// Windows release, product type, WoW64 and the machine identifier.
bool ShowSystemInfo(const WindowsVersion& windowsVersion);
// HKLM\Software\Microsoft\Cryptography\MachineGuid in upper case; empty when
// it cannot be read.
std::wstring ReadMachineGuid();
