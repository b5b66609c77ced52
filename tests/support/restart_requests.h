#pragma once
// Restart and shutdown requests, recorded instead of made: the test
// program's own import slots of the system functions lead to a recorder
// while a RecordedRestarts lives. No test asks a machine to restart, and
// each sees what was asked for (Wine's functions take any request and act on
// none of it).
#include "support/import_slot.h"

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

extern decltype(&::InitiateSystemShutdownExW) g_importShutdownEx IMPORT_SLOT(InitiateSystemShutdownExW, 24);
extern decltype(&::InitiateSystemShutdownW) g_importShutdown IMPORT_SLOT(InitiateSystemShutdownW, 20);

class RecordedRestarts {
public:
    // Each request answers answer (and ERROR_ACCESS_DENIED when FALSE).
    explicit RecordedRestarts(BOOL answer = TRUE)
    {
        Requests().clear();
        Answer() = answer;
        Swap();
    }
    ~RecordedRestarts() { Swap(); }
    RecordedRestarts(const RecordedRestarts&) = delete;
    RecordedRestarts& operator=(const RecordedRestarts&) = delete;

    // One line per request: the function and each argument.
    static std::vector<std::string>& Requests()
    {
        static std::vector<std::string> requests;
        return requests;
    }

private:
    static BOOL& Answer()
    {
        static BOOL answer = TRUE;
        return answer;
    }

    static BOOL Record(const char* function, LPWSTR machine, LPWSTR message, DWORD timeout, BOOL force,
                       BOOL reboot, DWORD reason)
    {
        char line[256];
        std::snprintf(line, sizeof(line), "%s machine=%ls message=%ls timeout=%lu force=%d reboot=%d reason=0x%08lX",
                      function, machine != nullptr ? machine : L"null", message != nullptr ? message : L"null",
                      static_cast<unsigned long>(timeout), force, reboot, static_cast<unsigned long>(reason));
        Requests().push_back(line);
        if (!Answer())
            ::SetLastError(ERROR_ACCESS_DENIED);
        return Answer();
    }
    static BOOL WINAPI RecordEx(LPWSTR machine, LPWSTR message, DWORD timeout, BOOL force, BOOL reboot, DWORD reason)
    {
        return Record("InitiateSystemShutdownExW", machine, message, timeout, force, reboot, reason);
    }
    static BOOL WINAPI RecordOld(LPWSTR machine, LPWSTR message, DWORD timeout, BOOL force, BOOL reboot)
    {
        return Record("InitiateSystemShutdownW", machine, message, timeout, force, reboot, 0);
    }
    static void Swap()
    {
        static decltype(&::InitiateSystemShutdownExW) ex = &RecordEx;
        static decltype(&::InitiateSystemShutdownW) old = &RecordOld;
        SwapImportSlot(g_importShutdownEx, ex);
        SwapImportSlot(g_importShutdown, old);
    }
};
