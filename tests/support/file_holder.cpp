// Holds a file open without delete sharing until it is ended, as a trojan
// that runs from its own file keeps it in use: its own executable, or the
// file that its argument names (a program that merely has the file open).
#include <windows.h>

int wmain(int argc, wchar_t** argv)
{
    wchar_t self[MAX_PATH];
    const DWORD length = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    const wchar_t* path = argc > 1 ? argv[1] : self;
    if (argc <= 1 && (length == 0 || length >= MAX_PATH))
        return 2;
    const HANDLE file =
        ::CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 1;
    ::Sleep(INFINITE);
    return 0;
}
