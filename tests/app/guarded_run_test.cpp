#include "app/guarded_run.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

int g_destroyed = 0;
int g_crashes = 0;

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
    return ReadThrough(nullptr);
}

int FaultInTheMiddle(void*)
{
    Witness witness;
    return ReadBehindWitness(nullptr);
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

TEST(GuardedRun, EndsFaultsAndExceptionsThroughTheCrashPath)
{
    int code = 5;
    const struct {
        const char* label;
        int (*body)(void*);
        int result;
        int crashes;
        int destroyed; // the body's objects, destroyed on the way out
    } cases[] = {
        {"fault on the first instruction", &Fault, 255, 1, 1},
        {"fault in the middle of a frame", &FaultInTheMiddle, 255, 1, 2},
        {"exception", &Throw, 255, 1, 1},
        {"normal end", &Return, 5, 0, 1},
        {"a second fault", &Fault, 255, 1, 1},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.label);
        g_destroyed = g_crashes = 0;
        EXPECT_EQ(RunGuarded(row.body, &code, &Crash), row.result);
        EXPECT_EQ(g_crashes, row.crashes);
        EXPECT_EQ(g_destroyed, row.destroyed);
    }
}

} // namespace
