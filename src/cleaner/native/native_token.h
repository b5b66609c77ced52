#pragma once
// The rights the user's own programs run with, where this run holds more.
// A run elevated through the consent prompt holds the user's full token; the
// system links to it the filtered one that his programs, and so the trojan
// in them, run with. What that token may do to a file is asked of the
// system through the private copy alone.
#include "cleaner/native/native_registry.h"

#include <windows.h>

#include <string>

using NtQuerySecurityObjectFunction = NTSTATUS(NTAPI*)(HANDLE handle, SECURITY_INFORMATION information,
                                                       PSECURITY_DESCRIPTOR descriptor, ULONG length,
                                                       PULONG lengthNeeded);
using NtAccessCheckFunction = NTSTATUS(NTAPI*)(PSECURITY_DESCRIPTOR descriptor, HANDLE clientToken,
                                               ACCESS_MASK desiredAccess, PGENERIC_MAPPING mapping,
                                               PPRIVILEGE_SET privileges, PULONG privilegesLength,
                                               PACCESS_MASK grantedAccess, PNTSTATUS accessStatus);
extern NtQuerySecurityObjectFunction g_ntQuerySecurityObject;
extern NtAccessCheckFunction g_ntAccessCheck;

// TOKEN_ELEVATION_TYPE's values.
constexpr int kElevationDefault = 1; // no filtered token: the user's programs run with this one
constexpr int kElevationFull = 2;    // raised through the prompt: the filtered one is linked
constexpr int kElevationLimited = 3; // the filtered token itself

// Whether a token (an impersonation token, as a linked one is) may write a
// file that has this security descriptor: its data, or its security, which
// lets its holder grant himself the rest (as the owner always may). False
// where the system cannot tell.
bool TokenMayWrite(HANDLE token, PSECURITY_DESCRIPTOR descriptor);

// Whether the user's own rights could have written the file at a native
// name: always where this run holds no more than they (no split token:
// Windows before Vista, the prompt turned off, a standard user, the
// filtered token itself); where it does, whether his filtered token may
// write it. False where that cannot be told.
bool UserCouldHaveWrittenNative(const std::wstring& nativeName);
