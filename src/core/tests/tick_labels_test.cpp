#include "core/tick_labels.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

namespace {

using korvane::core::compact_span_text;
using korvane::core::whole_nanoseconds;

struct TextCase {
    std::int64_t ns;
    const char* text;
};

class CompactSpanText : public ::testing::TestWithParam<TextCase> {};

TEST_P(CompactSpanText, WritesEveryNonZeroPart) {
    EXPECT_EQ(compact_span_text(GetParam().ns), GetParam().text) << GetParam().ns;
}

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kMinute = 60 * kSecond;
constexpr std::int64_t kHour = 60 * kMinute;
constexpr std::int64_t kDay = 24 * kHour;

INSTANTIATE_TEST_SUITE_P(
    Table, CompactSpanText,
    ::testing::Values(
        TextCase{0, "0s"}, TextCase{1, "1ns"}, TextCase{-1, "-1ns"},
        TextCase{1'500'000'000, "1s 500ms"}, TextCase{-1'500'000'000, "-1s 500ms"},
        TextCase{90 * kMinute, "1h 30min"}, TextCase{kDay + 5 * kSecond, "1d 5s"},
        TextCase{kDay + 2 * kHour + 3 * kMinute + 4 * kSecond + 5'006'007, "1d 2h 3min 4s 5ms 6us 7ns"},
        TextCase{200'000'000, "200ms"}, TextCase{-200'000'000, "-200ms"},
        TextCase{1'000, "1us"}, TextCase{1'001'000, "1ms 1us"},
        TextCase{std::numeric_limits<std::int64_t>::max(), "+inf"},
        TextCase{std::numeric_limits<std::int64_t>::min() + 1, "-inf"},
        TextCase{std::numeric_limits<std::int64_t>::max() - 1, "106751d 23h 47min 16s 854ms 775us 806ns"},
        TextCase{std::numeric_limits<std::int64_t>::min() + 2, "-106751d 23h 47min 16s 854ms 775us 806ns"},
        TextCase{std::numeric_limits<std::int64_t>::min(), "NaT"}));

struct PositionCase {
    double position;
    std::optional<std::int64_t> ns;
};

class WholeNanoseconds : public ::testing::TestWithParam<PositionCase> {};

TEST_P(WholeNanoseconds, TruncatesTowardZeroInsideTheSpanRange) {
    EXPECT_EQ(whole_nanoseconds(GetParam().position), GetParam().ns) << GetParam().position;
}

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kTwoTo63 = 9223372036854775808.0;

INSTANTIATE_TEST_SUITE_P(
    Table, WholeNanoseconds,
    ::testing::Values(PositionCase{0.0, 0}, PositionCase{-0.0, 0}, PositionCase{1.7, 1},
                      PositionCase{-1.7, -1}, PositionCase{0.49999, 0}, PositionCase{-0.5, 0},
                      PositionCase{1.5e9, 1'500'000'000}, PositionCase{-2e8, -200'000'000},
                      PositionCase{9.2e18, 9'200'000'000'000'000'000},
                      // largest double below 2^63, and its negative
                      PositionCase{9223372036854774784.0, 9223372036854774784},
                      PositionCase{-9223372036854774784.0, -9223372036854774784},
                      PositionCase{kTwoTo63, std::nullopt}, PositionCase{-kTwoTo63, std::nullopt},
                      PositionCase{9.3e18, std::nullopt}, PositionCase{kInf, std::nullopt},
                      PositionCase{-kInf, std::nullopt},
                      PositionCase{std::numeric_limits<double>::quiet_NaN(), std::nullopt}));

}  // namespace
