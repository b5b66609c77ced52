/*
 * Checks the layer that looks up system functions when they are first called and substitutes a
 * fallback where one is missing. Two children replace their import slots for LoadLibraryW and
 * FreeLibrary with counting wrappers, call bound functions and print the counts, which the parent
 * compares as text. The remaining tests call bound functions in this process and then compare the
 * import slots with the addresses the system exports.
 */
#include "platform/bound_functions.h"

#include "support/child_process.h"
#include "support/import_slot.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cwchar>
#include <map>

// The process's own import slots of the loader functions: a child replaces
// them with counting wrappers to watch what the bound layer loads and frees.
extern decltype(&::LoadLibraryW) g_importLoadLibraryW IMPORT_SLOT(LoadLibraryW, 4);
extern decltype(&::FreeLibrary) g_importFreeLibrary IMPORT_SLOT(FreeLibrary, 4);
// Slots of bound functions whose fallback answers as the system does.
extern decltype(&::EncodePointer) g_importEncodePointer IMPORT_SLOT(EncodePointer, 4);
extern decltype(&::DecodePointer) g_importDecodePointer IMPORT_SLOT(DecodePointer, 4);
extern decltype(&::IsDebuggerPresent) g_importIsDebuggerPresent IMPORT_SLOT(IsDebuggerPresent, 0);
extern decltype(&::Wow64DisableWow64FsRedirection) g_importWow64DisableWow64FsRedirection
    IMPORT_SLOT(Wow64DisableWow64FsRedirection, 4);

namespace {

// The real functions, once CountLoaderCalls has run; the wrappers forward to them.
decltype(&::LoadLibraryW) g_systemLoadLibraryW = nullptr;
decltype(&::FreeLibrary) g_systemFreeLibrary = nullptr;
std::map<std::wstring, int> g_loads;
std::map<HMODULE, int> g_frees;

std::wstring FileName(const wchar_t* path)
{
    const wchar_t* separator = std::wcsrchr(path, L'\\');
    // Loads are counted by bare file name, whatever folder the path names:
    // "C:\Windows\system32\ole32.dll" counts as "ole32.dll". The map compares case, so a
    // differently spelled name would be counted apart.
    return separator != nullptr ? separator + 1 : path;
}

HMODULE WINAPI CountingLoadLibraryW(LPCWSTR path)
{
    ++g_loads[FileName(path)];
    return g_systemLoadLibraryW(path);
}

BOOL WINAPI CountingFreeLibrary(HMODULE module)
{
    // Only the handle is known here, so frees are counted by module, not by name.
    ++g_frees[module];
    return g_systemFreeLibrary(module);
}

// For the rest of the child's life.
void CountLoaderCalls()
{
    // Each variable first holds the wrapper. The swap puts the wrapper into the slot and leaves
    // the former function in the variable; without that exchange the wrapper would call itself
    // without end.
    g_systemLoadLibraryW = &CountingLoadLibraryW;
    g_systemFreeLibrary = &CountingFreeLibrary;
    SwapImportSlot(g_importLoadLibraryW, g_systemLoadLibraryW);
    SwapImportSlot(g_importFreeLibrary, g_systemFreeLibrary);
}

HMODULE g_ole32 = nullptr;

// Registered before the first bound call, so it runs after the unloaders.
void ReportReleases()
{
    // A name or module that was never counted reads as 0, since the map creates the entry on
    // access.
    std::printf("ole32 loads=%d frees=%d kernel32 frees=%d\n", g_loads[L"ole32.dll"], g_frees[g_ole32],
                g_frees[::GetModuleHandleW(L"kernel32.dll")]);
    std::fflush(stdout);
}

} // namespace

TEST_CHILD(CallIeFrameTwice)
{
    CountLoaderCalls();
    // Starts as TRUE so that "untouched=1" shows the fallback left the caller's variable alone.
    BOOL protectedMode = TRUE;
    const HRESULT first = ::IEIsProtectedModeProcess(&protectedMode);
    const HRESULT second = ::IEIsProtectedModeProcess(&protectedMode);
    std::printf("%08lX %08lX loads=%d untouched=%d\n", static_cast<unsigned long>(first),
                static_cast<unsigned long>(second), g_loads[L"ieframe.dll"], protectedMode);
    return 0;
}

TEST_CHILD(InitialiseComTwice)
{
    CountLoaderCalls();
    std::atexit(&ReportReleases);
    ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // Taken after the first call, which has loaded the DLL. GetModuleHandleW adds no reference, so
    // it does not disturb the load and free counts.
    g_ole32 = ::GetModuleHandleW(L"ole32.dll");
    ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    ::IsDebuggerPresent(); // binds a kernel32 function too
    return 0;
}

TEST(BoundFunctions, AMissingDllGivesTheFallbackAndIsNotLoadedAgain)
{
    // The override is read by Wine and disables ieframe, so loading it fails in the child.
    const ChildResult child = RunChildOf(L"CallIeFrameTwice", {}, {L"WINEDLLOVERRIDES=ieframe=d"});
    EXPECT_EQ(child.exitCode, 0u);
    // 80004001 is E_NOTIMPL, the fallback's answer. One load for two calls shows that the failure
    // is remembered. The child's text-mode output turns the newline into "\r\n".
    EXPECT_EQ(child.output, "80004001 80004001 loads=1 untouched=1\r\n");
}

TEST(BoundFunctions, EachDllButKernel32IsLoadedOnceAndFreedOnceAtExit)
{
    const ChildResult child = RunChildOf(L"InitialiseComTwice");
    EXPECT_EQ(child.exitCode, 0u);
    EXPECT_EQ(child.output, "ole32 loads=1 frees=1 kernel32 frees=0\r\n");
}

// Once called, a bound function's slot holds the system's own function, not
// its fallback, which answers alike for some of them.
template <typename Function>
void ExpectBoundToTheSystem(Function slot, const wchar_t* dll, const char* name)
{
    // Looked up past the bound layer, so it is an independent answer to compare with.
    const FARPROC system = ::GetProcAddress(::GetModuleHandleW(dll), name);
    ASSERT_NE(system, nullptr) << name << " is not exported here";
    EXPECT_EQ(reinterpret_cast<void*>(slot), reinterpret_cast<void*>(system)) << name << " is bound to its fallback";
}

TEST(BoundFunctions, AnswerLikeTheSystemFunctions)
{
    int value = 42;
    // A fallback that returned pointers unchanged would pass this round trip as well, which is why
    // the slots are examined afterwards. They must be examined after the calls, because a slot is
    // bound by its first use.
    EXPECT_EQ(::DecodePointer(::EncodePointer(&value)), &value);
    EXPECT_EQ(::IsDebuggerPresent(), FALSE);
    ExpectBoundToTheSystem(g_importEncodePointer, L"kernel32.dll", "EncodePointer");
    ExpectBoundToTheSystem(g_importDecodePointer, L"kernel32.dll", "DecodePointer");
    ExpectBoundToTheSystem(g_importIsDebuggerPresent, L"kernel32.dll", "IsDebuggerPresent");

    const HANDLE file = ::CreateFileW(L"NUL", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    LARGE_INTEGER position = {};
    EXPECT_TRUE(::SetFilePointerEx(file, position, nullptr, FILE_BEGIN));
    EXPECT_TRUE(::CloseHandle(file));
    ::SetLastError(0);
    // The last error is cleared first, so the code found next must come from this call and have
    // survived the bound layer.
    EXPECT_FALSE(::CloseHandle(nullptr));
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

    HKEY key = nullptr;
    EXPECT_EQ(::RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\No Such Key Here", 0, KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);
}

TEST(BoundFunctions, FileSystemRedirectionAnswersAsTheSystemDoes)
{
    using Disable = decltype(&::Wow64DisableWow64FsRedirection);
    // Null where the system does not export the function; the bound call is then expected to
    // answer FALSE, and there is no address to compare the slot with.
    const auto system = reinterpret_cast<Disable>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "Wow64DisableWow64FsRedirection")));
    PVOID ours = nullptr;
    PVOID theirs = nullptr;
    const BOOL expected = system != nullptr ? system(&theirs) : FALSE;
    EXPECT_EQ(::Wow64DisableWow64FsRedirection(&ours), expected);
    if (expected)
        ::Wow64RevertWow64FsRedirection(ours);
    if (system != nullptr)
        ExpectBoundToTheSystem(g_importWow64DisableWow64FsRedirection, L"kernel32.dll",
                               "Wow64DisableWow64FsRedirection");
}
