#include "cleaner/quorax_cleaner.h"
#include "cleaner/engine_fixture.h"
#include "platform/system_utilities.h"
#include "platform/text_format.h"
#include "support/case_label.h"
#include "support/terminal.h"

#include <cstring>

namespace {

// A jump patched over the start of a function of a loaded module, as a hook
// writes it; the original bytes come back on destruction.
class JumpPatch {
public:
    JumpPatch(const wchar_t* module, const char* function, const void* target)
        : code(reinterpret_cast<unsigned char*>(::GetProcAddress(::GetModuleHandleW(module), function)))
    {
#if defined(_WIN64)
        unsigned char jump[kSize] = {0x48, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xE0}; // mov rax, target; jmp rax
        std::memcpy(jump + 2, &target, sizeof(target));
#else
        unsigned char jump[kSize] = {0xE9}; // jmp rel32
        const auto distance = reinterpret_cast<ULONG_PTR>(target) - (reinterpret_cast<ULONG_PTR>(code) + kSize);
        std::memcpy(jump + 1, &distance, sizeof(distance));
#endif
        std::memcpy(original, code, kSize);
        Write(jump);
    }
    ~JumpPatch() { Write(original); }
    JumpPatch(const JumpPatch&) = delete;
    JumpPatch& operator=(const JumpPatch&) = delete;

private:
#if defined(_WIN64)
    static constexpr size_t kSize = 12;
#else
    static constexpr size_t kSize = 5;
#endif
    void Write(const unsigned char* bytes)
    {
        DWORD protection = 0;
        ::VirtualProtect(code, kSize, PAGE_EXECUTE_READWRITE, &protection);
        std::memcpy(code, bytes, kSize);
        ::VirtualProtect(code, kSize, protection, &protection);
    }

    unsigned char* code;
    unsigned char original[kSize];
};

using HookReportTest = EngineTest;

// Hooks whose jumps lead nowhere readable: the report reads no byte past
// the end of a mapped region and follows no jump into unmapped memory.
TEST_F(HookReportTest, ReportsJumpsIntoTheEdgesOfMemoryWithoutFollowingThem)
{
    SYSTEM_INFO system;
    ::GetSystemInfo(&system);
    const SIZE_T page = system.dwPageSize;
    auto* pages = static_cast<unsigned char*>(::VirtualAlloc(nullptr, 2 * page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    ASSERT_NE(pages, nullptr);
    ASSERT_TRUE(::VirtualFree(pages + page, page, MEM_DECOMMIT));
    unsigned char* lastByte = pages + page - 1;
    *lastByte = 0xE9; // a jump whose displacement would lie in the next page
    const auto address = [](const void* at) { return FormatText(L"0x%p", at); };
    const struct {
        const char* label;
        const void* target;
        std::wstring record;
    } cases[] = {
        {"a jump to the last byte of a region", lastByte,
         L"WARNING: ntdll!NtFlushKey is hooked: it jumps to " + address(lastByte) +
             L", into memory that belongs to no module"},
        {"a jump into unmapped memory", pages + page,
         L"WARNING: ntdll!NtFlushKey is hooked: it jumps to " + address(pages + page) + L", into unmapped memory"},
    };
    for (const auto& row : cases) {
        CASE_TRACE(row.label);
        QuoraxCleaner cleaner;
        ASSERT_EQ(cleaner.Detect(), ThreatNotFound);
        {
            JumpPatch patch(L"ntdll.dll", "NtFlushKey", row.target);
            cleaner.ReportHookedFunctions();
        }
        EXPECT_TRUE(LogHas(row.record)) << Narrow(Log());
    }
    ::VirtualFree(pages, 0, MEM_RELEASE);
}

// Under WoW64 the system's 32-bit libraries lie in their own folder: a jump
// from one into another is no hook, and the same library anywhere else is.
TEST_F(HookReportTest, LibrariesOfThe32BitSystemFolderAreTheSystems)
{
    const std::wstring wow64Folder = Wow64SystemFolder();
    if (wow64Folder.empty())
        return ReportNotApplicable("32-bit Windows has no 32-bit system folder of its own");
    ::CreateDirectoryW(wow64Folder.c_str(), nullptr);
    const struct {
        const char* label;
        std::wstring library;
        bool hooked;
    } cases[] = {
        {"in the 32-bit system folder", wow64Folder + L"\\hook-report-test.dll", false},
        {"in a folder of the user's", folder.Path(L"hook-report-test.dll"), true},
    };
    for (const auto& row : cases) {
        CASE_TRACE(row.label);
        ASSERT_TRUE(::CopyFileW(SystemFilePath(L"version.dll").c_str(), row.library.c_str(), FALSE));
        const HMODULE library = ::LoadLibraryW(row.library.c_str());
        ASSERT_NE(library, nullptr);
        const auto* base = reinterpret_cast<const unsigned char*>(library);
        const auto* headers =
            reinterpret_cast<const IMAGE_NT_HEADERS*>(base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
        QuoraxCleaner cleaner;
        ASSERT_EQ(cleaner.Detect(), ThreatNotFound);
        {
            JumpPatch patch(L"advapi32.dll", "RegDeleteValueW", base + headers->OptionalHeader.AddressOfEntryPoint);
            cleaner.ReportHookedFunctions();
        }
        ::FreeLibrary(library);
        ::DeleteFileW(row.library.c_str());
        EXPECT_EQ(LogHas(L"WARNING: advapi32!RegDeleteValueW is hooked by " + row.library), row.hooked) << Narrow(Log());
    }
}

} // namespace
