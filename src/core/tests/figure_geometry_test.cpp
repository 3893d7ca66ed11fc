/*
 * Pins the arithmetic behind two kinds of figure: step responses, with times in nanoseconds, view
 * edges and labels, and phasor diagrams, with a scale that grows and arrows sized by it. Tables
 * hold cases where NaN, infinity or the limits of int64_t decide the result. Results are compared
 * exactly where the moment of rounding matters, and with a tolerance where a value has no exact
 * double.
 */
#include "core/figure_geometry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>

namespace {

using namespace korvane::core;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(StepFigure, NanosecondSumsAndMidpointsDoNotOverflow) {
    EXPECT_EQ(sum_ns(1, 2), 3.0);
    EXPECT_EQ(midpoint_ns(1, 2), 1.5);
    EXPECT_EQ(midpoint_ns(-3, 0), -1.5);
    // The sum 2^64 - 2 is beyond int64_t; the nearest double is 2^64.
    EXPECT_EQ(sum_ns(kMax, kMax), 2.0 * 9223372036854775808.0);
    EXPECT_EQ(midpoint_ns(kMax, kMax), 9223372036854775808.0);
    EXPECT_EQ(midpoint_ns(kMax, -kMax), 0.0);
    // 2^53 + 1 twice: the exact sum 2^54 + 2 is rounded once, not each term.
    const std::int64_t odd = (std::int64_t{1} << 53) + 1;
    // Doubles from 2^54 on are 4 apart, so 2^54 + 2 is a tie that goes to 2^54, and half of that
    // is 2^53. In the next check the sum 2^54 + 4 is exact and gives 2^53 + 2.
    EXPECT_EQ(midpoint_ns(odd, odd), 9007199254740992.0);
    EXPECT_EQ(midpoint_ns(odd, odd + 2), 9007199254740994.0);
}

TEST(StepFigure, ViewEndsOnePermilleAfterTheLastTime) {
    // The edge is the last time multiplied by 1.001, so the margin grows with the time and is
    // nothing at 0; -1000 gives -1001.
    EXPECT_EQ(view_right_edge(1'000'000'000), 1'000'000'000 * 1.001);
    EXPECT_EQ(view_right_edge(0), 0.0);
    EXPECT_LT(view_right_edge(-1'000), -1'000.0);  // before the last sample
}

struct StepCase {
    double initial, final;
    bool falling;
};

void PrintTo(const StepCase& c, std::ostream* os) { *os << c.initial << " to " << c.final; }

class StepDirection : public ::testing::TestWithParam<StepCase> {};

// Equal values, two infinities included, and NaN on either side count as not falling, just as a
// strict less-than yields.
TEST_P(StepDirection, FallingOnlyWhenFinalIsBelowInitial) {
    EXPECT_EQ(is_falling_step(GetParam().initial, GetParam().final), GetParam().falling);
}

INSTANTIATE_TEST_SUITE_P(Table, StepDirection,
                         ::testing::Values(StepCase{0, 1, false}, StepCase{1, 0, true},
                                           StepCase{2, 2, false}, StepCase{kNaN, 0, false},
                                           StepCase{0, kNaN, false}, StepCase{-1, -5, true},
                                           StepCase{kInf, kInf, false}));

TEST(StepFigure, SteadyStateArrowSitsThreePercentInsideOneEdge) {
    // The distance is three percent of the axis height: from -1 to 1 that is 0.06, giving -0.94
    // from below or 0.94 from above. The flag picks the upper edge.
    EXPECT_DOUBLE_EQ(steady_state_arrow_height(0, 100, false), 3.0);
    EXPECT_DOUBLE_EQ(steady_state_arrow_height(0, 100, true), 97.0);
    EXPECT_DOUBLE_EQ(steady_state_arrow_height(-1, 1, false), -0.94);
    EXPECT_DOUBLE_EQ(steady_state_arrow_height(-1, 1, true), 0.94);
    EXPECT_EQ(midpoint(1, 4), 2.5);
}

TEST(StepFigure, InsideViewIncludesEdgesAndTakesLimitsInEitherOrder) {
    EXPECT_TRUE(inside_view(0.5, 0.5, 0, 1, 0, 1));
    EXPECT_TRUE(inside_view(0, 1, 0, 1, 0, 1));
    // Both axes are inverted here, so the larger limit comes first.
    EXPECT_TRUE(inside_view(0.5, 0.5, 1, 0, 1, 0));
    EXPECT_FALSE(inside_view(0.5, 999999999, 0, 1, -1, 2));
    EXPECT_FALSE(inside_view(0.5, -999999999, 0, 1, -1, 2));
    EXPECT_FALSE(inside_view(1.5, 0.5, 0, 1, 0, 1));
    // Ordered comparisons with NaN are false, so a point lacking a coordinate counts as outside.
    EXPECT_FALSE(inside_view(kNaN, 0.5, 0, 1, 0, 1));
    EXPECT_FALSE(inside_view(0.5, kNaN, 0, 1, 0, 1));
}

struct PeakCase {
    double freq, mag, phase;
    const char* text;
};

void PrintTo(const PeakCase& c, std::ostream* os) { *os << "peak at " << c.freq; }

class HarmonicPeakText : public ::testing::TestWithParam<PeakCase> {};

TEST_P(HarmonicPeakText, ThreeLinesOfTwoDecimals) {
    const PeakCase& c = GetParam();
    EXPECT_EQ(harmonic_peak_text(c.freq, c.mag, c.phase), c.text);
}

// The phase comes in radians and is shown in degrees: atan2(100, 0) is pi / 2 and reads 90.00. As
// an exact tie 0.125 goes to 0.12, while the double nearest 0.005 lies slightly above it and goes
// to 0.01. The closing bytes C2 B0 are the degree sign in UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Table, HarmonicPeakText,
    ::testing::Values(
        PeakCase{50, 100, std::atan2(100.0, 0.0), "Freq: 50.00\nMag: 100.00\nPhase: 90.00\xC2\xB0"},
        PeakCase{150, 3, std::atan2(0.0, -3.0), "Freq: 150.00\nMag: 3.00\nPhase: 180.00\xC2\xB0"},
        PeakCase{0.125, 0.005, -std::atan2(1.0, 1.0),
                 "Freq: 0.12\nMag: 0.01\nPhase: -45.00\xC2\xB0"},
        PeakCase{kNaN, kInf, 0, "Freq: nan\nMag: inf\nPhase: 0.00\xC2\xB0"}));

struct ScaleCase {
    std::int64_t scale;
    double magnitude;
    ScaleStep::Status status;
    // Compared only when status is ok; the refused cases hold 0 as a filler.
    std::int64_t next;
};

void PrintTo(const ScaleCase& c, std::ostream* os) { *os << c.scale << " and mag " << c.magnitude; }

class PhasorScale : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(PhasorScale, KeepsTheLargerWholeNumber) {
    const ScaleCase& c = GetParam();
    const ScaleStep step = next_scale(c.scale, c.magnitude);
    EXPECT_EQ(step.status, c.status);
    if (c.status == ScaleStep::Status::ok) {
        EXPECT_EQ(step.scale, c.next);
    }
}

using S = ScaleStep::Status;
// A magnitude above the scale replaces it after truncation, as 277.13 gives 277; a smaller or
// negative one leaves it as it was. 2^63 is the first double too large for int64_t, and
// 9223372036854774784, which is 2^63 - 1024, is the last one below it. Minus infinity is not above
// the scale and so is no error, unlike plus infinity.
INSTANTIATE_TEST_SUITE_P(
    Table, PhasorScale,
    ::testing::Values(ScaleCase{0, 277.13, S::ok, 277}, ScaleCase{277, 230.9, S::ok, 277},
                      ScaleCase{277, 277.9, S::ok,
                                277},  // not above the whole number: taken, truncated
                      ScaleCase{0, 0.5, S::ok, 0}, ScaleCase{5, -3, S::ok, 5},
                      ScaleCase{0, -0.5, S::ok, 0}, ScaleCase{0, kNaN, S::not_a_number, 0},
                      ScaleCase{10, kNaN, S::not_a_number, 0}, ScaleCase{0, kInf, S::too_large, 0},
                      ScaleCase{0, 9223372036854775808.0, S::too_large, 0},
                      ScaleCase{0, 9223372036854774784.0, S::ok, 9223372036854774784},
                      // exact comparison above 2^53: 2^53 + 1 > 2^53 keeps 2^53 + 1
                      ScaleCase{(std::int64_t{1} << 53) + 1, 9007199254740992.0, S::ok,
                                (std::int64_t{1} << 53) + 1},
                      ScaleCase{kMax, -kInf, S::ok, kMax}));

TEST(PhasorDiagram, ArrowWidthFollowsTheScale) {
    EXPECT_EQ(phasor_arrow_width(277), 7.0);
    // The width is 7 * scale / 277, multiplied first: 7 * 230 = 1610. Dividing first could round
    // differently and fail the exact comparison.
    EXPECT_EQ(phasor_arrow_width(230), 1610.0 / 277.0);
    EXPECT_EQ(phasor_arrow_width(10), 70.0 / 277.0);
    EXPECT_EQ(phasor_arrow_width(0), 0.0);
    // 7 * max does not fit int64_t; it is rounded once, then divided.
    EXPECT_EQ(phasor_arrow_width(kMax), 7.0 * 9223372036854775808.0 / 277.0);
}

TEST(PhasorDiagram, DegreesToRadians) {
    EXPECT_EQ(degrees_to_radians(180), M_PI);
    EXPECT_EQ(degrees_to_radians(90 + kLabelTurnDegrees), 97 * M_PI / 180);
    // pi / 2 has no exact double, so the cosine is a tiny number instead of 0.
    EXPECT_NEAR(std::cos(degrees_to_radians(90)), 0.0, 1e-15);
}

}  // namespace
