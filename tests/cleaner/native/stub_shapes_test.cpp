#include "cleaner/native/stub_shapes.h"
#include "support/case_label.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A stand-in for the copy: stubs at its start, a thunk and a transition
// slot of its own further on.
class FakeCopy {
public:
    static constexpr size_t kThunk = 0x80;
    static constexpr size_t kSlot = 0xC0;

    FakeCopy() : bytes(0x100, 0xCC)
    {
#if defined(_WIN64)
        places.machine = IMAGE_FILE_MACHINE_AMD64;
#else
        places.machine = IMAGE_FILE_MACHINE_I386;
#endif
        places.image = bytes.data();
        places.size = bytes.size();
        places.transitionSlots.push_back(bytes.data() + kSlot);
        WriteThunk(kSlot);
    }

    // The thunk jumps through what lies at slot (an offset in the copy).
    void WriteThunk(size_t slot)
    {
        const uint32_t address = Address(slot);
        bytes[kThunk] = 0xFF;
        bytes[kThunk + 1] = 0x25;
        std::memcpy(&bytes[kThunk + 2], &address, sizeof(address));
    }

    uint32_t Address(size_t offset) const
    {
        return static_cast<uint32_t>(reinterpret_cast<ULONG_PTR>(bytes.data() + offset));
    }

    // The stub from hex text ("thunk" writes the thunk's address).
    const BYTE* Stub(const std::string& hex)
    {
        std::istringstream tokens(hex);
        size_t at = 0;
        for (std::string token; tokens >> token;) {
            if (token == "thunk") {
                const uint32_t thunk = Address(kThunk);
                std::memcpy(&bytes[at], &thunk, sizeof(thunk));
                at += sizeof(thunk);
            } else {
                bytes[at++] = static_cast<BYTE>(token == "*" ? 0x5A : std::stoul(token, nullptr, 16));
            }
        }
        return bytes.data();
    }

    std::vector<BYTE> bytes;
    StubPlaces places;
};

// Each shape of this width is what the table says for its bytes: the
// table's own text parses as it was written.
TEST(StubShapesTest, KnowsEveryShapeOfItsTable)
{
    ASSERT_FALSE(KnownStubShapes().empty());
    for (const StubShape& shape : KnownStubShapes()) {
        CASE_TRACE(shape.pattern);
        FakeCopy copy;
        if (shape.machine != copy.places.machine)
            continue;
        const StubShape* found = StubShapeOf(copy.Stub(shape.pattern), copy.places);
        ASSERT_NE(nullptr, found);
        EXPECT_STREQ(shape.pattern, found->pattern);
    }
}

// What a hooking library writes over a stub, and stubs that lead anywhere
// but into the system, are no shape of the table; their bytes are shown.
TEST(StubShapesTest, KnowsNoPatchedStub)
{
    struct Row {
        const char* what;
        std::string bytes;
        size_t thunkSlot; // where the thunk jumps through
    };
#if defined(_WIN64)
    const std::string wine = "4C 8B D1 B8 3C 00 00 00 F6 04 25 08 03 FE 7F 01 75 03 0F 05 C3 EB 01 C3 FF 14 25 00 10 FE 7F C3";
    const Row rows[] = {
        {"mov rax, hook; jmp rax",
         "48 B8 11 22 33 44 55 66 77 88 FF E0 08 03 FE 7F 01 75 03 0F 05 C3 EB 01 C3 FF 14 25 00 10 FE 7F C3",
         FakeCopy::kSlot},
        {"jmp rel32 after the first instruction",
         "4C 8B D1 E9 3C 00 00 00 F6 04 25 08 03 FE 7F 01 75 03 0F 05 C3 EB 01 C3 FF 14 25 00 10 FE 7F C3",
         FakeCopy::kSlot},
        {"a call through another pointer",
         "4C 8B D1 B8 3C 00 00 00 F6 04 25 08 03 FE 7F 01 75 03 0F 05 C3 EB 01 C3 FF 14 25 00 20 FE 7F C3",
         FakeCopy::kSlot},
        {"the system call jumped over",
         "4C 8B D1 B8 3C 00 00 00 F6 04 25 08 03 FE 7F 01 75 03 EB 05 C3 EB 01 C3 FF 14 25 00 10 FE 7F C3",
         FakeCopy::kSlot},
    };
    FakeCopy genuine;
    EXPECT_NE(nullptr, StubShapeOf(genuine.Stub(wine), genuine.places)) << "Wine's own stub, as measured";
#else
    const std::string wine = "B8 3C 00 00 00 BA thunk FF D2 C2 18 00";
    const Row rows[] = {
        {"jmp rel32", "E9 11 22 33 44 BA thunk FF D2 C2 18 00", FakeCopy::kSlot},
        {"push hook; ret", "68 11 22 33 44 C3 00 00 00 00 FF D2 C2 18 00", FakeCopy::kSlot},
        {"a thunk through a slot that is no transition", wine, FakeCopy::kSlot + 8},
        {"mov edx, hook", "B8 3C 00 00 00 BA 11 22 33 44 FF D2 C2 18 00", FakeCopy::kSlot},
        {"a call through another pointer", "B8 3C 00 00 00 BA 00 04 FE 7F FF 12 C2 18 00", FakeCopy::kSlot},
    };
    FakeCopy genuine;
    EXPECT_NE(nullptr, StubShapeOf(genuine.Stub(wine), genuine.places)) << "Wine's own stub, as measured";
#endif
    for (const Row& row : rows) {
        CASE_TRACE(row.what);
        FakeCopy copy;
        copy.WriteThunk(row.thunkSlot);
        const BYTE* stub = copy.Stub(row.bytes);
        EXPECT_EQ(nullptr, StubShapeOf(stub, copy.places));
        const std::string first = row.bytes.substr(0, 5);
        EXPECT_EQ(0u, StubBytes(stub, copy.places).find(std::wstring(first.begin(), first.end())));
    }
}

#if !defined(_WIN64)
// A stub through a transition that the process had none of would jump to 0
// at its first call: it is no stub.
TEST(StubShapesTest, KnowsNoStubThroughAnEmptyTransition)
{
    FakeCopy copy;
    std::fill_n(copy.bytes.begin() + FakeCopy::kSlot, sizeof(void*), BYTE{0});
    EXPECT_EQ(nullptr, StubShapeOf(copy.Stub("B8 3C 00 00 00 BA thunk FF D2 C2 18 00"), copy.places));
}
#endif

// A stub at the copy's very end is read no further than the copy.
TEST(StubShapesTest, ReadsNothingPastTheCopy)
{
    FakeCopy copy;
    const BYTE* last = copy.bytes.data() + copy.bytes.size() - 3;
    EXPECT_EQ(nullptr, StubShapeOf(last, copy.places));
    EXPECT_EQ(L"CC CC CC", StubBytes(last, copy.places));
}

} // namespace
