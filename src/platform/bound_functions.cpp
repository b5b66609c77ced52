// The import slots of the lazily bound functions. Each slot carries the name
// that the import library would give it (__imp_Name, or __imp__Name@N on
// i686), so every call of the SDK declaration, ours and the runtime
// library's, goes through it; the entry point under the system name catches
// callers that call the name directly. The i686 build checks each slot's type
// against the SDK declaration, calling convention included.
#include "platform/bound_functions.h"
#include "platform/emulations.h"
#include "platform/system_utilities.h"

#include <cstdint>
#include <cstdlib>
#include <cwchar>

namespace {

// The plain enum converts to int, so an id serves both as the template argument of LoadDll and as
// an index into the two arrays below, while the struct keeps the short names out of the
// surrounding scope. The first column of BOUND_FUNCTIONS must be one of these names, since the
// macro writes it as Dll::dll.
struct Dll {
    // Ids count from 0, so Count, which has to stay last, equals the number of DLLs, 11 here, and
    // sizes both arrays.
    enum Id { advapi32, ieframe, wsock32, iphlpapi, shell32, kernel32, ws2_32, ole32, ntdll, psapi, user32, Count };
};

// Indexed by Id, so the order has to follow the enum: Dll::shell32 is 4 and picks the fifth name.
// A name too many does not compile, but one too few leaves a null pointer at the end, and two
// swapped names would make the export lookups go to the wrong DLL.
const wchar_t* const kDllNames[Dll::Count] = {
    L"advapi32.dll", L"ieframe.dll", L"wsock32.dll", L"iphlpapi.dll", L"shell32.dll", L"kernel32.dll",
    L"ws2_32.dll",   L"ole32.dll",   L"ntdll.dll",   L"psapi.dll",    L"user32.dll",
};

// A module slot has three states: this value before the first load, 0 after a failed one,
// otherwise the module handle. A DLL added to the enum needs its own kNotTried in the initialiser
// below: a list that is too short fills the rest with 0, which LoadDll reads as a load that has
// already failed, and the fallbacks would answer for that DLL without a try.
constexpr std::uintptr_t kNotTried = UINTPTR_MAX;

// Constant-initialised, so the runtime library may call a bound function even
// before our static constructors run.
std::uintptr_t g_moduleSlots[Dll::Count] = {kNotTried, kNotTried, kNotTried, kNotTried, kNotTried, kNotTried,
                                            kNotTried, kNotTried, kNotTried, kNotTried, kNotTried};

// By full path in the system folder: the search order would look in the
// program's own folder first, where anybody may have left a DLL of that name.
HMODULE LoadSystemLibrary(const wchar_t* name)
{
    // This runs while the function being called is still unbound. Nothing on this way may
    // therefore call a function of the table that has not been bound yet: its resolver would come
    // back here with the module slot still at kNotTried, and the recursion would not end.
    const std::wstring path = SystemFilePath(name);
    // An empty path counts as a DLL that is not there. Both cases give null, which LoadDll stores
    // as 0 and Bind answers with the fallback.
    return path.empty() ? nullptr : ::LoadLibraryW(path.c_str());
}

// The exit handler that LoadDll registers. std::atexit passes no argument to a handler, so the id
// is a template parameter and each DLL gets a function of its own. Handlers run in the reverse
// order of registration, so among these DLLs the one loaded last is released first.
template <int Id>
void UnloadDll()
{
    const std::uintptr_t slot = g_moduleSlots[Id];
    // Both special values have to be ruled out, because neither is a handle: kNotTried means no
    // load yet, 0 a load that failed. What remains is the one reference that LoadDll took, and it
    // is given back once.
    if (slot != kNotTried && slot != 0) {
        ::FreeLibrary(reinterpret_cast<HMODULE>(slot));
        // Leaves no stale handle behind: a later LoadDll for this id would load the DLL again
        // instead of returning a released module.
        g_moduleSlots[Id] = kNotTried;
    }
}

// One load per DLL; a failed load is never tried again.
template <int Id>
HMODULE LoadDll()
{
    // Compares with kNotTried and not with null, which is what keeps a failed load from being
    // repeated: its slot holds 0, so the branch is skipped and null is returned at once, with no
    // further disk access for each missing function of that DLL.
    if (g_moduleSlots[Id] == kNotTried) {
        HMODULE module = LoadSystemLibrary(kDllNames[Id]);
        // Stored whether or not the load worked, since a null handle becomes the 0 that marks the
        // failure. The exit handler is registered inside this branch too, so one load is matched
        // by one FreeLibrary.
        g_moduleSlots[Id] = reinterpret_cast<std::uintptr_t>(module);
        // kernel32 serves the runtime library up to the very end of the process.
        if (module != nullptr && Id != Dll::kernel32)
            std::atexit(&UnloadDll<Id>);
    }
    // At this point the slot holds a handle or 0, so the sentinel does not leak out as a module.
    return reinterpret_cast<HMODULE>(g_moduleSlots[Id]);
}

// Takes the parameters of a fallback and does nothing with them. Many fallbacks return a constant,
// and this use keeps the compiler from warning about their unused parameters. The empty pack
// serves functions without parameters, where the macro expands to Ignore().
template <typename... Args>
void Ignore(const Args&...)
{
}

// Fills one import slot with the export or, failing that, the fallback, so afterwards the slot no
// longer points to the resolver and can be called either way. Slot and fallback must deduce the
// same Pointer: a row of the table whose result or parameters differ from the SDK declaration does
// not compile.
template <typename Pointer>
bool Bind(HMODULE module, const char* exportName, Pointer& slot, Pointer fallback)
{
    // A DLL that could not be loaded is handled like a DLL without the export; the test keeps the
    // null handle away from GetProcAddress.
    const FARPROC found = module != nullptr ? ::GetProcAddress(module, exportName) : nullptr;
    // The detour through void* avoids the warning that compilers give for a direct cast between
    // unrelated function pointer types. The slot is written once, with its final value, and not
    // set to the fallback first.
    slot = found != nullptr ? reinterpret_cast<Pointer>(reinterpret_cast<void*>(found)) : fallback;
    // Tells a real export from the fallback. The resolver does not look at it, as it calls through
    // the slot in both cases.
    return found != nullptr;
}

} // namespace

#if defined(_WIN64)
// The adjacent literals join into one symbol: CloseHandle gives __imp_CloseHandle. The byte count
// is not part of names on 64-bit Windows and is dropped.
#define IMPORT_SLOT(name, bytes) "__imp_" #name
// The function's own name without decoration, such as CloseHandle, as 64-bit code refers to it
// when it calls directly and not through the slot.
#define ENTRY_POINT(name, bytes) #name
#else
// CloseHandle with 4 bytes gives __imp__CloseHandle@4. The count is the stack space of the
// arguments, each rounded up to 4 bytes: htons takes a 2-byte value and has 4, SetFilePointerEx
// has 4 + 8 + 4 + 4 = 20 because of its LARGE_INTEGER. A wrong count makes a symbol that calls of
// the SDK declaration do not refer to.
#define IMPORT_SLOT(name, bytes) "__imp__" #name "@" #bytes
// The stdcall name, _CloseHandle@4. An assembler label is used literally, so the leading
// underscore has to be written out here.
#define ENTRY_POINT(name, bytes) "_" #name "@" #bytes
#endif

// dll, result, name, argument bytes on i686, parameters, arguments, fallback
#define BOUND_FUNCTIONS(X)                                                                                  \
    X(advapi32, BOOL, InitiateSystemShutdownA, 20, (LPSTR a, LPSTR b, DWORD c, BOOL d, BOOL e),             \
      (a, b, c, d, e), FALSE)                                                                               \
    X(advapi32, BOOL, InitiateSystemShutdownW, 20, (LPWSTR a, LPWSTR b, DWORD c, BOOL d, BOOL e),           \
      (a, b, c, d, e), FALSE)                                                                               \
    X(ieframe, HRESULT, IEIsProtectedModeProcess, 4, (BOOL * a), (a), E_NOTIMPL)                            \
    X(wsock32, DWORD, WsControl, 24, (DWORD a, DWORD b, LPVOID c, LPDWORD d, LPVOID e, LPDWORD f),          \
      (a, b, c, d, e, f), ERROR_CALL_NOT_IMPLEMENTED)                                                       \
    X(iphlpapi, ULONG, GetAdaptersInfo, 8, (PIP_ADAPTER_INFO a, PULONG b), (a, b),                          \
      ERROR_CALL_NOT_IMPLEMENTED)                                                                           \
    X(iphlpapi, DWORD, GetIfTable, 12, (PMIB_IFTABLE a, PULONG b, BOOL c), (a, b, c),                       \
      ERROR_CALL_NOT_IMPLEMENTED)                                                                           \
    X(shell32, BOOL, SHGetPathFromIDListA, 8, (PCIDLIST_ABSOLUTE a, LPSTR b), (a, b), FALSE)                \
    X(shell32, BOOL, SHGetPathFromIDListW, 8, (PCIDLIST_ABSOLUTE a, LPWSTR b), (a, b), FALSE)               \
    X(kernel32, BOOL, CloseHandle, 4, (HANDLE a), (a), FALSE)                                               \
    X(ws2_32, VOID, freeaddrinfo, 4, (PADDRINFOA a), (a), platform::EmulateFreeAddrInfo(a))                  \
    X(ws2_32, INT, getaddrinfo, 16, (PCSTR a, PCSTR b, const ADDRINFOA* c, PADDRINFOA* d), (a, b, c, d),              \
      platform::EmulateGetAddrInfo(a, b, c, d))                                                             \
    X(kernel32, BOOL, Wow64DisableWow64FsRedirection, 4, (PVOID * a), (a), FALSE)                           \
    X(kernel32, BOOL, Wow64RevertWow64FsRedirection, 4, (PVOID a), (a), FALSE)                              \
    X(kernel32, HANDLE, CreateFileW, 28,                                                                    \
      (LPCWSTR a, DWORD b, DWORD c, LPSECURITY_ATTRIBUTES d, DWORD e, DWORD f, HANDLE g),                   \
      (a, b, c, d, e, f, g), INVALID_HANDLE_VALUE)                                                          \
    X(kernel32, DWORD, GetLongPathNameW, 12, (LPCWSTR a, LPWSTR b, DWORD c), (a, b, c),                            \
      platform::EmulateGetLongPathNameW(a, b, c))                                                           \
    X(kernel32, HANDLE, CreateFileMappingW, 24,                                                             \
      (HANDLE a, LPSECURITY_ATTRIBUTES b, DWORD c, DWORD d, DWORD e, LPCWSTR f), (a, b, c, d, e, f),        \
      nullptr)                                                                                              \
    X(kernel32, BOOL, GetDiskFreeSpaceExW, 16,                                                              \
      (LPCWSTR a, PULARGE_INTEGER b, PULARGE_INTEGER c, PULARGE_INTEGER d), (a, b, c, d), FALSE)            \
    X(kernel32, HANDLE, CreateFileA, 28,                                                                    \
      (LPCSTR a, DWORD b, DWORD c, LPSECURITY_ATTRIBUTES d, DWORD e, DWORD f, HANDLE g),                    \
      (a, b, c, d, e, f, g), INVALID_HANDLE_VALUE)                                                          \
    X(advapi32, BOOL, DecryptFileW, 8, (LPCWSTR a, DWORD b), (a, b), FALSE)                                 \
    X(kernel32, BOOL, DeviceIoControl, 32,                                                                  \
      (HANDLE a, DWORD b, LPVOID c, DWORD d, LPVOID e, DWORD f, LPDWORD g, LPOVERLAPPED h),                 \
      (a, b, c, d, e, f, g, h), FALSE)                                                                      \
    X(kernel32, DWORD, GetFinalPathNameByHandleW, 16, (HANDLE a, LPWSTR b, DWORD c, DWORD d),               \
      (a, b, c, d), (::SetLastError(ERROR_CALL_NOT_IMPLEMENTED), DWORD(0)))                                  \
    X(kernel32, UINT, GetSystemWow64DirectoryW, 8, (LPWSTR a, UINT b), (a, b),                              \
      (::SetLastError(ERROR_CALL_NOT_IMPLEMENTED), UINT(0)))                                                \
    X(kernel32, BOOL, IsWow64Process, 8, (HANDLE a, PBOOL b), (a, b), FALSE)                                \
    X(psapi, DWORD, GetMappedFileNameW, 16, (HANDLE a, LPVOID b, LPWSTR c, DWORD d), (a, b, c, d),          \
      (::SetLastError(ERROR_CALL_NOT_IMPLEMENTED), DWORD(0)))                                               \
    X(psapi, DWORD, GetModuleFileNameExW, 16, (HANDLE a, HMODULE b, LPWSTR c, DWORD d), (a, b, c, d),       \
      (::SetLastError(ERROR_CALL_NOT_IMPLEMENTED), DWORD(0)))                                               \
    X(kernel32, BOOL, QueryFullProcessImageNameW, 16, (HANDLE a, DWORD b, LPWSTR c, PDWORD d), (a, b, c, d), \
      platform::EmulateQueryFullProcessImageNameW(a, b, c, d))                                              \
    X(advapi32, LONG, RegCreateKeyExW, 36,                                                                  \
      (HKEY a, LPCWSTR b, DWORD c, LPWSTR d, DWORD e, REGSAM f, LPSECURITY_ATTRIBUTES g, PHKEY h,           \
       LPDWORD i),                                                                                          \
      (a, b, c, d, e, f, g, h, i), ERROR_INVALID_FUNCTION)                                                  \
    X(advapi32, LONG, RegQueryValueExW, 24,                                                                 \
      (HKEY a, LPCWSTR b, LPDWORD c, LPDWORD d, LPBYTE e, LPDWORD f), (a, b, c, d, e, f),                   \
      ERROR_INVALID_FUNCTION)                                                                               \
    X(advapi32, LONG, RegCloseKey, 4, (HKEY a), (a), ERROR_INVALID_FUNCTION)                                \
    X(advapi32, LONG, RegSetValueExW, 24,                                                                   \
      (HKEY a, LPCWSTR b, DWORD c, DWORD d, const BYTE* e, DWORD f), (a, b, c, d, e, f),                    \
      ERROR_INVALID_FUNCTION)                                                                               \
    X(shell32, HRESULT, SHGetFolderPathW, 20, (HWND a, int b, HANDLE c, DWORD d, LPWSTR e),                 \
      (a, b, c, d, e), S_FALSE)                                                                             \
    X(ole32, HRESULT, CoInitializeEx, 8, (LPVOID a, DWORD b), (a, b), S_FALSE)                              \
    X(ntdll, VOID, RtlInitUnicodeString, 8, (PUNICODE_STRING a, PCWSTR b), (a, b), void())                  \
    X(advapi32, LONG, RegOpenKeyExW, 20, (HKEY a, LPCWSTR b, DWORD c, REGSAM d, PHKEY e),                   \
      (a, b, c, d, e), ERROR_INVALID_FUNCTION)                                                              \
    X(advapi32, BOOL, ConvertSidToStringSidW, 8, (PSID a, LPWSTR * b), (a, b), FALSE)                       \
    X(advapi32, BOOL, InitiateSystemShutdownExW, 24,                                                        \
      (LPWSTR a, LPWSTR b, DWORD c, BOOL d, BOOL e, DWORD f), (a, b, c, d, e, f),                                           \
      platform::EmulateInitiateSystemShutdownExW(a, b, c, d, e, f))                                         \
    X(kernel32, BOOL, IsDebuggerPresent, 0, (), (), FALSE)                                                  \
    X(kernel32, PVOID, EncodePointer, 4, (PVOID a), (a), a)                                                  \
    X(kernel32, PVOID, DecodePointer, 4, (PVOID a), (a), a)                                                  \
    X(kernel32, BOOL, SetFilePointerEx, 20, (HANDLE a, LARGE_INTEGER b, PLARGE_INTEGER c, DWORD d),         \
      (a, b, c, d), FALSE)                                                                                  \
    X(ws2_32, int, WSAGetLastError, 0, (), (), WSANOTINITIALISED)                                           \
    X(ws2_32, hostent*, gethostbyname, 4, (const char* a), (a), nullptr)                                    \
    X(ws2_32, servent*, getservbyname, 8, (const char* a, const char* b), (a, b), nullptr)                  \
    X(ws2_32, u_short, htons, 4, (u_short a), (a), static_cast<u_short>((a << 8) | (a >> 8)))               \
    X(ws2_32, u_long, htonl, 4, (u_long a), (a),                                                            \
      (a << 24) | ((a << 8) & 0xFF0000UL) | ((a >> 8) & 0xFF00UL) | (a >> 24))                              \
    X(ws2_32, unsigned long, inet_addr, 4, (const char* a), (a), INADDR_NONE)                               \
    X(ws2_32, char*, inet_ntoa, 4, (in_addr a), (a), nullptr)                                               \
    X(user32, HWND, GetShellWindow, 0, (), (), nullptr)                                                     \
    X(user32, DWORD, GetWindowThreadProcessId, 8, (HWND a, LPDWORD b), (a, b), 0)

// The fallback answers for a missing function; the resolver binds once and
// passes the call on unchanged.
#define DEFINE_BOUND_FUNCTION(dll, result, name, bytes, params, args, fallback)                             \
    namespace {                                                                                             \
    result WINAPI Fallback_##name params                                                                    \
    {                                                                                                       \
        Ignore args;                                                                                        \
        return fallback;                                                                                    \
    }                                                                                                       \
    result WINAPI Resolve_##name params;                                                                    \
    }                                                                                                       \
    decltype(&::name) g_bound_##name __asm__(IMPORT_SLOT(name, bytes)) = &Resolve_##name;                   \
    namespace {                                                                                             \
    result WINAPI Resolve_##name params                                                                     \
    {                                                                                                       \
        if (g_bound_##name == &Resolve_##name)                                                              \
            Bind(LoadDll<Dll::dll>(), #name, g_bound_##name, &Fallback_##name);                             \
        return g_bound_##name args;                                                                         \
    }                                                                                                       \
    }                                                                                                       \
    extern "C" result WINAPI Entry_##name params __asm__(ENTRY_POINT(name, bytes));                         \
    extern "C" result WINAPI Entry_##name params { return g_bound_##name args; }

// Each row becomes a fallback, a resolver, a slot and an entry point. The resolver is declared
// before the slot, which starts with its address, and defined after it, because it reads the slot.
// The first GetIfTable call thus reaches the resolver, which loads iphlpapi, rebinds the slot and
// repeats the call through it; the next one goes straight to the export, or to a fallback
// returning ERROR_CALL_NOT_IMPLEMENTED. Some fallbacks compute the real answer: that of htons
// turns 0x1234 into 0x3412.
BOUND_FUNCTIONS(DEFINE_BOUND_FUNCTION)

HMODULE platform::LoadShell32()
{
    // Shares the module slot with the bound shell32 functions, so whichever comes first does the
    // load. The handle stays the property of that slot: a caller must not free it, since UnloadDll
    // does so at exit.
    return LoadDll<Dll::shell32>();
}
