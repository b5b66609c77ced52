#pragma once
// Where code leads: the jumps a patch starts with, the module that holds an
// address, and whether that is the system's own code. The debug mode's hook
// report and the private copy's system-call transition judge by the same
// rules.
#include <windows.h>

#include <cstddef>
#include <string>

// How many bytes from address on can be read without a fault, up to wanted.
size_t ReadableLength(const void* address, size_t wanted);
// Where the jumps that code starts with end, followed for a few hops; null
// when code starts with none of the usual forms of a patch.
const BYTE* FinalTarget(const BYTE* code);
// The file of the image or mapped view that holds address, as a DOS path;
// empty when the address lies in neither.
std::wstring ModuleFileOf(const BYTE* address);
// Inside an image or a mapped file of the system folder, or of the 32-bit
// one under WoW64.
bool IsSystemCode(const BYTE* address);
// How a jump to target is described after "is hooked": " by <module>", or
// where it leads when no module holds it.
std::wstring DescribeJumpTarget(const BYTE* target);

// A pointer exported by the process's ntdll.dll through which its native
// stubs enter the system, where they do not do it themselves (WoW64 on
// 64-bit Windows, Wine).
struct SystemCallTransition {
    const char* name;
    void** slot; // in the process's own ntdll.dll
};
// The process's transitions; an entry has a null slot where ntdll.dll
// exports no pointer of that name.
constexpr size_t kSystemCallTransitions = 2;
void FindSystemCallTransitions(SystemCallTransition (&found)[kSystemCallTransitions]);
// A transition is the system's when it leads into the system's code, or,
// under Wine, into Wine's host side, which Windows' view of the address
// space does not show as committed memory. Anything else sees every system
// call that passes through it.
bool IsSystemTransition(const void* target);
