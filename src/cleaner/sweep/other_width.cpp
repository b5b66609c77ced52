#include "cleaner/sweep/other_width.h"

#include "cleaner/native/native_file.h"
#include "cleaner/native/native_process.h"
#include "cleaner/native/native_registry.h"
#include "cleaner/native/pe_image.h"
#include "cleaner/native/private_library.h"
#include "platform/unique_resource.h"

#include <algorithm>
#include <cstddef>
#include <cwchar>
#include <iterator>

namespace {

// The helper proves its copy and sweeps in well under a second; a loaded
// or emulated machine takes longer.
constexpr DWORD kAnswerMilliseconds = 60000;
constexpr DWORD kAskEveryMilliseconds = 20;
constexpr DWORD kEndMilliseconds = 5000;

// The helper's file, written among the user's temporary files for its
// start; it goes once the helper has ended. What it holds is checked where
// it counts: in the started process.
class HelperFile {
public:
    explicit HelperFile(const CarriedImage& image) : path(MakeUniqueTempFileName(TempDirectory()))
    {
        if (path.empty())
            return;
        const platform::UniqueFileHandle file(
            ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        DWORD written = 0;
        if (!file)
            path.clear();
        else
            ::WriteFile(file.get(), image.bytes, static_cast<DWORD>(image.size), &written, nullptr);
    }
    ~HelperFile()
    {
        if (path.empty())
            return;
        NativeFile file(NativeFileName(path), DELETE, kShareAll);
        file.Delete();
    }
    HelperFile(const HelperFile&) = delete;
    HelperFile& operator=(const HelperFile&) = delete;

    const std::wstring& Path() const { return path; }

private:
    std::wstring path;
};

// The started helper, ended through the copy on every way out.
class HelperProcess {
public:
    explicit HelperProcess(const std::wstring& path)
    {
        STARTUPINFOW startup = {};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION started = {};
        std::wstring commandLine = L"\"" + path + L"\"";
        if (!::CreateProcessW(path.c_str(), &commandLine[0], nullptr, nullptr, FALSE,
                              CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr, nullptr, &startup, &started))
            return;
        process.reset(started.hProcess);
        thread.reset(started.hThread);
    }
    ~HelperProcess()
    {
        if (process && g_ntTerminateProcess(process.get(), kEndedByTheCleaner) == kStatusSuccess)
            WaitUntilEnded(process.get(), kEndMilliseconds);
    }
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    HANDLE Get() const { return process.get(); }

private:
    UniqueNativeHandle process;
    UniqueNativeHandle thread;
};

bool IsOf64Bits(HANDLE process)
{
    ULONG_PTR wow64Peb = 0;
    return AskWow64Peb(process, wow64Peb) && wow64Peb == 0;
}

// The process runs the helper's file, mapped at the helper's base, and its
// image holds the helper's bytes (headers and every section), all but the
// import address table, which a loader may have filled before the start.
// The image is not relocated: its base lies below 4 GB, where this
// program's reads reach.
bool RunsTheHelper(HANDLE process, const PeImage& helper, const std::wstring& helperName)
{
    const ULONGLONG base = helper.ImageBase();
    if (helperName.empty() || base + helper.SizeOfImage() > 0xFFFFFFFFull || !IsOf64Bits(process))
        return false;
    const auto* mapped = reinterpret_cast<const BYTE*>(static_cast<ULONG_PTR>(base));
    const std::wstring image = ProcessImageNative(process);
    const std::wstring view = MappedFileNative(process, mapped);
    if (image.empty() || view.empty() || _wcsicmp(SystemNameNative(image).c_str(), helperName.c_str()) != 0 ||
        _wcsicmp(SystemNameNative(view).c_str(), helperName.c_str()) != 0)
        return false;
    const IMAGE_DATA_DIRECTORY table = helper.Directory(IMAGE_DIRECTORY_ENTRY_IAT);
    const auto holds = [&](DWORD rva, DWORD length) {
        if (length == 0)
            return true;
        const BYTE* expected = helper.At(rva, length);
        std::vector<BYTE> own(length);
        if (expected == nullptr || !ReadMemoryNative(process, mapped + rva, own.data(), own.size()))
            return false;
        for (DWORD at = 0; at < length; ++at) {
            const DWORD where = rva + at;
            const bool loaderFills = where >= table.VirtualAddress && where - table.VirtualAddress < table.Size;
            if (own[at] != expected[at] && !loaderFills)
                return false;
        }
        return true;
    };
    if (!holds(0, helper.SizeOfHeaders()))
        return false;
    for (const IMAGE_SECTION_HEADER& section : helper.Sections()) {
        if (!holds(section.VirtualAddress, PeImage::FileBytesOf(section)))
            return false;
    }
    return true;
}

bool WriteInto(HANDLE process, const BYTE* address, const void* bytes, size_t size)
{
    SIZE_T written = 0;
    return g_ntWriteVirtualMemory(process, const_cast<BYTE*>(address), bytes, size, &written) == kStatusSuccess &&
           written == size;
}

bool HandOver(HANDLE process, const BYTE* area, const SweepRequest& request)
{
    const std::vector<unsigned char> bytes = WrittenRequest(request);
    const DWORD size = static_cast<DWORD>(bytes.size());
    const LONG state = kExchangeRequested;
    return bytes.size() <= kExchangeBytes &&
           WriteInto(process, area + offsetof(ExchangeArea, data), bytes.data(), bytes.size()) &&
           WriteInto(process, area + offsetof(ExchangeArea, bytes), &size, sizeof(size)) &&
           WriteInto(process, area + offsetof(ExchangeArea, state), &state, sizeof(state));
}

// Asks the area every 20 ms until the helper says it answered; false when
// it ended first or the time ran out.
bool Answered(HANDLE process, const BYTE* area)
{
    for (DWORD waited = 0; waited < kAnswerMilliseconds; waited += kAskEveryMilliseconds) {
        LONG state = 0;
        if (!ReadMemoryNative(process, area + offsetof(ExchangeArea, state), &state, sizeof(state)) ||
            HasEnded(process))
            return false;
        if (state == kExchangeAnswered)
            return true;
        WaitNative(kAskEveryMilliseconds);
    }
    return false;
}

bool ReadTheAnswer(HANDLE process, const BYTE* area, ProgramSweep& sweep)
{
    DWORD size = 0;
    if (!ReadMemoryNative(process, area + offsetof(ExchangeArea, bytes), &size, sizeof(size)) ||
        size > kExchangeBytes)
        return false;
    std::vector<unsigned char> bytes(size);
    return ReadMemoryNative(process, area + offsetof(ExchangeArea, data), bytes.data(), bytes.size()) &&
           ReadAnswer(bytes.data(), bytes.size(), sweep);
}

} // namespace

ProgramSweep SweepOtherWidth(const SweepRequest& request)
{
    const CarriedImage carried = HelperImage();
    const PeImage helper(carried.bytes, carried.size, PeImage::FileLayout);
    const DWORD areaRva = helper.ExportRva(kExchangeExport);
    if (!helper.Valid() || helper.Machine() != IMAGE_FILE_MACHINE_AMD64 || areaRva == 0 ||
        areaRva + sizeof(ExchangeArea) > helper.SizeOfImage())
        return ProgramSweep::Failed(L"the 64-bit helper this program carries is damaged");
    if (!std::all_of(std::begin(kHelperFunctions), std::end(kHelperFunctions), NativeFunctionServed))
        return ProgramSweep::Failed(L"the 64-bit helper cannot be started through the private copy");
    const HelperFile file(carried);
    if (file.Path().empty())
        return ProgramSweep::Failed(L"the 64-bit helper cannot be written among the temporary files");
    const HelperProcess started(file.Path());
    if (started.Get() == nullptr)
        return ProgramSweep::Failed(L"the 64-bit helper [" + file.Path() + L"] cannot be started");
    if (!RunsTheHelper(started.Get(), helper, SystemNameNative(NativeFileName(file.Path()))))
        return ProgramSweep::Failed(L"the started 64-bit helper is not what this program carries");
    const BYTE* area = reinterpret_cast<const BYTE*>(static_cast<ULONG_PTR>(helper.ImageBase() + areaRva));
    ProgramSweep sweep;
    if (!HandOver(started.Get(), area, request) || g_ntResumeProcess(started.Get()) != kStatusSuccess)
        return ProgramSweep::Failed(L"the 64-bit helper cannot be handed its request");
    if (!Answered(started.Get(), area) || !ReadTheAnswer(started.Get(), area, sweep))
        return ProgramSweep::Failed(L"the 64-bit helper gave no answer");
    return sweep;
}
