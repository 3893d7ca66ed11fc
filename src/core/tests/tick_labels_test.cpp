/*
 * Checks the conversion of a floating-point position to a whole int64 count of nanoseconds, which
 * drops the fraction and gives no value for positions that are out of range, infinite or NaN.
 */
#include "core/tick_labels.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

namespace {

using korvane::core::whole_nanoseconds;

struct PositionCase {
    double position;
    std::optional<std::int64_t> ns;
};

class WholeNanoseconds : public ::testing::TestWithParam<PositionCase> {};

TEST_P(WholeNanoseconds, TruncatesTowardZeroInsideTheSpanRange) {
    EXPECT_EQ(whole_nanoseconds(GetParam().position), GetParam().ns) << GetParam().position;
}

constexpr double kInf = std::numeric_limits<double>::infinity();
// Exact as a double, but one more than the largest int64, so it has to be refused before any cast.
constexpr double kTwoTo63 = 9223372036854775808.0;

// Doubles just below 2^63 are 1024 apart, so the largest accepted is 2^63 - 1024. Although -2^63
// would fit an int64, it gives no value either.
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
