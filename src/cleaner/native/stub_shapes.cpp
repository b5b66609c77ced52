#include "cleaner/native/stub_shapes.h"

#include "platform/text_format.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kShownBytes = 24;

// The Windows shapes are those that the descriptions of the system-service
// stubs publish (Windows Internals, "System service dispatching"; the WoW64
// chapters for the 32-bit ones on 64-bit Windows), and where said, those
// read from the ntdll.dll of released builds; Wine's were read from its
// ntdll.dll of both widths. None was changed to fit anything else. Only
// the functions that read the system's own ntdll.dll are proven by their
// shape: every other by being that file's code.
constexpr WORD k64 = IMAGE_FILE_MACHINE_AMD64;
constexpr WORD k32 = IMAGE_FILE_MACHINE_I386;
const std::vector<StubShape> kShapes = {
    {k64, "64-bit Windows XP to 10 1511", "published; measured (8.1)", "4C 8B D1 B8 * * * * 0F 05 C3"},
    {k64, "64-bit Windows 10 1607 and later, 11", "published; measured (11 24H2)",
     "4C 8B D1 B8 * * * * F6 04 25 08 03 FE 7F 01 75 03 0F 05 C3 CD 2E C3"},
    {k64, "Wine 8, 64-bit", "measured",
     "4C 8B D1 B8 * * * * F6 04 25 08 03 FE 7F 01 75 03 0F 05 C3 EB 01 C3 FF 14 25 00 10 FE 7F C3"},
    {k32, "Windows 2000", "published", "B8 * * * * 8D 54 24 04 CD 2E C2 * *"},
    {k32, "Windows XP before SP2", "published", "B8 * * * * BA 00 03 FE 7F FF D2 C2 * *"},
    {k32, "Windows XP SP2 to 7, 32-bit", "published; measured (XP SP3, 7 SP1)", "B8 * * * * BA 00 03 FE 7F FF 12 C2 * *"},
    {k32, "Windows 8, 32-bit", "published", "B8 * * * * E8 03 00 00 00 C2 * * 8B D4 0F 34 C3"},
    {k32, "WoW64, Windows XP and Vista", "published", "B8 * * * * B9 * * * * 8D 54 24 04 64 FF 15 C0 00 00 00 C2 * *"},
    {k32, "WoW64, Windows XP and Vista", "published", "B8 * * * * 33 C9 8D 54 24 04 64 FF 15 C0 00 00 00 C2 * *"},
    {k32, "WoW64, Windows 7", "published",
     "B8 * * * * B9 * * * * 8D 54 24 04 64 FF 15 C0 00 00 00 83 C4 04 C2 * *"},
    {k32, "WoW64, Windows 7", "published", "B8 * * * * 33 C9 8D 54 24 04 64 FF 15 C0 00 00 00 83 C4 04 C2 * *"},
    {k32, "WoW64, Windows 8 and 8.1", "published", "B8 * * * * 64 FF 15 C0 00 00 00 C2 * *"},
    {k32, "Windows 10, 32-bit; WoW64, Windows 10 and 11; Wine 8, 32-bit", "published; measured (10 19041, Wine)",
     "B8 * * * * BA thunk FF D2 C2 * *"},
};

// The thunks a stub may call: a jump through a transition slot of the copy
// (jmp [slot]) that holds a transition (a stub through an empty one would
// jump to 0), or the system's entry itself (mov edx, esp; sysenter; ret).
bool IsThunk(const BYTE* at, const StubPlaces& places)
{
    static const BYTE sysenter[] = {0x8B, 0xD4, 0x0F, 0x34, 0xC3};
    const BYTE* const end = places.image + places.size;
    if (at < places.image || at > end || static_cast<size_t>(end - at) < 6)
        return false;
    if (std::memcmp(at, sysenter, sizeof(sysenter)) == 0)
        return true;
    uint32_t slot = 0;
    std::memcpy(&slot, at + 2, sizeof(slot));
    for (const BYTE* own : places.transitionSlots) {
        const void* transition = nullptr; // empty where the process had none to give the copy
        std::memcpy(&transition, own, sizeof(transition));
        if (at[0] == 0xFF && at[1] == 0x25 && slot == static_cast<uint32_t>(reinterpret_cast<ULONG_PTR>(own)))
            return transition != nullptr;
    }
    return false;
}

// Whether the bytes from entry on follow the pattern, to its end.
bool Follows(const BYTE* entry, const char* pattern, const StubPlaces& places)
{
    const BYTE* const end = places.image + places.size;
    const BYTE* at = entry;
    for (const char* token = pattern; *token != '\0';) {
        while (*token == ' ')
            ++token;
        if (*token == '\0')
            break;
        const bool thunk = std::strncmp(token, "thunk", 5) == 0;
        const size_t length = thunk ? 4 : 1;
        if (at < places.image || at >= end || static_cast<size_t>(end - at) < length)
            return false;
        if (thunk) {
            uint32_t target = 0;
            std::memcpy(&target, at, sizeof(target));
            if (!IsThunk(reinterpret_cast<const BYTE*>(static_cast<ULONG_PTR>(target)), places))
                return false;
            token += 5;
        } else if (*token == '*') {
            ++token;
        } else {
            char* after = nullptr;
            const unsigned long value = std::strtoul(token, &after, 16);
            if (after != token + 2 || value != *at)
                return false;
            token = after;
        }
        at += length;
    }
    return true;
}

} // namespace

const std::vector<StubShape>& KnownStubShapes()
{
    return kShapes;
}

const StubShape* StubShapeOf(const BYTE* entry, const StubPlaces& places)
{
    for (const StubShape& shape : kShapes) {
        if (shape.machine == places.machine && Follows(entry, shape.pattern, places))
            return &shape;
    }
    return nullptr;
}

std::wstring StubBytes(const BYTE* entry, const StubPlaces& places)
{
    const BYTE* const end = places.image + places.size;
    std::wstring text;
    for (const BYTE* at = entry; at >= places.image && at < end && at < entry + kShownBytes; ++at)
        text += FormatText(text.empty() ? L"%02X" : L" %02X", static_cast<unsigned>(*at));
    return text;
}
