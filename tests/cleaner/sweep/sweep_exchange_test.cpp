// What the cleaner and its 64-bit helper hand each other is read back as it
// was written, and bytes that are not a whole request or answer (cut short,
// grown, or counting more than they hold, as the trojan may write them
// into the helper) are refused, never read past.
#include "cleaner/sweep/sweep_exchange.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

ProgramSweep SweepOfEveryKind()
{
    ProgramSweep sweep;
    sweep.ran = true;
    sweep.examined = 3;
    SweptProgram carrier;
    carrier.id = 4242;
    carrier.createTime = 0x01DC0000ABCDEF01LL;
    carrier.image = L"C:\\Windows\\explorer.exe";
    carrier.carriesTrojan = true;
    carrier.hooks = {{L"ntdll!NtEnumerateValueKey", 0x7FF812345678ull, L""},
                     {L"ntdll!NtQueryValueKey", 0x180001000ull, L"C:\\Users\\u\\AppData\\x\x01.dll"},
                     {L"ntdll!NtEnumerateValueKey", 0x7FF812340000ull, L"", 7716}};
    SweptProgram hooked;
    hooked.id = 8;
    hooked.image = L"C:\\Program Files\\Guard\\guard.exe";
    hooked.hooks = {{L"ntdll!NtOpenKey", 0, L""}};
    sweep.hooked = {carrier, hooked};
    sweep.clean = {{12, 99}};
    sweep.starting = {{16, 100}, {20, 101}};
    sweep.unexamined = {{24, 102, L"C:\\a.exe", L"it cannot be opened for reading"}};
    return sweep;
}

void ExpectSame(const ProgramSweep& read, const ProgramSweep& written)
{
    EXPECT_EQ(read.ran, written.ran);
    EXPECT_EQ(read.failure, written.failure);
    EXPECT_EQ(read.examined, written.examined);
    ASSERT_EQ(read.hooked.size(), written.hooked.size());
    for (size_t index = 0; index < read.hooked.size(); ++index) {
        const SweptProgram& one = read.hooked[index];
        const SweptProgram& other = written.hooked[index];
        EXPECT_EQ(one.id, other.id);
        EXPECT_EQ(one.createTime, other.createTime);
        EXPECT_EQ(one.image, other.image);
        EXPECT_EQ(one.carriesTrojan, other.carriesTrojan);
        ASSERT_EQ(one.hooks.size(), other.hooks.size());
        for (size_t hook = 0; hook < one.hooks.size(); ++hook) {
            EXPECT_EQ(one.hooks[hook].function, other.hooks[hook].function);
            EXPECT_EQ(one.hooks[hook].target, other.hooks[hook].target);
            EXPECT_EQ(one.hooks[hook].module, other.hooks[hook].module);
            EXPECT_EQ(one.hooks[hook].breakpointThread, other.hooks[hook].breakpointThread);
        }
    }
    const auto sameIdentities = [](const std::vector<ProgramIdentity>& one, const std::vector<ProgramIdentity>& other) {
        ASSERT_EQ(one.size(), other.size());
        for (size_t index = 0; index < one.size(); ++index) {
            EXPECT_EQ(one[index].id, other[index].id);
            EXPECT_EQ(one[index].createTime, other[index].createTime);
        }
    };
    sameIdentities(read.clean, written.clean);
    sameIdentities(read.starting, written.starting);
    ASSERT_EQ(read.unexamined.size(), written.unexamined.size());
    EXPECT_EQ(read.unexamined[0].id, written.unexamined[0].id);
    EXPECT_EQ(read.unexamined[0].createTime, written.unexamined[0].createTime);
    EXPECT_EQ(read.unexamined[0].image, written.unexamined[0].image);
    EXPECT_EQ(read.unexamined[0].why, written.unexamined[0].why);
}

} // namespace

TEST(SweepExchangeTest, AnAnswerAndARequestAreReadAsWritten)
{
    const ProgramSweep written = SweepOfEveryKind();
    const std::vector<unsigned char> answer = WrittenAnswer(written);
    ProgramSweep read;
    ASSERT_TRUE(ReadAnswer(answer.data(), answer.size(), read));
    ExpectSame(read, written);

    ProgramSweep failed;
    failed.failure = L"its private copy of ntdll.dll: differs";
    const std::vector<unsigned char> failure = WrittenAnswer(failed);
    ASSERT_TRUE(ReadAnswer(failure.data(), failure.size(), read));
    EXPECT_FALSE(read.ran);
    EXPECT_EQ(read.failure, failed.failure);

    SweepRequest request;
    request.startedAt = 0x01DC123412341234LL;
    request.carriers = {4242, 8};
    request.trojanFiles = {L"C:\\Users\\u\\AppData\\Roaming\\upd.exe", L""};
    const std::vector<unsigned char> bytes = WrittenRequest(request);
    SweepRequest back;
    ASSERT_TRUE(ReadRequest(bytes.data(), bytes.size(), back));
    EXPECT_EQ(back.startedAt, request.startedAt);
    EXPECT_EQ(back.carriers, request.carriers);
    EXPECT_EQ(back.trojanFiles, request.trojanFiles);
}

TEST(SweepExchangeTest, BytesThatAreNoWholeAnswerOrRequestAreRefused)
{
    const std::vector<unsigned char> answer = WrittenAnswer(SweepOfEveryKind());
    ProgramSweep read;
    for (size_t cut = 0; cut < answer.size(); ++cut)
        EXPECT_FALSE(ReadAnswer(answer.data(), cut, read)) << "cut at " << cut;
    std::vector<unsigned char> grown = answer;
    grown.push_back(0);
    EXPECT_FALSE(ReadAnswer(grown.data(), grown.size(), read));

    SweepRequest request;
    request.trojanFiles = {L"C:\\upd.exe"};
    const std::vector<unsigned char> bytes = WrittenRequest(request);
    SweepRequest back;
    for (size_t cut = 0; cut < bytes.size(); ++cut)
        EXPECT_FALSE(ReadRequest(bytes.data(), cut, back)) << "cut at " << cut;

    // A count of more entries, or a text of more characters, than the
    // bytes could hold: refused before anything is made that large.
    std::vector<unsigned char> counted = bytes;
    const ULONGLONG huge = 0x0FFFFFFFFFFFFFFFull;
    const size_t carriersCount = sizeof(ULONGLONG), filesCount = 2 * sizeof(ULONGLONG),
                 textLength = 3 * sizeof(ULONGLONG);
    for (const size_t at : {carriersCount, filesCount, textLength}) {
        std::vector<unsigned char> forged = counted;
        std::memcpy(&forged[at], &huge, sizeof(huge));
        EXPECT_FALSE(ReadRequest(forged.data(), forged.size(), back)) << "count at " << at;
    }
}
