#pragma once
// The native registry functions, taken from the private copy of ntdll.dll
// that the trojan's hooks do not reach, and the native types they use.
#include "platform/bound_functions.h"
#include "platform/unique_resource.h"

#include <cstddef>
#include <string>
#include <vector>

constexpr NTSTATUS kStatusSuccess = 0;
constexpr NTSTATUS kStatusBufferOverflow = static_cast<NTSTATUS>(0x80000005);
constexpr NTSTATUS kStatusNoMoreEntries = static_cast<NTSTATUS>(0x8000001A);
constexpr NTSTATUS kStatusUnsuccessful = static_cast<NTSTATUS>(0xC0000001);
constexpr NTSTATUS kStatusAccessDenied = static_cast<NTSTATUS>(0xC0000022);
constexpr NTSTATUS kStatusBufferTooSmall = static_cast<NTSTATUS>(0xC0000023);
constexpr NTSTATUS kStatusObjectNameNotFound = static_cast<NTSTATUS>(0xC0000034);

// Layout as documented for ZwEnumerateValueKey (wdm.h).
struct KEY_VALUE_BASIC_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG NameLength;
    WCHAR Name[1];
};
static_assert(offsetof(KEY_VALUE_BASIC_INFORMATION, Name) == 12, "documented layout");
constexpr int kKeyValueBasicInformation = 0;

// Layout as documented for ZwEnumerateValueKey (wdm.h); winternl.h lacks it.
struct KEY_VALUE_FULL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataOffset;
    ULONG DataLength;
    ULONG NameLength;
    WCHAR Name[1];
};
static_assert(offsetof(KEY_VALUE_FULL_INFORMATION, Name) == 20, "documented layout");
constexpr int kKeyValueFullInformation = 1;
// Layout as documented for ZwQueryValueKey (wdm.h).
struct KEY_VALUE_PARTIAL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataLength;
    UCHAR Data[1];
};
static_assert(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) == 12, "documented layout");
constexpr int kKeyValuePartialInformation = 2;
// The most data a value taken away or put back may hold.
constexpr ULONG kLongestData = 1024 * 1024;
// A listing reads every value of a key; one that reaches this many stops,
// and what it was to tell (a verdict, a value gone) is then not known.
constexpr ULONG kMostValues = 65536;

#if defined(_WIN64)
static_assert(sizeof(OBJECT_ATTRIBUTES) == 48 && sizeof(UNICODE_STRING) == 16, "documented layout");
#else
static_assert(sizeof(OBJECT_ATTRIBUTES) == 24 && sizeof(UNICODE_STRING) == 8, "documented layout");
#endif

using NtOpenKeyFunction = NTSTATUS(NTAPI*)(PHANDLE keyHandle, ACCESS_MASK desiredAccess,
                                           POBJECT_ATTRIBUTES objectAttributes);
using NtCloseFunction = NTSTATUS(NTAPI*)(HANDLE handle);
// A key's full native name, asked back after the open (KeyNameInformation:
// a ULONG byte count, then the name).
using NtQueryKeyFunction = NTSTATUS(NTAPI*)(HANDLE keyHandle, int informationClass, PVOID information, ULONG length,
                                            PULONG resultLength);
constexpr int kKeyNameInformation = 3;
// A registry link's target is its value of this name (REG_LINK).
constexpr wchar_t kSymbolicLinkValue[] = L"SymbolicLinkValue";
constexpr ULONG kOpenLink = 0x100; // OBJ_OPENLINK: the link itself, not its target
using NtDeleteValueKeyFunction = NTSTATUS(NTAPI*)(HANDLE keyHandle, PUNICODE_STRING valueName);
using NtEnumerateValueKeyFunction = NTSTATUS(NTAPI*)(HANDLE keyHandle, ULONG index, int informationClass,
                                                     PVOID information, ULONG length, PULONG resultLength);
using NtQueryValueKeyFunction = NTSTATUS(NTAPI*)(HANDLE keyHandle, PUNICODE_STRING valueName, int informationClass,
                                                 PVOID information, ULONG length, PULONG resultLength);
using NtSetValueKeyFunction = NTSTATUS(NTAPI*)(HANDLE keyHandle, PUNICODE_STRING valueName, ULONG titleIndex,
                                               ULONG type, PVOID data, ULONG dataSize);
// Whether the process runs under WoW64 (ProcessWow64Information): told by
// the system through the copy, not by IsWow64Process, which a trojan in the
// process may patch to deny it.
using NtQueryInformationProcessFunction = NTSTATUS(NTAPI*)(HANDLE processHandle, int informationClass,
                                                           PVOID information, ULONG length, PULONG resultLength);
constexpr int kProcessWow64Information = 26;
// The process itself, as the system names it (NtCurrentProcess): a constant,
// not the answer of GetCurrentProcess, which the trojan could patch.
inline HANDLE CurrentProcessNative()
{
    return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1));
}
// The user's SID, by the system, through the copy.
using NtOpenProcessTokenFunction = NTSTATUS(NTAPI*)(HANDLE processHandle, ACCESS_MASK desiredAccess,
                                                    PHANDLE tokenHandle);
using NtQueryInformationTokenFunction = NTSTATUS(NTAPI*)(HANDLE tokenHandle, int informationClass, PVOID information,
                                                         ULONG length, PULONG resultLength);
constexpr int kTokenUser = 1;

// The one file function: the removal deletes the trojan's file through the
// handle that it checked the file through.
using NtSetInformationFileFunction = NTSTATUS(NTAPI*)(HANDLE fileHandle, PIO_STATUS_BLOCK ioStatusBlock,
                                                      PVOID information, ULONG length, int informationClass);
// Layouts as documented for ZwSetInformationFile (wdm.h, ntifs.h).
struct FILE_BASIC_INFORMATION_NATIVE {
    LARGE_INTEGER CreationTime; // 0: unchanged, as the three times below
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    ULONG FileAttributes;
};
static_assert(sizeof(FILE_BASIC_INFORMATION_NATIVE) == 40, "documented layout");
constexpr int kFileBasicInformation = 4;
struct FILE_DISPOSITION_INFORMATION_NATIVE {
    BOOLEAN DeleteFile;
};
constexpr int kFileDispositionInformation = 13;

// Program-wide, valid while the cleaner that resolved them holds its copy.
extern NtOpenKeyFunction g_ntOpenKey;
extern NtCloseFunction g_ntClose;
extern NtQueryKeyFunction g_ntQueryKey;
extern NtDeleteValueKeyFunction g_ntDeleteValueKey;
extern NtEnumerateValueKeyFunction g_ntEnumerateValueKey;
extern NtQueryValueKeyFunction g_ntQueryValueKey;
extern NtSetValueKeyFunction g_ntSetValueKey;
extern NtSetInformationFileFunction g_ntSetInformationFile;
extern NtQueryInformationProcessFunction g_ntQueryInformationProcess;
extern NtOpenProcessTokenFunction g_ntOpenProcessToken;
extern NtQueryInformationTokenFunction g_ntQueryInformationToken;

bool NativeFunctionsResolved();
void ForgetNativeFunctions();

// The process user's SID as text, such as S-1-5-21-...-1000.
bool GetCurrentUserSidString(std::wstring& text);
// The same, read through the private copy's system calls and written out by
// this program's own code: no function of the process takes part. The copy
// reads it once, between two of its proofs, and keeps it while it serves;
// empty before, or when it could not be read.
const std::wstring& UserSidNative();
void ReadUserSidNative();
void ForgetUserSidNative();
// The SID of a process's user (a process opened for querying), read alike;
// empty when it cannot be read.
std::wstring ProcessUserSidNative(HANDLE process);
// A SID as text (S-1-5-21-...), from its bytes; empty when they are no SID.
std::wstring SidText(const unsigned char* sid, size_t size);
// Opens a key by its native name, such as \Registry\Machine\SOFTWARE\...,
// with that access (and the 64-bit view under WoW64: the name says which view
// it means); null on any failure, with the status in *status when asked for.
// The name is counted by this program's own code: no function of the
// process can turn it into another key's.
HANDLE OpenKeyNative(const std::wstring& nativeName, ACCESS_MASK access, NTSTATUS* status = nullptr);
// What one native read of a value delivered.
enum class NativeRead {
    Value,        // name, type and (when asked for) data
    Unnamed,      // the unnamed value: type and data, but no name to compare
    DataTooLarge, // name and type; the data is larger than *dataSize, which now holds its size
    End,          // no value at this index: the end of the key
    Failed,       // nothing: the native call failed, memory ran out, or the
                  // answer failed its bounds check
};

// Reads one KEY_VALUE_FULL_INFORMATION answer as RegEnumValueW does: type
// and data when asked for. For a string type it writes two NUL bytes right
// after the data (of any byte count, an odd one too), so data must hold
// *dataSize bytes and one wide character more. Failed unless the fixed
// part, the name and the data all lie within the bytes both allocated and
// returned.
NativeRead ReadFullInformation(const unsigned char* block, ULONG allocated, ULONG returned, std::wstring& name,
                               DWORD* type, void* data, DWORD* dataSize);

// A counted name of the value's full length: a name may hold NUL
// characters, and stopping at the first one would name another value.
UNICODE_STRING CountedName(const std::wstring& name);
// The attributes that name an object by name, case aside (and with extra,
// such as OBJ_OPENLINK).
OBJECT_ATTRIBUTES NameAttributes(UNICODE_STRING& name, ULONG extra = 0);

// The type and exact data of the value of that name; false when it is not
// there, larger than kLongestData, or the read failed (status in *status).
bool QueryValueNative(HANDLE key, const std::wstring& name, DWORD& type, std::vector<unsigned char>& data,
                      NTSTATUS* status = nullptr);

void CloseNativeKey(HANDLE key);
using UniqueNativeKey = platform::UniqueResource<HANDLE, &CloseNativeKey>;
// A token the copy opened: closed through the copy, as its keys are.
using UniqueNativeToken = platform::UniqueResource<HANDLE, &CloseNativeKey>;
