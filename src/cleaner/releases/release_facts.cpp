#include "cleaner/releases/release_facts.h"

#include "cleaner/releases/shared_user_data.h"
#include "platform/system_utilities.h"
#include "platform/text_format.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <iterator>

namespace {

constexpr ULONG kAnyBuild = ~0u;
constexpr ULONGLONG kEveryLaterRelease = ~0ull;
constexpr ULONGLONG kFirstRelease = ReleaseKey(5, 0, 0);

// The fields of a 32-bit thread's environment block that this program
// reads (NT_TIB and TEB in winnt.h and winternl.h): its own address, at
// fs:[18h], and WOW32Reserved, which the WoW64 stubs call through
// (fs:[0C0h]); a 32-bit Windows leaves it 0.
constexpr size_t kTebWow32Reserved = 0xC0;
// Wine's 64-bit stubs call through a pointer of the page after the shared
// user data (measured: Wine 8's x86_64 ntdll.dll), which Windows does not map.
constexpr size_t kWineSystemCallPage = 0x1000;

// The kernel's own entry code, where 32-bit XP before SP2 keeps it in the
// shared user data itself (mov edx, esp; sysenter; ret, or lea edx, [esp+4];
// int 2Eh; ret) and the stubs call the page: no pointer lies there.
const BYTE kEntryBySysenter[] = {0x8B, 0xD4, 0x0F, 0x34, 0xC3};
const BYTE kEntryByInterrupt[] = {0x8D, 0x54, 0x24, 0x04, 0xCD, 0x2E, 0xC3};

// What is known of each release; where a row says "facts", the stubs and
// exports were read from that build's own ntdll.dll (tests/cleaner/native/
// windows-stubs); "published", from the descriptions of the system-service
// stubs (Windows Internals, "System service dispatching" and the WoW64
// chapter) and the vendor's headers. Later releases are taken to keep the
// last row's facts: the proofs still check each of them, and refuse what
// differs.
const std::vector<ReleaseFacts> kRows = {
    // 32-bit Windows.
    // Windows 2000. Published: its stubs enter the kernel by int 2Eh themselves.
    {false, false, false, false, ReleaseKey(5, 0, 0), ReleaseKey(5, 0, kAnyBuild), {}, nullptr,
     SystemFolderForm::AsNamed},
    // Windows XP to 7. Facts (XP SP3 5.1.2600.6055, 7 SP1 6.1.7601.21861): the stubs call [7FFE0300h],
    // KUSER_SHARED_DATA.SystemCall (ntddk.h), which holds ntdll!KiFastSystemCall.
    {false, false, false, false, ReleaseKey(5, 1, 0), ReleaseKey(6, 1, kAnyBuild), {Transition::SharedSystemCall},
     nullptr, SystemFolderForm::AsNamed},
    // Windows 8 and later. Published: the stubs enter the kernel through sysenter code of ntdll.dll itself;
    // 0x300 of the shared user data holds QpcFrequency from Windows 8 on (ntddk.h).
    {false, false, false, false, ReleaseKey(6, 2, 0), kEveryLaterRelease, {}, nullptr, SystemFolderForm::AsNamed},

    // 32-bit programs on 64-bit Windows.
    // Windows XP x64 and Server 2003 x64. Published: the stubs call fs:[0C0h]; the Sysnative alias needs an
    // update there (Microsoft, "File System Redirector").
    {false, true, false, false, ReleaseKey(5, 2, 0), ReleaseKey(5, 2, kAnyBuild), {Transition::TebWow32Reserved},
     nullptr, SystemFolderForm::RedirectionOff},
    // Windows Vista to 8.1. Published: the stubs call fs:[0C0h]; Sysnative (Microsoft, "File System
    // Redirector").
    {false, true, false, false, ReleaseKey(6, 0, 0), ReleaseKey(6, 3, kAnyBuild), {Transition::TebWow32Reserved},
     nullptr, SystemFolderForm::Sysnative},
    // Windows 10 1507 and 1511. Published (tests/cleaner/native/windows-stubs/from-sources): the stubs call
    // Wow64SystemServiceCall, inline code that ends in a far jump; no Wow64Transition export.
    {false, true, false, false, ReleaseKey(10, 0, 10240), ReleaseKey(10, 0, 14392), {Transition::TebWow32Reserved},
     L"32-bit programs enter the system there through inline code that ends in a far jump",
     SystemFolderForm::Sysnative},
    // Windows 10 1607 and later, 11. Facts (10.0.19041.2965, the 32-bit ntdll.dll of 64-bit Windows): the stubs
    // call Wow64SystemServiceCall, jmp [Wow64Transition]; its NtQueryInformationProcess may call fs:[0C0h].
    {false, true, false, false, ReleaseKey(10, 0, 14393), kEveryLaterRelease,
     {Transition::Wow64Transition, Transition::TebWow32Reserved}, nullptr, SystemFolderForm::Sysnative},
    // Windows 10 and 11 on ARM64. Published: 32-bit x86 programs run through the system's emulator,
    // xtajit.dll, not wow64cpu.dll.
    {false, true, true, false, ReleaseKey(10, 0, 0), kEveryLaterRelease, {Transition::Wow64Transition},
     L"32-bit x86 programs run there through the system's emulator (xtajit.dll), whose code this program cannot "
     L"prove",
     SystemFolderForm::Sysnative},

    // 64-bit programs.
    // 64-bit Windows. Facts (8.1 6.3.9600.18438, 11 24H2 10.0.26100.1591): the stubs enter the kernel themselves.
    {true, false, false, false, ReleaseKey(5, 2, 0), kEveryLaterRelease, {}, nullptr, SystemFolderForm::AsNamed},
    // Windows 11 on ARM64. Published: x64 programs run through the system's emulator.
    {true, false, true, false, ReleaseKey(10, 0, 0), kEveryLaterRelease, {},
     L"x64 programs run there through the system's emulator, whose code this program cannot prove",
     SystemFolderForm::AsNamed},

    // Wine, whatever release it reports.
    // 32-bit. Measured (Wine 8's i386 ntdll.dll): the stubs call a thunk through __wine_syscall_dispatcher; it
    // exports a Wow64Transition too, empty on a 32-bit prefix.
    {false, false, false, true, kFirstRelease, kEveryLaterRelease,
     {Transition::Wow64Transition, Transition::WineDispatcher}, nullptr, SystemFolderForm::AsNamed},
    // 32-bit, in a 64-bit prefix. Measured: its Wow64Transition leads into a view of a file of the system's
    // folders; Wine names the process's own 32-bit ntdll.dll \??\C:\windows\system32\ntdll.dll, in the
    // 32-bit view, and redirects such a name to the 32-bit folder as it names it.
    {false, true, false, true, kFirstRelease, kEveryLaterRelease,
     {Transition::Wow64Transition, Transition::WineDispatcher}, nullptr, SystemFolderForm::AsNamed},
    // 64-bit. Measured (Wine 8's x86_64 ntdll.dll): the stubs call [7FFE1000h] where they do not enter by syscall.
    {true, false, false, true, kFirstRelease, kEveryLaterRelease,
     {Transition::WineDispatcher, Transition::WineSystemCallPage}, nullptr, SystemFolderForm::AsNamed},
};

const ReleaseFacts kUnknown = {false, false, false, false, 0, 0, {},
                               L"this program knows nothing of this release's system calls", SystemFolderForm::AsNamed};

struct TransitionFacts {
    Transition transition;
    const char* name;
    const char* exportName;
    const wchar_t* module;
};
const TransitionFacts kTransitions[] = {
    {Transition::SharedSystemCall, "KUSER_SHARED_DATA.SystemCall", nullptr, L"ntdll.dll"},
    {Transition::TebWow32Reserved, "TEB.WOW32Reserved", nullptr, L"wow64cpu.dll"},
    {Transition::Wow64Transition, "Wow64Transition", "Wow64Transition", L"wow64cpu.dll"},
    {Transition::WineDispatcher, "__wine_syscall_dispatcher", "__wine_syscall_dispatcher", nullptr},
    {Transition::WineSystemCallPage, "KUSER_SHARED_DATA+0x1000", nullptr, nullptr},
};

const TransitionFacts& FactsOf(Transition transition)
{
    return *std::find_if(std::begin(kTransitions), std::end(kTransitions),
                         [&](const TransitionFacts& facts) { return facts.transition == transition; });
}

// The classes that not every release answers, and the first that does: a
// function documented from that release on asks it, or the vendor's
// documentation of the class says so.
struct ClassFacts {
    InformationClass informationClass;
    ULONG firstVersion;
};
const ClassFacts kClasses[] = {
    // IsWow64Process, documented from Windows XP SP2 on, asks it; WoW64 came with 64-bit Windows XP.
    {InformationClass::ProcessWow64Information, VersionOf(5, 1)},
    // GetProcessImageFileName, documented from Windows XP on, asks it.
    {InformationClass::ProcessImageFileName, VersionOf(5, 1)},
    // KEY_NAME_INFORMATION, in the DDK's headers from Windows XP on.
    {InformationClass::KeyNameInformation, VersionOf(5, 1)},
    // FILE_INFORMATION_CLASS: supported from Windows Vista on.
    {InformationClass::FileNormalizedNameInformation, VersionOf(6, 0)},
    // TOKEN_INFORMATION_CLASS: TokenElevationType and TokenLinkedToken, documented from Windows Vista on,
    // when user account control split an administrator's token.
    {InformationClass::TokenElevationType, VersionOf(6, 0)},
};

bool Matches(const ReleaseFacts& row, const Release& release)
{
    const bool arm64 = release.architecture == PROCESSOR_ARCHITECTURE_ARM64;
    const ULONGLONG key = ReleaseKey(release.major, release.minor, release.build);
    return row.wide == release.wide && row.wow64 == release.wow64 && row.wine == release.wine &&
           (row.wine || row.arm64 == arm64) && key >= row.first && key <= row.last;
}

wchar_t Folded(wchar_t letter)
{
    return letter >= L'a' && letter <= L'z' ? static_cast<wchar_t>(letter - L'a' + L'A') : letter;
}

bool BeginsWith(const std::wstring& text, const std::wstring& prefix)
{
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(),
                      [](wchar_t one, wchar_t other) { return Folded(one) == Folded(other); });
}

} // namespace

Release ReleaseOfPage(const BYTE* page, bool wide, bool wow64, bool wine)
{
    Release release;
    std::memcpy(&release.major, SharedFieldIn(page, SharedField::NtMajorVersion), sizeof(release.major));
    std::memcpy(&release.minor, SharedFieldIn(page, SharedField::NtMinorVersion), sizeof(release.minor));
    if (const BYTE* build = SharedFieldIn(page, SharedField::NtBuildNumber)) {
        std::memcpy(&release.build, build, sizeof(release.build));
        release.build &= 0xFFFF; // a checked build's flags lie above the number
    }
    if (const BYTE* architecture = SharedFieldIn(page, SharedField::NativeProcessorArchitecture))
        std::memcpy(&release.architecture, architecture, sizeof(release.architecture));
    release.wide = wide;
    release.wow64 = wow64;
    release.wine = wine;
    return release;
}

namespace {

bool g_wine = false;

} // namespace

void KnowTheSystemIsWine(bool wine)
{
    g_wine = wine;
}

Release RunningRelease()
{
    return ReleaseOfPage(SharedPage(), sizeof(void*) == 8, RunsUnderWow64(), g_wine);
}

std::wstring ReleaseText(const Release& release)
{
    std::wstring text = FormatText(L"Windows %lu.%lu", release.major, release.minor);
    if (release.build != 0)
        text += FormatText(L" build %lu", release.build);
    switch (release.architecture) {
    case PROCESSOR_ARCHITECTURE_INTEL:
        return text + L", x86";
    case PROCESSOR_ARCHITECTURE_AMD64:
        return text + L", x64";
    case PROCESSOR_ARCHITECTURE_ARM64:
        return text + L", ARM64";
    default:
        return text;
    }
}

const ReleaseFacts& FactsOf(const Release& release)
{
    const auto row = std::find_if(kRows.begin(), kRows.end(), [&](const ReleaseFacts& facts) { return Matches(facts, release); });
    return row != kRows.end() ? *row : kUnknown;
}

std::wstring UnprovableProblem(const Release& release)
{
    const ReleaseFacts& facts = FactsOf(release);
    return facts.unprovable != nullptr ? facts.unprovable + std::wstring(L" (on ") + ReleaseText(release) + L")"
                                       : std::wstring();
}

const std::vector<ReleaseFacts>& ReleaseRows()
{
    return kRows;
}

bool ReleaseHas(const Release& release, InformationClass informationClass)
{
    const auto facts = std::find_if(std::begin(kClasses), std::end(kClasses),
                                    [&](const ClassFacts& known) { return known.informationClass == informationClass; });
    return VersionOf(release.major, release.minor) >= facts->firstVersion;
}

bool RunningReleaseHas(InformationClass informationClass)
{
    return ReleaseHas(RunningRelease(), informationClass);
}

const char* TransitionName(Transition transition)
{
    return FactsOf(transition).name;
}

const char* TransitionExport(Transition transition)
{
    return FactsOf(transition).exportName;
}

const wchar_t* TransitionModule(Transition transition)
{
    return FactsOf(transition).module;
}

std::vector<SystemCallTransition> FindSystemCallTransitions(const ReleaseFacts& facts, const TransitionPlaces& places)
{
    std::vector<SystemCallTransition> found;
    for (const Transition transition : facts.transitions) {
        const BYTE* slot = nullptr;
        switch (transition) {
        case Transition::SharedSystemCall:
            slot = places.sharedPage + FactsOf(SharedField::SystemCall).offset;
            if (std::memcmp(slot, kEntryBySysenter, sizeof(kEntryBySysenter)) == 0 ||
                std::memcmp(slot, kEntryByInterrupt, sizeof(kEntryByInterrupt)) == 0)
                slot = nullptr;
            break;
        case Transition::TebWow32Reserved:
            slot = places.teb != nullptr ? places.teb + kTebWow32Reserved : nullptr;
            break;
        case Transition::Wow64Transition:
        case Transition::WineDispatcher: {
            const DWORD rva = places.exportRva(TransitionExport(transition));
            slot = rva != 0 && places.ntdllBase != nullptr ? places.ntdllBase + rva : nullptr;
            break;
        }
        case Transition::WineSystemCallPage:
            slot = places.sharedPage + kWineSystemCallPage;
            break;
        }
        if (slot != nullptr)
            found.push_back({transition, reinterpret_cast<void**>(const_cast<BYTE*>(slot))});
    }
    return found;
}

std::wstring TransitionFieldProblem(const Release& release, Transition transition,
                                    const std::function<DWORD(const char* name)>& exportRva)
{
    switch (transition) {
    case Transition::SharedSystemCall: {
        const size_t offset = FactsOf(SharedField::SystemCall).offset;
        if (!release.wide && ReleaseHoldsField(release.major, release.minor, SharedField::SystemCall))
            return std::wstring();
        const SharedFieldFacts* held = FieldAt(release.major, release.minor, offset);
        return FormatText(L"KUSER_SHARED_DATA+0x%X holds ", static_cast<unsigned>(offset)) +
               (held != nullptr ? WidenedAscii(held->name) : std::wstring(L"no field this program knows")) + L" on " +
               ReleaseText(release) + (release.wide ? L" for 64-bit programs" : L"") + L", no pointer to call through";
    }
    case Transition::TebWow32Reserved:
        return !release.wide && release.wow64
                   ? std::wstring()
                   : L"TEB.WOW32Reserved leads nowhere outside WoW64, as on " + ReleaseText(release);
    case Transition::Wow64Transition:
    case Transition::WineDispatcher:
        return exportRva(TransitionExport(transition)) != 0
                   ? std::wstring()
                   : L"ntdll.dll exports no " + WidenedAscii(TransitionExport(transition));
    case Transition::WineSystemCallPage:
        return release.wine && release.wide ? std::wstring() : L"only Wine's 64-bit ntdll.dll calls through 0x7FFE1000";
    }
    return std::wstring();
}

OpenedName NameToOpen(const std::wstring& nativeName, SystemFolderForm form, const std::wstring& systemRoot,
                      const std::function<std::wstring()>& windowsFolder)
{
    if (form == SystemFolderForm::AsNamed)
        return {nativeName, false};
    // The Windows folder by its DOS name, or by the name the system gives it
    // (\Device\HarddiskVolume2\Windows), which only a name of that form needs.
    std::wstring folder = L"\\??\\" + systemRoot;
    if (!BeginsWith(nativeName, folder + L"\\"))
        folder = nativeName.compare(0, 4, L"\\??\\") != 0 ? windowsFolder() : std::wstring();
    const std::wstring system32 = folder + L"\\System32";
    const bool inside = !folder.empty() && BeginsWith(nativeName, system32) &&
                        (nativeName.size() == system32.size() || nativeName[system32.size()] == L'\\');
    if (!inside)
        return {nativeName, false};
    if (form == SystemFolderForm::RedirectionOff)
        return {nativeName, true};
    return {L"\\??\\" + systemRoot + L"\\Sysnative" + nativeName.substr(system32.size()), false};
}
