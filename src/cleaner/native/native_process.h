#pragma once
// The native process functions, taken from the private copy of ntdll.dll:
// the sweep of the user's programs lists them, reads their memory and
// stops them through these alone, never through a function of the process.
#include "cleaner/native/native_registry.h"

#include <winternl.h>

#include <string>
#include <vector>

// The exit status a process or a thread reads while it still runs (STATUS_PENDING).
constexpr NTSTATUS kStatusStillRunning = 0x103;

using NtQuerySystemInformationFunction = NTSTATUS(NTAPI*)(int informationClass, PVOID information, ULONG length,
                                                          PULONG resultLength);
constexpr int kSystemProcessInformation = 5;
using NtOpenProcessFunction = NTSTATUS(NTAPI*)(PHANDLE processHandle, ACCESS_MASK desiredAccess,
                                               POBJECT_ATTRIBUTES objectAttributes, CLIENT_ID* clientId);
using NtReadVirtualMemoryFunction = NTSTATUS(NTAPI*)(HANDLE processHandle, PVOID baseAddress, PVOID buffer,
                                                     SIZE_T length, PSIZE_T bytesRead);
using NtQueryVirtualMemoryFunction = NTSTATUS(NTAPI*)(HANDLE processHandle, PVOID baseAddress, int informationClass,
                                                      PVOID information, SIZE_T length, PSIZE_T resultLength);
constexpr int kMemoryBasicInformation = 0;
constexpr int kMemoryMappedFilenameInformation = 2; // a UNICODE_STRING, its text after it
using NtSuspendProcessFunction = NTSTATUS(NTAPI*)(HANDLE processHandle);
using NtTerminateProcessFunction = NTSTATUS(NTAPI*)(HANDLE processHandle, NTSTATUS exitStatus);

// The copy reads the system's own ntdll.dll through these, to check its
// file against.
using NtOpenFileFunction = NTSTATUS(NTAPI*)(PHANDLE fileHandle, ACCESS_MASK desiredAccess,
                                            POBJECT_ATTRIBUTES objectAttributes, PIO_STATUS_BLOCK ioStatusBlock,
                                            ULONG shareAccess, ULONG openOptions);
using NtReadFileFunction = NTSTATUS(NTAPI*)(HANDLE fileHandle, HANDLE event, PVOID apcRoutine, PVOID apcContext,
                                            PIO_STATUS_BLOCK ioStatusBlock, PVOID buffer, ULONG length,
                                            PLARGE_INTEGER byteOffset, PULONG key);
extern NtOpenFileFunction g_ntOpenFile;
extern NtReadFileFunction g_ntReadFile;
// The name the system gives an open object (ObjectNameInformation: a
// UNICODE_STRING, its text after it).
using NtQueryObjectFunction = NTSTATUS(NTAPI*)(HANDLE handle, int informationClass, PVOID information, ULONG length,
                                               PULONG resultLength);
constexpr int kObjectNameInformation = 1;
extern NtQueryObjectFunction g_ntQueryObject;

extern NtQuerySystemInformationFunction g_ntQuerySystemInformation;
extern NtOpenProcessFunction g_ntOpenProcess;
extern NtReadVirtualMemoryFunction g_ntReadVirtualMemory;
extern NtQueryVirtualMemoryFunction g_ntQueryVirtualMemory;
extern NtSuspendProcessFunction g_ntSuspendProcess;
extern NtSuspendProcessFunction g_ntResumeProcess;
extern NtTerminateProcessFunction g_ntTerminateProcess;

// This process's own code written, through the copy.
using NtProtectVirtualMemoryFunction = NTSTATUS(NTAPI*)(HANDLE processHandle, PVOID* baseAddress, PSIZE_T size,
                                                        ULONG newProtection, PULONG oldProtection);
using NtWriteVirtualMemoryFunction = NTSTATUS(NTAPI*)(HANDLE processHandle, PVOID baseAddress, const void* buffer,
                                                      SIZE_T size, PSIZE_T written);
extern NtProtectVirtualMemoryFunction g_ntProtectVirtualMemory;
extern NtWriteVirtualMemoryFunction g_ntWriteVirtualMemory;

// A handle the copy opened: closed through the copy.
using UniqueNativeHandle = platform::UniqueResource<HANDLE, &CloseNativeKey>;

// A wait the trojan cannot shorten (a hooked Sleep returns at once): the
// system's own, through the copy.
using NtDelayExecutionFunction = NTSTATUS(NTAPI*)(BOOLEAN alertable, PLARGE_INTEGER interval);
extern NtDelayExecutionFunction g_ntDelayExecution;
void WaitNative(DWORD milliseconds);

// After the last check the run's end is the cleaner's own: its process ends
// through a proven copy's NtTerminateProcess, with no exit routine and no
// library's detach run on the way (the trojan's hook or its DLL's may write
// back what the run removed). Armed, the next copy that is proven keeps that
// entry for the process's end, and the memory it lies in.
void KeepEndOfProcessNative();
// Ends the process so, when a copy kept its entry; returns when none did.
void EndProcessNative(UINT exitCode);
// The entry kept for the process's end, or null.
NtTerminateProcessFunction EndOfProcessNative();
void KeepEndOfProcess(NtTerminateProcessFunction terminate);
bool EndOfProcessArmed();

// This process's id, as the system tells it through the copy; 0 when it
// cannot be asked.
DWORD CurrentProcessIdNative();
// Whether a process runs under WoW64, as the system tells: its 32-bit PEB
// of WoW64's, 0 for a process of the system's own width. False when it
// cannot be asked (Windows 2000 knows no such question).
bool AskWow64Peb(HANDLE process, ULONG_PTR& wow64Peb);
// The file a process runs from, as the system names it (a device path, or
// \??\C:\... under Wine); empty when it cannot be asked.
std::wstring ProcessImageNative(HANDLE process);
// The exit status of every process the cleaner ends.
constexpr NTSTATUS kEndedByTheCleaner = 1;
// Whether a process has ended, as its exit status tells.
bool HasEnded(HANDLE process);
// Waits, asking every 20 ms, until the process has ended or milliseconds
// have passed; whether it ended.
bool WaitUntilEnded(HANDLE process, DWORD milliseconds);

// One process of the system's list.
struct ListedProcess {
    DWORD id;
    std::wstring imageName;     // as the list names it: the file's name alone
    std::vector<DWORD> threads; // the ids of its threads
    DWORD parentId = 0;         // the process that started it
    LONGLONG createTime = 0;    // when it started, as the system's time
};
// Every process the system lists; false when the list cannot be read.
bool ListProcessesNative(std::vector<ListedProcess>& processes);
// Opens a process through the copy; null when it cannot be.
HANDLE OpenProcessNative(DWORD id, ACCESS_MASK access);
// The memory region that holds address in a process; false when it cannot
// be asked.
bool QueryRegionNative(HANDLE process, const void* address, MEMORY_BASIC_INFORMATION& region);
// Whether a region is code of no file: private memory that can run, as an
// injected copy of an image is.
bool IsCodeOfNoFile(const MEMORY_BASIC_INFORMATION& region);
// The file mapped at address in a process, as the system names it (a
// device path); empty where no file is mapped there.
std::wstring MappedFileNative(HANDLE process, const void* address);
// Reads length bytes at address of a process; false unless all were read.
// Of this process too: memory that is gone reads as a failure, not a fault.
bool ReadMemoryNative(HANDLE process, const void* address, void* buffer, size_t length);
// The same, only where every byte lies in committed memory that may be
// read, as the regions tell: Wine reads decommitted pages, where Windows
// fails the read.
bool ReadCommittedMemory(HANDLE process, const void* address, void* buffer, size_t length);
// The name the system gives an object opened through the copy, such as
// \Device\HarddiskVolume2\Windows for a folder; empty when it gives none.
std::wstring ObjectNameNative(HANDLE object);
// A counted string of an answer (a UNICODE_STRING followed by its text)
// that lies whole within the answer's bytes; empty otherwise.
std::wstring CountedTextIn(const unsigned char* answer, size_t size);
