// Keeps a Wine session booted: Wine boots the session again (starting all of
// its services) for every program started from Unix while no process holds
// the boot event. This program holds it until it is killed, and creates the
// file named by its argument once it does.
#include <windows.h>
#include <winternl.h>

#include <cwchar>

namespace {

using NtCreateEventFunction = NTSTATUS(NTAPI*)(PHANDLE event, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                                               int type, BOOLEAN initialState);
using NtSetEventFunction = NTSTATUS(NTAPI*)(HANDLE event, PLONG previousState);

constexpr ULONG kOpenIf = 0x80;
constexpr int kNotificationEvent = 0;

template <typename Function>
Function Native(const char* name)
{
    return reinterpret_cast<Function>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), name)));
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    const auto createEvent = Native<NtCreateEventFunction>("NtCreateEvent");
    const auto setEvent = Native<NtSetEventFunction>("NtSetEvent");
    if (argc < 2 || createEvent == nullptr || setEvent == nullptr)
        return 2;
    wchar_t name[] = L"\\KernelObjects\\__wineboot_event";
    UNICODE_STRING unicodeName = {static_cast<USHORT>(std::wcslen(name) * sizeof(wchar_t)),
                                  static_cast<USHORT>(sizeof(name)), name};
    OBJECT_ATTRIBUTES attributes = {};
    attributes.Length = sizeof(attributes);
    attributes.ObjectName = &unicodeName;
    attributes.Attributes = kOpenIf;
    HANDLE event = nullptr;
    if (createEvent(&event, EVENT_ALL_ACCESS, &attributes, kNotificationEvent, FALSE) < 0 ||
        setEvent(event, nullptr) < 0)
        return 1;
    const HANDLE ready = ::CreateFileW(argv[1], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (ready == INVALID_HANDLE_VALUE)
        return 1;
    ::CloseHandle(ready);
    ::Sleep(INFINITE);
    return 0;
}
