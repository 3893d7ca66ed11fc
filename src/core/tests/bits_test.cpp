/*
 * Checks how integers and little-endian byte patterns are cut into words, chunks and bit fields.
 * Tables cover the 64-bit splits, with edge values such as the int64 limits. The byte versions are
 * compared with the integer versions or with results worked out by hand, and the bit copy with a
 * plain bit-by-bit reading over many offsets and lengths.
 */
#include "core/bits.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

namespace korvane::core {
namespace {

// `high` is the magnitude of the value divided by 2^32 and rounded down; `low` is what remains,
// from 0 to 2^32 - 1.
struct Int64Case {
    std::int64_t value;
    std::uint64_t high;
    std::uint32_t low;
};

class SplitInt64 : public ::testing::TestWithParam<Int64Case> {};

TEST_P(SplitInt64, GivesFloorQuotientMagnitudeAndLowWord) {
    const Int64Case& c = GetParam();
    const Int64Halves halves = split_int64(c.value);
    EXPECT_EQ(halves.high, c.high);
    EXPECT_EQ(halves.low, c.low);
}

// Rounding down shows in the negatives: -1 is -1 * 2^32 + 4294967295, giving 1 and 4294967295, and
// -(2^32 + 1) has the quotient -2, giving 2. The int64 minimum divides evenly into 2147483648 and
// 0.
INSTANTIATE_TEST_SUITE_P(
    Values, SplitInt64,
    ::testing::Values(Int64Case{0, 0, 0}, Int64Case{7, 0, 7},
                      Int64Case{3LL * 4294967296LL + 7, 3, 7}, Int64Case{-1, 1, 4294967295u},
                      Int64Case{-4294967296LL, 1, 0},
                      Int64Case{-(4294967296LL + 1), 2, 4294967295u},
                      Int64Case{std::numeric_limits<std::int64_t>::max(), 2147483647u, 4294967295u},
                      Int64Case{std::numeric_limits<std::int64_t>::min(), 2147483648u, 0}));

TEST(SplitWords, WordsOfAMultipleOf32RunFromLowToHigh) {
    EXPECT_EQ(split_words(3LL * 4294967296LL + 7, 2, 32), (std::vector<std::uint32_t>{7, 3}));
    // The third word lies beyond the 64 bits of the value and is filled from its sign: zeros here,
    // ones for the negative value in the next test.
    EXPECT_EQ(split_words(7, 3, 32), (std::vector<std::uint32_t>{7, 0, 0}));
}

TEST(SplitWords, NegativeValuesGiveTheirTwosComplementPattern) {
    EXPECT_EQ(split_words(-1, 2, 32), (std::vector<std::uint32_t>{4294967295u, 4294967295u}));
    EXPECT_EQ(split_words(-2, 3, 32),
              (std::vector<std::uint32_t>{4294967294u, 4294967295u, 4294967295u}));
}

TEST(SplitWords, TopWordKeepsOnlyTheRemainingBits) {
    // 48 bits: a full low word and 16 bits above it.
    EXPECT_EQ(split_words(0x123456789ABCLL, 2, 16),
              (std::vector<std::uint32_t>{0x56789ABC, 0x1234}));
    // The last argument is the number of bits kept in the top word: 4 of its ones make 15. In the
    // next check, 0x7FFF masked to 1 bit leaves 1.
    EXPECT_EQ(split_words(-1, 2, 4), (std::vector<std::uint32_t>{4294967295u, 15}));
    EXPECT_EQ(split_words(0x7FFFFFFFFFFFLL, 2, 1), (std::vector<std::uint32_t>{4294967295u, 1}));
}

struct BitsCase {
    std::uint64_t value;
    unsigned n;
    std::vector<std::uint64_t> chunks;
};

class SplitBits : public ::testing::TestWithParam<BitsCase> {};

TEST_P(SplitBits, MostSignificantChunkFirst) {
    EXPECT_EQ(split_bits(GetParam().value, GetParam().n), GetParam().chunks);
}

// Leading zero chunks are dropped but inner ones stay: 0x0102 in fours is 0, 1, 0, 2 and gives 1,
// 0, 2, so the value 0 gives no chunks. Widths of 64 and 100 matter because shifting a 64-bit
// value by 64 or more is undefined in C++; both must yield one whole chunk.
INSTANTIATE_TEST_SUITE_P(
    Values, SplitBits,
    ::testing::Values(BitsCase{0x1234, 4, {1, 2, 3, 4}}, BitsCase{0x0102, 4, {1, 0, 2}},
                      BitsCase{255, 8, {255}}, BitsCase{256, 8, {1, 0}}, BitsCase{0, 8, {}},
                      BitsCase{5, 1, {1, 0, 1}},
                      BitsCase{~std::uint64_t{0}, 64, {~std::uint64_t{0}}},
                      BitsCase{~std::uint64_t{0}, 63, {1, (std::uint64_t{1} << 63) - 1}},
                      BitsCase{12345, 100, {12345}}, BitsCase{0, 64, {}}));

TEST(WordsOfBytes, LittleEndianBytesGiveWordsLowestFirst) {
    const std::vector<std::uint8_t> bytes = {0xBC, 0x9A, 0x78, 0x56, 0x34, 0x12, 0, 0};
    EXPECT_EQ(words_of_bytes(bytes, 2, 32), (std::vector<std::uint32_t>{0x56789ABC, 0x1234}));
    // With 8 bits kept in the top word, 0x1234 loses its upper byte.
    EXPECT_EQ(words_of_bytes(bytes, 2, 8), (std::vector<std::uint32_t>{0x56789ABC, 0x34}));
    // Missing bytes read as zero; surplus bytes are not read.
    EXPECT_EQ(words_of_bytes(std::vector<std::uint8_t>{7}, 3, 32),
              (std::vector<std::uint32_t>{7, 0, 0}));
    EXPECT_EQ(words_of_bytes(bytes, 1, 32), (std::vector<std::uint32_t>{0x56789ABC}));
}

TEST(SplitBitsOfBytes, AgreesWithTheSplitOfTheSameValue) {
    const std::uint64_t value = 0x0123456789ABCDEFULL;
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    bytes.push_back(0);  // a zero top byte adds no chunk
    // The widths include ones that divide evenly into bytes and ones such as 3, 7 and 13, whose
    // chunks straddle them.
    for (unsigned n : {1u, 3u, 4u, 7u, 8u, 13u, 32u, 63u, 64u}) {
        EXPECT_EQ(split_bits(bytes, n), split_bits(value, n)) << "n = " << n;
    }
}

TEST(SplitBitsOfBytes, ChunksCrossByteBoundariesOfWideValues) {
    // 2^64 + 5: nine bytes.
    const std::vector<std::uint8_t> bytes = {5, 0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(split_bits(bytes, 64), (std::vector<std::uint64_t>{1, 5}));
    // 2^64 is 16 * 2^60, so the upper chunk is 16 and the lower one 5.
    EXPECT_EQ(split_bits(bytes, 60), (std::vector<std::uint64_t>{16, 5}));
    // The highest set bit is bit 64, which makes 65 one-bit chunks.
    EXPECT_EQ(split_bits(bytes, 1).size(), 65u);
    EXPECT_TRUE(split_bits(std::vector<std::uint8_t>{0, 0}, 8).empty());
    EXPECT_TRUE(split_bits(std::vector<std::uint8_t>{}, 8).empty());
}

// The bit at `index` of a little-endian pattern, 0 past its end.
unsigned bit_of(const std::vector<std::uint8_t>& bytes, std::uint64_t index) {
    return index / 8 < bytes.size() ? (bytes[index / 8] >> (index % 8)) & 1u : 0u;
}

// Positions run up to 65 in a 56-bit pattern and lengths up to 70, so fields also start or end
// past the data, where zeros are expected, and some are longer than 64 bits.
TEST(CopyBits, GivesTheFieldBitForBitAtEveryOffsetAndLength) {
    const std::vector<std::uint8_t> bytes = {0xA5, 0x3C, 0xFF, 0x01, 0x80, 0x7E, 0x55};
    for (std::uint64_t position = 0; position < 8 * bytes.size() + 10; ++position) {
        for (std::uint64_t n = 1; n <= 70; ++n) {
            // For n = 8 this makes two bytes and the second is spare; for n = 9 it makes two and
            // the field needs both. So the last byte is checked for its 0xEE filler only when n is
            // a multiple of 8.
            std::vector<std::uint8_t> out(n / 8 + 1, 0xEE);  // one spare byte, left alone
            copy_bits(bytes, position, n, out);
            // Goes on to the end of the last byte in use: for n = 9 it reads 16 bits, and bits 9
            // to 15 must have been cleared.
            for (std::uint64_t i = 0; i < 8 * ((n + 7) / 8); ++i) {
                const unsigned expected = i < n ? bit_of(bytes, position + i) : 0u;
                ASSERT_EQ(bit_of(out, i), expected) << "position " << position << ", n " << n;
            }
            if (n % 8 == 0) {
                EXPECT_EQ(out.back(), 0xEE);
            }
        }
    }
}

TEST(CopyBits, RefusesAnOutputTooShortForTheField) {
    const std::vector<std::uint8_t> bytes = {1, 2, 3};
    // Nine bits need two output bytes. The source has 24 bits, so only the output is too short.
    std::vector<std::uint8_t> out(1);
    EXPECT_THROW(copy_bits(bytes, 0, 9, out), std::length_error);
}

}  // namespace
}  // namespace korvane::core
