#pragma once
// The console logger. It keeps its own cursor and colour and places text
// straight into the screen buffer, doing its own wrapping and scrolling, so
// that it knows where every row went and can hand out rows to redraw later.
#include "log/logger.h"

#include <string>
#include <vector>

class ConsoleHandler;

// A reserved console row, by absolute row number (rows scrolled away count).
struct ConsoleLine {
    ConsoleHandler* console;
    int32_t row;

    void Fill(wchar_t character) const;
    void Write(const std::wstring& text) const;
    // Places text so that it ends at the last column.
    void WriteRight(const std::wstring& text) const;
};

class ConsoleHandler : public ILogger {
public:
    ConsoleHandler();
    ConsoleHandler(const ConsoleHandler&) = delete;
    ConsoleHandler& operator=(const ConsoleHandler&) = delete;

    bool Open(const std::wstring& path) override;
    bool Write(const std::wstring& text) override;
    ILogger& operator<<(const ILoggable& item) override;
    using ILogger::operator<<;

    bool PutText(const std::wstring& text);
    void RefreshBufferInfo();
    COORD AdvanceLines(COORD position, int count);
    ConsoleLine ReserveLine();

    // Kinds of message box.
    enum BoxKind : int { BoxInformation = 0, BoxSuccess = 1, BoxWarning = 2, BoxError = 3 };
    enum BoxButtons : int { ButtonsAcknowledge = 0, ButtonsYesNo = 1 };
    // True when the answer is yes; an acknowledgement answers false.
    // note, when given, is one more line of the box, between its title and
    // its text.
    bool ShowMessageBox(const std::wstring& title, const std::wstring& text, BoxButtons buttons, BoxKind kind,
                        const std::wstring& note = std::wstring());

    int32_t scrolledLines = 0;
    bool outputRedirected = false;
    bool silentMode = false;
    bool forcedMode = false;
    HANDLE output = nullptr;
    HANDLE input = nullptr;
    WORD attribute = 0;
    COORD bufferSize = {0, 0};
    COORD cursor = {0, 0};

private:
    friend struct ConsoleLine;

    enum class KeyRead { Character, Unreadable };
    // The character of the next key released (0 for a key without one);
    // Unreadable when no key can be read.
    KeyRead ReadReleasedKey(wchar_t& character);
    bool WriteRedirected(const std::wstring& text);
    // Redraws a reserved row from column; the handler's cursor and colour stay.
    void DrawOnLine(int32_t row, SHORT column, const std::wstring& text);
    bool RowVisible(int32_t row) const { return row - scrolledLines >= 0; }

    std::vector<CHAR_INFO> rowBuffer;
};

extern ConsoleHandler g_console;
