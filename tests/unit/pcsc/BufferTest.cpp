/*
 * Covers the byte buffer, the command and answer APDU buffers built on it, and the helpers that
 * convert between string lists and PC/SC multi-strings. The buffer keeps a zero byte behind its
 * content, separates size from capacity and refuses indexes outside the size. The APDU tests rely
 * on those bounds when reading status words and bytes counted from the end. The multi-string tests
 * fix the two-step size protocol and show that a list's update bracket is closed even when adding
 * fails.
 */
#include "pcsc/APDUBuffers.h"
#include "pcsc/VASBase.h"

#include "core/Exception.h"

#include <gtest/gtest.h>

#include <climits>
#include <new>
#include <vector>

namespace tal::pcsc {
namespace {

// Passes only for a core::Exception with exactly this message. Any other exception type leaves the
// helper and fails the calling test.
void ExpectOutOfBounds(const std::function<void()>& action) {
    try {
        action();
        ADD_FAILURE() << "no exception";
    } catch (const core::Exception& e) {
        EXPECT_STREQ(e.what(), "Index out of bounds");
    }
}

TEST(Buffer, NewBufferIsEmptyAndTerminated) {
    TBuffer buffer;
    EXPECT_EQ(buffer.Size(), 0u);
    EXPECT_EQ(buffer.Capacity(), 0u);
    // Even at capacity 0 there is a block with one terminator byte, so Data() can be read without
    // a null check.
    ASSERT_NE(buffer.Data(), nullptr);
    EXPECT_EQ(buffer.Data()[0], 0);
    ExpectOutOfBounds([&] { buffer.GetByte(0); });
}

TEST(Buffer, GrowthIsExactAndShrinkingKeepsTheBlock) {
    TBuffer buffer;
    buffer.SetSize(10);
    EXPECT_EQ(buffer.Capacity(), 10u);
    // Index 10 lies behind a capacity of 10: the block is one byte larger than the capacity, to
    // hold the terminator.
    EXPECT_EQ(buffer.Data()[10], 0);
    for (std::int32_t i = 0; i < 10; ++i) {
        buffer.SetByte(i, static_cast<std::uint8_t>(0xA0 + i));
    }
    // Remembered so that the later comparisons can tell a reused block from a reallocated one.
    const std::uint8_t* block = buffer.Data();
    buffer.SetSize(4);
    EXPECT_EQ(buffer.Capacity(), 10u);
    EXPECT_EQ(buffer.Data()[4], 0) << "terminator after the new size";
    buffer.SetCapacity(5);
    EXPECT_EQ(buffer.Capacity(), 10u) << "a smaller capacity changes nothing";
    EXPECT_EQ(buffer.Data(), block);
    buffer.SetSize(10);
    EXPECT_EQ(buffer.Data(), block) << "growing within the capacity reuses the block";
    // Only here does the capacity really grow. Pointers taken from Data() before such a call must
    // not be used afterwards.
    buffer.SetCapacity(20);
    EXPECT_EQ(buffer.Capacity(), 20u);
    EXPECT_EQ(buffer.Size(), 10u);
    EXPECT_EQ(buffer.GetByte(3), 0xA3) << "content survives reallocation";
    EXPECT_EQ(buffer.Data()[10], 0);
}

TEST(Buffer, IndexesOutsideTheSizeRaiseAndChangeNothing) {
    TBuffer buffer;
    buffer.SetSize(3);
    buffer.SetByte(2, 0x42);
    // With size 3, index 3 is the terminator's place. It can be read through Data() but counts as
    // out of bounds for GetByte and SetByte.
    const std::int32_t bad[] = {-1, 3, 4, INT_MIN, INT_MAX};
    for (std::int32_t index : bad) {
        ExpectOutOfBounds([&] { buffer.GetByte(index); });
        ExpectOutOfBounds([&] { buffer.SetByte(index, 0x99); });
    }
    EXPECT_EQ(buffer.GetByte(2), 0x42);
    EXPECT_EQ(buffer.Data()[3], 0) << "the terminator was not overwritten";
}

TEST(Buffer, ImpossibleSizesFailWithoutChangingTheBuffer) {
    TBuffer buffer;
    buffer.SetSize(2);
    buffer.SetByte(0, 7);
    // 0x80000000 is one more than the largest 32-bit signed index.
    EXPECT_THROW(buffer.SetSize(0x80000000u), std::bad_alloc);
    // Adding the terminator's byte to 0xFFFFFFFF would wrap to 0 in 32 bits, so the request has to
    // fail before any small block replaces the old one.
    EXPECT_THROW(buffer.SetCapacity(0xFFFFFFFFu), std::bad_alloc);
    EXPECT_EQ(buffer.Size(), 2u);
    EXPECT_EQ(buffer.Capacity(), 2u);
    EXPECT_EQ(buffer.GetByte(0), 7);
}

TEST(Buffer, AssignCopiesContentAndTerminator) {
    TBuffer source;
    source.SetCapacity(16);
    source.SetSize(3);
    source.SetByte(0, 1);
    source.SetByte(1, 2);
    source.SetByte(2, 3);
    TBuffer copy;
    copy.Assign(source);
    EXPECT_EQ(copy.Size(), 3u);
    // The copy takes over the source's capacity of 16, not just the 3 bytes in use.
    EXPECT_EQ(copy.Capacity(), 16u);
    EXPECT_EQ(copy.GetByte(2), 3);
    EXPECT_EQ(copy.Data()[3], 0);
    // Self-assignment must leave the content in place rather than release or clear it before
    // copying.
    copy.Assign(copy);
    EXPECT_EQ(copy.GetByte(1), 2);
}

TEST(ApduBuffers, CommandLayoutIsHeaderThenDataAsGiven) {
    TCommandAPDUBuffer command;
    // A new command already has room for the four header bytes CLA, INS, P1 and P2.
    EXPECT_EQ(command.Size(), 4u);
    const std::uint8_t le[] = {0xFD};
    // The bytes after the header are appended as they are, with no length byte inserted: 4 + 1
    // gives 5 bytes here. A caller who needs Lc or Le puts it into the data.
    command.SetCommand(0x00, 0xB0, 0x01, 0x20, le);
    EXPECT_EQ(std::vector<std::uint8_t>(command.Data(), command.Data() + command.Size()),
              (std::vector<std::uint8_t>{0x00, 0xB0, 0x01, 0x20, 0xFD}));
    // Without a data argument the command shrinks back to its header, so the earlier 0xFD is gone.
    command.SetCommand(0x80, 0x2A, 0x90, 0x00);
    EXPECT_EQ(std::vector<std::uint8_t>(command.Data(), command.Data() + command.Size()),
              (std::vector<std::uint8_t>{0x80, 0x2A, 0x90, 0x00}));
    const std::uint8_t fid[] = {0x02, 0x05, 0x01};
    command.SetData(fid);
    EXPECT_EQ(std::vector<std::uint8_t>(command.Data(), command.Data() + command.Size()),
              (std::vector<std::uint8_t>{0x80, 0x2A, 0x90, 0x00, 0x02, 0x05, 0x01}))
        << "SetData keeps the header";
}

TEST(ApduBuffers, AnswerStatusWordAndBytesFromTheEnd) {
    TAnswerAPDUBuffer answer;
    answer.SetSize(2);
    answer.SetByte(0, 0x6A);
    answer.SetByte(1, 0x82);
    // The first byte is the high one: 0x6A and 0x82 give 0x6A82.
    EXPECT_EQ(answer.StatusWord(), 0x6A82);
    answer.SetByte(0, 0x90);
    answer.SetByte(1, 0x00);
    EXPECT_EQ(answer.ByteFromEnd(2), 0x90);
    EXPECT_EQ(answer.ByteFromEnd(1), 0x00);
    // Positions count from 1 at the last byte. With size 2, position 3 would be index -1 and
    // position 0 would be index 2, so both raise.
    ExpectOutOfBounds([&] { answer.ByteFromEnd(3); });
    ExpectOutOfBounds([&] { answer.ByteFromEnd(0); });
    answer.SetSize(1);
    // A status word needs two bytes; a shorter answer raises instead of giving a partial value.
    ExpectOutOfBounds([&] { answer.StatusWord(); });
    answer.SetSize(0);
    ExpectOutOfBounds([&] { answer.StatusWord(); });
}

TEST(MultiString, SizeProtocolWritesOnlyWhenTheBufferIsLargeEnough) {
    const std::vector<std::string> names = {"Reader A", "Reader B"};
    DWORD len = 0;
    StringsToMultiString(names, nullptr, len);
    // Each name takes 8 characters and a NUL, and one more NUL ends the list: 9 + 9 + 1 = 19.
    EXPECT_EQ(len, 19u);

    std::vector<char> small(18, 'z');
    len = 18;
    StringsToMultiString(names, small.data(), len);
    // One byte short: the needed size is reported and nothing is written, not even the names that
    // would fit.
    EXPECT_EQ(len, 19u);
    EXPECT_EQ(std::string(small.begin(), small.end()), std::string(18, 'z'));

    std::vector<char> fits(19, 'z');
    len = 19;
    StringsToMultiString(names, fits.data(), len);
    // The length is passed explicitly because the text contains NULs, at which a plain literal
    // would end.
    EXPECT_EQ(std::string(fits.begin(), fits.end()), std::string("Reader A\0Reader B\0\0", 19));

    char one = 'z';
    len = 1;
    StringsToMultiString({}, &one, len);
    EXPECT_EQ(len, 1u);
    EXPECT_EQ(one, '\0');
}

TEST(MultiString, DifferComparesWholeListsAndNullIsDifferent) {
    // The compiler adds a further NUL to each literal, which supplies the empty string that ends
    // the list.
    const char ab[] = "A\0B\0";
    const char ab2[] = "A\0B\0";
    const char a[] = "A\0";
    const char ac[] = "A\0C\0";
    const char empty[] = "\0";
    EXPECT_EQ(MultiStringsDiffer(ab, ab2), 0);
    // One list is a prefix of the other, so both orders are tried: stopping at the end of the
    // shorter list would miss the difference.
    EXPECT_EQ(MultiStringsDiffer(a, ab), 1);
    EXPECT_EQ(MultiStringsDiffer(ab, a), 1);
    EXPECT_EQ(MultiStringsDiffer(ab, ac), 1);
    EXPECT_EQ(MultiStringsDiffer(empty, empty), 0);
    // Null is not treated as an empty list, so even two null pointers count as different.
    EXPECT_EQ(MultiStringsDiffer(nullptr, nullptr), 1);
    EXPECT_EQ(MultiStringsDiffer(ab, nullptr), 1);
}

TEST(MultiString, ToStringsReplacesTheListInsideOneUpdate) {
    TStringList list;
    list.Add("stale");
    const char readers[] = "Virtual PCD 00 00\0Virtual PCD 00 01\0";
    // Returns the number of strings read. "stale" must be gone, and the update count back at 0
    // shows that the bracket was closed.
    EXPECT_EQ(MultiStringToStrings(readers, list), 2);
    EXPECT_EQ(list.Items(), (std::vector<std::string>{"Virtual PCD 00 00", "Virtual PCD 00 01"}));
    EXPECT_EQ(list.UpdateCount(), 0);
    EXPECT_EQ(MultiStringToStrings(nullptr, list), 0);
    EXPECT_EQ(MultiStringToStrings("\0", list), 0);
}

TEST(MultiString, UpdateBracketClosesWhenAddingThrows) {
    struct TThrowingList : TStringList {
        // Throws while the update bracket is open, so the count can return to 0 only if the
        // bracket is also closed during unwinding.
        void Add(const std::string&) override { throw std::runtime_error("full"); }
    } list;
    EXPECT_THROW(MultiStringToStrings("A\0", list), std::runtime_error);
    EXPECT_EQ(list.UpdateCount(), 0);
}

} // namespace
} // namespace tal::pcsc
