#pragma once
// The private copy of ntdll.dll: mapped by this program itself from a copy
// of the system's file, its native entry points resolved into it, and
// proven, for as long as anything runs through it, to be the system's own
// ntdll.dll as the copy itself read it.
#include "cleaner/native/code_origin.h"
#include "cleaner/native/copy_proof.h"
#include "cleaner/releases/release_facts.h"
#include "platform/unique_resource.h"

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

class PrivateLibrary {
public:
    PrivateLibrary() = default;
    // Unloads the copy, then deletes its file (or has it deleted at the
    // next start of Windows).
    ~PrivateLibrary();
    PrivateLibrary(const PrivateLibrary&) = delete;
    PrivateLibrary& operator=(const PrivateLibrary&) = delete;

    // Copies the system's ntdll.dll, maps the copy and resolves the native
    // entry points into it; proves the few that read the system's own file
    // by their shape, reads that file through them, and proves the whole
    // copy to be it. Why it cannot serve, or empty when it can; what of it
    // differs goes into differences.
    std::wstring Prepare(std::vector<HookFinding>& differences);
    // Why the copy can no longer be trusted, or empty while it can: the code
    // that runs when its functions are called is still the system file's,
    // its entry points lead into it, and where its stubs leave it for the
    // system is still where it was proven to lead.
    std::wstring Verify(std::vector<HookFinding>& differences);
    // The system's ntdll.dll as the copy itself read it when it was made
    // (empty before): what the programs of the user are compared with.
    const std::vector<unsigned char>& SystemFile() const { return systemFile; }
    // Whether the system is Wine, as the system's ntdll.dll read through the
    // copy tells (and the copy's own file told before).
    bool UnderWine() const { return wine; }
    // What Prepare found wrong with the process's system-call transitions.
    const std::vector<HookFinding>& TransitionFindings() const { return transitionFindings; }

private:
    // A transition as it was proven: where its pointer lies, what it held,
    // and the bytes it led to then (none where it leads to no file's code).
    struct ProvenTransition {
        Transition transition;
        void* const* slot;
        void* value;
        std::vector<BYTE> code;
    };

    void Unload();
    std::wstring Bootstrap(const PeImage& file, BYTE* copy);
    std::wstring MatchesTheSystemsFile(const PeImage& file, const BYTE* copy);
    std::wstring ProveTransitions(const PeImage& file, std::vector<HookFinding>& differences);
    void RecordWhatRuns(const PeImage& system);

    platform::UniqueVirtualMemory copyImage; // the copy, mapped by this program itself
    DWORD copyImageSize = 0;
    std::wstring tempCopyPath;
    std::vector<unsigned char> systemFile;
    bool wine = false;
    Release release; // the running system's, as the copy was made on it
    std::vector<DWORD> entryRvas;              // each native function's, in the copy
    std::vector<CodeRange> runningCode;        // what runs of the copy when its functions are called
    std::vector<BYTE> runningBytes;            // those ranges' bytes, as proven, one after another
    std::vector<ProvenTransition> transitions; // the copy's own slots, and the process's that its stubs read
    std::vector<HookFinding> transitionFindings;
};

// The user's folder for temporary files, as the system names it.
std::wstring TempDirectory();
// A name in directory that does not exist yet: 16 hex digits of the time and
// ".tmp"; empty when none of 1000 candidates is free or directory is empty.
std::wstring MakeUniqueTempFileName(const std::wstring& directory);
// The export names of every native function the copy serves, in one order.
std::vector<const char*> NativeFunctionNames();
// One that some releases lack (Windows 2000), and the cleaner does without.
bool IsOptionalNativeFunction(const char* name);
// Whether the copy serves that native function now.
bool NativeFunctionServed(const char* name);
