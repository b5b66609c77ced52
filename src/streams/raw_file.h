#pragma once
// An unbuffered file stream over one Windows file handle: every Write reaches
// WriteFile before it returns, so nothing written is lost when the process
// dies.
#include "platform/file_paths.h"
#include "platform/unique_resource.h"
#include "streams/allocator.h"
#include "streams/streams.h"

#include <algorithm>
#include <cstring>

struct FileOpenRequest {
    // CreateNewForWriting fails where anything of that name exists.
    enum Mode : int32_t { CreateForWriting = 1, ReadOnly = 2, OpenForReadWrite = 3, CreateNewForWriting = 4 };

    const wchar_t* path;
    int32_t mode;
};

namespace streams {

// Option word of OpenFileHandle.
enum FileOption : uint32_t {
    OptionRead = 0x1,
    OptionWrite = 0x2,
    OptionReadAttributes = 0x10,
    OptionWriteAttributes = 0x20,
    OptionRestrictSharing = 0x100,
    OptionShareReadOnly = 0x10000,
    OptionNoWow64Redirection = 0x20000,
    OptionBackupSemantics = 0x40000,
    OptionSequentialScan = 0x100000,
    OptionOverlapped = 0x400000,
    OptionNoBuffering = 0x800000,
};

// CreateFileW with the arguments that the option word names;
// INVALID_HANDLE_VALUE, as CreateFileW answers, when the file cannot be opened.
HANDLE OpenFileHandle(const wchar_t* path, uint32_t options, DWORD disposition);

// SetFilePointer with a 64-bit distance; kSeekFailed on failure.
uint64_t MoveFilePointer(HANDLE file, uint64_t distance, DWORD method);

} // namespace streams

template <typename TAllocator>
class VynFileWrap {
public:
    using Handle = platform::UniqueFileHandle;

    static Handle OpenHandle(const wchar_t* path, uint32_t options, DWORD disposition)
    {
        return Handle(streams::OpenFileHandle(path, options, disposition));
    }

protected:
    Handle fileHandle;
    bool readOnly = false;
    TAllocator allocator;
};

template <typename TWrap, typename THandle>
class CGenericRawFile : public streams::CFileStream, public TWrap {
public:
    static constexpr uint64_t kSizeLimit = 0xFFFFFFFFull;
    static constexpr uint32_t kStackChunk = 4096;
    static constexpr uint32_t kBufferChunk = 65536;
    static constexpr uint32_t kCopyChunk = 8192;

    enum Error : int32_t { NoError = 0, OpenSeekFailed = 1, ReadFailed = 2, WriteFailed = 3, BadOrigin = 4,
                           OpenFailed = 7 };

    explicit CGenericRawFile(const FileOpenRequest& request)
    {
        this->readOnly = request.mode == FileOpenRequest::ReadOnly;
        const uint32_t options = this->readOnly ? streams::OptionRead : streams::OptionRead | streams::OptionWrite;
        const DWORD disposition = request.mode == FileOpenRequest::CreateForWriting      ? CREATE_ALWAYS
                                  : request.mode == FileOpenRequest::CreateNewForWriting ? CREATE_NEW
                                                                                         : OPEN_EXISTING;
        this->fileHandle = TWrap::OpenHandle(request.path, options, disposition);
        if (!this->fileHandle) {
            SetError(OpenFailed);
            return;
        }
        const uint64_t end = streams::MoveFilePointer(File(), 0, FILE_END);
        if (end == streams::kSeekFailed) {
            SetError(OpenSeekFailed);
            return;
        }
        size = end;
        if (streams::MoveFilePointer(File(), 0, FILE_BEGIN) != 0)
            SetError(OpenSeekFailed);
    }

    ~CGenericRawFile() override
    {
        if (writeBuffer != nullptr)
            this->allocator.Free(writeBuffer);
    }

    CGenericRawFile(const CGenericRawFile&) = delete;
    CGenericRawFile& operator=(const CGenericRawFile&) = delete;

    using streams::IStream::Read;
    using streams::IStream::Write;

    // A file of a disk, not a device, pipe or console that a path led to.
    bool IsDiskFile() const { return this->fileHandle && ::GetFileType(File()) == FILE_TYPE_DISK; }
    // Where the file that was opened by openedPath lies, canonical: whatever
    // that path has been made to lead to since.
    std::wstring CanonicalPath(const std::wstring& openedPath) const
    {
        return this->fileHandle ? CanonicalPathOf(File(), openedPath) : std::wstring();
    }

    int32_t GetKind() override { return 1; }
    const wchar_t* GetName() override { return L""; }
    uint64_t GetSize() override { return size; }
    uint64_t GetPosition() override { return position; }

    bool SetSize(uint64_t newSize) override
    {
        // Past the limit, the seek's failure value could pass for the size.
        if (newSize > kSizeLimit)
            return false;
        if (this->readOnly || streams::MoveFilePointer(File(), newSize, FILE_BEGIN) != newSize ||
            !::SetEndOfFile(File())) {
            SetError(WriteFailed);
            return false;
        }
        size = newSize;
        return Seek(static_cast<int64_t>(newSize), FILE_BEGIN) != streams::kSeekFailed;
    }

    uint64_t Seek(int64_t offset, int32_t origin) override
    {
        if (errorCode != NoError)
            return streams::kSeekFailed;
        uint64_t target;
        switch (origin) {
        case FILE_BEGIN:
            target = static_cast<uint64_t>(offset);
            break;
        case FILE_CURRENT:
            target = position + static_cast<uint64_t>(offset);
            break;
        case FILE_END:
            target = size + static_cast<uint64_t>(offset);
            break;
        default:
            SetError(BadOrigin);
            return streams::kSeekFailed;
        }
        if (target > size && this->readOnly) {
            SetError(ReadFailed);
            return streams::kSeekFailed;
        }
        // A target before the start has wrapped to a huge value and ends here.
        if (target > kSizeLimit || streams::MoveFilePointer(File(), target, FILE_BEGIN) != target)
            return streams::kSeekFailed;
        position = target;
        return position;
    }

    int32_t Read(void* buffer, uint32_t count) override
    {
        if (errorCode != NoError)
            return -1;
        DWORD read = 0;
        if (!::ReadFile(File(), buffer, count, &read, nullptr)) {
            SetError(ReadFailed);
            return -1;
        }
        position += read;
        return static_cast<int32_t>(read);
    }

    int32_t ReadAt(void* buffer, uint32_t count, int64_t offset) override
    {
        if (errorCode != NoError || offset < 0 || static_cast<uint64_t>(offset) > kSizeLimit)
            return -1;
        const uint64_t saved = position;
        if (Seek(offset, FILE_BEGIN) != static_cast<uint64_t>(offset))
            return -1;
        const int32_t read = Read(buffer, count);
        if (read == -1 || Seek(static_cast<int64_t>(saved), FILE_BEGIN) != saved)
            return -1;
        return read;
    }

    bool CopyTo(streams::OutputStream& output, uint64_t count) override
    {
        if (errorCode != NoError || static_cast<int64_t>(count) < 0 || position + count > size)
            return false;
        unsigned char chunk[kCopyChunk];
        for (uint64_t copied = 0; copied < count;) {
            const uint32_t wanted = static_cast<uint32_t>(std::min<uint64_t>(kCopyChunk, count - copied));
            const int32_t read = Read(chunk, wanted);
            // Nothing read before the end means the file was shortened meanwhile.
            if (read <= 0 || output.Write(chunk, static_cast<uint32_t>(read)) != read)
                return false;
            copied += static_cast<uint32_t>(read);
        }
        return true;
    }

    int32_t Write(const void* buffer, uint32_t count) override
    {
        if (errorCode != NoError)
            return -1;
        if (this->readOnly) {
            SetError(WriteFailed);
            return -1;
        }
        if (position + count > kSizeLimit)
            return -1;

        if (writeBuffer == nullptr && count > kStackChunk)
            writeBuffer = static_cast<unsigned char*>(this->allocator.Allocate(kBufferChunk));
        unsigned char stackBuffer[kStackChunk];
        unsigned char* staging = writeBuffer != nullptr ? writeBuffer : stackBuffer;
        const uint32_t chunkSize = writeBuffer != nullptr ? kBufferChunk : kStackChunk;

        const auto* source = static_cast<const unsigned char*>(buffer);
        uint32_t written = 0;
        do {
            const uint32_t chunk = std::min(chunkSize, count - written);
            if (chunk != 0)
                std::memcpy(staging, source + written, chunk);
            DWORD done = 0;
            if (!::WriteFile(File(), staging, chunk, &done, nullptr) || done != chunk) {
                SetError(WriteFailed);
                return -1;
            }
            written += chunk;
        } while (written < count);

        position += count;
        size = std::max(size, position);
        return static_cast<int32_t>(count);
    }

    // Writing at an offset without moving is not supported by this stream.
    int32_t WriteAt(const void*, uint32_t, int64_t) override { return -1; }

private:
    HANDLE File() const { return this->fileHandle.get(); }

    uint64_t size = 0;
    uint64_t position = 0;
    unsigned char* writeBuffer = nullptr;
};

using RawFile = CGenericRawFile<VynFileWrap<DefaultAllocator>, VynFileWrap<DefaultAllocator>::Handle>;
