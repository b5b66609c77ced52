#include "cleaner/sweep/other_width.h"

// The helper's file, built before this program, carried whole in its
// read-only data.
asm(".section .rdata,\"dr\"\n"
    ".p2align 4\n"
    "helperImageStart:\n"
    ".incbin \"" SWEEP_HELPER_EXE "\"\n"
    "helperImageEnd:\n"
    ".text\n");
extern "C" const unsigned char helperImageStart[] asm("helperImageStart");
extern "C" const unsigned char helperImageEnd[] asm("helperImageEnd");

CarriedImage HelperImage()
{
    return {helperImageStart, static_cast<size_t>(helperImageEnd - helperImageStart)};
}
