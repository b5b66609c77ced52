#pragma once
// Every message travels through one small model: a logger takes text and
// loggable items through chained insertions. A logger writes to one place;
// console/report.h hands one message to both, the console and the log file.
#include <windows.h>

#include <string>

// Thrown when a logger could not deliver a text; only the entry point catches
// it, so a failed write ends the run through the fatal-error path.
class LoggerException {};

class ILoggable {
public:
    // Both must be free of side effects: one insertion may ask twice.
    virtual std::wstring ToString() const = 0;
    // The console attribute to switch to; 0 means no change.
    virtual WORD GetColor() const { return 0; }

protected:
    ~ILoggable() = default;
};

class ILogger {
public:
    virtual bool Open(const std::wstring& path) = 0;
    virtual bool Write(const std::wstring& text) = 0;
    virtual ILogger& operator<<(const ILoggable& item) = 0;

    ILogger& operator<<(const wchar_t* text);
    ILogger& operator<<(const std::wstring& text);
    ILogger& operator<<(const int& value);

protected:
    ~ILogger() = default;

    // The part of an item insertion that both loggers share: a non-empty text
    // goes to Write, and a failed Write throws.
    void WriteItemText(const ILoggable& item);
};

class LogDateTime final : public ILoggable {
public:
    constexpr LogDateTime() = default;
    // The local time as "2024.01.31 09:05:07.042", read afresh on every call.
    std::wstring ToString() const override;
};

class LogBoolean final : public ILoggable {
public:
    explicit LogBoolean(bool value) : value(value) {}
    std::wstring ToString() const override;

private:
    bool value;
};

class LogHorizontalLine final : public ILoggable {
public:
    // A rule of length hyphens; empty for a length of zero or less.
    explicit LogHorizontalLine(int length);
    std::wstring ToString() const override;

private:
    std::wstring line;
};

class ConsoleColor final : public ILoggable {
public:
    explicit ConsoleColor(WORD attribute) : attribute(attribute) {}
    std::wstring ToString() const override;
    WORD GetColor() const override;

private:
    WORD attribute;
};

// The console attributes of the program's messages.
namespace color {
constexpr WORD Unchanged = 0; // keeps the console's current colour
constexpr WORD Normal = 7;
constexpr WORD Success = 10;
constexpr WORD Information = 11;
constexpr WORD Failure = 12;
constexpr WORD Warning = 14;
constexpr WORD Label = 15;
} // namespace color

extern LogDateTime g_logDateTime;
