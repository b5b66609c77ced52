#pragma once
// One owner for every handle, key, module and token: a move-only holder that
// closes what it holds exactly once and keeps the caller's last-error value.
#include <windows.h>

namespace platform {

// What counts as "holds nothing": null for most kinds, INVALID_HANDLE_VALUE
// for the handles that CreateFileW returns.
struct NullIsEmpty {
    template <typename T> static T Value() noexcept { return T(); }
};
struct InvalidHandleIsEmpty {
    template <typename T> static T Value() noexcept { return INVALID_HANDLE_VALUE; }
};

template <typename T, void (*Close)(T), typename Empty = NullIsEmpty>
class UniqueResource {
public:
    UniqueResource() noexcept : value(Empty::template Value<T>()) {}
    explicit UniqueResource(T held) noexcept : value(held) {}
    UniqueResource(UniqueResource&& other) noexcept : value(other.release()) {}
    UniqueResource& operator=(UniqueResource&& other) noexcept
    {
        reset(other.release());
        return *this;
    }
    UniqueResource(const UniqueResource&) = delete;
    UniqueResource& operator=(const UniqueResource&) = delete;
    ~UniqueResource() { reset(); }

    T get() const noexcept { return value; }
    explicit operator bool() const noexcept { return value != Empty::template Value<T>(); }

    T release() noexcept
    {
        T held = value;
        value = Empty::template Value<T>();
        return held;
    }

    void reset(T held = Empty::template Value<T>()) noexcept
    {
        if (*this) {
            const DWORD lastError = ::GetLastError();
            Close(value);
            ::SetLastError(lastError);
        }
        value = held;
    }

    // Releases what is held and hands out the slot for an out-parameter.
    T* put() noexcept
    {
        reset();
        return &value;
    }

private:
    T value;
};

void CloseKernelHandle(HANDLE handle);
void CloseRegistryKey(HKEY key);
void FreeLibraryModule(HMODULE module);
void FreeLocalMemory(void* block);
void FreeProcessHeapMemory(void* block);
void FreeVirtualMemory(void* block);
void UnmapFileView(void* view);

using UniqueHandle = UniqueResource<HANDLE, &CloseKernelHandle>;
using UniqueFileHandle = UniqueResource<HANDLE, &CloseKernelHandle, InvalidHandleIsEmpty>;
using UniqueSnapshot = UniqueResource<HANDLE, &CloseKernelHandle, InvalidHandleIsEmpty>; // from CreateToolhelp32Snapshot
using UniqueKey = UniqueResource<HKEY, &CloseRegistryKey>;
using UniqueModule = UniqueResource<HMODULE, &FreeLibraryModule>;
using UniqueLocalMemory = UniqueResource<void*, &FreeLocalMemory>;
using UniqueHeapMemory = UniqueResource<void*, &FreeProcessHeapMemory>;
using UniqueVirtualMemory = UniqueResource<void*, &FreeVirtualMemory>; // from VirtualAlloc
using UniqueMappedView = UniqueResource<void*, &UnmapFileView>;       // from MapViewOfFile

} // namespace platform
