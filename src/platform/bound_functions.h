#pragma once
// Some system functions (the table in bound_functions.cpp) are not taken
// from the import table: each is bound at its first call, and a fallback answers where Windows lacks it. The
// SDK declarations stay as they are; calls through them reach our import
// slots. This header declares those that the SDK headers do not.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <objbase.h>
#include <psapi.h>
#include <sddl.h>
#include <shlobj.h>
#include <winternl.h>

extern "C" {
HRESULT WINAPI IEIsProtectedModeProcess(BOOL* result);
DWORD WINAPI WsControl(DWORD protocol, DWORD action, LPVOID requestInfo, LPDWORD requestInfoLength,
                       LPVOID responseInfo, LPDWORD responseInfoLength);
}

namespace platform {
// The shell32 of the bound functions, for the emulation that needs more of it;
// null when it cannot be loaded.
HMODULE LoadShell32();
}
