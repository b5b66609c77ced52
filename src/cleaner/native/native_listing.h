#pragma once
// One key's values as the private copy's system calls answer them, gathered
// into memory made before the listing starts. From the key's open to its
// close nothing runs but this program's own code and the copy's stubs: no
// allocation, no function of the process. A proof of the copy made right
// before and right after the listing then holds for everything it read.
#include "cleaner/native/code_origin.h"
#include "cleaner/native/native_registry.h"

#include <cstddef>
#include <string>
#include <vector>

class NativeListing {
public:
    enum class Outcome {
        Listed,      // every value, to the key's end
        Missing,     // there is no such key
        NotOpened,   // the key could not be opened (Status())
        NameDiffers, // the key opened is not the one asked for, nor its link's target (NameGiven())
        NoRoom,      // the values need more room than was made: list again with RoomNeeded()
        TooMany,     // the key holds kMostValues values or more
    };
    // One value's answer. A value larger than the ceiling is answered by
    // its name and type only (KEY_VALUE_BASIC_INFORMATION); one whose read
    // failed by its status only.
    struct Answer {
        ULONG index;
        int informationClass; // kKeyValueFullInformation, kKeyValueBasicInformation, or -1 when it failed
        const unsigned char* block;
        ULONG offered;
        ULONG returned;
    };

    // Makes room for answers of that many bytes in all.
    explicit NativeListing(size_t room);
    Outcome Gather(const std::wstring& nativeName);
    NTSTATUS Status() const { return status; }
    size_t RoomNeeded() const { return roomNeeded; }
    // The key's name as the system gave it back, when it differed.
    std::wstring NameGiven() const;
    std::vector<Answer> Answers() const;

private:
    bool IsTheKeyAskedFor(HANDLE key, const UNICODE_STRING& asked);
    bool LinksTo(const UNICODE_STRING& asked, const unsigned char* given, ULONG givenLength);
    bool ReadLinkTarget(UNICODE_STRING& name, const wchar_t*& target, size_t& targetLength);
    Outcome ListValues(HANDLE key);

    std::vector<unsigned char> answers;
    std::vector<unsigned char> nameAnswer;
    std::vector<unsigned char> linkAnswer;
    size_t used = 0;
    size_t roomNeeded = 0;
    NTSTATUS status = kStatusSuccess;
};

// A KEY_VALUE_BASIC_INFORMATION answer's name and type, within the bytes
// both offered and returned; false when they do not lie there.
bool ReadBasicInformation(const unsigned char* block, ULONG offered, ULONG returned, std::wstring& name, DWORD& type);

class PrivateLibrary;

// A key's native listing, with the copy proven right before and right after
// it, listed again with more room as long as its values need it.
struct ProvenListing {
    std::wstring copyProblem; // why a proof of the copy failed; empty when every one held
    NativeListing::Outcome outcome = NativeListing::Outcome::NotOpened;
    NativeListing listing{0};
};
ProvenListing ListProven(PrivateLibrary& library, const std::wstring& nativeName,
                         std::vector<HookFinding>& differences);
