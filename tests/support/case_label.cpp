#include "support/case_label.h"

#include <cstdio>
#include <vector>

namespace {

std::vector<std::string> g_labels;

class CaseLabelPrinter : public testing::EmptyTestEventListener {
    void OnTestPartResult(const testing::TestPartResult& result) override
    {
        if (!result.failed() || g_labels.empty())
            return;
        std::printf("  in the case:");
        for (const std::string& label : g_labels)
            std::printf(" %s;", label.c_str());
        std::printf("\n");
        std::fflush(stdout);
    }
};

} // namespace

void CaseLabel::Push(const std::string& label)
{
    g_labels.push_back(label);
}

CaseLabel::~CaseLabel()
{
    g_labels.pop_back();
}

void PrintCaseLabelsWithFailures()
{
    testing::UnitTest::GetInstance()->listeners().Append(new CaseLabelPrinter);
}
