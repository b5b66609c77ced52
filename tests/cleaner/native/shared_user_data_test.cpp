#include "cleaner/native/shared_user_data.h"
#include "support/case_label.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A page laid out as the kernel's shared one (wdm.h), with the fields an
// ERROR's release text is made of.
std::vector<BYTE> SharedPageOf(ULONG major, ULONG minor, ULONG build, USHORT architecture)
{
    std::vector<BYTE> page(0x1000);
    std::memcpy(&page[0x26C], &major, sizeof(major));
    std::memcpy(&page[0x270], &minor, sizeof(minor));
    std::memcpy(&page[0x260], &build, sizeof(build));
    std::memcpy(&page[0x26A], &architecture, sizeof(architecture));
    return page;
}

// The releases a proof can fail on name themselves: the builds of the facts,
// and those known from published sources only (Windows 10 1507 on x64,
// Windows on ARM), whose runs end with an ERROR that names them. Before
// Windows 10 the page holds no build: what it holds there is not read.
TEST(SharedUserDataTest, NamesTheReleaseAndTheMachine)
{
    constexpr USHORT kX86 = 0, kX64 = 9, kArm64 = 12;
    const struct {
        const char* label;
        ULONG major, minor, build;
        USHORT architecture;
        const wchar_t* text;
        bool arm64;
    } cases[] = {
        {"XP SP3", 5, 1, 0xDEAD, kArm64, L"Windows 5.1", false},
        {"7 SP1", 6, 1, 0, kX86, L"Windows 6.1", false},
        {"10 1507 on x64", 10, 0, 10240, kX64, L"Windows 10.0 build 10240, x64", false},
        {"10 2004, 32-bit", 10, 0, 19041, kX86, L"Windows 10.0 build 19041, x86", false},
        {"11 23H2 on ARM", 10, 0, 22631, kArm64, L"Windows 10.0 build 22631, ARM64", true},
        {"a checked build's flags above the number", 10, 0, 0xF0006658, kX64, L"Windows 10.0 build 26200, x64", false},
    };
    for (const auto& row : cases) {
        CASE_TRACE(row.label);
        const std::vector<BYTE> page = SharedPageOf(row.major, row.minor, row.build, row.architecture);
        EXPECT_EQ(ReleaseTextOf(page.data()), row.text);
        EXPECT_EQ(MachineIsArm64Of(page.data()), row.arm64);
    }
}

} // namespace
