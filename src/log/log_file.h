#pragma once
// The program's log: UTF-16 little-endian with a byte-order mark, every text
// handed to the file at once, without buffering.
#include "log/logger.h"
#include "streams/raw_file.h"

#include <memory>

class LogFile : public ILogger {
public:
    constexpr LogFile() = default;

    // Creates (or empties) the file and writes the byte-order mark.
    bool Open(const std::wstring& path) override;
    bool Write(const std::wstring& text) override;
    ILogger& operator<<(const ILoggable& item) override;
    using ILogger::operator<<;

private:
    bool isOpen = false;
    std::unique_ptr<RawFile> stream;
};

// Constant-initialised: it exists, closed, before any code runs; never
// destroyed, so it stays open until the process ends.
extern LogFile& g_logFile;
