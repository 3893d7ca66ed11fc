/*
 * Pins the text and the split of time spans counted in nanoseconds. A table drives
 * compact_span_text over whole spans, while span_components and components_text are tested apart,
 * since the latter takes the sign as a separate flag. The last test covers is_bare_number_text,
 * which tells plain decimal numbers from texts with a unit or in another time format.
 */
#include "core/durspan_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

using korvane::core::compact_span_text;
using korvane::core::components_text;
using korvane::core::span_components;

constexpr std::int64_t kUs = 1000;
constexpr std::int64_t kMs = 1000 * kUs;
constexpr std::int64_t kS = 1000 * kMs;
constexpr std::int64_t kMin = 60 * kS;
constexpr std::int64_t kH = 60 * kMin;
constexpr std::int64_t kD = 24 * kH;

struct Case {
    std::int64_t ns;
    const char* text;
};

class CompactSpanText : public ::testing::TestWithParam<Case> {};

TEST_P(CompactSpanText, MatchesTable) {
    EXPECT_EQ(compact_span_text(GetParam().ns), GetParam().text) << GetParam().ns;
}

// Zero fields are left out, and one sign stands before the whole text. The largest int64_t and its
// negative are taken as the infinities, so min() is an ordinary span: its magnitude 2^63 is one
// more than int64_t can hold, hence 808ns against 806ns for max() - 1.
INSTANTIATE_TEST_SUITE_P(
    Table, CompactSpanText,
    ::testing::Values(Case{0, "0s"}, Case{1500 * kMs, "1s 500ms"}, Case{-1500 * kMs, "-1s 500ms"},
                      Case{90 * kMin, "1h 30min"}, Case{kD + 5 * kS, "1d 5s"}, Case{1, "1ns"},
                      Case{-1, "-1ns"},
                      Case{kD + 2 * kH + 3 * kMin + 4 * kS + 5 * kMs + 6 * kUs + 7,
                           "1d 2h 3min 4s 5ms 6us 7ns"},
                      Case{-500 * kMs, "-500ms"}, Case{kS + kMs, "1s 1ms"},
                      Case{std::numeric_limits<std::int64_t>::max(), "+inf"},
                      Case{std::numeric_limits<std::int64_t>::min() + 1, "-inf"},
                      Case{std::numeric_limits<std::int64_t>::max() - 1,
                           "106751d 23h 47min 16s 854ms 775us 806ns"},
                      Case{std::numeric_limits<std::int64_t>::min(),
                           "-106751d 23h 47min 16s 854ms 775us 808ns"}));

TEST(SpanComponents, SplitsEveryField) {
    // One nanosecond short of four days, so each field below days is at its highest value.
    const auto parts =
        span_components(3 * kD + 23 * kH + 59 * kMin + 59 * kS + 999 * kMs + 999 * kUs + 999);
    EXPECT_EQ(parts.days, 3u);
    EXPECT_EQ(parts.hours, 23u);
    EXPECT_EQ(parts.minutes, 59u);
    EXPECT_EQ(parts.seconds, 59u);
    EXPECT_EQ(parts.milliseconds, 999u);
    EXPECT_EQ(parts.microseconds, 999u);
    EXPECT_EQ(parts.nanoseconds, 999u);
}

TEST(ComponentsText, ZeroAndSign) {
    EXPECT_EQ(components_text({}, false), "0s");
    // The flag alone decides the sign, even for zero.
    EXPECT_EQ(components_text({}, true), "-0s");
    EXPECT_EQ(components_text(span_components(kH), true), "-1h");
}

}  // namespace

namespace {

TEST(BareNumberText, RecognisesUnitlessDecimalNumbers) {
    using korvane::core::is_bare_number_text;
    // Digits may be missing on one side of the point but not on both, and an exponent needs digits
    // before and after the e. Blanks around a number are allowed.
    for (const char* text : {"2", "-0.5", "+1.", ".25", " 1.5e-3 ", "10E2"}) {
        EXPECT_TRUE(is_bare_number_text(text)) << text;
    }
    for (const char* text : {"", " ", "1s", "250ms", "1.5.2", "e3", "1e", "-", ".", "nan", "1 day",
                             "P1D", "00:00:01"}) {
        EXPECT_FALSE(is_bare_number_text(text)) << text;
    }
}

}  // namespace
