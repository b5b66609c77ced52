#include "cleaner/code_origin.h"
#include "cleaner/native_registry.h"
#include "cleaner/quorax_cleaner.h"
#include "platform/system_utilities.h"
#include "platform/text_format.h"

#include <ctime>
#include <cwchar>

NtOpenKeyFunction g_ntOpenKey = nullptr;
NtCloseFunction g_ntClose = nullptr;
NtDeleteValueKeyFunction g_ntDeleteValueKey = nullptr;
NtEnumerateValueKeyFunction g_ntEnumerateValueKey = nullptr;
NtQueryValueKeyFunction g_ntQueryValueKey = nullptr;
NtSetValueKeyFunction g_ntSetValueKey = nullptr;

namespace {

constexpr int kNameCandidates = 1000;

template <typename Function>
Function LookUp(HMODULE module, const char* exportName)
{
    return reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(module, exportName)));
}

bool WritePointer(void** slot, void* value)
{
    DWORD protection = 0;
    if (!::VirtualProtect(slot, sizeof(*slot), PAGE_READWRITE, &protection))
        return false;
    *slot = value;
    ::VirtualProtect(slot, sizeof(*slot), protection, &protection);
    return true;
}

// Where the native stubs do not enter the kernel themselves (WoW64 on 64-bit
// Windows, Wine), they jump through an exported pointer that the loader
// fills in only in the process's own ntdll.dll. In the copy it is null: hand
// the copy the process's value before anything calls into it, unless it
// leads out of the system's code, where a hook would see every call.
bool CopySystemCallTransitions(HMODULE copy)
{
    SystemCallTransition transitions[kSystemCallTransitions];
    FindSystemCallTransitions(transitions);
    for (const SystemCallTransition& own : transitions) {
        auto* const theirs = LookUp<void**>(copy, own.name);
        if (own.slot == nullptr || theirs == nullptr)
            continue;
        void* const target = *own.slot; // read once: what is checked is what the copy gets
        if (!IsSystemTransition(target) || !WritePointer(theirs, target))
            return false;
    }
    return true;
}

std::wstring TempDirectory()
{
    wchar_t directory[MAX_PATH] = L"";
    ::GetTempPathW(MAX_PATH, directory);
    return directory;
}

} // namespace

void ForgetNativeFunctions()
{
    g_ntOpenKey = nullptr;
    g_ntClose = nullptr;
    g_ntDeleteValueKey = nullptr;
    g_ntEnumerateValueKey = nullptr;
    g_ntQueryValueKey = nullptr;
    g_ntSetValueKey = nullptr;
}

bool NativeFunctionsResolved()
{
    return g_ntOpenKey != nullptr && g_ntClose != nullptr && g_ntDeleteValueKey != nullptr &&
           g_ntEnumerateValueKey != nullptr && g_ntQueryValueKey != nullptr && g_ntSetValueKey != nullptr;
}

std::wstring MakeUniqueTempFileName(const std::wstring& directory)
{
    // Without a folder the copy would land in the current folder; refuse.
    if (directory.empty())
        return std::wstring();
    std::wstring prefix = directory;
    if (prefix.back() != L'\\' && prefix.back() != L'/')
        prefix += L'\\';

    const unsigned long long now = static_cast<unsigned long long>(::_time64(nullptr));
    for (int candidate = 0; candidate < kNameCandidates; ++candidate) {
        const std::wstring path = prefix + FormatText(L"%016I64X.tmp", now + static_cast<unsigned long long>(candidate));
        if (::GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES)
            return path;
    }
    return std::wstring();
}

// The entry points point into the copy: they go with it.
void QuoraxCleaner::ReleaseLibrary()
{
    if (libraryModule)
        ForgetNativeFunctions();
    libraryModule.reset();
}

std::wstring QuoraxCleaner::PreparePrivateLibrary()
{
    const std::wstring source = SystemFilePath(L"ntdll.dll");
    tempCopyPath = MakeUniqueTempFileName(TempDirectory());
    if (!::CopyFileW(source.c_str(), tempCopyPath.c_str(), FALSE))
        return L"Couldn't copy [" + source + L"] to [" + tempCopyPath + L"]";

    // A file of its own name is mapped as a module of its own, beside the
    // system's ntdll.dll and whatever hooks were patched into that.
    ReleaseLibrary();
    libraryModule.reset(::LoadLibraryW(tempCopyPath.c_str()));
    if (!libraryModule)
        return L"Couldn't load ntdll.dll from [" + tempCopyPath + L"]";

    HMODULE copy = libraryModule.get();
    const std::wstring notResolved = L"Couldn't get procedures addresses from ntdll.dll";
    // Unbridged stubs would jump to 0, hooked ones to the hook: then no entry
    // point counts as resolved.
    if (!CopySystemCallTransitions(copy))
        return notResolved;
    g_ntOpenKey = LookUp<NtOpenKeyFunction>(copy, "NtOpenKey");
    g_ntClose = LookUp<NtCloseFunction>(copy, "NtClose");
    g_ntDeleteValueKey = LookUp<NtDeleteValueKeyFunction>(copy, "NtDeleteValueKey");
    g_ntEnumerateValueKey = LookUp<NtEnumerateValueKeyFunction>(copy, "NtEnumerateValueKey");
    g_ntQueryValueKey = LookUp<NtQueryValueKeyFunction>(copy, "NtQueryValueKey");
    g_ntSetValueKey = LookUp<NtSetValueKeyFunction>(copy, "NtSetValueKey");
    return NativeFunctionsResolved() ? std::wstring() : notResolved;
}
