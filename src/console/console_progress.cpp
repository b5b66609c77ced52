#include "console/console_progress.h"
#include "platform/text_format.h"

#include <cwchar>

ConsoleProgress::ConsoleProgress(ConsoleHandler* console, const std::wstring& title)
    : console(console), line(console->ReserveLine()), title(title)
{
    // Redirected, the title is a line of its own: what follows is another record.
    if (console->outputRedirected)
        console->Write(title + L"\r\n");
}

void ConsoleProgress::Start()
{
    Redraw(FormatText(L" [%d%%] ", 0), 0);
}

void ConsoleProgress::Done()
{
    Redraw(L" [Done] ", color::Success);
}

void ConsoleProgress::Error()
{
    Redraw(L" [Error] ", color::Failure);
}

// A status colour of 0 draws the status in the current attribute and keeps it.
void ConsoleProgress::Redraw(const std::wstring& status, WORD statusColor)
{
    line.Fill(L' ');
    line.Write(title);
    if (statusColor != 0)
        console->attribute = statusColor;
    line.WriteRight(status);
    if (statusColor != 0)
        console->attribute = color::Normal;
}
