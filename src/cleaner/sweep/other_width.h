#pragma once
// The 64-bit programs of the user, for the 32-bit cleaner on 64-bit
// Windows: a 32-bit process can neither map their ntdll.dll nor reach the
// memory above 4 GB where it lies. They are swept by a 64-bit helper built
// from these sources and carried in this program, which proves a copy of
// its own ntdll.dll as the cleaner does and sweeps the programs of its
// width. Before its first instruction runs the cleaner checks, through the
// copy, that the process is the helper's file and its image the helper's
// bytes; then they trade the request and the answer through the helper's
// exchange area, and the cleaner ends it.
#include "cleaner/sweep/program_sweep.h"
#include "cleaner/sweep/sweep_exchange.h"

#include <cstddef>

// The copy's functions through which the helper is checked, handed its
// request, let run, asked and ended: where the copy does not serve one of
// them (Windows 2000 has no NtResumeProcess), no helper is started.
constexpr const char* kHelperFunctions[] = {"NtQueryInformationProcess", "NtQueryVirtualMemory",
                                            "NtReadVirtualMemory",       "NtWriteVirtualMemory",
                                            "NtResumeProcess",           "NtTerminateProcess",
                                            "NtDelayExecution"};

// The helper's image file, as this program carries it.
struct CarriedImage {
    const unsigned char* bytes;
    size_t size;
};
CarriedImage HelperImage();

// The helper's sweep; its failure says why there is none.
ProgramSweep SweepOtherWidth(const SweepRequest& request);
