#pragma once
// Tests watch what the product calls by swapping a function into the test
// program's own import slot of a system function (and back).
#include <windows.h>

#include <utility>

// The import-library slot of a system function by its link name: __imp_Name
// on x86_64, __imp__Name@bytes (stdcall decoration) on i686.
#if defined(_WIN64)
#define IMPORT_SLOT(name, argumentBytes) __asm__("__imp_" #name)
#else
#define IMPORT_SLOT(name, argumentBytes) __asm__("__imp__" #name "@" #argumentBytes)
#endif

template <typename Function>
void SwapImportSlot(Function& slot, Function& other)
{
    DWORD protection = 0;
    ::VirtualProtect(&slot, sizeof(slot), PAGE_READWRITE, &protection);
    std::swap(slot, other);
    ::VirtualProtect(&slot, sizeof(slot), protection, &protection);
}
