#include "cleaner/quorax_cleaner.h"

const wchar_t kThreatName[] = L"Win32/Quorax";

QuoraxCleaner::~QuoraxCleaner()
{
    // The copy must be unloaded before its file can go.
    ReleaseLibrary();
    if (tempCopyPath.empty())
        return;
    ::SetFileAttributesW(tempCopyPath.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (!::DeleteFileW(tempCopyPath.c_str()))
        ::MoveFileExW(tempCopyPath.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
}

std::wstring QuoraxCleaner::GetThreatName()
{
    return kThreatName;
}

// File and folder names on the command line are accepted and change nothing.
bool QuoraxCleaner::ParseArguments(std::list<std::wstring>&)
{
    return true;
}

void QuoraxCleaner::PrintUsage() {}

DetectionResult QuoraxCleaner::Detect()
{
    scan = ScanReport();
    scan.libraryError = PreparePrivateLibrary();
    if (scan.libraryError.empty()) {
        CompareViews(scan);
        // A patch made into the copy while the key was read shows only now;
        // then nothing that the copy showed counts.
        scan.libraryError = VerifyLibrary();
        if (!scan.libraryError.empty()) {
            scan.result = DetectionFailed;
            scan.trojanValues.clear();
        }
    }
    WriteDetectionRecords(scan);
    return scan.result;
}

std::vector<FoundValue> QuoraxCleaner::FoundValues() const
{
    std::vector<FoundValue> values;
    for (const TrojanValue& trojan : scan.trojanValues)
        values.push_back(trojan.value.value);
    return values;
}

void QuoraxCleaner::ListRemoval() const
{
    WritePlanRecords(scan);
}
