#include "streams/raw_file.h"

#include "platform/bound_functions.h"

namespace streams {

namespace {

DWORD AccessFor(uint32_t options)
{
    DWORD access = 0;
    if (options & OptionRead)
        access |= GENERIC_READ;
    if (options & OptionWrite)
        access |= GENERIC_WRITE;
    if (options & OptionReadAttributes)
        access |= SYNCHRONIZE | FILE_READ_ATTRIBUTES;
    if (options & OptionWriteAttributes)
        access |= SYNCHRONIZE | FILE_WRITE_ATTRIBUTES;
    return access;
}

DWORD ShareModeFor(uint32_t options)
{
    if (!(options & OptionRestrictSharing))
        return FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    return !(options & OptionWrite) || (options & OptionShareReadOnly) ? FILE_SHARE_READ : 0;
}

DWORD FlagsFor(uint32_t options)
{
    DWORD flags = (options & OptionBackupSemantics) ? FILE_FLAG_BACKUP_SEMANTICS | FILE_ATTRIBUTE_NORMAL
                                                    : FILE_ATTRIBUTE_NORMAL;
    if (options & OptionSequentialScan)
        flags |= FILE_FLAG_SEQUENTIAL_SCAN;
    if (options & OptionOverlapped)
        flags |= FILE_FLAG_OVERLAPPED;
    if (options & OptionNoBuffering)
        flags |= FILE_FLAG_NO_BUFFERING;
    return flags;
}

} // namespace

HANDLE OpenFileHandle(const wchar_t* path, uint32_t options, DWORD disposition)
{
    if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING)
        return INVALID_HANDLE_VALUE;

    PVOID redirection = nullptr;
    const bool redirectionOff =
        (options & OptionNoWow64Redirection) && ::Wow64DisableWow64FsRedirection(&redirection);
    const HANDLE file = ::CreateFileW(path, AccessFor(options), ShareModeFor(options), nullptr, disposition,
                                      FlagsFor(options), nullptr);
    if (redirectionOff)
        ::Wow64RevertWow64FsRedirection(redirection);
    return file;
}

uint64_t MoveFilePointer(HANDLE file, uint64_t distance, DWORD method)
{
    if (method > FILE_END) {
        ::SetLastError(ERROR_SEEK);
        return kSeekFailed;
    }
    LONG high = static_cast<LONG>(distance >> 32);
    // A low part of all ones is a valid answer; only the last error tells.
    ::SetLastError(NO_ERROR);
    const DWORD low = ::SetFilePointer(file, static_cast<LONG>(distance & 0xFFFFFFFFu), &high, method);
    if (low == INVALID_SET_FILE_POINTER && ::GetLastError() != NO_ERROR)
        return kSeekFailed;
    return static_cast<uint64_t>(static_cast<DWORD>(high)) << 32 | low;
}

} // namespace streams
