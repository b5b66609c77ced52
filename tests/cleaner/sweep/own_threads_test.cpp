#include "cleaner/engine_fixture.h"
#include "cleaner/native/pe_image.h"
#include "cleaner/quorax_cleaner.h"
#include "cleaner/native/private_library.h"
#include "cleaner/sweep/own_threads.h"
#include "support/case_label.h"
#include "support/child_process.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using OwnPatchesTest = EngineTest;

// The bytes of a patch that jumps to target from at, in each form that
// hooking libraries write.
std::vector<BYTE> PatchBytes(const char* form, [[maybe_unused]] const BYTE* at, const void* target)
{
    const auto address = reinterpret_cast<ULONG_PTR>(target);
    std::vector<BYTE> bytes;
    const auto add = [&](std::initializer_list<BYTE> more) { bytes.insert(bytes.end(), more); };
    const auto addValue = [&](auto value) {
        const auto* raw = reinterpret_cast<const BYTE*>(&value);
        bytes.insert(bytes.end(), raw, raw + sizeof(value));
    };
#if defined(_WIN64)
    if (std::strcmp(form, "push-ret") == 0) {
        add({0x68});
        addValue(static_cast<uint32_t>(address));
        add({0xC7, 0x44, 0x24, 0x04});
        addValue(static_cast<uint32_t>(address >> 32));
        add({0xC3});
    } else if (std::strcmp(form, "mov-jmp") == 0) {
        add({0x49, 0xBB});
        addValue(address);
        add({0x41, 0xFF, 0xE3});
    } else {
        add({0x48, 0xB8});
        addValue(address);
        add({0xFF, 0xE0});
    }
#else
    if (std::strcmp(form, "push-ret") == 0) {
        add({0x68});
        addValue(address);
        add({0xC3});
    } else if (std::strcmp(form, "mov-jmp") == 0) {
        add({0xB8}); // the first byte of the stub it covers
        addValue(address);
        add({0xFF, 0xE0});
    } else {
        add({0xE9});
        addValue(static_cast<uint32_t>(address - (reinterpret_cast<ULONG_PTR>(at) + 5)));
    }
#endif
    return bytes;
}

// A patch of a real release's stubs, in memory of no file, is undone to
// exactly what the loader placed there, relocated, whatever its form; late,
// it lies over the 32-bit stub's relocated operand (mov edx, imm32). The
// stubs are those of ntdll.dll files of Windows builds (the facts in
// windows-stubs), loaded away from their base; the builds of the other
// width are another test program's.
TEST_F(OwnPatchesTest, APatchOfEveryReleasesStubIsUndoneToWhatTheLoaderPlaced)
{
    PrivateLibrary copy;
    std::vector<HookFinding> differences;
    ASSERT_EQ(copy.Prepare(differences), L"");
    ChildOptions maker;
    maker.program = WindowsPath(NTDLL_FIXTURE_EXE);
    maker.arguments = {folder.Path()};
    const char* const builds[] = {"5.1.2600.6055-x86", "6.1.7601.21861-x86", "10.0.19041.2965-x86-wow64",
                                  "6.3.9600.18438-x64", "10.0.26100.1591-x64"};
    for (const char* build : builds)
        maker.arguments.push_back(WindowsPath((std::string(WINDOWS_STUBS_DIR) + "/" + build + ".txt").c_str()));
    ASSERT_EQ(RunProcess(maker).exitCode, 0u);
    BYTE* thunk = static_cast<BYTE*>(::VirtualAlloc(nullptr, 64, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READWRITE));
    ASSERT_NE(thunk, nullptr);
    thunk[0] = 0xC3;
    const size_t late = sizeof(void*) == 8 ? 16 : 5;
    int loaded = 0;
    for (const char* build : builds) {
        const bool wide = std::strstr(build, "-x64") != nullptr;
        if (wide != (sizeof(void*) == 8))
            continue;
        CASE_TRACE(build);
        const std::wstring path = folder.Path(std::wstring(build, build + std::strlen(build)) + L".dll");
        const std::string file = ReadFileBytes(path);
        const PeImage image(reinterpret_cast<const BYTE*>(file.data()), file.size(), PeImage::FileLayout);
        ASSERT_TRUE(image.Valid());
        // Its own base taken: the loader relocates it.
        void* taken = ::VirtualAlloc(reinterpret_cast<void*>(static_cast<ULONG_PTR>(image.ImageBase())),
                                     image.SizeOfImage(), MEM_RESERVE, PAGE_NOACCESS);
        const HMODULE module = ::LoadLibraryW(path.c_str());
        if (taken != nullptr)
            ::VirtualFree(taken, 0, MEM_RELEASE);
        ASSERT_NE(module, nullptr);
        ASSERT_NE(reinterpret_cast<ULONG_PTR>(module), image.ImageBase());
        ++loaded;
        const struct {
            const char* form;
            size_t offset;
        } patches[] = {{"usual", 0}, {"push-ret", 0}, {"mov-jmp", 0}, {"usual", late}};
        for (const auto& patch : patches) {
            CASE_TRACE(std::string(patch.form) + " at " + std::to_string(patch.offset));
            auto* function = reinterpret_cast<BYTE*>(::GetProcAddress(module, "NtEnumerateValueKey"));
            ASSERT_NE(function, nullptr);
            const std::vector<BYTE> placed(function, function + 32);
            const std::vector<BYTE> bytes = PatchBytes(patch.form, function + patch.offset, thunk);
            DWORD protection = 0;
            ASSERT_TRUE(::VirtualProtect(function, 32, PAGE_EXECUTE_READWRITE, &protection));
            std::memcpy(function + patch.offset, bytes.data(), bytes.size());
            ::VirtualProtect(function, 32, protection, &protection);

            int undone = 0;
            for (const OwnPatch& found : UndoOwnPatches({})) {
                if (found.module != path)
                    continue;
                EXPECT_EQ(found.function, L"NtEnumerateValueKey");
                EXPECT_EQ(found.target, reinterpret_cast<ULONG_PTR>(thunk));
                undone += found.undone ? 1 : 0;
            }
            EXPECT_EQ(undone, 1);
            EXPECT_EQ(std::vector<BYTE>(function, function + 32), placed);
        }
        ::FreeLibrary(module);
    }
    EXPECT_GT(loaded, 0);
    ::VirtualFree(thunk, 0, MEM_RELEASE);
}

using OwnProcessTest = EngineTest;

DWORD WINAPI WaitsForever(void*)
{
    ::Sleep(INFINITE);
    return 0;
}

// The hardware breakpoints a thread holds, as its registers read.
std::vector<DWORD_PTR> Breakpoints(HANDLE thread)
{
    CONTEXT context = {};
    context.ContextFlags = CONTEXT_DEBUG_REGISTERS;
    std::vector<DWORD_PTR> set;
    if (!::GetThreadContext(thread, &context))
        return {~DWORD_PTR{0}};
    const DWORD_PTR registers[] = {static_cast<DWORD_PTR>(context.Dr0), static_cast<DWORD_PTR>(context.Dr1),
                                   static_cast<DWORD_PTR>(context.Dr2), static_cast<DWORD_PTR>(context.Dr3)};
    for (int n = 0; n < 4; ++n) {
        if ((context.Dr7 >> (2 * n)) & 3)
            set.push_back(registers[n]);
    }
    return set;
}

// A breakpoint on a function, as the trojan sets one to answer for it.
bool SetBreakpoint(HANDLE thread, const void* function)
{
    CONTEXT context = {};
    context.ContextFlags = CONTEXT_DEBUG_REGISTERS;
    context.Dr0 = reinterpret_cast<DWORD_PTR>(function);
    context.Dr7 = 1; // Dr0, local, on execution
    return ::SetThreadContext(thread, &context) != FALSE;
}

// Before the cleaner looks, every thread of its process that it did not
// start is stopped, and the hardware breakpoints of all its threads, its
// own included, are turned off: none answers for what it calls. The
// registers read back clear.
TEST_F(OwnProcessTest, StopsItsForeignThreadsAndTurnsOffEveryBreakpointBeforeItLooks)
{
    const void* function = reinterpret_cast<const void*>(
        ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtEnumerateValueKey"));
    DWORD foreignId = 0;
    const HANDLE foreign = ::CreateThread(nullptr, 0, &WaitsForever, nullptr, CREATE_SUSPENDED, &foreignId);
    ASSERT_NE(foreign, nullptr);
    ASSERT_TRUE(SetBreakpoint(foreign, function));
    ::ResumeThread(foreign);
    HANDLE self = nullptr;
    ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &self, 0, FALSE,
                                  DUPLICATE_SAME_ACCESS));
    ASSERT_TRUE(SetBreakpoint(self, function));
    ASSERT_EQ(Breakpoints(self), std::vector<DWORD_PTR>{reinterpret_cast<DWORD_PTR>(function)})
        << "the breakpoint does not read back here";

    QuoraxCleaner cleaner;
    EXPECT_EQ(cleaner.Detect(), ThreatNotFound);
    EXPECT_EQ(Breakpoints(self), std::vector<DWORD_PTR>{});
    EXPECT_EQ(Breakpoints(foreign), std::vector<DWORD_PTR>{});
    for (const DWORD id : {foreignId, ::GetCurrentThreadId()})
        EXPECT_TRUE(LogHas(L"WARNING: Turned off a hardware breakpoint of thread " + std::to_wstring(id) + L" at 0x"))
            << Narrow(Log());
    EXPECT_TRUE(LogHas(L"INFO: Stopped a thread of this process (thread " + std::to_wstring(foreignId) + L")"));
    EXPECT_GE(::SuspendThread(foreign), 1u) << "it runs";
    ::TerminateThread(foreign, 0);
    ::CloseHandle(foreign);
    ::CloseHandle(self);
}

} // namespace
