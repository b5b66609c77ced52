#pragma once
// The engine's tests run in a process whose ordinary registry view is hooked
// the way the trojan does it; TROJAN_HIDE names what the hook hides, and
// TROJAN_MODE how else it lies.
#include "log/log_file.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

#include <string>

class EngineTest : public testing::Test {
protected:
    static void SetUpTestSuite();

    void SetUp() override;
    void TearDown() override;

    static void Hide(const std::wstring& patterns);
    static void Lie(const std::wstring& mode);
    std::wstring Log() const { return ReadUtf16File(logPath); }
    bool LogHas(const std::wstring& text) const { return Log().find(text) != std::wstring::npos; }
    // The log's records from the first one that holds text on, severity and
    // message only.
    std::wstring ListingAfter(const std::wstring& heading) const;

    ScratchFolder folder;
    ScratchRunKey runKey;
    std::wstring logPath;
};
