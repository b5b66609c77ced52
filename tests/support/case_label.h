#pragma once
// Names the case of a table that a failure belongs to, as SCOPED_TRACE does,
// but without gtest's per-thread trace: gtest watches every thread that has
// one with a thread of its own, and under 32-bit emulation Wine's end of a
// process crashes that waiting thread, after every test has passed. The
// tests assert from the main thread only.
#include <gtest/gtest.h>

#include <string>

class CaseLabel {
public:
    template <typename Label>
    explicit CaseLabel(const Label& label)
    {
        Push((testing::Message() << label).GetString());
    }
    ~CaseLabel();
    CaseLabel(const CaseLabel&) = delete;
    CaseLabel& operator=(const CaseLabel&) = delete;

private:
    static void Push(const std::string& label);
};

#define CASE_LABEL_JOIN(name, line) name##line
#define CASE_LABEL_NAME(line) CASE_LABEL_JOIN(caseLabel, line)
#define CASE_TRACE(label) const CaseLabel CASE_LABEL_NAME(__LINE__)(label)

// Has every failure followed by the labels in force; the test main calls it.
void PrintCaseLabelsWithFailures();
