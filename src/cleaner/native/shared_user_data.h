#pragma once
// The page of facts that the kernel shares with every process
// (KUSER_SHARED_DATA, at the same address everywhere). User code cannot
// write it: what it says no function of the process, and so no hook, can
// have changed.
#include <windows.h>

#include <string>

// The Windows folder, such as C:\Windows.
std::wstring SharedSystemRoot();
// The release and the machine, as a record names them: "Windows 10.0 build
// 19045, x64" (the build where the page holds it, Windows 10 and later).
std::wstring SharedReleaseText();
// The system's time now (100 ns since 1601, UTC), as the kernel keeps it.
LONGLONG SharedSystemTime();
// Whether the machine itself is ARM64 (where 32-bit x86 programs run
// through an emulator of the system's, not through wow64cpu.dll).
bool SharedMachineIsArm64();
// The same two of a page laid out as the shared one.
std::wstring ReleaseTextOf(const BYTE* page);
bool MachineIsArm64Of(const BYTE* page);
