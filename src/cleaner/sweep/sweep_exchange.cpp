#include "cleaner/sweep/sweep_exchange.h"

#include <cstring>

namespace {

// Numbers as eight bytes, texts as their length and their characters.
class Writer {
public:
    void Number(ULONGLONG value) { Append(&value, sizeof(value)); }
    void Text(const std::wstring& text)
    {
        Number(text.size());
        Append(text.data(), text.size() * sizeof(wchar_t));
    }
    void Identity(DWORD id, LONGLONG createTime)
    {
        Number(id);
        Number(static_cast<ULONGLONG>(createTime));
    }
    std::vector<unsigned char> bytes;

private:
    void Append(const void* data, size_t size)
    {
        const auto* from = static_cast<const unsigned char*>(data);
        bytes.insert(bytes.end(), from, from + size);
    }
};

// Reads what a Writer wrote; once anything is missing, every read fails.
class Reader {
public:
    Reader(const unsigned char* bytes, size_t size) : next(bytes), left(size) {}
    bool Number(ULONGLONG& value) { return Take(&value, sizeof(value)); }
    bool Number(DWORD& value)
    {
        ULONGLONG wide = 0;
        if (!Number(wide) || wide > MAXDWORD)
            return Fail();
        value = static_cast<DWORD>(wide);
        return true;
    }
    bool Number(LONGLONG& value) { return Take(&value, sizeof(value)); }
    bool Count(size_t& count, size_t leastEach)
    {
        ULONGLONG wide = 0;
        if (!Number(wide) || wide > left / leastEach)
            return Fail();
        count = static_cast<size_t>(wide);
        return true;
    }
    bool Text(std::wstring& text)
    {
        size_t length = 0;
        if (!Count(length, sizeof(wchar_t)))
            return false;
        text.resize(length);
        return Take(&text[0], length * sizeof(wchar_t));
    }
    bool Identity(DWORD& id, LONGLONG& createTime) { return Number(id) && Number(createTime); }
    bool AtEnd() const { return ok && left == 0; }

private:
    bool Take(void* out, size_t size)
    {
        if (!ok || size > left)
            return Fail();
        std::memcpy(out, next, size);
        next += size;
        left -= size;
        return true;
    }
    bool Fail()
    {
        ok = false;
        return false;
    }
    const unsigned char* next;
    size_t left;
    bool ok = true;
};

// The least a listed entry can take: one number.
constexpr size_t kLeastEntry = sizeof(ULONGLONG);

template <typename Entry, typename ReadOne>
bool ReadList(Reader& reader, std::vector<Entry>& list, ReadOne readOne)
{
    size_t count = 0;
    if (!reader.Count(count, kLeastEntry))
        return false;
    list.resize(count);
    for (Entry& entry : list) {
        if (!readOne(entry))
            return false;
    }
    return true;
}

} // namespace

std::vector<unsigned char> WrittenRequest(const SweepRequest& request)
{
    Writer writer;
    writer.Number(static_cast<ULONGLONG>(request.startedAt));
    writer.Number(request.carriers.size());
    for (const DWORD id : request.carriers)
        writer.Number(id);
    writer.Number(request.trojanFiles.size());
    for (const std::wstring& file : request.trojanFiles)
        writer.Text(file);
    return writer.bytes;
}

bool ReadRequest(const unsigned char* bytes, size_t size, SweepRequest& request)
{
    Reader reader(bytes, size);
    request = SweepRequest();
    return reader.Number(request.startedAt) &&
           ReadList(reader, request.carriers, [&](DWORD& id) { return reader.Number(id); }) &&
           ReadList(reader, request.trojanFiles, [&](std::wstring& file) { return reader.Text(file); }) &&
           reader.AtEnd();
}

std::vector<unsigned char> WrittenAnswer(const ProgramSweep& sweep)
{
    Writer writer;
    writer.Number(sweep.ran);
    writer.Text(sweep.failure);
    writer.Number(sweep.examined);
    writer.Number(sweep.hooked.size());
    for (const SweptProgram& program : sweep.hooked) {
        writer.Identity(program.id, program.createTime);
        writer.Text(program.image);
        writer.Number(program.carriesTrojan);
        writer.Number(program.hooks.size());
        for (const ProgramHook& hook : program.hooks) {
            writer.Text(hook.function);
            writer.Number(hook.target);
            writer.Text(hook.module);
            writer.Number(hook.breakpointThread);
        }
    }
    for (const std::vector<ProgramIdentity>* list : {&sweep.clean, &sweep.starting}) {
        writer.Number(list->size());
        for (const ProgramIdentity& program : *list)
            writer.Identity(program.id, program.createTime);
    }
    writer.Number(sweep.unexamined.size());
    for (const UnexaminedProgram& program : sweep.unexamined) {
        writer.Identity(program.id, program.createTime);
        writer.Text(program.image);
        writer.Text(program.why);
    }
    return writer.bytes;
}

bool ReadAnswer(const unsigned char* bytes, size_t size, ProgramSweep& sweep)
{
    Reader reader(bytes, size);
    sweep = ProgramSweep();
    ULONGLONG ran = 0, examined = 0;
    const auto readHook = [&](ProgramHook& hook) {
        ULONGLONG thread = 0;
        const bool read = reader.Text(hook.function) && reader.Number(hook.target) && reader.Text(hook.module) &&
                          reader.Number(thread);
        hook.breakpointThread = static_cast<DWORD>(thread);
        return read && thread == hook.breakpointThread;
    };
    const auto readHooked = [&](SweptProgram& program) {
        ULONGLONG carries = 0;
        const bool read = reader.Identity(program.id, program.createTime) && reader.Text(program.image) &&
                          reader.Number(carries) && ReadList(reader, program.hooks, readHook);
        program.carriesTrojan = carries != 0;
        return read;
    };
    const auto readIdentity = [&](ProgramIdentity& program) { return reader.Identity(program.id, program.createTime); };
    const auto readUnexamined = [&](UnexaminedProgram& program) {
        return reader.Identity(program.id, program.createTime) && reader.Text(program.image) &&
               reader.Text(program.why);
    };
    const bool read = reader.Number(ran) && reader.Text(sweep.failure) && reader.Number(examined) &&
                      ReadList(reader, sweep.hooked, readHooked) && ReadList(reader, sweep.clean, readIdentity) &&
                      ReadList(reader, sweep.starting, readIdentity) &&
                      ReadList(reader, sweep.unexamined, readUnexamined) && reader.AtEnd();
    sweep.ran = read && ran != 0;
    sweep.examined = static_cast<size_t>(examined);
    return read;
}
