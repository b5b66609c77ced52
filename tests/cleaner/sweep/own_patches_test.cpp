#include "cleaner/engine_fixture.h"
#include "cleaner/native/pe_image.h"
#include "cleaner/native/private_library.h"
#include "cleaner/sweep/own_patches.h"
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

// Executable memory of no file from which every export of a module is an
// rva away (x86_64 addresses need it above the module), holding a jump on
// to function: a slot that leads here still works.
BYTE* ThunkNear(HMODULE module, const void* function)
{
    auto* thunk = static_cast<BYTE*>(::VirtualAlloc(nullptr, 64, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READWRITE));
#if defined(_WIN64)
    ::VirtualFree(thunk, 0, MEM_RELEASE);
    thunk = nullptr;
    for (ULONG_PTR at = reinterpret_cast<ULONG_PTR>(module) + 0x1000000; thunk == nullptr && at < reinterpret_cast<ULONG_PTR>(module) + 0x80000000ull;
         at += 0x100000)
        thunk = static_cast<BYTE*>(::VirtualAlloc(reinterpret_cast<void*>(at), 64, MEM_RESERVE | MEM_COMMIT,
                                                  PAGE_EXECUTE_READWRITE));
    if (thunk == nullptr)
        return nullptr;
    const BYTE jump[] = {0x48, 0xB8};
    std::memcpy(thunk, jump, sizeof(jump));
    std::memcpy(thunk + 2, &function, sizeof(function));
    thunk[10] = 0xFF;
    thunk[11] = 0xE0;
#else
    (void)module;
    if (thunk == nullptr)
        return nullptr;
    thunk[0] = 0xB8; // mov eax, function; jmp eax
    std::memcpy(thunk + 1, &function, sizeof(function));
    thunk[5] = 0xFF;
    thunk[6] = 0xE0;
#endif
    return thunk;
}

template <typename T> void WriteOver(void* at, T value)
{
    DWORD protection = 0;
    ASSERT_TRUE(::VirtualProtect(at, sizeof(value), PAGE_READWRITE, &protection));
    std::memcpy(at, &value, sizeof(value));
    ::VirtualProtect(at, sizeof(value), protection, &protection);
}

std::wstring ModulePath(HMODULE module)
{
    wchar_t path[MAX_PATH];
    const DWORD length = ::GetModuleFileNameW(module, path, MAX_PATH);
    return std::wstring(path, length);
}

// The entry of a loaded module's export address table for a name.
DWORD* ExportEntry(HMODULE module, const char* name)
{
    auto* base = reinterpret_cast<BYTE*>(module);
    const auto* headers = reinterpret_cast<const IMAGE_NT_HEADERS*>(
        base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
    const auto* exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(
        base + headers->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT].VirtualAddress);
    const auto* names = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
    const auto* ordinals = reinterpret_cast<const WORD*>(base + exports->AddressOfNameOrdinals);
    for (DWORD at = 0; at < exports->NumberOfNames; ++at) {
        if (std::strcmp(reinterpret_cast<const char*>(base + names[at]), name) == 0)
            return reinterpret_cast<DWORD*>(base + exports->AddressOfFunctions) + ordinals[at];
    }
    return nullptr;
}

// The name of an import of the image from kernel32.dll that kernel32's file
// forwards to another DLL; empty when it imports none.
std::string AForwardedImport(const PeImage& image, const PeImage& kernel32)
{
    for (const PeImage::Import& import : image.Imports()) {
        if (!import.name.empty() && _stricmp(import.module.c_str(), "kernel32.dll") == 0 &&
            !kernel32.Resolve(import.name, 0).forwarder.empty())
            return import.name;
    }
    return std::string();
}

// The trojan hooks a module's calls into another through the slot of its
// import address table, and every later lookup of a function through the
// exporting module's export table: the slot gets back the address its
// import resolves to in the loaded files (through kernel32's forwarders,
// where they lead), and the table's entry the file's.
TEST_F(OwnPatchesTest, TheTrojansSlotsOfTheImportAndExportTablesGetWhatTheLoaderResolved)
{
    PrivateLibrary copy;
    std::vector<HookFinding> differences;
    ASSERT_EQ(copy.Prepare(differences), L"");
    const HMODULE self = ::GetModuleHandleW(nullptr);
    const HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
    const std::string selfFile = ReadFileBytes(ModulePath(self));
    const std::string kernel32File = ReadFileBytes(ModulePath(kernel32));
    const PeImage selfImage(reinterpret_cast<const BYTE*>(selfFile.data()), selfFile.size(), PeImage::FileLayout);
    const PeImage kernel32Image(reinterpret_cast<const BYTE*>(kernel32File.data()), kernel32File.size(),
                                PeImage::FileLayout);
    const std::string forwarded = AForwardedImport(selfImage, kernel32Image);
    EXPECT_FALSE(forwarded.empty()) << "no import of this program is forwarded by kernel32.dll";
    for (const std::string& name : {std::string("GetCurrentProcessId"), forwarded}) {
        if (name.empty())
            continue;
        CASE_TRACE(name);
        DWORD slotRva = 0;
        for (const PeImage::Import& import : selfImage.Imports()) {
            if (import.name == name && _stricmp(import.module.c_str(), "kernel32.dll") == 0)
                slotRva = import.slot;
        }
        ASSERT_NE(slotRva, 0u);
        auto* slot = reinterpret_cast<ULONG_PTR*>(reinterpret_cast<BYTE*>(self) + slotRva);
        DWORD* entry = ExportEntry(kernel32, name.c_str());
        ASSERT_NE(entry, nullptr);
        const ULONG_PTR resolved = *slot;
        const DWORD exported = *entry;
        BYTE* thunk = ThunkNear(kernel32, reinterpret_cast<const void*>(resolved));
        ASSERT_NE(thunk, nullptr);
        WriteOver(slot, reinterpret_cast<ULONG_PTR>(thunk));
        WriteOver(entry,
                  static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(thunk) - reinterpret_cast<ULONG_PTR>(kernel32)));
        ASSERT_EQ(::GetProcAddress(kernel32, name.c_str()), reinterpret_cast<FARPROC>(thunk));

        const std::wstring wide(name.begin(), name.end());
        bool importUndone = false, exportUndone = false;
        for (const OwnPatch& found : UndoOwnPatches({})) {
            EXPECT_EQ(found.target, reinterpret_cast<ULONG_PTR>(thunk)) << Narrow(found.module);
            if (found.place == OwnPatch::ImportTable && found.module == ModulePath(self)) {
                EXPECT_EQ(found.function, L"KERNEL32.dll!" + wide);
                importUndone = found.undone;
            }
            if (found.place == OwnPatch::ExportTable && found.function == wide)
                exportUndone = found.undone;
        }
        EXPECT_TRUE(importUndone);
        EXPECT_TRUE(exportUndone);
        EXPECT_EQ(*slot, resolved);
        EXPECT_EQ(*entry, exported);
        ::VirtualFree(thunk, 0, MEM_RELEASE);
    }
}

} // namespace
