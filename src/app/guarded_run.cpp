#include "app/guarded_run.h"

#include <windows.h>

#include <cstdlib>
#include <exception>

namespace {

// Stands in for a structured exception on its way to the catch-all.
struct FaultException {};

int (*g_onCrash)() = nullptr;

[[noreturn]] void ThrowFault()
{
    throw FaultException();
}

// GCC has no __try, and its DWARF unwinder of the i686 build passes faults by.
// Once no frame has taken a fault, resume the faulting thread in a call of
// ThrowFault made, as it were, by the faulting instruction: the C++ unwinder
// then destroys the objects on its way to the catch-all like for any throw.
// The unwinder looks a return address up one byte before it (where the call
// instruction was), so the faked one is the faulting address plus one: the
// lookup then lands on the faulting instruction itself, also when that is
// the first of its function or of its call-site region.
LONG WINAPI ResumeFaultAsThrow(EXCEPTION_POINTERS* pointers)
{
    if (pointers->ExceptionRecord->ExceptionCode == EXCEPTION_STACK_OVERFLOW)
        return EXCEPTION_CONTINUE_SEARCH; // no stack left to throw on
    CONTEXT* context = pointers->ContextRecord;
#if defined(_WIN64)
    context->Rsp -= sizeof(DWORD64);
    *reinterpret_cast<DWORD64*>(context->Rsp) = context->Rip + 1;
    context->Rip = reinterpret_cast<DWORD64>(&ThrowFault);
#else
    context->Esp -= sizeof(DWORD);
    *reinterpret_cast<DWORD*>(context->Esp) = context->Eip + 1;
    context->Eip = reinterpret_cast<DWORD>(&ThrowFault);
#endif
    return EXCEPTION_CONTINUE_EXECUTION;
}

// Where the unwinder finds no way back (a fault inside a system DLL without
// unwind tables), the crash path still runs and the code stays 255.
[[noreturn]] void CrashOnTerminate()
{
    ::ExitProcess(static_cast<UINT>(g_onCrash()));
}

} // namespace

// Replaces the runtime's default terminate handler, which would print a
// demangled type name and drag a demangler and a C99 printf into the
// program; ours is installed before anything can throw.
namespace __gnu_cxx {
void __verbose_terminate_handler()
{
    std::abort();
}
} // namespace __gnu_cxx

int RunGuarded(int (*body)(void* context), void* context, int (*onCrash)())
{
    g_onCrash = onCrash;
    const LPTOP_LEVEL_EXCEPTION_FILTER previousFilter = ::SetUnhandledExceptionFilter(&ResumeFaultAsThrow);
    const std::terminate_handler previousTerminate = std::set_terminate(&CrashOnTerminate);
    int code;
    try {
        code = body(context);
    } catch (...) {
        code = onCrash();
    }
    std::set_terminate(previousTerminate);
    ::SetUnhandledExceptionFilter(previousFilter);
    return code;
}
