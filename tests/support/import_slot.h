#pragma once
// Tests watch what the product calls by swapping a function into the test
// program's own import slot of a system function (and back).
#include <windows.h>

#include <utility>

template <typename Function>
void SwapImportSlot(Function& slot, Function& other)
{
    DWORD protection = 0;
    ::VirtualProtect(&slot, sizeof(slot), PAGE_READWRITE, &protection);
    std::swap(slot, other);
    ::VirtualProtect(&slot, sizeof(slot), protection, &protection);
}
