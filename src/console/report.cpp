/*
 * Collects the run's error and warning texts in one journal, created on first use.
 */
#include "console/report.h"

#include <cwchar>

namespace report {

namespace {

Journal& TheJournal()
{
    static Journal journal;
    return journal;
}

} // namespace

const Journal& RunJournal()
{
    return TheJournal();
}

void Note(const wchar_t* severity, const std::wstring& text)
{
    // Compares the text, since each source file has its own severity pointers.
    if (std::wcscmp(severity, Error) == 0)
        TheJournal().errors.push_back(text);
    else if (std::wcscmp(severity, Warning) == 0)
        TheJournal().warnings.push_back(text);
}

} // namespace report
