#pragma once
// The private copy of ntdll.dll: mapped by this program itself from a copy
// of the system's file, its native entry points resolved into it, and
// checked against that file for as long as anything runs through it.
#include "cleaner/native/code_origin.h"
#include "platform/unique_resource.h"

#include <windows.h>

#include <string>
#include <vector>

class PeImage;

class PrivateLibrary {
public:
    PrivateLibrary() = default;
    // Unloads the copy, then deletes its file (or has it deleted at the
    // next start of Windows).
    ~PrivateLibrary();
    PrivateLibrary(const PrivateLibrary&) = delete;
    PrivateLibrary& operator=(const PrivateLibrary&) = delete;

    // Copies the system's ntdll.dll, maps the copy and resolves the native
    // entry points into it; why it cannot serve, or empty when it can. Then
    // verifies it, as Verify does.
    std::wstring Prepare(std::vector<HookFinding>& differences);
    // Why the copy can no longer be trusted, or empty while it can; what of
    // it differs from its file goes into differences.
    std::wstring Verify(std::vector<HookFinding>& differences);
    // The copy's file, open and unwritable while the copy is mapped.
    HANDLE File() const { return copyFile.get(); }
    // The system's ntdll.dll as the copy itself read it when it was made
    // (empty before): what the programs of the user are compared with.
    const std::vector<unsigned char>& SystemFile() const { return systemFile; }

private:
    void Release();
    std::wstring MatchesTheSystemsFile(const PeImage& file, const BYTE* copy);

    platform::UniqueVirtualMemory copyImage; // the copy, mapped by this program itself
    platform::UniqueFileHandle copyFile;     // the copy's file, unwritable while it is held
    std::wstring tempCopyPath;
    std::vector<unsigned char> systemFile;
};

// A name in directory that does not exist yet: 16 hex digits of the time and
// ".tmp"; empty when none of 1000 candidates is free or directory is empty.
std::wstring MakeUniqueTempFileName(const std::wstring& directory);
