// The 64-bit helper of the 32-bit cleaner on 64-bit Windows. The cleaner
// starts it suspended, checks it and writes its request into the exchange
// area below; then the helper proves a copy of its own ntdll.dll, sweeps the
// user's programs of its width with it, leaves the answer in the area and
// waits for the cleaner to read it and end it. It shows and logs nothing.
#include "cleaner/native/pe_image.h"
#include "cleaner/native/private_library.h"
#include "cleaner/sweep/program_sweep.h"
#include "cleaner/sweep/sweep_exchange.h"

#include <cstring>

extern "C" __declspec(dllexport) ExchangeArea sweepExchange;
// Zeros until the cleaner writes: no bytes of the file.
__attribute__((section(".bss"))) ExchangeArea sweepExchange;

namespace {

// Longer than the cleaner waits for the answer: it ends the helper first.
constexpr DWORD kLingerMilliseconds = 120000;

// The copy and its file go before the answer is given: the cleaner ends
// the helper once it has read it.
ProgramSweep SweepAsAsked(const SweepRequest& request)
{
    PrivateLibrary library;
    std::vector<HookFinding> differences;
    std::wstring problem = library.Prepare(differences);
    if (!problem.empty())
        return ProgramSweep::Failed(L"its private copy of ntdll.dll: " + problem);
    const std::vector<unsigned char>& file = library.SystemFile();
    const PeImage ntdll(file.data(), file.size(), PeImage::FileLayout);
    // The carriers the cleaner found, so that what they started since counts
    // as theirs here too.
    ProgramSweep before;
    before.startedAt = request.startedAt;
    for (const DWORD id : request.carriers) {
        SweptProgram carrier;
        carrier.id = id;
        carrier.carriesTrojan = true;
        before.hooked.push_back(carrier);
    }
    std::vector<UniqueNativeHandle> carrierHandles;
    ProgramSweep sweep = SweepUserPrograms(ntdll, SystemFileNames(request.trojanFiles), carrierHandles, &before);
    problem = library.Verify(differences);
    return problem.empty() ? sweep : ProgramSweep::Failed(L"its private copy of ntdll.dll: " + problem);
}

void Answer(const ProgramSweep& sweep)
{
    std::vector<unsigned char> bytes = WrittenAnswer(sweep);
    if (bytes.size() > kExchangeBytes)
        bytes = WrittenAnswer(ProgramSweep::Failed(L"its answer does not fit the exchange area"));
    std::memcpy(sweepExchange.data, bytes.data(), bytes.size());
    sweepExchange.bytes = static_cast<DWORD>(bytes.size());
    ::InterlockedExchange(&sweepExchange.state, kExchangeAnswered);
}

} // namespace

int wmain()
{
    SweepRequest request;
    if (sweepExchange.state != kExchangeRequested || sweepExchange.bytes > kExchangeBytes ||
        !ReadRequest(sweepExchange.data, sweepExchange.bytes, request))
        return 1;
    Answer(SweepAsAsked(request));
    // A wait cut short ends the helper before the cleaner has read the
    // answer: the cleaner then has none, and says so.
    ::Sleep(kLingerMilliseconds);
    return 0;
}
