/*
 * Builds the text of a registry file: the header, a section line for a key and a line for each
 * value. Nothing is written here; the caller puts the pieces in order. RegistryFileLine doesn't
 * check the name, so RegistryFileCanHold must have accepted it first.
 */
#include "cleaner/undo/registry_file.h"

#include "platform/text_format.h"

namespace {

// True only for whole characters with a single NUL, at the end. The bytes 61 00 00 00 are two
// characters and pass as "a"; empty or unterminated data goes out as hex, which keeps it exact.
bool IsPlainString(const SavedValue& value)
{
    const size_t count = value.data.size() / sizeof(wchar_t);
    if (value.type != REG_SZ || value.data.size() % sizeof(wchar_t) != 0 || count == 0)
        return false;
    const auto* text = reinterpret_cast<const wchar_t*>(value.data.data());
    return text[count - 1] == L'\0' && RegistryFileCanHold(std::wstring(text, count - 1));
}

// A .reg string: backslashes and quotes escaped.
std::wstring Quoted(const std::wstring& text)
{
    std::wstring quoted = L"\"";
    for (const wchar_t character : text) {
        if (character == L'\\' || character == L'"')
            quoted += L'\\';
        quoted += character;
    }
    return quoted + L"\"";
}

} // namespace

bool RegistryFileCanHold(const std::wstring& text)
{
    // The length 3 is needed because the set begins with a NUL, which would otherwise end it at
    // once.
    return text.find_first_of(std::wstring(L"\0\r\n", 3)) == std::wstring::npos;
}

std::wstring RegistryFileHeader()
{
    return L"Windows Registry Editor Version 5.00\r\n";
}

std::wstring RegistryFileSection(const AutostartKey& key)
{
    return L"\r\n[" + KeyRegistryFileName(key) + L"]\r\n";
}

std::wstring RegistryFileLine(const SavedValue& value)
{
    // An empty name is the key's default value, which the format writes as @.
    std::wstring line = value.name.empty() ? L"@" : Quoted(value.name);
    line += L"=";
    if (IsPlainString(value)) {
        line += Quoted(reinterpret_cast<const wchar_t*>(value.data.data()));
    } else {
        // The type number goes in the brackets in hex, so REG_EXPAND_SZ gives hex(2): and a REG_SZ
        // that isn't plain gives hex(1):.
        line += value.type == REG_BINARY ? L"hex:" : FormatText(L"hex(%lx):", value.type);
        for (size_t index = 0; index < value.data.size(); ++index) {
            if (index != 0)
                line += L',';
            AppendHex(line, value.data[index], 2);
        }
    }
    return line + L"\r\n";
}
