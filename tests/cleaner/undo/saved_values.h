#pragma once
// Saved values for the tests of the restore list and the registry file.
#include "cleaner/undo/restore_list.h"

#include <string>
#include <vector>

inline std::vector<unsigned char> Bytes(const std::string& bytes)
{
    return std::vector<unsigned char>(bytes.begin(), bytes.end());
}

// UTF-16 little-endian bytes of a text, NUL characters included.
inline std::vector<unsigned char> Utf16(const std::wstring& text)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    return std::vector<unsigned char>(bytes, bytes + text.size() * sizeof(wchar_t));
}

inline SavedValue Value(const std::wstring& name, DWORD type, const std::vector<unsigned char>& data)
{
    SavedValue value;
    value.name = name;
    value.type = type;
    value.data = data;
    return value;
}
