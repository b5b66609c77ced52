#include "log/log_file.h"

namespace {

// Never destroyed: the log stays open until the process ends, so that what
// an exit-time destructor writes still reaches it.
union PermanentLogFile {
    constexpr PermanentLogFile() : file() {}
    ~PermanentLogFile() {}
    LogFile file;
};
PermanentLogFile g_permanentLogFile;

} // namespace

LogFile& g_logFile = g_permanentLogFile.file;

bool LogFile::Open(const std::wstring& path)
{
    isOpen = false;
    stream.reset();
    stream.reset(new RawFile(FileOpenRequest{path.c_str(), FileOpenRequest::CreateForWriting}));
    static const unsigned char byteOrderMark[] = {0xFF, 0xFE};
    if (stream->Write(byteOrderMark, sizeof(byteOrderMark)) != static_cast<int32_t>(sizeof(byteOrderMark)))
        return false;
    isOpen = true;
    return true;
}

bool LogFile::Write(const std::wstring& text)
{
    if (!isOpen)
        return false;
    // wchar_t is UTF-16 little-endian on every Windows target.
    const uint32_t bytes = static_cast<uint32_t>(text.size() * sizeof(wchar_t));
    return stream->Write(text.data(), bytes) == static_cast<int32_t>(bytes);
}

ILogger& LogFile::operator<<(const ILoggable& item)
{
    WriteItemText(item);
    return *this;
}
