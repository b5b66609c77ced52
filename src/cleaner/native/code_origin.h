#pragma once
// Where code leads: the jumps a patch starts with, the module that holds an
// address, and whether that is the system's own code. The debug mode's hook
// report, the sweep and the private copy's system-call transitions judge
// by the same rules. Every fact about memory, regions and the files mapped
// there comes through the private copy's system calls.
#include "cleaner/releases/release_facts.h"

#include <windows.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

class PeImage;

// The largest image file of a module that is read to compare it with: the
// system's libraries (wow64cpu.dll, ntdll.dll) are far smaller.
constexpr size_t kLargestModuleFile = 64 * 1024 * 1024;

// A function that something patched, and where its patch leads.
struct HookFinding {
    std::wstring function;    // such as ntdll!NtEnumerateValueKey
    std::wstring description; // what follows "is hooked" in its record
};

// Reads size bytes at address into out; false unless all could be read.
using MemoryReader = std::function<bool(const void* address, void* out, size_t size)>;
// Where the jumps that code starts with end, followed for a few hops; null
// when code starts with none of the usual forms of a patch. The code lies in
// this process, or wherever read reads.
const BYTE* FinalTarget(const BYTE* code);
const BYTE* FinalTarget(const BYTE* code, const MemoryReader& read);
// Where the patch of a function leads that first differs from its file
// firstDifference bytes in: followed from that byte (a patch after the
// stub's first instructions), else from the function's start (a patch whose
// first byte is the stub's own); fromStart, when asked, says which.
const BYTE* PatchTarget(const BYTE* function, size_t firstDifference, const MemoryReader& read,
                        bool* fromStart = nullptr);
// The file of the image or mapped view that holds address in this process,
// as a DOS path; empty when the address lies in neither.
std::wstring ModuleFileOf(const BYTE* address);

// A file, by the name the system gives it, lies in the system folder or in
// the 32-bit one of 64-bit Windows (of windowsFolder, as WindowsFolderNative
// gives it).
bool IsInSystemFolders(const std::wstring& nativeName, const std::wstring& windowsFolder);
// Inside an image or a mapped file of the system's folders.
bool IsSystemCode(const BYTE* address);
// How a jump to target is described after "is hooked": " by <module>", or
// where it leads when no module holds it; otherwise when there is no jump.
std::wstring DescribeJumpTarget(const BYTE* target,
                                const wchar_t* otherwise = L": its code differs from the clean copy of ntdll.dll");
// Whether the executable sections of the image that holds code are what its
// file (read through the copy) holds, relocated for where the image lies:
// every section whole (a patch anywhere in the module that a transition
// leads into would see every system call), or, with onlyAround, the bytes
// around code alone (the process's own ntdll.dll, whose other functions the
// trojan patches). Code outside every image (Wine's host side) has no file
// to compare with and passes; file names the image's file when it does not.
bool CodeMatchesItsFile(const BYTE* code, size_t onlyAround, std::wstring& file);

// The process's own system-call transitions on the release of facts (its
// ntdll.dll's exports as file shows them), where its pointers lie.
std::vector<SystemCallTransition> OwnSystemCallTransitions(const ReleaseFacts& facts, const PeImage& file);
// A transition is the system's when it leads into an image of the module
// it belongs to (module, a file of the system's folders), or, under Wine,
// into Wine's host side, which Windows' view of the address space does not
// show as committed memory, or into a file of the system's folders that
// Wine maps (its WoW64 enters the host side through such a view). Anything
// else sees every system call that passes through it.
bool TransitionRegionCounts(DWORD state, DWORD type, bool systemFile, const std::wstring& file,
                            const wchar_t* module, bool wine);
// What is wrong with a transition, as its record goes on after "is hooked":
// it leads out of the system's code, or into code that its file does not
// hold; empty when neither.
std::wstring TransitionProblem(const void* target, const wchar_t* module, bool wine);
