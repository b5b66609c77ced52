#pragma once
// What the 32-bit cleaner and its 64-bit helper hand each other. The
// helper's image exports an exchange area: the cleaner writes its request
// there before the helper's first instruction runs, the helper writes its
// sweep there and says so in the area's state, and the cleaner reads it,
// every step through the private copy's memory functions. Neither side
// trusts the other's bytes further than their bounds: the trojan may have
// written there too.
#include "cleaner/sweep/program_sweep.h"

#include <windows.h>

#include <string>
#include <vector>

// Large enough for the sweep of a thousand programs with long paths.
constexpr size_t kExchangeBytes = 1 << 20;

struct ExchangeArea {
    volatile LONG state; // one of the states below
    DWORD bytes;         // how many bytes of data the request, then the answer, takes
    unsigned char data[kExchangeBytes];
};
constexpr LONG kExchangeRequested = 1; // the request is written
constexpr LONG kExchangeAnswered = 2;  // the answer is written
// The name under which the helper exports its area.
constexpr char kExchangeExport[] = "sweepExchange";

// What the helper needs to sweep as the cleaner would: when the run's first
// sweep began, the carriers found so far (of either width: a copy starts
// programs of both), and the files behind the trojan's values, by the names
// the system gives them.
struct SweepRequest {
    LONGLONG startedAt = 0;
    std::vector<DWORD> carriers;
    std::vector<std::wstring> trojanFiles;
};

std::vector<unsigned char> WrittenRequest(const SweepRequest& request);
// False when the bytes are not a whole request.
bool ReadRequest(const unsigned char* bytes, size_t size, SweepRequest& request);
std::vector<unsigned char> WrittenAnswer(const ProgramSweep& sweep);
// False when the bytes are not a whole answer.
bool ReadAnswer(const unsigned char* bytes, size_t size, ProgramSweep& sweep);
