/*
 * Feeds messages with known digests to the hash in pieces of several sizes, since the result must
 * depend on the bytes alone and not on how they were divided among Update calls.
 */
#include "platform/sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

std::wstring DigestOf(const std::string& message, size_t pieceSize)
{
    Sha256 digest;
    // An empty message makes no Update call at all. The last piece may be short: 1000000 bytes in
    // pieces of 63 leave 1.
    for (size_t at = 0; at < message.size(); at += pieceSize)
        digest.Update(message.data() + at, std::min(pieceSize, message.size() - at));
    return digest.FinishAsHex();
}

// The published test vectors, fed whole and in pieces that straddle blocks.
TEST(Sha256, MatchesThePublishedVectorsInAnyPieces)
{
    // The 56-byte message needs a second 64-byte block, as the padding takes at least 9 bytes
    // more.
    const struct {
        std::string message;
        const wchar_t* digest;
    } cases[] = {
        {"", L"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", L"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         L"248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         L"cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), L"cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& testCase : cases) {
        // 63 and 65 lie either side of the block size, so pieces drift across block boundaries.
        for (const size_t pieceSize : {size_t(1000000), size_t(1), size_t(63), size_t(65)}) {
            if (pieceSize == 1 && testCase.message.size() > 1000)
                continue;
            EXPECT_EQ(DigestOf(testCase.message, pieceSize), testCase.digest)
                << testCase.message.size() << " bytes in pieces of " << pieceSize;
        }
    }
}

} // namespace
