#include "app/guarded_run.h"

#include "support/case_label.h"
#include "support/child_process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <stdexcept>

namespace {

int g_destroyed = 0;
int g_crashes = 0;
// Opaque to the compiler, which would otherwise turn a known null pointer's
// use into a trap instruction of its own.
volatile int* volatile g_nowhere = nullptr;

struct Witness {
    ~Witness() { ++g_destroyed; }
};

int Crash()
{
    ++g_crashes;
    return 255;
}

// Kept out of line so that the fault happens in a frame of its own, on the
// function's first instruction: the unwinder must not take the bytes before
// it (another function) for the faulting frame.
__attribute__((noinline)) int ReadThrough(volatile int* pointer)
{
    return *pointer;
}

// A fault in the middle of a frame that owns an object of its own.
__attribute__((noinline)) int ReadBehindWitness(volatile int* pointer)
{
    Witness witness;
    return *pointer;
}

int Fault(void*)
{
    Witness witness;
    return ReadThrough(g_nowhere);
}

int FaultInTheMiddle(void*)
{
    Witness witness;
    return ReadBehindWitness(g_nowhere);
}

int Throw(void*)
{
    Witness witness;
    throw std::runtime_error("Not enough space for helper buffers");
}

int Return(void* context)
{
    Witness witness;
    return *static_cast<int*>(context);
}

struct Case {
    const char* label;
    int (*body)(void*);
    int result;
    int crashes;
    int destroyed; // the body's objects, destroyed on the way out
};
const Case kCases[] = {
    {"fault on the first instruction", &Fault, 255, 1, 1},
    {"fault in the middle of a frame", &FaultInTheMiddle, 255, 1, 2},
    {"exception", &Throw, 255, 1, 1},
    {"normal end", &Return, 5, 0, 1},
    {"a second fault", &Fault, 255, 1, 1},
};

std::string Outcome(int result, int crashes, int destroyed)
{
    return std::to_string(result) + " " + std::to_string(crashes) + " " + std::to_string(destroyed) + ";";
}

// The cases run in a process of their own, like the program's run: a case
// that ends the process (the unwinder giving up) shows as missing lines.
TEST_CHILD(GuardedCases)
{
    int code = 5;
    for (const Case& row : kCases) {
        g_destroyed = g_crashes = 0;
        const int result = RunGuarded(row.body, &code, &Crash);
        std::fputs(Outcome(result, g_crashes, g_destroyed).c_str(), stdout);
        std::fflush(stdout);
    }
    return 0;
}

TEST(GuardedRun, EndsFaultsAndExceptionsThroughTheCrashPath)
{
    const ChildResult child = RunChildOf(L"GuardedCases");
    EXPECT_EQ(child.exitCode, 0u);
    size_t at = 0;
    for (const Case& row : kCases) {
        CASE_TRACE(row.label);
        const size_t end = child.output.find(';', at);
        ASSERT_NE(end, std::string::npos) << "the case ended the process";
        EXPECT_EQ(child.output.substr(at, end + 1 - at), Outcome(row.result, row.crashes, row.destroyed));
        at = end + 1;
    }
}

} // namespace
