/*
 * Prints what a run shows first: a coloured logo with text beside it, then facts about the system,
 * as console lines and as log records. The logo is data: BannerRows lays out rows of Run pieces
 * and WriteRow sends one row to whichever logger it is given. report::LinePieces calls each writer
 * twice, first for the console and then for the log, so a writer must produce the same output both
 * times and may not use anything up.
 */
#include "console/banner.h"

#include "console/report.h"
#include "platform/bound_functions.h"
#include "platform/system_utilities.h"
#include "platform/text_format.h"
#include "platform/unique_resource.h"

#include <algorithm>
#include <vector>

namespace {

// 51 is 3 * 16 + 3 and 255 is 15 * 16 + 15: text and background share a colour, so the console
// shows solid blocks. The log file ignores colours, and there the characters themselves draw the
// picture.
constexpr WORD kFrame = 51; // cyan on cyan
constexpr WORD kPlate = 255; // bright white on bright white

struct Run {
    std::wstring text;
    WORD attribute;
};

struct BannerRow {
    int leadingSpaces;
    std::vector<Run> logo;
    int gap;
    std::wstring text;
    WORD textAttribute;
};

std::vector<Run> FrameRow()
{
    return {{std::wstring(36, L'.'), kFrame}};
}

std::vector<Run> PlateEdgeRow()
{
    // The 18 cells match the length of each kLetters pattern; a pattern of another length would
    // break the plate's right edge.
    return {{L"..", kFrame}, {std::wstring(18, L':'), kPlate}, {std::wstring(20, L'.'), kFrame}};
}

// One row of the block letters on the plate: a letter stands in frame colour,
// a blank of the pattern is plate.
std::vector<Run> LetterRow(int frameBefore, const std::wstring& pattern, int frameAfter)
{
    std::vector<Run> runs = {{std::wstring(static_cast<size_t>(frameBefore), L'.'), kFrame}};
    for (wchar_t cell : pattern) {
        const WORD attribute = cell == L' ' ? kPlate : kFrame;
        const wchar_t shown = cell == L' ' ? L':' : cell;
        // Neighbouring cells of one colour share a run, which saves colour changes: the top row of
        // letters becomes nine runs between its two borders. The size check keeps the left border
        // a run of its own.
        if (runs.back().attribute == attribute && runs.size() > 1)
            runs.back().text += shown;
        else
            runs.push_back({std::wstring(1, shown), attribute});
    }
    runs.push_back({std::wstring(static_cast<size_t>(frameAfter), L'.'), kFrame});
    return runs;
}

// The plate spells FIX, five rows high.
const wchar_t* const kLetters[5] = {
    L" FFFF  IIII  X  X ",
    L" F      II   X  X ",
    L" FFF    II    XX  ",
    L" F      II   X  X ",
    L" F     IIII  X  X ",
};

std::vector<BannerRow> BannerRows(const std::wstring& title, const std::wstring& version, const std::wstring& built)
{
    // Indent, logo and gap add up to 46 in each row with text, so the texts line up: 2 + 40 + 4 or
    // 1 + 42 + 3. Whoever changes one of these numbers must adjust the others.
    return {
        {4, FrameRow(), 0, L"", 0},
        {2, PlateEdgeRow(), 0, L"", 0},
        {2, LetterRow(2, kLetters[0], 20), 4, title, color::Information},
        {1, LetterRow(3, kLetters[1], 21), 3, version, color::Label},
        {1, LetterRow(3, kLetters[2], 21), 3, built, color::Label},
        {1, LetterRow(3, kLetters[3], 21), 0, L"", 0},
        {2, LetterRow(2, kLetters[4], 20), 4, L"Close your web browsers first.", color::Warning},
        {2, PlateEdgeRow(), 4, L"Then change your bank passwords.", color::Warning},
        {4, FrameRow(), 0, L"", 0},
    };
}

void WriteRow(ILogger& out, const BannerRow& row)
{
    out << std::wstring(static_cast<size_t>(row.leadingSpaces), L' ');
    for (const Run& run : row.logo)
        out << ConsoleColor(run.attribute) << run.text;
    // Back to normal before the gap, or its spaces would continue the frame's coloured bar.
    out << ConsoleColor(color::Normal);
    if (!row.text.empty())
        out << std::wstring(static_cast<size_t>(row.gap), L' ') << ConsoleColor(row.textAttribute) << row.text
            << ConsoleColor(color::Normal);
}

} // namespace

bool ShowBanner(const std::wstring& threatName, const std::wstring& version, const std::wstring& buildDate)
{
    const std::wstring title = threatName + L" cleaner";
    const std::wstring versionLine = L"Version: " + version;
    const std::wstring buildLine = L"Built: " + buildDate;
    report::BlankLine();
    for (const BannerRow& row : BannerRows(title, versionLine, buildLine))
        report::LinePieces(color::Unchanged, report::NoSeverity, [&](ILogger& out) { WriteRow(out, row); });
    return true;
}

bool ShowSystemInfo(const WindowsVersion& windowsVersion)
{
    const OSVERSIONINFOEXW& info = windowsVersion.versionInfo;
    report::LinePieces(color::Label, report::Info, [&](ILogger& out) {
        out << L"OS: " << static_cast<int>(info.dwMajorVersion) << L"." << static_cast<int>(info.dwMinorVersion)
            << L"." << static_cast<int>(info.dwBuildNumber) << L" SP" << static_cast<int>(info.wServicePackMajor);
    });
    report::LinePieces(color::Label, report::Info, [&](ILogger& out) {
        // Anything but a workstation counts as a server, domain controllers included.
        out << L"Product Type: " << (info.wProductType == VER_NT_WORKSTATION ? L"Workstation" : L"Server");
    });
    report::LinePieces(color::Label, report::Info, [](ILogger& out) { out << L"WoW64: " << LogBoolean(RunsUnderWow64()); });
    report::LinePieces(color::Label, report::Info, [](ILogger& out) { out << L"Machine guid: " << EscapeControls(ReadMachineGuid()); });
    return true;
}

std::wstring ReadMachineGuid()
{
    platform::UniqueKey key;
    // The view matters because Windows redirects HKLM\Software for a 32-bit process on a 64-bit
    // system.
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\Cryptography", 0,
                        KEY_QUERY_VALUE | Registry64BitView(), key.put()) != ERROR_SUCCESS)
        return std::wstring();

    wchar_t data[1024] = {};
    DWORD type = 0;
    // One character less than the buffer holds is offered, so the zeroed last one stays a
    // terminator even if the stored string has none. A longer value fails the query and gives an
    // empty result.
    DWORD size = sizeof(data) - sizeof(wchar_t);
    if (::RegQueryValueExW(key.get(), L"MachineGuid", nullptr, &type, reinterpret_cast<BYTE*>(data), &size) !=
            ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return std::wstring();

    // The size comes through the (possibly hooked) registry API: never past
    // the buffer offered.
    const DWORD offered = sizeof(data) - sizeof(wchar_t);
    // A value of 36 characters and its NUL arrives as 74 bytes, which makes 37 units; the division
    // drops an odd last byte.
    std::wstring guid = TextBeforeNul(std::wstring(data, std::min(size, offered) / sizeof(wchar_t)));
    // Only a to z change, whatever the locale; digits and hyphens stay.
    for (wchar_t& character : guid) {
        if (character >= L'a' && character <= L'z')
            character = static_cast<wchar_t>(character - L'a' + L'A');
    }
    return guid;
}
