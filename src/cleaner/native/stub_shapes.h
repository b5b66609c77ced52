#pragma once
// What a native entry point of the private copy must be: a system-call
// stub, which loads its call number and enters the system through the
// transition, and nothing else. The copy's bytes, and the file they are
// checked against, came through functions that a trojan in this process can
// hook; a stub's shape is what neither read can forge without a jump, call
// or return address that no shape of the table has.
#include <windows.h>

#include <cstddef>
#include <string>
#include <vector>

struct StubShape {
    WORD machine;        // the width of the ntdll.dll that has it (IMAGE_FILE_MACHINE_...)
    const char* systems; // where stubs have this shape
    const char* source;  // how the shape is known
    // Hex bytes, where "*" is any byte (the call number, what the stub
    // pops on return) and "thunk" the 4-byte address of a thunk in the copy
    // that only jumps through one of its transition slots or enters the
    // system itself.
    const char* pattern;
};

// The places of the copy a stub may lead to.
struct StubPlaces {
    WORD machine = 0; // the copy's, as its headers say
    const BYTE* image = nullptr;
    size_t size = 0;
    std::vector<const BYTE*> transitionSlots; // the copy's own, such as its Wow64Transition
};

// The shapes of every system this program runs on, of both widths.
const std::vector<StubShape>& KnownStubShapes();
// The entry of the table, of the copy's width, that the code at entry has;
// null for none.
const StubShape* StubShapeOf(const BYTE* entry, const StubPlaces& places);
// The first bytes at entry, as hex, for a record that names an unknown shape.
std::wstring StubBytes(const BYTE* entry, const StubPlaces& places);
