#include "platform/unique_resource.h"

namespace platform {

void CloseKernelHandle(HANDLE handle)
{
    ::CloseHandle(handle);
}

void CloseRegistryKey(HKEY key)
{
    ::RegCloseKey(key);
}

void FreeLibraryModule(HMODULE module)
{
    ::FreeLibrary(module);
}

void FreeLocalMemory(void* block)
{
    ::LocalFree(block);
}

void FreeProcessHeapMemory(void* block)
{
    ::HeapFree(::GetProcessHeap(), 0, block);
}

void FreeVirtualMemory(void* block)
{
    ::VirtualFree(block, 0, MEM_RELEASE);
}

void UnmapFileView(void* view)
{
    ::UnmapViewOfFile(view);
}

} // namespace platform
