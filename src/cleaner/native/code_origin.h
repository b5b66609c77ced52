#pragma once
// Where code leads: the jumps a patch starts with, the module that holds an
// address, and whether that is the system's own code. The debug mode's hook
// report and the private copy's system-call transition judge by the same
// rules.
#include <windows.h>

#include <cstddef>
#include <functional>
#include <string>

// A function that something patched, and where its patch leads.
struct HookFinding {
    std::wstring function;    // such as ntdll!NtEnumerateValueKey
    std::wstring description; // what follows "is hooked" in its record
};

// How many bytes from address on can be read without a fault, up to wanted.
size_t ReadableLength(const void* address, size_t wanted);
// Reads size bytes at address into out; false unless all could be read.
using MemoryReader = std::function<bool(const void* address, void* out, size_t size)>;
// Where the jumps that code starts with end, followed for a few hops; null
// when code starts with none of the usual forms of a patch. The code lies in
// this process, or wherever read reads.
const BYTE* FinalTarget(const BYTE* code);
const BYTE* FinalTarget(const BYTE* code, const MemoryReader& read);
// A mapped file's name as the memory manager gives it, as a DOS path:
// Windows names the volume's device (\Device\HarddiskVolume2\...), Wine
// answers \??\C:\...; empty when neither form leads to a drive.
std::wstring DosPathOfMappedFile(const std::wstring& mapped);
// The file of the image or mapped view that holds address, as a DOS path;
// empty when the address lies in neither.
std::wstring ModuleFileOf(const BYTE* address);
// Inside an image or a mapped file of the system folder, or of the 32-bit
// one under WoW64.
bool IsSystemCode(const BYTE* address);
// How a jump to target is described after "is hooked": " by <module>", or
// where it leads when no module holds it; otherwise when there is no jump.
std::wstring DescribeJumpTarget(const BYTE* target,
                                const wchar_t* otherwise = L": its code differs from the clean copy of ntdll.dll");
// Whether the code of the image that holds code is what its file holds:
// every executable section whole, relocated for where the image lies (a
// patch anywhere in the module that a transition leads into would see every
// system call). Code outside every image (Wine's host side) has no file to
// compare with and passes; file names the image's file when it does not.
bool CodeMatchesItsFile(const BYTE* code, std::wstring& file);

// A pointer through which native stubs enter the system, where they do not
// do it themselves: exported by ntdll.dll (WoW64 on Windows 8.1 and later,
// Wine), or read by the stubs of the 32-bit ntdll.dll from the shared user
// data (KiFastSystemCall, 32-bit Windows XP to 7) or from the thread's
// environment block (WoW64 before Windows 8.1). The copy of ntdll.dll gets
// the exported ones' values, and goes through the others as they are.
struct SystemCallTransition {
    const char* name;       // as the reports name it, such as ntdll!Wow64Transition
    const char* exportName; // its export in ntdll.dll; null for the others
    void** slot;            // the process's own
    const wchar_t* module;  // the file whose image it leads into on Windows; null where only Wine has it
};
// The process's transitions; an entry has a null slot where there is no
// such pointer.
constexpr size_t kSystemCallTransitions = 3;
void FindSystemCallTransitions(SystemCallTransition (&found)[kSystemCallTransitions]);
// A transition is the system's when it leads into an image of the module
// it belongs to (module, a file of the system's folders), or, under Wine,
// into Wine's host side, which Windows' view of the address space does not
// show as committed memory, or into a file of the system's folders that
// Wine maps (its WoW64 enters the host side through such a view). Anything
// else sees every system call that passes through it.
bool IsSystemTransition(const void* target, const wchar_t* module);
// The same rule, on what the region that holds the target shows: its state
// and type, whether it lies in a file of the system's folders, and that
// file's path.
bool TransitionRegionCounts(DWORD state, DWORD type, bool systemFile, const std::wstring& file,
                            const wchar_t* module, bool wine);
// What is wrong with a transition, as its record goes on after "is hooked":
// it leads out of the system's code, or into code that its file does not
// hold; empty when neither.
std::wstring TransitionProblem(const void* target, const wchar_t* module);
