#include "cleaner/releases/release_facts.h"
#include "cleaner/releases/shared_user_data.h"
#include "support/case_label.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr USHORT kX86 = PROCESSOR_ARCHITECTURE_INTEL;
constexpr USHORT kX64 = PROCESSOR_ARCHITECTURE_AMD64;
constexpr USHORT kArm64 = PROCESSOR_ARCHITECTURE_ARM64;
constexpr USHORT kNone = PROCESSOR_ARCHITECTURE_UNKNOWN;

// Common frequencies of the performance counter, which Windows 8 and later
// keep where XP to 7 kept the address of KiFastSystemCall.
constexpr ULONGLONG kQpc10Mhz = 10000000;
constexpr ULONGLONG kQpcAcpi = 3579545;
constexpr ULONGLONG kQpcHpet = 14318180;
constexpr uint32_t kKiFastSystemCall = 0x7C90E510;  // XP SP3's, at its image base
constexpr uint32_t kWow64CpuEntry = 0x77A82320;     // where WOW32Reserved leads, into wow64cpu.dll
const BYTE kEntryCodeInThePage[] = {0x8B, 0xD4, 0x0F, 0x34, 0xC3}; // XP before SP2

// A release's shared user data and a thread's environment block, laid out as
// that release lays them out, with what it keeps at 0x300 and 0xC0.
struct RunningSystem {
    ULONG major, minor, build;
    USHORT architecture;
    enum At300 { Nothing, Address, EntryCode, Frequency } at300;
    ULONGLONG frequency;
    uint32_t wow32Reserved;

    std::vector<BYTE> Page() const
    {
        std::vector<BYTE> page(0x2000);
        std::memcpy(&page[FactsOf(SharedField::NtMajorVersion).offset], &major, sizeof(major));
        std::memcpy(&page[FactsOf(SharedField::NtMinorVersion).offset], &minor, sizeof(minor));
        if (major >= 10) {
            std::memcpy(&page[0x260], &build, sizeof(build));
            std::memcpy(&page[0x26A], &architecture, sizeof(architecture));
        }
        if (at300 == Address)
            std::memcpy(&page[0x300], &kKiFastSystemCall, sizeof(kKiFastSystemCall));
        if (at300 == EntryCode)
            std::memcpy(&page[0x300], kEntryCodeInThePage, sizeof(kEntryCodeInThePage));
        if (at300 == Frequency)
            std::memcpy(&page[0x300], &frequency, sizeof(frequency));
        return page;
    }

    std::vector<BYTE> Teb() const
    {
        std::vector<BYTE> teb(0x1000);
        std::memcpy(&teb[0xC0], &wow32Reserved, sizeof(wow32Reserved));
        return teb;
    }
};

// The exports of a build's ntdll.dll, as its facts file holds them
// (tests/cleaner/native/windows-stubs).
std::map<std::string, DWORD> ExportsOf(const char* factsFile)
{
    std::map<std::string, DWORD> exports;
    std::ifstream in(std::string(WINDOWS_STUBS_DIR) + "/" + factsFile);
    EXPECT_TRUE(in.is_open()) << factsFile;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string kind, name, rva, value;
        if (words >> kind >> name >> rva >> value && kind == "export")
            exports[name] = static_cast<DWORD>(std::stoul(value, nullptr, 16));
    }
    return exports;
}

// What the program makes of each release: the transitions it proves, where
// it reads each, what it asks and how it opens a file of the 64-bit system
// folder; an ERROR naming the release where it cannot prove its system
// calls. The facts are the release's own: a realistic frequency lies at 0x300
// wherever the release keeps one there, and none may be read as a pointer.
TEST(ReleaseFactsTest, EachReleaseProvesItsOwnTransitionsFromFieldsItHas)
{
    const std::wstring wow64cpu = L"\\Device\\HarddiskVolume2\\Windows\\System32\\wow64cpu.dll";
    const std::wstring throughAlias = L"\\??\\C:\\Windows\\Sysnative\\wow64cpu.dll";
    const struct {
        const char* label;
        RunningSystem system;
        bool wide, wow64, wine;
        const char* factsFile; // its ntdll.dll's exports, where a file holds its facts
        std::map<std::string, DWORD> exports; // else, from published sources
        std::vector<Transition> transitions;
        const wchar_t* error; // the release an ERROR names; null where it proves
        bool normalizedNames;
        std::wstring opened; // the name a file of the 64-bit system folder is opened by
    } cases[] = {
        {"Windows 2000", {5, 0, 0, kNone, RunningSystem::Nothing, 0, 0}, false, false, false, nullptr, {}, {}, nullptr,
         false, wow64cpu},
        {"XP SP1, x86: the entry code in the page itself", {5, 1, 0, kNone, RunningSystem::EntryCode, 0, 0}, false,
         false, false, "5.1.2600.6055-x86.txt", {}, {}, nullptr, false, wow64cpu},
        {"XP SP3, x86", {5, 1, 0, kNone, RunningSystem::Address, 0, 0}, false, false, false, "5.1.2600.6055-x86.txt",
         {}, {Transition::SharedSystemCall}, nullptr, false, wow64cpu},
        {"7 SP1, x86", {6, 1, 0, kNone, RunningSystem::Address, 0, 0}, false, false, false, "6.1.7601.21861-x86.txt",
         {}, {Transition::SharedSystemCall}, nullptr, true, wow64cpu},
        {"7 SP1, WoW64", {6, 1, 0, kNone, RunningSystem::Nothing, 0, kWow64CpuEntry}, false, true, false, nullptr, {},
         {Transition::TebWow32Reserved}, nullptr, true, throughAlias},
        {"8.1, WoW64", {6, 3, 0, kNone, RunningSystem::Frequency, kQpcAcpi, kWow64CpuEntry}, false, true, false, nullptr,
         {}, {Transition::TebWow32Reserved}, nullptr, true, throughAlias},
        {"10 1507, WoW64", {10, 0, 10240, kX64, RunningSystem::Frequency, kQpc10Mhz, kWow64CpuEntry}, false, true,
         false, nullptr, {{"KiFastSystemCall", 0x75080}}, {Transition::TebWow32Reserved},
         L"Windows 10.0 build 10240, x64", true, throughAlias},
        {"10 19041, x86", {10, 0, 19041, kX86, RunningSystem::Frequency, kQpc10Mhz, 0}, false, false, false, nullptr,
         {{"KiFastSystemCall", 0x75080}}, {}, nullptr, true, wow64cpu},
        {"10 19041, WoW64", {10, 0, 19041, kX64, RunningSystem::Frequency, kQpc10Mhz, kWow64CpuEntry}, false, true,
         false, "10.0.19041.2965-x86-wow64.txt", {}, {Transition::Wow64Transition, Transition::TebWow32Reserved},
         nullptr, true, throughAlias},
        {"11 23H2, WoW64", {10, 0, 22631, kX64, RunningSystem::Frequency, kQpcHpet, kWow64CpuEntry}, false, true, false,
         "10.0.19041.2965-x86-wow64.txt", {}, {Transition::Wow64Transition, Transition::TebWow32Reserved}, nullptr,
         true, throughAlias},
        {"11 24H2, x64", {10, 0, 26100, kX64, RunningSystem::Frequency, kQpc10Mhz, 0}, true, false, false,
         "10.0.26100.1591-x64.txt", {}, {}, nullptr, true, wow64cpu},
        {"11 23H2 on ARM64, an x86 program", {10, 0, 22631, kArm64, RunningSystem::Frequency, kQpc10Mhz, 0}, false,
         true, false, "10.0.19041.2965-x86-wow64.txt", {}, {Transition::Wow64Transition},
         L"Windows 10.0 build 22631, ARM64", true, throughAlias},
        {"Wine 8, 64-bit, as Windows 7", {6, 1, 0, kNone, RunningSystem::Nothing, 0, 0}, true, false, true, nullptr,
         {{"__wine_syscall_dispatcher", 0x1234}}, {Transition::WineDispatcher, Transition::WineSystemCallPage}, nullptr,
         true, wow64cpu},
        {"Wine 8, 32-bit in a 64-bit prefix, as Windows 10", {10, 0, 19045, kX64, RunningSystem::Frequency, kQpc10Mhz, 0},
         false, true, true, nullptr, {{"Wow64Transition", 0x1230}, {"__wine_syscall_dispatcher", 0x1234}},
         {Transition::Wow64Transition, Transition::WineDispatcher}, nullptr, true, wow64cpu},
    };
    for (const auto& row : cases) {
        CASE_TRACE(row.label);
        const std::vector<BYTE> page = row.system.Page();
        const std::vector<BYTE> teb = row.system.Teb();
        std::vector<BYTE> ntdll(0x200000);
        const std::map<std::string, DWORD> exports = row.factsFile != nullptr ? ExportsOf(row.factsFile) : row.exports;
        const auto exportRva = [&](const char* name) {
            const auto found = exports.find(name);
            return found != exports.end() ? found->second : DWORD{0};
        };
        const Release release = ReleaseOfPage(page.data(), row.wide, row.wow64, row.wine);
        const ReleaseFacts& facts = FactsOf(release);

        EXPECT_EQ(UnprovableProblem(release).empty(), row.error == nullptr) << Narrow(UnprovableProblem(release));
        if (row.error != nullptr) {
            EXPECT_NE(UnprovableProblem(release).find(L"(on " + std::wstring(row.error) + L")"), std::wstring::npos)
                << Narrow(UnprovableProblem(release));
        }

        TransitionPlaces places;
        places.sharedPage = page.data();
        places.teb = row.wide ? nullptr : teb.data();
        places.ntdllBase = ntdll.data();
        places.exportRva = exportRva;
        const std::vector<SystemCallTransition> found = FindSystemCallTransitions(facts, places);
        std::vector<Transition> kinds;
        for (const SystemCallTransition& transition : found) {
            kinds.push_back(transition.transition);
            EXPECT_EQ(TransitionFieldProblem(release, transition.transition, exportRva), L"")
                << TransitionName(transition.transition);
            const auto* slot = reinterpret_cast<const BYTE*>(transition.slot);
            switch (transition.transition) {
            case Transition::SharedSystemCall:
                EXPECT_EQ(slot, page.data() + 0x300);
                break;
            case Transition::TebWow32Reserved:
                EXPECT_EQ(slot, teb.data() + 0xC0);
                break;
            case Transition::Wow64Transition:
            case Transition::WineDispatcher:
                EXPECT_EQ(slot, ntdll.data() + exportRva(TransitionExport(transition.transition)));
                break;
            case Transition::WineSystemCallPage:
                EXPECT_EQ(slot, page.data() + 0x1000);
                break;
            }
            if (row.system.at300 == RunningSystem::Frequency) {
                EXPECT_NE(slot, page.data() + 0x300) << "the performance counter's frequency is no address";
            }
        }
        EXPECT_EQ(kinds, row.transitions);

        EXPECT_EQ(ReleaseHas(release, InformationClass::FileNormalizedNameInformation), row.normalizedNames);
        // Split tokens came with the same release: before it, no run is raised above the user's programs.
        EXPECT_EQ(ReleaseHas(release, InformationClass::TokenElevationType), row.normalizedNames);
        const OpenedName opened =
            NameToOpen(wow64cpu, facts.systemFolder, L"C:\\Windows", [] { return std::wstring(L"\\Device\\HarddiskVolume2\\Windows"); });
        EXPECT_EQ(opened.name, row.opened);
        EXPECT_FALSE(opened.redirectionOff);
    }
}

// Where the page holds no build (before Windows 10) it is not read; a
// checked build's flags above the number are not the number.
TEST(ReleaseFactsTest, NamesTheReleaseAndTheMachine)
{
    const struct {
        const char* label;
        RunningSystem system;
        const wchar_t* text;
    } cases[] = {
        {"XP SP3", {5, 1, 0xDEAD, kArm64, RunningSystem::Address, 0, 0}, L"Windows 5.1"},
        {"7 SP1", {6, 1, 0, kX86, RunningSystem::Address, 0, 0}, L"Windows 6.1"},
        {"10 1507 on x64", {10, 0, 10240, kX64, RunningSystem::Frequency, kQpc10Mhz, 0}, L"Windows 10.0 build 10240, x64"},
        {"10 2004, 32-bit", {10, 0, 19041, kX86, RunningSystem::Frequency, kQpc10Mhz, 0}, L"Windows 10.0 build 19041, x86"},
        {"11 23H2 on ARM", {10, 0, 22631, kArm64, RunningSystem::Frequency, kQpc10Mhz, 0}, L"Windows 10.0 build 22631, ARM64"},
        {"a checked build's flags above the number", {10, 0, 0xF0006658, kX64, RunningSystem::Frequency, kQpc10Mhz, 0},
         L"Windows 10.0 build 26200, x64"},
    };
    for (const auto& row : cases) {
        CASE_TRACE(row.label);
        const std::vector<BYTE> page = row.system.Page();
        EXPECT_EQ(ReleaseText(ReleaseOfPage(page.data(), false, false, false)), row.text);
    }
}

// A release that holds QpcFrequency at 0x300 has no pointer to call through
// there, whatever a row says: the checker of ntdll.dll files names the field.
TEST(ReleaseFactsTest, TellsWhatAReleaseHoldsWhereAFieldWasRead)
{
    const auto none = [](const char*) { return DWORD{0}; };
    Release windows81;
    windows81.major = 6;
    windows81.minor = 3;
    windows81.wow64 = true;
    EXPECT_EQ(TransitionFieldProblem(windows81, Transition::SharedSystemCall, none),
              L"KUSER_SHARED_DATA+0x300 holds QpcFrequency on Windows 6.3, no pointer to call through");
    EXPECT_EQ(TransitionFieldProblem(windows81, Transition::Wow64Transition, none),
              L"ntdll.dll exports no Wow64Transition");
    Release xp;
    xp.major = 5;
    xp.minor = 1;
    EXPECT_EQ(TransitionFieldProblem(xp, Transition::SharedSystemCall, none), L"");
    EXPECT_NE(TransitionFieldProblem(xp, Transition::TebWow32Reserved, none), L"");
}

// Under WoW64 a file of the 64-bit system folder is opened through the alias
// or with the redirection off, by either name of the Windows folder; a file
// elsewhere, and one whose name only begins like the folder's, as named.
TEST(ReleaseFactsTest, OpensTheSystemFolderByADocumentedForm)
{
    const auto device = [] { return std::wstring(L"\\Device\\HarddiskVolume2\\Windows"); };
    const struct {
        const char* label;
        std::wstring name;
        SystemFolderForm form;
        std::wstring opened;
        bool redirectionOff;
    } cases[] = {
        {"by the device's name", L"\\Device\\HarddiskVolume2\\Windows\\System32\\wow64cpu.dll",
         SystemFolderForm::Sysnative, L"\\??\\C:\\Windows\\Sysnative\\wow64cpu.dll", false},
        {"by the drive's name, in another case", L"\\??\\c:\\windows\\SYSTEM32\\drivers\\x.sys",
         SystemFolderForm::Sysnative, L"\\??\\C:\\Windows\\Sysnative\\drivers\\x.sys", false},
        {"the folder itself", L"\\??\\C:\\Windows\\System32", SystemFolderForm::Sysnative,
         L"\\??\\C:\\Windows\\Sysnative", false},
        {"a folder that only begins like it", L"\\??\\C:\\Windows\\System32x\\a.dll", SystemFolderForm::Sysnative,
         L"\\??\\C:\\Windows\\System32x\\a.dll", false},
        {"the 32-bit system folder", L"\\??\\C:\\Windows\\SysWOW64\\ntdll.dll", SystemFolderForm::Sysnative,
         L"\\??\\C:\\Windows\\SysWOW64\\ntdll.dll", false},
        {"a file of the user's", L"\\??\\C:\\Users\\Public\\upd.exe", SystemFolderForm::Sysnative,
         L"\\??\\C:\\Users\\Public\\upd.exe", false},
        {"XP x64: redirection off", L"\\Device\\HarddiskVolume2\\Windows\\System32\\wow64cpu.dll",
         SystemFolderForm::RedirectionOff, L"\\Device\\HarddiskVolume2\\Windows\\System32\\wow64cpu.dll", true},
        {"no WoW64", L"\\??\\C:\\Windows\\System32\\ntdll.dll", SystemFolderForm::AsNamed,
         L"\\??\\C:\\Windows\\System32\\ntdll.dll", false},
    };
    for (const auto& row : cases) {
        CASE_TRACE(row.label);
        const OpenedName opened = NameToOpen(row.name, row.form, L"C:\\Windows", device);
        EXPECT_EQ(opened.name, row.opened);
        EXPECT_EQ(opened.redirectionOff, row.redirectionOff);
    }
}

} // namespace
