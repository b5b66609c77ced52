#pragma once
// What a private copy of ntdll.dll must be, by what its file alone shows.
// Before the system's own ntdll.dll has been read, nothing can be compared
// with it: the few functions that read it are proven by their stub's shape
// (a system call that enters the system and nothing else). Every function,
// those too, is then proven by being that file's code: the stretches that
// run when it is called are what each later proof compares.
#include "cleaner/native/pe_image.h"
#include "cleaner/native/stub_shapes.h"

#include <windows.h>

#include <string>
#include <vector>

// The functions that read the system's ntdll.dll, proven by shape alone.
bool IsProvenByShape(const char* name);

// A stretch of the image, by its rva.
struct CodeRange {
    DWORD rva;
    DWORD length;
};

// The exported code of an image, sorted by rva: where one function's stub
// ends at the latest.
std::vector<DWORD> FunctionStarts(const PeImage& file);

// The code that runs when the function at rva is called: its stub, up to
// the next function (at most a stub's longest), and from each address the
// stub holds that leads into code (a relocated slot, such as the operand of
// mov edx, Wow64SystemServiceCall), what runs there.
std::vector<CodeRange> CodeThatRuns(const PeImage& file, DWORD rva, const std::vector<DWORD>& functionStarts,
                                    const std::vector<PeImage::Relocation>& relocations);
// The same ranges, overlaps joined, sorted.
std::vector<CodeRange> Joined(std::vector<CodeRange> ranges);

// Why the function name of a copy made from file (mapped at copy, with its
// transition slots filled in) could not serve, by what the file alone
// shows: it is not exported, its export is no code, or, for one proven by
// shape, its stub has no known shape (its bytes follow). Empty when none.
std::wstring StaticProblem(const PeImage& file, const BYTE* copy, const StubPlaces& places, const char* name);

// The copy's own places that its stubs may lead to: its image and its
// exported transition slots.
StubPlaces PlacesOf(const PeImage& file, const BYTE* copy);
// Exported names of ntdll.dll whose slot holds a pointer that the stubs
// jump through where they do not enter the system themselves.
extern const char* const kExportedTransitions[2];
// Whether an image is Wine's ntdll.dll, as its exports tell.
bool IsWinesNtdll(const PeImage& file);
