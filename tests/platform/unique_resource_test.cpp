#include "platform/unique_resource.h"

#include "support/scratch.h"

#include <gtest/gtest.h>

namespace {

// What counts as empty depends on the kind: CreateFileW fails with
// INVALID_HANDLE_VALUE, while that value is the current process elsewhere.
TEST(UniqueResource, EmptinessFollowsTheKindsPolicy)
{
    EXPECT_FALSE(platform::UniqueFileHandle());
    EXPECT_FALSE(platform::UniqueFileHandle(INVALID_HANDLE_VALUE));
    EXPECT_FALSE(platform::UniqueHandle());
    platform::UniqueHandle process(::GetCurrentProcess());
    EXPECT_TRUE(process);
    process.release(); // a pseudo-handle is not closed
}

TEST(UniqueResource, ClosesExactlyOnceAndKeepsTheLastError)
{
    ScratchFolder folder;
    const std::wstring path = folder.Path(L"held.bin");
    platform::UniqueFileHandle file(
        ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(file);
    EXPECT_FALSE(::DeleteFileW(path.c_str())); // held without delete sharing

    platform::UniqueFileHandle moved(std::move(file));
    EXPECT_FALSE(file);
    ::SetLastError(ERROR_ACCESS_DENIED);
    moved.reset();
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(moved);
    EXPECT_TRUE(::DeleteFileW(path.c_str()));
}

} // namespace
