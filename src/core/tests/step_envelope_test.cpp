#include "core/step_envelope.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace korvane::core;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(FirstInBand, FindsTheFirstSampleNeitherAboveNorBelow) {
    EXPECT_EQ(first_in_band(std::vector<double>{5, 3, 0.5, 0}, 0, 1), 2u);
    EXPECT_EQ(first_in_band(std::vector<double>{5, 1, 0}, 0, 1), 1u);  // bound included
    EXPECT_EQ(first_in_band(std::vector<double>{5, 6}, 0, 1), 2u);     // none
    EXPECT_EQ(first_in_band(std::vector<double>{}, 0, 1), 0u);
    // A NaN sample compares false both ways, so it counts as in the band.
    EXPECT_EQ(first_in_band(std::vector<double>{5, kNaN, 0}, 0, 1), 1u);
}

TEST(FirstAtOrAfter, KeepsTheFirstOfEqualTimes) {
    const std::vector<int64_t> times{0, 10, 10, 20};
    EXPECT_EQ(first_at_or_after(times, 10), 1u);
    EXPECT_EQ(first_at_or_after(times, 11), 3u);
    EXPECT_EQ(first_at_or_after(times, -5), 0u);
    EXPECT_EQ(first_at_or_after(times, 25), 4u);
}

struct EnvelopeCase {
    const char* name;
    std::vector<double> values;
    StepEnvelope envelope;
    std::size_t inside;
};

void PrintTo(const EnvelopeCase& c, std::ostream* os) { *os << c.name; }

class StepEnvelopeCount : public ::testing::TestWithParam<EnvelopeCase> {};

TEST_P(StepEnvelopeCount, CountsSamplesBetweenTheEnvelopes) {
    EXPECT_EQ(count_inside_step_envelope(GetParam().values, GetParam().envelope),
              GetParam().inside);
}

// from (0, 1) to (9, 10), upward: top switches first, bottom last.
INSTANTIATE_TEST_SUITE_P(
    Table, StepEnvelopeCount,
    ::testing::Values(EnvelopeCase{"clean_step", {0, 1, 5, 9, 10}, {0, 1, 9, 10, 2, 3}, 5},
                      EnvelopeCase{"early_rise", {0, 9, 9, 9, 10}, {0, 1, 9, 10, 2, 3}, 4},
                      EnvelopeCase{"late_rise", {0, 0, 0, 0, 10}, {0, 1, 9, 10, 2, 3}, 4},
                      EnvelopeCase{"edges_inside", {1, 0, 10, 9, 9}, {0, 1, 9, 10, 2, 3}, 5},
                      EnvelopeCase{"nan_outside", {0, kNaN, 5, 9, 10}, {0, 1, 9, 10, 2, 3}, 4},
                      // Downward, from (9, 10) to (0, 1): bottom switches first, top last.
                      EnvelopeCase{"downward", {10, 9, 5, 0, 1}, {9, 10, 0, 1, 3, 2}, 5},
                      EnvelopeCase{"switch_before_start", {9, 10}, {0, 1, 9, 10, 0, 0}, 2},
                      EnvelopeCase{"switch_after_end", {0, 1}, {0, 1, 9, 10, 7, 9}, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StepEnvelopeCount, LongColumnAgreesWithOneByOne) {
    // Long and odd-sized, so the wide loops and their tails both count.
    std::vector<double> values(100003);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = (i % 13) * 0.1 - 0.2;
    values[77] = kNaN;
    const StepEnvelope envelope{0.0, 0.5, 0.3, 1.0, 40001, 60007};
    std::size_t want = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double low = i < envelope.bottom_switch ? envelope.from_low : envelope.to_low;
        const double high = i < envelope.top_switch ? envelope.from_high : envelope.to_high;
        want += (values[i] >= low && values[i] <= high);
    }
    EXPECT_EQ(count_inside_step_envelope(values, envelope), want);
}

TEST(StepRises, OpenBandsAreComparedByTheirFiniteEdges) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double from_low, from_high, to_low, to_high;
        bool rises;
    } cases[] = {
        {4, 6, -1, 1, false},            // closed bands: by their centres
        {0, 10, 1, 2, false},            // a wide band above a narrow one's centre
        {1, 1, 1, 1, true},              // equal bands count as up
        {4, inf, -1, inf, false},        // both open above: by the lower edges
        {-1, inf, 4, inf, true},
        {-inf, 5, -inf, 0, false},       // both open below: by the upper edges
        {-inf, 0.5, 0.5, inf, true},     // open on opposite sides
        {0.5, inf, -inf, 0.5, false},
        {1e308, 1.7e308, 0, 1, false},   // a centre that (a + b) / 2 would overflow
        {-inf, inf, 0, 1, false},        // a band of every value: by both edges
        {0, 1, -inf, inf, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(step_rises(c.from_low, c.from_high, c.to_low, c.to_high), c.rises)
            << c.from_low << " " << c.from_high << " -> " << c.to_low << " " << c.to_high;
    }
}

}  // namespace
