#pragma once
// The stream interfaces. The raw file is the one stream of the program; the
// interfaces keep reading, seeking and copying apart from the file behind it.
#include <cstdint>

class IErrorProne {
public:
    virtual int32_t GetError() = 0;
    // Records code only while no error is recorded: the first error stays.
    virtual int32_t SetError(int32_t code) = 0;

protected:
    ~IErrorProne() = default;
};

namespace streams {

constexpr uint64_t kSeekFailed = UINT64_MAX;

class ISeekable {
public:
    virtual uint64_t Seek(int64_t offset, int32_t origin) = 0;
    virtual uint64_t GetSize() = 0;
    virtual uint64_t GetPosition() = 0;

protected:
    ~ISeekable() = default;
};

class OutputStream;

class InputStream {
public:
    InputStream(ISeekable& seekable, IErrorProne& errorProne) : seekable(seekable), errorProne(errorProne) {}
    virtual ~InputStream() = default;

    // Reads at offset and leaves the position behind the data.
    virtual int32_t Read(void* buffer, uint32_t count, int64_t offset);
    virtual int32_t Read(void* buffer, uint32_t count) = 0;
    virtual int32_t ReadAt(void* buffer, uint32_t count, int64_t offset) = 0;
    virtual bool CopyTo(OutputStream& output, uint64_t count) = 0;

protected:
    ISeekable& seekable;
    IErrorProne& errorProne;
};

class OutputStream {
public:
    OutputStream(ISeekable& seekable, IErrorProne& errorProne) : seekable(seekable), errorProne(errorProne) {}
    virtual ~OutputStream() = default;

    virtual int32_t Write(const void* buffer, uint32_t count, int64_t offset);
    virtual int32_t Write(const void* buffer, uint32_t count) = 0;
    virtual int32_t WriteAt(const void* buffer, uint32_t count, int64_t offset) = 0;

protected:
    ISeekable& seekable;
    IErrorProne& errorProne;
};

inline int32_t InputStream::Read(void* buffer, uint32_t count, int64_t offset)
{
    if (seekable.Seek(offset, 0) == kSeekFailed)
        return -1;
    return Read(buffer, count);
}

inline int32_t OutputStream::Write(const void* buffer, uint32_t count, int64_t offset)
{
    if (seekable.Seek(offset, 0) == kSeekFailed)
        return -1;
    return Write(buffer, count);
}

class IStream : public IErrorProne, public ISeekable, public InputStream, public OutputStream {
public:
    IStream() : InputStream(*this, *this), OutputStream(*this, *this) {}

    virtual int32_t GetKind() = 0;
    virtual const wchar_t* GetName() = 0;
    virtual bool SetSize(uint64_t size) = 0;

    // Both stream parts expose Read/Write overloads; keep them all visible.
    using InputStream::Read;
    using OutputStream::Write;
};

// Holds the error state that every stream of the program shares.
class CStream : public IStream {
public:
    int32_t GetError() override { return errorCode; }
    int32_t SetError(int32_t code) override
    {
        if (errorCode == 0)
            errorCode = code;
        return errorCode;
    }

protected:
    int32_t errorCode = 0;
};

class CFileStream : public CStream {};

} // namespace streams
