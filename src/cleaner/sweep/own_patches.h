#pragma once
// The trojan's patches of the cleaner's own images: its code, and the
// tables through which one module calls another (the import address
// tables the loader filled, the export tables it resolves from). Once the
// ordinary view has been read as the trojan left it, each patch that leads
// into the trojan is undone through the private copy, so that no call of
// the cleaner's runs its code any more.
#include "cleaner/native/native_file.h"

#include <windows.h>

#include <string>
#include <vector>

// Whether code at start is the trojan's: executable memory of no file, or
// one of its files (module names the file there).
bool IsTheTrojansCode(ULONG_PTR start, const SystemFileNames& trojanFiles, std::wstring& module);

// A patch of the cleaner's own image that differed from its file and led
// into the trojan.
struct OwnPatch {
    enum Place { Code, ImportTable, ExportTable };
    Place place = Code;
    std::wstring module;   // the patched image's file
    // Code: the export it lies in, empty when it lies in none; an import:
    // "module!name" ("module!#ordinal"); an export: its name, empty for the
    // export directory itself.
    std::wstring function;
    ULONG_PTR address = 0; // its first byte that differs from the file's
    ULONG_PTR target = 0;  // where it leads; 0 for the export directory
    bool undone = false;
};

// Every image of this process is compared with its file (read through the
// copy). In its code, each stretch that differs and leads into the trojan
// is written again as the file holds it, relocated; other differences (a
// security product's hooks, the runtime's own fixes) stay. Each slot of its
// import address tables that leads into the trojan gets the address its
// import resolves to in the files of the modules loaded (an import it
// cannot resolve so, such as one of an API set, stays, not undone); each
// entry of its export table that leads into the trojan, and an export
// directory that differs, get the file's. All written through the copy.
// The trojan's threads must be stopped first.
std::vector<OwnPatch> UndoOwnPatches(const SystemFileNames& trojanFiles);
