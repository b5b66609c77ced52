#include "cleaner/quorax_cleaner.h"
#include "cleaner/engine_fixture.h"
#include "platform/text_format.h"
#include "support/case_label.h"

#include <cstring>

namespace {

// A jump patched over the start of a function of the process's own ntdll,
// as a hook writes it; the original bytes come back on destruction.
class JumpPatch {
public:
    JumpPatch(const char* function, const void* target)
        : code(reinterpret_cast<unsigned char*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), function)))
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
            JumpPatch patch("NtFlushKey", row.target);
            cleaner.ReportHookedFunctions();
        }
        EXPECT_TRUE(LogHas(row.record)) << Narrow(Log());
    }
    ::VirtualFree(pages, 0, MEM_RELEASE);
}

} // namespace
