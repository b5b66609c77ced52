#pragma once

// Runs body inside the guarded region: any C++ exception, and any fault that
// Windows raises as a structured exception (an access violation, say), ends
// it through onCrash, whose result is returned. The objects of body are
// destroyed on the way out, as for an exception.
int RunGuarded(int (*body)(void* context), void* context, int (*onCrash)());
