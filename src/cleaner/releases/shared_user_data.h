#pragma once
// The page of facts that the kernel shares with every process
// (KUSER_SHARED_DATA, at the same address everywhere). User code cannot
// write it: what it says no function of the process, and so no hook, can
// have changed. Its layout moved between releases, so each field this
// program reads is known with the releases that hold it where it is read.
#include <windows.h>

#include <cstddef>
#include <string>

// The fields this program reads, and the one that took the place of one.
enum class SharedField {
    SystemTime,
    NtSystemRoot,
    NtBuildNumber,
    NativeProcessorArchitecture,
    NtMajorVersion,
    NtMinorVersion,
    SystemCall,   // 32-bit XP to 7: where the 32-bit stubs call into the kernel
    QpcFrequency, // Windows 8 and later, where SystemCall was: a count, no address
};

struct SharedFieldFacts {
    SharedField field;
    const char* name; // as the vendor's headers name it
    size_t offset;
    size_t size;
    ULONG firstVersion; // the releases that hold it there (major << 8 | minor)
    ULONG lastVersion;
};

// A release's version as the tables compare it.
constexpr ULONG VersionOf(ULONG major, ULONG minor)
{
    return major << 8 | minor;
}

const SharedFieldFacts& FactsOf(SharedField field);
// Whether the release holds that field where this program reads it.
bool ReleaseHoldsField(ULONG major, ULONG minor, SharedField field);
// What the release holds at offset, of the fields above; null for none.
const SharedFieldFacts* FieldAt(ULONG major, ULONG minor, size_t offset);
// The field in a page laid out as the shared one, where the release the
// page itself names holds it; null where it holds none there.
const BYTE* SharedFieldIn(const BYTE* page, SharedField field);

// The running system's page.
const BYTE* SharedPage();
// The Windows folder, such as C:\Windows.
std::wstring SharedSystemRoot();
// The system's time now (100 ns since 1601, UTC), as the kernel keeps it.
LONGLONG SharedSystemTime();
