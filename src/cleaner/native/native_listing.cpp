#include "cleaner/native/native_listing.h"

#include "cleaner/native/private_library.h"
#include "cleaner/releases/release_facts.h"
#include "platform/system_utilities.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

namespace {

// Each answer in the room: this header, then the answer, 8-byte aligned.
struct AnswerHeader {
    ULONG index;
    LONG informationClass;
    ULONG offered;
    ULONG returned;
};
constexpr size_t kAlignment = 8;
constexpr size_t kFirstRoom = 64 * 1024;
// Room enough for the largest keys of real machines, many times over.
constexpr size_t kMostRoom = 64 * 1024 * 1024;
constexpr size_t kHeaderSize = (sizeof(AnswerHeader) + kAlignment - 1) / kAlignment * kAlignment;
// The longest key name the registry allows, as bytes, and its count.
constexpr ULONG kNameRoom = sizeof(ULONG) + 32768 * sizeof(wchar_t);
constexpr ULONG kLinkRoom = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) + 32768 * sizeof(wchar_t);
// The answer of one value whose data lies within the ceiling, at most.
constexpr uint64_t kLargestAnswer = offsetof(KEY_VALUE_FULL_INFORMATION, Name) + 16384 * sizeof(wchar_t) + kLongestData;

size_t Aligned(size_t size)
{
    return (size + kAlignment - 1) / kAlignment * kAlignment;
}

wchar_t Folded(wchar_t letter)
{
    return letter >= L'a' && letter <= L'z' ? static_cast<wchar_t>(letter - L'a' + L'A') : letter;
}

// Registry names compare without regard to the case of their ASCII letters;
// by this program's own code, as nothing else may run in the listing.
bool SameName(const wchar_t* one, size_t oneLength, const unsigned char* other, size_t otherBytes)
{
    if (otherBytes != oneLength * sizeof(wchar_t))
        return false;
    for (size_t at = 0; at < oneLength; ++at) {
        wchar_t letter = 0;
        std::memcpy(&letter, other + at * sizeof(wchar_t), sizeof(letter));
        if (Folded(letter) != Folded(one[at]))
            return false;
    }
    return true;
}

} // namespace

NativeListing::NativeListing(size_t room) : answers(room), nameAnswer(kNameRoom), linkAnswer(kLinkRoom) {}

NativeListing::Outcome NativeListing::Gather(const std::wstring& nativeName)
{
    used = 0;
    roomNeeded = 0;
    status = kStatusUnsuccessful;
    if (nativeName.empty())
        return Outcome::NotOpened;
    UNICODE_STRING name = CountedName(nativeName);
    OBJECT_ATTRIBUTES attributes = NameAttributes(name);
    const ACCESS_MASK access = KEY_QUERY_VALUE | Registry64BitView();
    HANDLE key = nullptr;
    status = g_ntOpenKey(&key, access, &attributes);
    if (status == kStatusObjectNameNotFound)
        return Outcome::Missing;
    if (status != kStatusSuccess)
        return Outcome::NotOpened;
    const Outcome outcome = IsTheKeyAskedFor(key, name) ? ListValues(key) : Outcome::NameDiffers;
    g_ntClose(key);
    return outcome;
}

// The name the system gives back for the key opened must be the one asked
// for, or the target of the link of that name (Wow6432Node holds links to
// keys that 64-bit and 32-bit programs share). A release that knows no
// such question (Windows 2000) leaves the name as this program counted it;
// where it knows it, a name that cannot be told is none.
bool NativeListing::IsTheKeyAskedFor(HANDLE key, const UNICODE_STRING& asked)
{
    if (!RunningReleaseHas(InformationClass::KeyNameInformation))
        return true;
    ULONG returned = 0;
    const ULONG room = static_cast<ULONG>(nameAnswer.size());
    const NTSTATUS answer = g_ntQueryKey(key, kKeyNameInformation, nameAnswer.data(), room, &returned);
    ULONG length = 0;
    std::memcpy(&length, nameAnswer.data(), sizeof(length));
    if (answer != kStatusSuccess || returned > room || returned < sizeof(ULONG) || length > returned - sizeof(ULONG))
        return false;
    const unsigned char* given = nameAnswer.data() + sizeof(ULONG);
    return SameName(asked.Buffer, asked.Length / sizeof(wchar_t), given, length) || LinksTo(asked, given, length);
}

// Whether a link on the way to the key asked for (the key itself or a key
// above it) leads to the key given: its target, then the rest of the name.
bool NativeListing::LinksTo(const UNICODE_STRING& asked, const unsigned char* given, ULONG givenLength)
{
    const size_t length = asked.Length / sizeof(wchar_t);
    for (size_t end = length; end > 0; --end) {
        if (end < length && asked.Buffer[end] != L'\\')
            continue;
        UNICODE_STRING prefix = asked;
        prefix.Length = static_cast<USHORT>(end * sizeof(wchar_t));
        prefix.MaximumLength = prefix.Length;
        const wchar_t* target = nullptr;
        size_t targetLength = 0;
        if (!ReadLinkTarget(prefix, target, targetLength))
            continue;
        const size_t restLength = length - end;
        return givenLength == (targetLength + restLength) * sizeof(wchar_t) &&
               SameName(target, targetLength, given, targetLength * sizeof(wchar_t)) &&
               SameName(asked.Buffer + end, restLength, given + targetLength * sizeof(wchar_t),
                        restLength * sizeof(wchar_t));
    }
    return false;
}

// The target of the key of that name when it is a link (its REG_LINK value
// SymbolicLinkValue), into the room made for it.
bool NativeListing::ReadLinkTarget(UNICODE_STRING& name, const wchar_t*& target, size_t& targetLength)
{
    OBJECT_ATTRIBUTES attributes = NameAttributes(name, kOpenLink);
    HANDLE link = nullptr;
    if (g_ntOpenKey(&link, KEY_QUERY_VALUE | Registry64BitView(), &attributes) != kStatusSuccess)
        return false;
    UNICODE_STRING valueName;
    valueName.Buffer = const_cast<wchar_t*>(kSymbolicLinkValue);
    valueName.Length = static_cast<USHORT>(sizeof(kSymbolicLinkValue) - sizeof(wchar_t));
    valueName.MaximumLength = valueName.Length;
    ULONG returned = 0;
    const ULONG room = static_cast<ULONG>(linkAnswer.size());
    const NTSTATUS answer =
        g_ntQueryValueKey(link, &valueName, kKeyValuePartialInformation, linkAnswer.data(), room, &returned);
    g_ntClose(link);
    KEY_VALUE_PARTIAL_INFORMATION info;
    constexpr ULONG kHeader = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
    std::memcpy(&info, linkAnswer.data(), kHeader);
    if (answer != kStatusSuccess || returned > room || returned < kHeader || info.Type != REG_LINK ||
        info.DataLength > returned - kHeader)
        return false;
    target = reinterpret_cast<const wchar_t*>(linkAnswer.data() + kHeader);
    targetLength = info.DataLength / sizeof(wchar_t);
    // Some writers count a terminator in.
    if (targetLength > 0 && target[targetLength - 1] == L'\0')
        --targetLength;
    return true;
}

// Every value's answer into the room made: the whole one where its data lies
// within the ceiling, its name and type where it does not.
NativeListing::Outcome NativeListing::ListValues(HANDLE key)
{
    for (ULONG index = 0;; ++index) {
        if (index == kMostValues)
            return Outcome::TooMany;
        if (answers.size() - used < kHeaderSize + kAlignment) {
            roomNeeded = answers.size() * 2;
            return Outcome::NoRoom;
        }
        unsigned char* const block = answers.data() + used + kHeaderSize;
        const ULONG offered = static_cast<ULONG>(std::min<size_t>(answers.size() - used - kHeaderSize, ULONG_MAX));
        AnswerHeader header = {index, kKeyValueFullInformation, offered, 0};
        status = g_ntEnumerateValueKey(key, index, kKeyValueFullInformation, block, offered, &header.returned);
        if (status == kStatusNoMoreEntries)
            return Outcome::Listed;
        const bool tooSmall = status == kStatusBufferOverflow || status == kStatusBufferTooSmall;
        if (tooSmall && header.returned > kLargestAnswer) {
            header.informationClass = kKeyValueBasicInformation;
            status = g_ntEnumerateValueKey(key, index, kKeyValueBasicInformation, block, offered, &header.returned);
        } else if (tooSmall) {
            roomNeeded = std::max<size_t>(answers.size() * 2, used + kHeaderSize + Aligned(header.returned));
            return Outcome::NoRoom;
        }
        if (status == kStatusBufferOverflow || status == kStatusBufferTooSmall) {
            roomNeeded = answers.size() * 2;
            return Outcome::NoRoom;
        }
        if (status != kStatusSuccess || header.returned > offered) {
            header.informationClass = -1;
            header.returned = 0;
        }
        std::memcpy(answers.data() + used, &header, sizeof(header));
        used += kHeaderSize + Aligned(header.returned);
    }
}

std::wstring NativeListing::NameGiven() const
{
    ULONG length = 0;
    std::memcpy(&length, nameAnswer.data(), sizeof(length));
    length = std::min<ULONG>(length, static_cast<ULONG>(nameAnswer.size() - sizeof(ULONG)));
    return std::wstring(reinterpret_cast<const wchar_t*>(nameAnswer.data() + sizeof(ULONG)), length / sizeof(wchar_t));
}

std::vector<NativeListing::Answer> NativeListing::Answers() const
{
    std::vector<Answer> found;
    for (size_t at = 0; at < used;) {
        AnswerHeader header;
        std::memcpy(&header, answers.data() + at, sizeof(header));
        found.push_back({header.index, header.informationClass, answers.data() + at + kHeaderSize, header.offered,
                         header.returned});
        at += kHeaderSize + Aligned(header.returned);
    }
    return found;
}

bool ReadBasicInformation(const unsigned char* block, ULONG offered, ULONG returned, std::wstring& name, DWORD& type)
{
    constexpr uint64_t kHeader = offsetof(KEY_VALUE_BASIC_INFORMATION, Name);
    const uint64_t available = std::min(offered, returned);
    KEY_VALUE_BASIC_INFORMATION info;
    if (available < kHeader)
        return false;
    std::memcpy(&info, block, static_cast<size_t>(kHeader));
    if (kHeader + info.NameLength > available)
        return false;
    name.assign(reinterpret_cast<const wchar_t*>(block + kHeader), info.NameLength / sizeof(wchar_t));
    type = info.Type;
    return true;
}

ProvenListing ListProven(PrivateLibrary& library, const std::wstring& nativeName, std::vector<HookFinding>& differences)
{
    ProvenListing proven;
    for (size_t room = kFirstRoom;;) {
        proven.listing = NativeListing(room);
        proven.copyProblem = library.Verify(differences);
        if (!proven.copyProblem.empty())
            return proven;
        proven.outcome = proven.listing.Gather(nativeName);
        proven.copyProblem = library.Verify(differences);
        if (!proven.copyProblem.empty() || proven.outcome != NativeListing::Outcome::NoRoom || room >= kMostRoom)
            return proven;
        room = std::min(kMostRoom, proven.listing.RoomNeeded());
    }
}
