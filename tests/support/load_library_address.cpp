// Prints where LoadLibraryW lies, the same in every process of this bitness
// in a Wine session: a 64-bit test program queues the 32-bit hook's load
// into the 32-bit cleaner.exe under WoW64 with it.
#include <windows.h>

#include <cstdio>

int wmain()
{
    const FARPROC loadLibrary = ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "LoadLibraryW");
    if (loadLibrary == nullptr)
        return 1;
    std::printf("%p\n", reinterpret_cast<void*>(loadLibrary));
    return 0;
}
