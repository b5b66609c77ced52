#pragma once
// Stand-ins for system functions that older Windows releases lack; the bound
// functions fall back to them.
#include "platform/bound_functions.h"

namespace platform {

DWORD WINAPI EmulateGetLongPathNameW(LPCWSTR shortPath, LPWSTR buffer, DWORD bufferLength);
// The legacy IPv4-only resolver, over gethostbyname and getservbyname.
INT WSAAPI EmulateGetAddrInfo(PCSTR nodeName, PCSTR serviceName, const ADDRINFOA* hints, PADDRINFOA* result);
VOID WSAAPI EmulateFreeAddrInfo(PADDRINFOA list);
// Before Vista: the file of the process's first module, which needs the
// right to read its memory as well as to query it.
BOOL WINAPI EmulateQueryFullProcessImageNameW(HANDLE process, DWORD flags, LPWSTR name, PDWORD size);
BOOL WINAPI EmulateInitiateSystemShutdownExW(LPWSTR machineName, LPWSTR message, DWORD timeout,
                                             BOOL forceAppsClosed, BOOL rebootAfterShutdown, DWORD reason);

} // namespace platform
