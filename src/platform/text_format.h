#pragma once
// printf-style formatting by the system's msvcrt, for the program's few
// numbers and stamps: MinGW's own C99 printf would bring its floating-point
// code into the shipped program. msvcrt's rules hold: %I64X for a 64-bit
// number, %p without a 0x.
#include <string>
#include <vector>

// The formatted text, whole.
std::wstring FormatText(const wchar_t* format, ...);

// The text with every letter in lower case.
std::wstring LowerCase(std::wstring text);

// An ASCII text (an export's name, the system's own words) as a wide one.
std::wstring WidenedAscii(const std::string& text);

// The text up to its first NUL character (all of it when it has none).
std::wstring TextBeforeNul(const std::wstring& text);

// Text that came from outside (registry names and data, paths, module
// names), made fit for one line of the log or the console that reads as it
// is: every control character (U+0000 to U+001F, U+007F to U+009F), the
// line and paragraph separators (U+2028, U+2029), the invisible and
// bidirectional format characters (U+200B to U+200F, U+202A to U+202E,
// U+2060 to U+2069, U+FEFF), and a "<" that begins the text "<U+", become
// "<U+XXXX>", four upper-case hex digits. No text can pass for another's
// escape, and Windows file names cannot hold "<": a path shown this way is
// never mistaken for another path.
std::wstring EscapeControls(const std::wstring& text);

// value as digits lower-case hex digits, appended to text.
void AppendHex(std::wstring& text, unsigned value, int digits);
// Two lower-case hex digits per byte.
std::wstring HexOfBytes(const std::vector<unsigned char>& bytes);
