#pragma once
// The threads of a process, through the private copy of ntdll.dll: the
// cleaner stops those of its own process it did not start, and reads the
// debug registers of every thread it examines, through these alone.
#include "cleaner/native/native_process.h"

#include <vector>

using NtOpenThreadFunction = NTSTATUS(NTAPI*)(PHANDLE threadHandle, ACCESS_MASK desiredAccess,
                                              POBJECT_ATTRIBUTES objectAttributes, CLIENT_ID* clientId);
using NtQueryInformationThreadFunction = NTSTATUS(NTAPI*)(HANDLE threadHandle, int informationClass,
                                                          PVOID information, ULONG length, PULONG resultLength);
using NtSuspendThreadFunction = NTSTATUS(NTAPI*)(HANDLE threadHandle, PULONG previousCount);
// A thread's registers, its debug registers among them.
using NtGetContextThreadFunction = NTSTATUS(NTAPI*)(HANDLE threadHandle, PCONTEXT context);
extern NtOpenThreadFunction g_ntOpenThread;
extern NtQueryInformationThreadFunction g_ntQueryInformationThread;
extern NtSuspendThreadFunction g_ntSuspendThread;
extern NtSuspendThreadFunction g_ntResumeThread;
extern NtGetContextThreadFunction g_ntGetContextThread;
extern NtGetContextThreadFunction g_ntSetContextThread;

constexpr int kThreadQuerySetWin32StartAddress = 9;
// What opening a thread that has ended (and whose id is free) answers.
constexpr NTSTATUS kStatusInvalidCid = static_cast<NTSTATUS>(0xC000000B);

// Opens a thread of a process through the copy; null when it cannot be,
// with the system's answer in status when asked for.
HANDLE OpenThreadNative(DWORD processId, DWORD threadId, ACCESS_MASK access, NTSTATUS* status = nullptr);
// The id of the thread that calls; 0 when it cannot be read.
DWORD CurrentThreadIdNative();
// Whether a thread opened with query rights has ended.
bool ThreadHasEnded(HANDLE thread);
// The addresses a thread's hardware breakpoints are set on: each debug
// register (Dr0 to Dr3) that Dr7 enables; false when they cannot be read.
bool ReadBreakpointsNative(HANDLE thread, std::vector<ULONG_PTR>& addresses);
// Turns every hardware breakpoint of a thread off; false unless they read
// back off.
bool ClearBreakpointsNative(HANDLE thread);
