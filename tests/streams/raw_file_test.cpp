#include "streams/raw_file.h"

#include "support/case_label.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Counts what the raw file asks of its allocator: the 64 KiB write buffer is
// the only block it ever wants.
struct AllocationCounter {
    static int allocations;
    static int frees;
};
int AllocationCounter::allocations = 0;
int AllocationCounter::frees = 0;

class CountingAllocator : public memory::IAllocator {
public:
    void* Allocate(size_t size) override
    {
        ++AllocationCounter::allocations;
        return std::malloc(size);
    }
    void Free(void* block) override
    {
        ++AllocationCounter::frees;
        std::free(block);
    }
    void* Reallocate(void* block, size_t size) override { return std::realloc(block, size); }
};

using CountingRawFile = CGenericRawFile<VynFileWrap<CountingAllocator>, VynFileWrap<CountingAllocator>::Handle>;

class RawFileTest : public testing::Test {
protected:
    void SetUp() override { AllocationCounter::allocations = AllocationCounter::frees = 0; }

    std::unique_ptr<RawFile> Open(int32_t mode, const std::wstring& name = L"file.bin")
    {
        const std::wstring path = folder.Path(name);
        return std::make_unique<RawFile>(FileOpenRequest{path.c_str(), mode});
    }

    ScratchFolder folder;
};

TEST_F(RawFileTest, CreateForWritingEmptiesAnExistingFile)
{
    WriteFileBytes(folder.Path(L"file.bin"), std::string(100, 'x'));
    auto file = Open(FileOpenRequest::CreateForWriting);
    EXPECT_EQ(file->GetError(), 0);
    EXPECT_EQ(file->GetSize(), 0u);
    EXPECT_EQ(file->GetPosition(), 0u);
    EXPECT_EQ(ReadFileBytes(folder.Path(L"file.bin")), "");
}

TEST_F(RawFileTest, OpenInAMissingFolderFailsWithErrorSevenAndEveryWriteFails)
{
    auto file = Open(FileOpenRequest::CreateForWriting, L"missing\\file.bin");
    EXPECT_EQ(file->GetError(), 7);
    EXPECT_EQ(file->Write("ab", 2), -1);
    EXPECT_EQ(file->Seek(0, 0), streams::kSeekFailed);
    file.reset(); // destroying a failed stream is safe
}

TEST_F(RawFileTest, SmallWritesGrowPositionAndSizeWithoutHeapMemory)
{
    const std::wstring path = folder.Path(L"small.bin");
    CountingRawFile file(FileOpenRequest{path.c_str(), FileOpenRequest::CreateForWriting});
    EXPECT_EQ(file.Write("ab", 2), 2);
    EXPECT_EQ(file.Write("0123456789", 10), 10);
    EXPECT_EQ(file.Write("", 0), 0);
    EXPECT_EQ(file.GetPosition(), 12u);
    EXPECT_EQ(file.GetSize(), 12u);
    EXPECT_EQ(AllocationCounter::allocations, 0);
    EXPECT_EQ(ReadFileBytes(path), "ab0123456789");
}

TEST_F(RawFileTest, WritesBeyondFourKilobytesUseOneReusedBuffer)
{
    const std::wstring path = folder.Path(L"large.bin");
    std::string expected;
    {
        CountingRawFile file(FileOpenRequest{path.c_str(), FileOpenRequest::CreateForWriting});
        const struct {
            uint32_t count;
            int allocationsAfter;
        } cases[] = {{4096, 0}, {4097, 1}, {100000, 1}, {10, 1}};
        char fill = 'a';
        for (const auto& row : cases) {
            CASE_TRACE(row.count);
            const std::string chunk(row.count, fill++);
            EXPECT_EQ(file.Write(chunk.data(), row.count), static_cast<int32_t>(row.count));
            EXPECT_EQ(AllocationCounter::allocations, row.allocationsAfter);
            expected += chunk;
        }
        EXPECT_EQ(file.GetSize(), expected.size());
    }
    EXPECT_EQ(AllocationCounter::frees, 1);
    EXPECT_EQ(ReadFileBytes(path), expected);
}

TEST_F(RawFileTest, AWriteBeyondFourGibibytesFailsAndRecordsNothing)
{
    auto file = Open(FileOpenRequest::CreateForWriting);
    ASSERT_EQ(file->Write("abc", 3), 3);
    // Place the position near the limit without writing gigabytes: the file
    // grows sparsely through SetSize.
    ASSERT_TRUE(file->SetSize(0xFFFFFFF0ull));
    EXPECT_EQ(file->Write(std::string(32, 'x').data(), 32), -1);
    EXPECT_EQ(file->GetError(), 0);
    EXPECT_EQ(file->Write("0123456789abcdef", 15), 15);
    EXPECT_EQ(file->GetPosition(), 0xFFFFFFFFull);
    EXPECT_EQ(file->Write("x", 1), -1);
    EXPECT_TRUE(file->SetSize(0));
}

TEST_F(RawFileTest, SeekOriginsAndLimits)
{
    auto file = Open(FileOpenRequest::CreateForWriting);
    ASSERT_EQ(file->Write("0123456789", 10), 10);
    const struct {
        int64_t offset;
        int32_t origin;
        uint64_t expected;
    } cases[] = {
        {3, 0, 3}, {2, 1, 5}, {-1, 2, 9}, {20, 0, 20}, {-30, 1, streams::kSeekFailed}, {0x100000000ll, 0, streams::kSeekFailed},
    };
    for (const auto& row : cases) {
        CASE_TRACE(testing::Message() << row.offset << " from " << row.origin);
        EXPECT_EQ(file->Seek(row.offset, row.origin), row.expected);
    }
    EXPECT_EQ(file->GetError(), 0); // limits are reported by the result alone
    EXPECT_EQ(file->Seek(0, 3), streams::kSeekFailed);
    EXPECT_EQ(file->GetError(), 4);
    EXPECT_EQ(file->Seek(0, 0), streams::kSeekFailed); // the first error stays
}

TEST_F(RawFileTest, ReadingPositionedAndInPlace)
{
    WriteFileBytes(folder.Path(L"file.bin"), "0123456789");
    auto file = Open(FileOpenRequest::OpenForReadWrite);
    ASSERT_EQ(file->GetSize(), 10u);
    char buffer[8] = {};
    EXPECT_EQ(file->ReadAt(buffer, 3, 4), 3);
    EXPECT_EQ(std::string(buffer, 3), "456");
    EXPECT_EQ(file->GetPosition(), 0u);
    EXPECT_EQ(file->Read(buffer, 4, 6), 4);
    EXPECT_EQ(std::string(buffer, 4), "6789");
    EXPECT_EQ(file->GetPosition(), 10u);
    EXPECT_EQ(file->Read(buffer, 4), 0); // the end of the file
    EXPECT_EQ(file->Write("ab", 2, 0), 2);
    EXPECT_EQ(file->WriteAt("zz", 2, 0), -1);
    EXPECT_EQ(file->GetError(), 0);
    EXPECT_EQ(ReadFileBytes(folder.Path(L"file.bin")), "ab23456789");
}

TEST_F(RawFileTest, ReadOnlyRefusesWritesAndSeeksPastTheEnd)
{
    WriteFileBytes(folder.Path(L"file.bin"), "abc");
    auto file = Open(FileOpenRequest::ReadOnly);
    EXPECT_EQ(file->Seek(5, 0), streams::kSeekFailed);
    EXPECT_EQ(file->GetError(), 2);

    auto second = Open(FileOpenRequest::ReadOnly);
    EXPECT_EQ(second->Write("x", 1), -1);
    EXPECT_EQ(second->GetError(), 3);
    EXPECT_EQ(second->Seek(0, 0), streams::kSeekFailed);
    EXPECT_FALSE(second->SetSize(1));
    EXPECT_EQ(ReadFileBytes(folder.Path(L"file.bin")), "abc");
}

TEST_F(RawFileTest, TheFirstErrorSticks)
{
    auto file = Open(FileOpenRequest::CreateForWriting);
    EXPECT_EQ(file->SetError(2), 2);
    EXPECT_EQ(file->SetError(5), 2);
    EXPECT_EQ(file->GetError(), 2);
    EXPECT_EQ(file->Write("x", 1), -1);
}

TEST_F(RawFileTest, CopyToCopiesBetweenRealFilesInChunks)
{
    std::string content;
    for (int index = 0; index < 20000; ++index)
        content += static_cast<char>('a' + index % 26);
    WriteFileBytes(folder.Path(L"source.bin"), content);
    auto source = Open(FileOpenRequest::ReadOnly, L"source.bin");
    auto target = Open(FileOpenRequest::CreateForWriting, L"target.bin");

    EXPECT_FALSE(source->CopyTo(*target, content.size() + 1));
    EXPECT_FALSE(source->CopyTo(*target, static_cast<uint64_t>(-1)));
    ASSERT_EQ(source->Seek(100, 0), 100u);
    EXPECT_TRUE(source->CopyTo(*target, content.size() - 100));
    EXPECT_EQ(ReadFileBytes(folder.Path(L"target.bin")), content.substr(100));
}

TEST_F(RawFileTest, CopyToStopsWhenTheSourceShrinksMeanwhile)
{
    WriteFileBytes(folder.Path(L"source.bin"), std::string(10000, 's'));
    auto source = Open(FileOpenRequest::OpenForReadWrite, L"source.bin");
    auto target = Open(FileOpenRequest::CreateForWriting, L"target.bin");
    // Another process cuts the file; the stream still believes in 10,000 bytes.
    {
        auto other = Open(FileOpenRequest::OpenForReadWrite, L"source.bin");
        ASSERT_TRUE(other->SetSize(100));
    }
    EXPECT_FALSE(source->CopyTo(*target, 10000));
}

TEST_F(RawFileTest, SetSizeTruncatesAndMovesThePosition)
{
    auto file = Open(FileOpenRequest::CreateForWriting);
    ASSERT_EQ(file->Write("0123456789", 10), 10);
    EXPECT_TRUE(file->SetSize(4));
    EXPECT_EQ(file->GetSize(), 4u);
    EXPECT_EQ(file->GetPosition(), 4u);
    EXPECT_EQ(file->GetKind(), 1);
    EXPECT_STREQ(file->GetName(), L"");
    file.reset();
    EXPECT_EQ(ReadFileBytes(folder.Path(L"file.bin")), "0123");
}

// Offsets and sizes past the limit are refused before any seek: the seek's
// failure value must not pass for a position.
TEST_F(RawFileTest, OffsetsAndSizesPastTheLimitChangeNothing)
{
    auto file = Open(FileOpenRequest::CreateForWriting);
    ASSERT_EQ(file->Write("0123456789", 10), 10);
    ASSERT_EQ(file->Seek(6, 0), 6u);
    char buffer[4] = {};
    for (const int64_t offset : {int64_t(-1), int64_t(0x100000000ll), INT64_MAX}) {
        CASE_TRACE(offset);
        EXPECT_EQ(file->ReadAt(buffer, 2, offset), -1);
        EXPECT_EQ(file->GetPosition(), 6u);
    }
    for (const uint64_t size : {UINT64_MAX, uint64_t(0x100000000ull)}) {
        CASE_TRACE(size);
        EXPECT_FALSE(file->SetSize(size));
        EXPECT_EQ(file->GetSize(), 10u);
    }
    EXPECT_EQ(file->GetError(), 0);
    file.reset();
    EXPECT_EQ(ReadFileBytes(folder.Path(L"file.bin")), "0123456789");
}

} // namespace
