#include "cleaner/native/autostart_keys.h"
#include "cleaner/engine_fixture.h"
#include "cleaner/native/native_registry.h"
#include "cleaner/detection/detection.h"
#include "cleaner/quorax_cleaner.h"
#include "platform/system_utilities.h"
#include "support/case_label.h"

#include <cstring>

namespace {

using DetectionTest = EngineTest;

const wchar_t kHooked[] = L"Values found using hooked api:";
const wchar_t kClean[] = L"Values found using clean api:";

std::wstring Listed(const std::wstring& name, const std::wstring& data)
{
    return L"[" + name + L"] = \"" + data + L"\"\n";
}

std::vector<std::wstring> Names(const std::vector<FoundValue>& values)
{
    std::vector<std::wstring> names;
    for (const FoundValue& value : values)
        names.push_back(value.name);
    return names;
}

TEST_F(DetectionTest, RecordsOnlyHiddenValuesThatLookLikeTheTrojansStartup)
{
    const struct {
        const char* label;
        std::wstring name;
        std::wstring data;
        bool hidden;
        bool recorded;
    } cases[] = {
        {"hidden, file named after the value (test B)", L"upd", L"C:\\users\\Public\\upd.exe", true, true},
        {"hidden command line (test A)", L"Agent Service", L"C:\\Tools\\agent.exe -startup", true, true},
        {"hidden, upper-case extension", L"helper", L"C:\\Tools\\agent.EXE -startup", true, false},
        {"hidden quoted path named after the value", L"svc", L"\"C:\\Program Files\\svc.exe\" /run", true, true},
        {"hidden quoted path, unrelated name", L"other", L"\"C:\\Program Files\\tool.exe\" /run", true, false},
        {"visible, looks like the trojan", L"visible", L"C:\\Tools\\visible.exe -startup", false, false},
        {"visible, named after its file", L"tray", L"C:\\Tools\\tray.exe", false, false},
    };
    std::wstring hide;
    std::wstring cleanListing;
    std::vector<std::wstring> expected;
    for (const auto& row : cases) {
        runKey.SetString(row.name, row.data);
        if (row.hidden)
            hide += row.name + L"|";
    }
    Hide(hide);
    QuoraxCleaner cleaner;
    ASSERT_EQ(cleaner.Detect(), ThreatFound);

    // Both listings follow the registry's own order of the values.
    Hide(L"");
    for (const std::wstring& name : runKey.Names()) {
        for (const auto& row : cases) {
            if (row.name != name)
                continue;
            CASE_TRACE(row.label);
            cleanListing += Listed(row.name, row.data);
            if (row.recorded)
                expected.push_back(row.name);
            EXPECT_EQ(ListingAfter(kHooked).find(Listed(row.name, row.data)) != std::wstring::npos, !row.hidden);
        }
    }
    EXPECT_EQ(ListingAfter(kClean), cleanListing);
    EXPECT_EQ(Names(cleaner.FoundValues()), expected);
}

TEST_F(DetectionTest, IdenticalViewsRecordNothing)
{
    runKey.SetString(L"tray", L"C:\\Tools\\tray.exe -minimized");
    runKey.SetDword(L"count", 0x41);
    QuoraxCleaner cleaner;
    EXPECT_EQ(cleaner.Detect(), ThreatNotFound);
    const std::wstring listing = Listed(L"count", L"A") + Listed(L"tray", L"C:\\Tools\\tray.exe -minimized");
    EXPECT_EQ(ListingAfter(kHooked), listing);
    EXPECT_EQ(ListingAfter(kClean), listing);
    EXPECT_TRUE(cleaner.FoundValues().empty());
}

// Both views read every value whole, whatever its size up to 1 MB: a long
// name or long data is compared like any other, and a hidden value padded
// past a small buffer is still found.
TEST_F(DetectionTest, ValuesOfAnySizeAreComparedWhole)
{
    const std::wstring longName(1500, L'n');
    const std::wstring padded = std::wstring(L"C:\\users\\Public\\upd.exe") + L'\0' + std::wstring(1500, L' ');
    runKey.SetString(L"", L"C:\\default.exe -x");             // the unnamed value
    runKey.SetString(L"aaa long data", std::wstring(700, L'd')); // 1,402 bytes
    runKey.SetString(longName, L"C:\\Tools\\long.exe -x");
    runKey.SetNative(L"upd", REG_SZ, Utf16Bytes(padded));
    Hide(L"upd");
    QuoraxCleaner cleaner;
    EXPECT_EQ(cleaner.Detect(), ThreatFound);
    EXPECT_EQ(Names(cleaner.FoundValues()), std::vector<std::wstring>{L"upd"});
    for (const wchar_t* view : {kHooked, kClean}) {
        const std::wstring listing = ListingAfter(view);
        EXPECT_NE(listing.find(Listed(longName, L"C:\\Tools\\long.exe -x")), std::wstring::npos);
        EXPECT_NE(listing.find(Listed(L"aaa long data", std::wstring(700, L'd'))), std::wstring::npos);
    }
    EXPECT_NE(ListingAfter(kClean).find(Listed(L"upd", L"C:\\users\\Public\\upd.exe")), std::wstring::npos);
}

// Past the ceiling a value has no data to compare: the detection fails and
// names it, rather than let it pass unseen.
TEST_F(DetectionTest, AValuePastTheCeilingFailsTheDetection)
{
    runKey.SetString(L"huge", std::wstring(600 * 1024, L'h')); // 1.2 MB
    QuoraxCleaner cleaner;
    EXPECT_EQ(cleaner.Detect(), DetectionFailed);
    EXPECT_TRUE(LogHas(L"ERROR: The native functions cannot read whole (up to 1 MB) [HKCU\\SOFTWARE\\Microsoft\\"
                       L"Windows\\CurrentVersion\\Run\\huge]: the views cannot be compared"));
}

// A key that cannot be compared leaves no verdict: nothing is taken from
// any key then, the Run key's hidden value included.
TEST_F(DetectionTest, AKeyThatCannotBeComparedTakesNothingFromAnyKey)
{
    runKey.SetString(L"upd", L"C:\\Tools\\upd.exe -startup");
    Hide(L"upd");
    ScratchKey runOnce(HKEY_CURRENT_USER, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce");
    runOnce.SetString(L"huge", std::wstring(600 * 1024, L'h'));
    QuoraxCleaner cleaner;
    EXPECT_EQ(cleaner.Detect(), DetectionFailed);
    EXPECT_TRUE(cleaner.FoundValues().empty());
    const std::wstring runOnceName = L"HKCU\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
    EXPECT_TRUE(LogHas(L"INFO: Registry key [" + runOnceName + L"]:"));
    EXPECT_TRUE(LogHas(L"ERROR: The native functions cannot read whole (up to 1 MB) [" + runOnceName +
                       L"\\huge]: the views cannot be compared"));
}

TEST_F(DetectionTest, RecordsAHiddenNameThatBeginsWithNul)
{
    const std::wstring name(L"\0upd", 4);
    const std::wstring data = L"C:\\Tools\\agent.exe -startup";
    runKey.SetNative(name, REG_SZ, std::string(reinterpret_cast<const char*>(data.c_str()), (data.size() + 1) * 2));
    QuoraxCleaner cleaner; // the hook hides every name that begins with NUL
    EXPECT_EQ(cleaner.Detect(), ThreatFound);
    ASSERT_EQ(cleaner.FoundValues().size(), 1u);
    EXPECT_EQ(cleaner.FoundValues()[0].name, name);
    EXPECT_EQ(cleaner.FoundValues()[0].data, data);
}

NtOpenKeyFunction g_systemOpenKey = nullptr;
ACCESS_MASK g_askedAccess = 0;

NTSTATUS NTAPI RecordingOpenKey(PHANDLE key, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes)
{
    g_askedAccess = access;
    return g_systemOpenKey(key, access, attributes);
}

// Whether this is a WoW64 process, from the system's own function, not
// through the product's binding of it.
bool SystemSaysWow64()
{
    using IsWow64 = decltype(&::IsWow64Process);
    const auto isWow64 = reinterpret_cast<IsWow64>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "IsWow64Process")));
    BOOL wow64 = FALSE;
    return isWow64 != nullptr && isWow64(::GetCurrentProcess(), &wow64) && wow64;
}

// The 64-bit view is asked for only under WoW64: elsewhere the flag means
// nothing, and Windows 2000 may refuse it as an access right it does not know.
// The WoW64 run of the test command runs this program's 32-bit build.
TEST_F(DetectionTest, TheNativeOpenAsksForThe64BitViewOnlyUnderWow64)
{
    runKey.SetString(L"Tray", L"C:\\Tools\\tray.exe /background");
    QuoraxCleaner cleaner;
    ASSERT_EQ(cleaner.Detect(), ThreatNotFound); // binds the native functions
    g_systemOpenKey = g_ntOpenKey;
    g_ntOpenKey = &RecordingOpenKey;
    const HANDLE key = OpenKeyNative(RunKey(), KEY_QUERY_VALUE | KEY_SET_VALUE);
    g_ntOpenKey = g_systemOpenKey;
    ASSERT_NE(key, nullptr);
    g_ntClose(key);
    EXPECT_EQ(g_askedAccess, static_cast<ACCESS_MASK>(KEY_QUERY_VALUE | KEY_SET_VALUE |
                                                      (SystemSaysWow64() ? KEY_WOW64_64KEY : 0)));
}

// The user's SID, through the copy and written out by the cleaner's own
// code, reads as Windows writes it.
TEST_F(DetectionTest, TheUsersSidReadsAsWindowsWritesIt)
{
    QuoraxCleaner cleaner;
    cleaner.Detect(); // reads it through the copy
    std::wstring system;
    ASSERT_TRUE(GetCurrentUserSidString(system));
    EXPECT_EQ(UserSidNative(), system);
    const struct {
        const char* label;
        std::vector<unsigned char> bytes;
        std::wstring text;
    } cases[] = {
        {"local system", {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0}, L"S-1-5-18"},
        {"a user", {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0xE8, 3, 0, 0}, L"S-1-5-32-1000"},
        {"an authority past 32 bits", {1, 0, 1, 0, 0, 0, 0, 0}, L"S-1-0x010000000000"},
        {"shorter than its count", {1, 2, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0}, L""},
        {"another revision", {2, 0, 0, 0, 0, 0, 0, 5}, L""},
    };
    for (const auto& row : cases) {
        CASE_TRACE(row.label);
        EXPECT_EQ(SidText(row.bytes.data(), row.bytes.size()), row.text);
    }
}

TEST_F(DetectionTest, AMissingRunKeyIsNoInfection)
{
    ScratchRunKey::Remove();
    QuoraxCleaner cleaner;
    EXPECT_EQ(cleaner.Detect(), ThreatNotFound);
    EXPECT_TRUE(LogHas(L"INFO: Registry key [HKCU\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run] does not exist"));
    EXPECT_FALSE(LogHas(L"ERROR: "));
}

// Whatever the hooks answer, a value that the ordinary API does show never
// looks hidden, and a view it cannot trust ends in a failed detection.
TEST_F(DetectionTest, NeverTakesAVisibleValueForHiddenWhateverTheHooksAnswer)
{
    const struct {
        const wchar_t* mode;
        const wchar_t* hide;
        DetectionResult result;
        const wchar_t* record; // one the log must hold, if any
    } cases[] = {
        {L"hide-key", L"upd", DetectionFailed, nullptr},      // the whole key missing from the ordinary view
        {L"", L"*", DetectionFailed, nullptr},                // every value hidden: nothing tells the trojan's apart
        {L"oversize-name", L"upd", ThreatFound, nullptr},     // a name length past the buffer
        {L"phantom-values", L"upd", ThreatFound, nullptr},    // values that do not exist
        // Beside the hidden value, a visible one that looks like a start-up
        // command shown otherwise: a data size past the buffer, binary data
        // without a terminator. Neither can be told from the trojan's.
        {L"oversize-data", L"upd", DetectionFailed,
         L"ERROR: The views disagree on [HKCU\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run\\tray], which looks"
         L" like the trojan's start-up command and is not taken for it: no verdict can be given"},
        {L"untyped-data", L"upd", DetectionFailed, nullptr},
        // Every value shown with other data: nothing tells the trojan's apart.
        {L"untyped-data", L"", DetectionFailed,
         L"WARNING: The ordinary registry API misreads all 2 values of [HKCU\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run]"},
        // The trojan's value shown with a harmless program's data.
        {L"disguise", L"upd", ThreatFound,
         L"WARNING: Value [HKCU\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run\\upd] reads otherwise through the"
         L" ordinary API (type 1, \"C:\\Windows\\system32\\ctfmon.exe\") than through the native functions"
         L" (type 1, \"C:\\users\\Public\\upd.exe\")"},
    };
    runKey.SetString(L"tray", L"C:\\Tools\\tray.exe -minimized");
    runKey.SetString(L"upd", L"C:\\users\\Public\\upd.exe");
    for (const auto& row : cases) {
        CASE_TRACE(Narrow(row.mode) + " hiding " + Narrow(row.hide));
        Hide(row.hide);
        Lie(row.mode);
        QuoraxCleaner cleaner;
        EXPECT_EQ(cleaner.Detect(), row.result);
        const std::vector<std::wstring> expected =
            row.result == ThreatFound ? std::vector<std::wstring>{L"upd"} : std::vector<std::wstring>{};
        EXPECT_EQ(Names(cleaner.FoundValues()), expected);
        if (row.record != nullptr) {
            EXPECT_TRUE(LogHas(row.record));
        }
    }
}

// A value that one ordinary listing shows and the other does not, or shows
// otherwise, may have been written while the key was read, or hidden from
// one listing only: one that looks like a start-up command is never taken,
// and never passed over either. The run cannot tell, and says so.
TEST_F(DetectionTest, AValueThatOneListingAloneShowsLeavesNoVerdict)
{
    const struct {
        const char* label;
        const wchar_t* mode;
        std::vector<std::wstring> differing;
    } cases[] = {
        {"written by an updater meanwhile", L"late-writes", {L"late", L"tray"}},
        {"hidden from the first listing", L"first-listing-only", {L"upd"}},
        {"hidden from the second listing", L"second-listing-only", {L"upd"}},
    };
    for (const auto& row : cases) {
        CASE_TRACE(row.label);
        runKey.SetString(L"tray", L"C:\\Tools\\tray.exe -minimized");
        runKey.SetString(L"upd", L"C:\\Tools\\upd.exe -startup");
        Hide(L"upd");
        Lie(row.mode);
        QuoraxCleaner cleaner;
        EXPECT_EQ(cleaner.Detect(), DetectionFailed);
        EXPECT_TRUE(cleaner.FoundValues().empty());
        Lie(L"");
        std::wstring values; // in the native view's order, the registry's
        for (const std::wstring& name : row.differing) {
            const std::wstring value = L"[HKCU\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run\\" + name + L"]";
            EXPECT_TRUE(LogHas(L"INFO: Value " + value + L" changed while the key was read")) << Narrow(name);
            values += (values.empty() ? L"" : L", ") + value;
        }
        EXPECT_TRUE(LogHas(L"ERROR: The views disagree on " + values + L", which looks like the trojan's start-up command"));
        runKey.Delete(L"late");
    }
}

// The native answer's fields are checked against the bytes that hold it
// before anything is read through them.
TEST(NativeAnswer, ReadsOnlyWhatLiesWithinTheAnswer)
{
    struct Header {
        ULONG titleIndex, type, dataOffset, dataLength, nameLength;
    };
    const std::wstring name = L"upd";
    const std::wstring data = L"C:\\upd.exe";
    const ULONG nameOffset = 20;
    const ULONG dataOffset = nameOffset + static_cast<ULONG>(name.size() * 2);
    const ULONG dataLength = static_cast<ULONG>((data.size() + 1) * 2);
    const ULONG size = dataOffset + dataLength;
    const struct {
        const char* label;
        Header header;
        ULONG allocated;
        ULONG returned;
        NativeRead result;
    } cases[] = {
        {"whole", {0, REG_SZ, dataOffset, dataLength, 6}, size, size, NativeRead::Value},
        {"shorter than its fixed part", {0, REG_SZ, dataOffset, dataLength, 6}, size, 12, NativeRead::Failed},
        {"a name that wraps past 4 GB", {0, REG_SZ, dataOffset, dataLength, 0xFFFFFFF0u}, size, size, NativeRead::Failed},
        {"data that wraps past 4 GB", {0, REG_SZ, 0xFFFFFF00u, 0x200, 6}, size, size, NativeRead::Failed},
        {"data past what was returned", {0, REG_SZ, dataOffset, dataLength, 6}, size, size - 2, NativeRead::Failed},
        {"returned more than allocated", {0, REG_SZ, dataOffset, dataLength + 64, 6}, size, size + 64, NativeRead::Failed},
    };
    for (const auto& row : cases) {
        CASE_TRACE(row.label);
        std::vector<unsigned char> block(size);
        std::memcpy(block.data(), &row.header, sizeof(row.header));
        std::memcpy(block.data() + nameOffset, name.data(), name.size() * 2);
        std::memcpy(block.data() + dataOffset, data.c_str(), dataLength);
        std::wstring readName;
        DWORD type = 0;
        wchar_t readData[64] = {};
        DWORD readSize = 100;
        EXPECT_EQ(ReadFullInformation(block.data(), row.allocated, row.returned, readName, &type, readData, &readSize),
                  row.result);
        if (row.result == NativeRead::Value) {
            EXPECT_EQ(readName, name);
            EXPECT_EQ(std::wstring(readData), data);
            EXPECT_EQ(readSize, dataLength);
        }
    }
}

// However many values come before it, the trojan's is read: no listing
// stops short of the key's end.
TEST_F(DetectionTest, ReadsEveryValueOfTheKey)
{
    for (int index = 0; index < 1030; ++index) {
        wchar_t name[16];
        swprintf(name, 16, L"v%04d", index);
        runKey.SetString(name, L"C:\\Tools\\legit.exe");
    }
    runKey.SetString(L"zzz", L"C:\\Tools\\zzz.exe -startup"); // index 1030
    Hide(L"zzz");
    QuoraxCleaner cleaner;
    EXPECT_EQ(cleaner.Detect(), ThreatFound);
    EXPECT_EQ(Names(cleaner.FoundValues()), std::vector<std::wstring>{L"zzz"});
}

// A program's value stored one byte longer than its text and terminator (an
// installer's off-by-one) reads the same through both views: nothing to
// take.
TEST_F(DetectionTest, AValueOfAnOddByteCountReadsAlikeInBothViews)
{
    const std::string data = Utf16Bytes(folder.Path(L"tray.exe") + L'\0') + "x";
    runKey.SetNative(L"tray", REG_SZ, data);
    QuoraxCleaner cleaner;
    EXPECT_EQ(cleaner.Detect(), ThreatNotFound);
    EXPECT_TRUE(cleaner.Report().keys.front().disagreements.empty());
}

TEST(StartupCommandTests, ExtensionFileNameAndCommandLine)
{
    const struct {
        std::wstring text;
        std::wstring extension;
        std::wstring fileName;
        bool commandLine;
    } cases[] = {
        {L"C:\\dir\\tool.exe /run", L"exe /run", L"tool.exe /run", true},
        {L"C:\\dir\\tool.exe", L"exe", L"tool.exe", false},
        {L"C:\\dir\\tool.EXE /run", L"EXE /run", L"tool.EXE /run", false},
        {L"\"C:\\dir\\tool.exe\" /run", L"exe\" /run", L"tool.exe\" /run", false},
        {L"C:/dir/tool.exe /run", L"exe /run", L"C:/dir/tool.exe /run", false},
        {L"tool", L"", L"tool", false},
        {L"C:\\", L"", L"", false},
        {L"", L"", L"", false},
    };
    for (const auto& row : cases) {
        CASE_TRACE(Narrow(row.text));
        EXPECT_EQ(GetExtension(row.text), row.extension);
        EXPECT_EQ(GetFileNamePart(row.text), row.fileName);
        EXPECT_EQ(IsExeCommandLine(row.text), row.commandLine);
    }
}

} // namespace
