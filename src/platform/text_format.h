#pragma once
// printf-style formatting by the system's msvcrt, for the program's few
// numbers and stamps: MinGW's own C99 printf would bring its floating-point
// code into the shipped program. msvcrt's rules hold: %I64X for a 64-bit
// number, %p without a 0x.
#include <string>

// The formatted text, cut at 255 characters.
std::wstring FormatText(const wchar_t* format, ...);

// The text up to its first NUL character (all of it when it has none).
std::wstring TextBeforeNul(const std::wstring& text);
