#pragma once
// One console row that shows a step's title and, at its right edge, the
// step's status; redrawn in place while other text goes below it.
#include "console/console_handler.h"

class ConsoleProgress {
public:
    ConsoleProgress(ConsoleHandler* console, const std::wstring& title);

    void Start();
    void Done();
    void Error();

private:
    void Redraw(const std::wstring& status, WORD statusColor);

    ConsoleHandler* console;
    ConsoleLine line;
    std::wstring title;
};
