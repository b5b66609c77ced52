/*
 * Asks a question or shows a notice in coloured console rows and waits for a key. ShowMessageBox
 * first settles the modes that need no key, then reserves its rows, paints them, reads the answer
 * through ReadReleasedKey and repaints the same rows in plain colours with the answer at the right
 * edge. Painting goes through the handler's shared attribute, which must be set before each Fill
 * or Write and is left at color::Normal.
 */
#include "console/console_handler.h"

#include <cwctype>

namespace {

struct BoxColors {
    WORD bar;   // background on background: the fill characters do not show
    WORD title;
    WORD text;
};

BoxColors ColorsFor(ConsoleHandler::BoxKind kind)
{
    WORD background = 1; // blue
    WORD titleColor = color::Information;
    switch (kind) {
    case ConsoleHandler::BoxSuccess:
        titleColor = color::Success;
        break;
    case ConsoleHandler::BoxWarning:
        titleColor = color::Warning;
        break;
    case ConsoleHandler::BoxError:
        background = 4; // red
        titleColor = color::Warning;
        break;
    default:
        break;
    }
    // The background sits in the high four bits: an error bar is 4 * 16 + 4 = 68, the bar of the
    // other kinds 1 * 16 + 1 = 17.
    return BoxColors{static_cast<WORD>(background * 16 + background), static_cast<WORD>(background * 16 + titleColor),
                     static_cast<WORD>(background * 16 + color::Label)};
}

enum class Answer { Yes, No, Acknowledged };

// Keys whose release never answers a box: the modifiers alone.
bool IsModifierKey(WORD virtualKey)
{
    switch (virtualKey) {
    case VK_SHIFT:
    case VK_CONTROL:
    case VK_LSHIFT:
    case VK_LCONTROL:
    case VK_LMENU:
    case VK_RMENU:
        return true;
    default:
        return false;
    }
}

} // namespace

ConsoleHandler::KeyRead ConsoleHandler::ReadReleasedKey(wchar_t& character)
{
    for (;;) {
        INPUT_RECORD event;
        DWORD read = 0;
        // A read that delivers nothing counts as a failure too, so the loop cannot spin on it.
        if (!::ReadConsoleInputW(input, &event, 1, &read) || read == 0) {
            character = 0;
            return KeyRead::Unreadable;
        }
        // Acting on the release counts a key held down once, since its repeats arrive as further
        // presses. Mouse, focus and resize events are skipped here as well.
        if (event.EventType != KEY_EVENT || event.Event.KeyEvent.bKeyDown ||
            IsModifierKey(event.Event.KeyEvent.wVirtualKeyCode))
            continue;
        character = event.Event.KeyEvent.uChar.UnicodeChar;
        return KeyRead::Character;
    }
}

bool ConsoleHandler::ShowMessageBox(const std::wstring& title, const std::wstring& text, BoxButtons buttons,
                                    BoxKind kind, const std::wstring& note)
{
    // Forced mode is tested first, so it wins when silent mode is set as well.
    if (forcedMode)
        return true;
    if (silentMode)
        return false;
    if (outputRedirected) {
        PutText(title + L"\r\n");
        if (!note.empty())
            PutText(note + L"\r\n");
        PutText(text + L" [YES]\r\n");
        return true;
    }

    // Rows are reserved before the box colours are set, because a scroll fills the new rows with
    // the current attribute. A later scroll does no harm: rows are held by absolute number.
    const ConsoleLine titleRow = ReserveLine();
    const ConsoleLine noteRow = note.empty() ? titleRow : ReserveLine();
    const ConsoleLine textRow = ReserveLine();
    const BoxColors colors = ColorsFor(kind);
    attribute = colors.bar;
    // Fill comes before Write, as it overwrites the whole row, while Write colours only the cells
    // of its text.
    titleRow.Fill(L' ');
    attribute = colors.title;
    titleRow.Write(title);
    if (!note.empty()) {
        attribute = colors.bar;
        noteRow.Fill(L' ');
        attribute = colors.title;
        noteRow.Write(note);
    }
    attribute = colors.bar;
    textRow.Fill(L'_');
    attribute = colors.text;
    textRow.Write(text);

    // Keys typed before the question shows must not answer it; once its
    // prompt is on the screen, every key counts, however fast it follows.
    ::FlushConsoleInputBuffer(input);
    Answer answer = Answer::Acknowledged;
    if (buttons == ButtonsYesNo) {
        textRow.WriteRight(L" [Yes / No] ");
        // Without readable console input nobody can say yes: nothing is
        // removed and nothing restarts. Keys without a character wait on.
        for (answer = Answer::No;;) {
            wchar_t key = 0;
            if (ReadReleasedKey(key) == KeyRead::Unreadable)
                break;
            key = static_cast<wchar_t>(std::towlower(key));
            // Other characters, Enter and Escape among them, leave the question open.
            if (key == L'y' || key == L'n') {
                answer = key == L'y' ? Answer::Yes : Answer::No;
                break;
            }
        }
    } else {
        textRow.WriteRight(L" [Press Any Key] ");
        wchar_t key = 0;
        // The result is not needed: unreadable input ends the wait just as a key does.
        ReadReleasedKey(key);
    }

    attribute = color::Normal;
    titleRow.Fill(L' ');
    titleRow.Write(title);
    if (!note.empty()) {
        noteRow.Fill(L' ');
        noteRow.Write(note);
    }
    textRow.Fill(L' ');
    const wchar_t* mark = L" [Ok] ";
    if (answer != Answer::Acknowledged) {
        // The colour set here covers both the text and the mark; an acknowledged box keeps the
        // normal colour.
        attribute = answer == Answer::Yes ? color::Success : color::Failure;
        mark = answer == Answer::Yes ? L" [Yes] " : L" [No] ";
    }
    textRow.Write(text);
    textRow.WriteRight(mark);
    attribute = color::Normal;
    // Leaves one blank row between the box and whatever is printed next.
    ReserveLine();
    return answer == Answer::Yes;
}
