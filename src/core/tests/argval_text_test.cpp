/*
 * Checks the shortening of a text to one line and the UTF-8 counting helpers. A table of named
 * cases drives one parameterised test for the default limits; separate tests cover the length of a
 * cut text, other limits, and the byte offsets of characters. Expected texts are built from
 * repeated patterns, so a cut at the wrong place shows up as a mismatch.
 */
#include "core/argval_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using korvane::core::one_line_argval;
using korvane::core::utf8_length;
using korvane::core::utf8_offset;

std::string repeat(const std::string& piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// The digits 0..9 over and over, `n` characters long: every cut shows
// where it was made.
std::string digits(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += static_cast<char>('0' + i % 10);
    return out;
}

struct Case {
    const char* name;
    std::string text;
    std::string expected;
};

class OneLineArgval : public ::testing::TestWithParam<Case> {};

TEST_P(OneLineArgval, MatchesExpectedText) {
    EXPECT_EQ(one_line_argval(GetParam().text), GetParam().expected);
}

// By default, text over 100 characters becomes its first 3, " ... " and its last 100. At 101 the
// two parts overlap, so the characters 1 and 2 appear twice. The emoji literals are split before
// "01" because a hex escape would swallow those digits. The case names become test names, so they
// must be unique and free of blanks.
INSTANTIATE_TEST_SUITE_P(
    Table, OneLineArgval,
    ::testing::Values(
        Case{"empty", "", ""}, Case{"short", "abc", "abc"},
        Case{"line_feeds_become_blanks", "a\nb\n\nc\n", "a b  c "},
        Case{"carriage_returns_stay", "a\r\nb", "a\r b"},
        Case{"exactly_the_limit_is_whole", digits(100), digits(100)},
        Case{"one_over_the_limit_is_cut", digits(101), "012 ... " + digits(101).substr(1)},
        Case{"long_text_keeps_head_and_tail", digits(250), "012 ... " + digits(250).substr(150)},
        Case{"cut_after_replacing_line_feeds", "\n" + digits(100), " 01 ... " + digits(100)},
        // 101 two-byte characters: the cut counts characters, not bytes.
        Case{"multibyte_counted_as_characters", repeat("\xc3\xa9", 101),
             repeat("\xc3\xa9", 3) + " ... " + repeat("\xc3\xa9", 100)},
        Case{"multibyte_within_limit_is_whole", repeat("\xe2\x94\x94", 100),
             repeat("\xe2\x94\x94", 100)},
        Case{"four_byte_characters", "\xf0\x9f\x99\x82" + digits(100),
             "\xf0\x9f\x99\x82"
             "01 ... " +
                 digits(100)}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// 3 head characters, 5 for " ... " and 100 tail characters make 108, however long the input is.
TEST(OneLineArgval, CutHas108Characters) {
    EXPECT_EQ(utf8_length(one_line_argval(digits(1000))), 108u);
    EXPECT_EQ(utf8_length(one_line_argval(repeat("\xc3\xa9", 1000))), 108u);
}

TEST(OneLineArgval, OtherLimits) {
    // Six characters exceed the limit of 4, so 1 leading and 4 trailing ones stay; the four below
    // just fit.
    EXPECT_EQ(one_line_argval("abcdef", 4, 1), "a ... cdef");
    EXPECT_EQ(one_line_argval("abcd", 4, 1), "abcd");
}

TEST(Utf8Length, CountsCodePoints) {
    EXPECT_EQ(utf8_length(""), 0u);
    EXPECT_EQ(utf8_length("abc"), 3u);
    // Characters of 2, 3 and 4 bytes: nine bytes, three code points.
    EXPECT_EQ(utf8_length("\xc3\xa9\xe2\x94\x94\xf0\x9f\x99\x82"), 3u);
    // A lone surrogate in its three-byte form counts as one character.
    EXPECT_EQ(utf8_length("\xed\xa0\x80x"), 2u);
}

TEST(Utf8Offset, StartsOfCodePoints) {
    // The characters take 1, 2, 3, 4 and 1 bytes, so they start at 0, 1, 3, 6 and 10. An index at
    // or past the character count gives the byte size, 11.
    const std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x99\x82z";  // a, é, €, emoji, z
    EXPECT_EQ(utf8_offset(text, 0), 0u);
    EXPECT_EQ(utf8_offset(text, 1), 1u);
    EXPECT_EQ(utf8_offset(text, 2), 3u);
    EXPECT_EQ(utf8_offset(text, 3), 6u);
    EXPECT_EQ(utf8_offset(text, 4), 10u);
    EXPECT_EQ(utf8_offset(text, 5), text.size());
    EXPECT_EQ(utf8_offset(text, 99), text.size());
}

}  // namespace
