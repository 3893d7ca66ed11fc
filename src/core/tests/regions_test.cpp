/*
 * Checks the kernels that mark the samples of a signal lying in a region of a band, or crossing a
 * level, as one bit per sample in 64-bit words. Shared case tables run through three routes that
 * must agree: the direct kernels, the route over per-sample label bytes, and the search for the
 * first match. Random signals are compared with a plain loop that spells out the definition. The
 * sample-by-sample walk has its own table, because it looks back across a whole stay in the band
 * where the masks look only at the previous sample. The remaining tests cover finding, gathering
 * and spreading the marks.
 */
#include "core/regions.hpp"
#include "core/tests/kernel_sets_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using korvane::core::Band;
using korvane::core::band_rule;
using korvane::core::EdgeDirections;
using korvane::core::Region;
using korvane::core::RegionWalk;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using Words = std::vector<std::uint64_t>;

// Fresh words hold garbage, so a kernel that forgets to write one shows.
Words words_for(std::size_t n) { return Words(korvane::core::words_for(n), 0xA5A5A5A5A5A5A5A5u); }

// Turns the mask into sample indices, with sample k at bit k % 64 of word k / 64. It reads the
// last word to its end instead of stopping at n, so stray bits behind the last sample are reported
// too.
std::vector<std::size_t> positions(const Words& words, std::size_t n) {
    std::vector<std::size_t> out;
    for (std::size_t k = 0; k < words.size() * 64; ++k) {
        if ((words[k / 64] >> (k % 64)) & 1) {
            EXPECT_LT(k, n) << "mark past the last sample";
            out.push_back(k);
        }
    }
    return out;
}

// The shared way into the mask kernel: it derives the comparison rule from the searched pair of
// regions and checks, on each call, that the returned count equals the number of bits set.
std::vector<std::size_t> region_search(const std::vector<double>& x, Band band, Region region,
                                       std::optional<Region> from) {
    Words words = words_for(x.size());
    const std::size_t count =
        korvane::core::region_bits(x, band, band_rule(region, from), region, from, words);
    const auto found = positions(words, x.size());
    EXPECT_EQ(count, found.size());
    return found;
}

// Feeds the samples one at a time in order, since the walk carries its state from push to push,
// and records the index whenever a push reports a match.
std::vector<std::size_t> walk(const std::vector<double>& x, Band band, Region region,
                              std::optional<Region> from) {
    RegionWalk w(region, from);
    std::vector<std::size_t> out;
    for (std::size_t k = 0; k < x.size(); ++k) {
        if (w.push(korvane::core::walk_label(x[k], band))) out.push_back(k);
    }
    return out;
}

// Serves both the mask tests and the walk tests. An empty "from" asks for each member of the
// region; otherwise a sample also needs the right past, and the first sample, having none, can
// never match.
struct RegionCase {
    std::string id;
    std::vector<double> samples;
    Band band;
    Region region;
    std::optional<Region> from;
    std::vector<std::size_t> expected;
};

void PrintTo(const RegionCase& c, std::ostream* os) { *os << c.id; }

class RegionMask : public ::testing::TestWithParam<RegionCase> {};

TEST_P(RegionMask, MarksTheExpectedSamples) {
    const RegionCase& c = GetParam();
    EXPECT_EQ(region_search(c.samples, c.band, c.region, c.from), c.expected);
}

TEST_P(RegionMask, BitsPathAgrees) {
    // The generic path classifies each sample itself and hands over bits.
    const RegionCase& c = GetParam();
    const auto rule = band_rule(c.region, c.from);
    std::vector<std::uint8_t> labels;
    for (double x : c.samples) {
        // The rule decides which region a sample on a bound belongs to. Searching Above from Below
        // at level 5, a 5 gets the below bit and not the above bit. NaN fails both comparisons and
        // gets no bit, which is how "at" is encoded.
        const bool above = rule.above_inclusive ? x >= c.band.high : x > c.band.high;
        const bool below = rule.below_inclusive ? x <= c.band.low : x < c.band.low;
        labels.push_back(static_cast<std::uint8_t>((above ? korvane::core::kAboveBit : 0) |
                                                   (below ? korvane::core::kBelowBit : 0)));
    }
    Words words = words_for(labels.size());
    const std::size_t count =
        korvane::core::region_bits_from_labels(labels, c.region, c.from, words);
    EXPECT_EQ(positions(words, labels.size()), c.expected);
    EXPECT_EQ(count, c.expected.size());
}

// The search stops early, so it is tied to the mask: it must return the lowest marked index, and
// nothing when the mask is empty.
TEST_P(RegionMask, FirstMatchIsFirstOfMask) {
    const RegionCase& c = GetParam();
    const auto rule = band_rule(c.region, c.from);
    const auto first = korvane::core::first_in_region(c.samples, c.band, rule, c.region, c.from);
    if (c.expected.empty()) {
        EXPECT_FALSE(first.has_value());
    } else {
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(*first, c.expected.front());
    }
}

// An ordinary band with room inside, and one that is a single level, where only the value 5 itself
// can lie between the bounds.
const Band k46{4, 6};
const Band k55{5, 5};

// In "at_from_outside" the samples 1, 4 and 6 follow 7, 3 and 8, while sample 2 follows a 5 that
// is already in the band. In "transition_up_from_level" the 5 counts as below, so the 6 after it
// is marked although the signal came from above. In "transition_nan_in_neither" the 6 after NaN is
// not marked, only the one after 4. NaN bounds make each comparison false, so the whole signal is
// "at".
INSTANTIATE_TEST_SUITE_P(
    Table, RegionMask,
    ::testing::Values(
        RegionCase{"empty", {}, k46, Region::At, std::nullopt, {}},
        RegionCase{"empty_with_from", {}, k46, Region::At, Region::Outside, {}},
        RegionCase{"no_from_every_member",
                   {5, 7, 8, 5, 3, 9},
                   k46,
                   Region::Above,
                   std::nullopt,
                   {1, 2, 5}},
        RegionCase{"bounds_are_at", {4, 6, 3.999, 6.001}, k46, Region::At, std::nullopt, {0, 1}},
        RegionCase{"outside", {4, 7, 5, 3}, k46, Region::Outside, std::nullopt, {1, 3}},
        RegionCase{"first_sample_never_entered", {7, 8, 5}, k46, Region::Above, Region::Above, {1}},
        RegionCase{"above_from_outside",
                   {7, 8, 5, 7, 3, 8, 9},
                   k46,
                   Region::Above,
                   Region::Outside,
                   {1, 5, 6}},
        RegionCase{
            "at_from_outside", {7, 5, 5, 3, 5, 8, 5}, k46, Region::At, Region::Outside, {1, 4, 6}},
        RegionCase{"same_region_run_but_first",
                   {7, 8, 5, 9, 9, 9},
                   k46,
                   Region::Above,
                   Region::Above,
                   {1, 4, 5}},
        RegionCase{"nan_is_at", {kNaN, 7, kNaN}, k46, Region::At, std::nullopt, {0, 2}},
        RegionCase{"nan_entered_from_above", {7, kNaN}, k46, Region::At, Region::Above, {1}},
        RegionCase{"single_level_at", {4, 5, 5.0000001, 5}, k55, Region::At, std::nullopt, {1, 3}},
        RegionCase{
            "transition_up_through_level", {4, 5, 6}, k55, Region::Above, Region::Below, {2}},
        RegionCase{"transition_up_from_level", {6, 5, 6}, k55, Region::Above, Region::Below, {2}},
        RegionCase{
            "transition_down_through_level", {6, 5, 4}, k55, Region::Below, Region::Above, {2}},
        RegionCase{"transition_down_from_level", {4, 5, 4}, k55, Region::Below, Region::Above, {2}},
        RegionCase{"transition_nan_in_neither",
                   {4, kNaN, 6, 4, 6},
                   k55,
                   Region::Above,
                   Region::Below,
                   {4}},
        RegionCase{
            "nan_band_all_at", {1, 2, 3}, Band{kNaN, kNaN}, Region::At, std::nullopt, {0, 1, 2}},
        RegionCase{"infinite_samples",
                   {-INFINITY, 5, INFINITY},
                   k46,
                   Region::Outside,
                   std::nullopt,
                   {0, 2}}),
    [](const auto& info) { return info.param.id; });

// Every test below that reads whole blocks runs once per kernel set.
using korvane::core::testing::for_each_kernel_set;

TEST(RegionMaskBlocks, FirstMatchAcrossBlockBoundaries) {
    for_each_kernel_set([] {
        // first_in_region works in blocks; a match and its predecessor may lie
        // in different blocks.
        for (std::size_t at : {0u, 1u, 4095u, 4096u, 4097u, 8191u, 8192u, 9999u}) {
            std::vector<double> x(10000, 0.0);
            x[at] = 10.0;
            // The default rule is enough here: 0 and 10 are never on the bounds 4 and 6, so it
            // makes no difference whether these are inclusive.
            auto first = korvane::core::first_in_region(x, k46, {}, Region::Above, std::nullopt);
            ASSERT_TRUE(first.has_value()) << at;
            EXPECT_EQ(*first, at);
            // Entered from "below": x[at - 1] is 0, below the band.
            first = korvane::core::first_in_region(x, k46, {}, Region::Above, Region::Below);
            // With the peak on the first sample there is no predecessor to enter from, and no
            // other sample is above the band.
            if (at == 0) {
                EXPECT_FALSE(first.has_value());
            } else {
                ASSERT_TRUE(first.has_value()) << at;
                EXPECT_EQ(*first, at);
            }
        }
    });
}

TEST(RegionMaskBlocks, PredecessorInPreviousBlock) {
    for_each_kernel_set([] {
        // 63, 127 and 4095 end a 64-bit word, and 4095 also ends a block, so the predecessor's
        // state has to be carried over. For 64 both samples share a word, as a contrast.
        for (std::size_t last : {63u, 64u, 127u, 4095u}) {
            // 5 lies inside the band, so the signal is "at" everywhere except at the single peak,
            // and the sample right after the peak is the only entry from above.
            std::vector<double> x(9000, 5.0);
            x[last] = 10.0;  // "above", the predecessor of the next sample
            const auto first =
                korvane::core::first_in_region(x, k46, {}, Region::At, Region::Above);
            ASSERT_TRUE(first.has_value());
            EXPECT_EQ(*first, last + 1);
            Words words = words_for(x.size());
            EXPECT_EQ(korvane::core::region_bits(x, k46, {}, Region::At, Region::Above, words), 1u);
            EXPECT_EQ(positions(words, x.size()), std::vector<std::size_t>{last + 1});
        }
    });
}

TEST(RegionMaskRandom, MatchesReference) {
    for_each_kernel_set([] {
        std::mt19937 gen(7);
        std::uniform_int_distribution<int> pick(0, 9);
        std::vector<double> x(20000);
        // About one sample in ten is NaN; the others take a second draw from 0 to 9. Small whole
        // numbers hit the bounds 3, 5 and 6 often, which is where strict and inclusive comparisons
        // differ.
        for (double& v : x) v = pick(gen) == 0 ? kNaN : pick(gen);
        for (Region region : {Region::At, Region::Above, Region::Below, Region::Outside}) {
            for (std::optional<Region> from :
                 {std::optional<Region>{}, std::optional<Region>{Region::At},
                  std::optional<Region>{Region::Above}, std::optional<Region>{Region::Below},
                  std::optional<Region>{Region::Outside}}) {
                // A transition between Above and Below is tried on the single level 5, the other
                // pairs on a band with some width.
                const Band band =
                    korvane::core::is_transition_search(region, from) ? k55 : Band{3, 6};
                const auto rule = band_rule(region, from);
                // The definition written out for one sample: the rule settles the bounds, and the
                // region is read from the two answers. NaN makes both false and so lands in At.
                auto in = [&](double v, Region r) {
                    const bool above = rule.above_inclusive ? v >= band.high : v > band.high;
                    const bool below = rule.below_inclusive ? v <= band.low : v < band.low;
                    switch (r) {
                        case Region::At: return !(above || below);
                        case Region::Above: return above;
                        case Region::Below: return below;
                        case Region::Outside: return above || below;
                    }
                    // Each region returns inside the switch; this line only gives the lambda a
                    // value on the remaining path.
                    return false;
                };
                std::vector<std::size_t> expected;
                for (std::size_t k = 0; k < x.size(); ++k) {
                    // The k > 0 test has to come before the look back, or the first sample would
                    // read in front of the column.
                    if (in(x[k], region) && (!from || (k > 0 && in(x[k - 1], *from)))) {
                        expected.push_back(k);
                    }
                }
                EXPECT_EQ(region_search(x, band, region, from), expected);
            }
        }
    });
}

TEST(WideSamples, CompareInTheirOwnWidth) {
    // Just above 1 and just below 0 in long double: both round onto a bound
    // as doubles; neither is at the band [0, 1].
    const long double above_one = 1.0L + std::numeric_limits<long double>::epsilon();
    // The smallest step below zero: as a double it would round to zero, which lies on the lower
    // bound and therefore inside the band.
    const long double below_zero = -std::numeric_limits<long double>::denorm_min();
    const std::vector<long double> x{0.5L, above_one, 1.0L, below_zero, 0.0L,
                                     std::numeric_limits<long double>::quiet_NaN(), above_one};
    // The same check as region_search, repeated because that helper takes doubles and would round
    // away the very difference under test.
    const auto search = [&](Band band, Region region, std::optional<Region> from) {
        Words words = words_for(x.size());
        const std::size_t count =
            korvane::core::region_bits(x, band, band_rule(region, from), region, from, words);
        const std::vector<std::size_t> found = positions(words, x.size());
        EXPECT_EQ(count, found.size());
        return found;
    };
    EXPECT_EQ(search(Band{0, 1}, Region::Outside, {}), (std::vector<std::size_t>{1, 3, 6}));
    EXPECT_EQ(search(Band{0, 1}, Region::At, {}), (std::vector<std::size_t>{0, 2, 4, 5}));
    // Entries: the follower of a sample on a bound looks back at it exactly.
    EXPECT_EQ(search(Band{0, 1}, Region::At, Region::Above), (std::vector<std::size_t>{2}));
    // Outside a transition NaN counts as "at", so sample 6, which follows the NaN, is an entry
    // just like sample 1.
    EXPECT_EQ(search(Band{0, 1}, Region::Above, Region::At), (std::vector<std::size_t>{1, 6}));
    // NaN lies in no region of a transition: 6 follows it.
    EXPECT_EQ(search(Band{1, 1}, Region::Above, Region::Below), (std::vector<std::size_t>{1}));
}

TEST(WideSamples, AgreeWithDoublesWhereTheyAreDoubles) {
    std::mt19937 gen(9);
    std::uniform_int_distribution<int> pick(0, 9);
    std::vector<double> x(40001);  // over two chunks, seams included
    for (double& v : x) v = pick(gen) == 0 ? kNaN : pick(gen);
    // Widening a double to long double is exact, so both columns hold the same values and the two
    // kernels must mark the same samples.
    const std::vector<long double> wide(x.begin(), x.end());
    for (Region region : {Region::At, Region::Above, Region::Below, Region::Outside}) {
        for (std::optional<Region> from : {std::optional<Region>{}, std::optional<Region>{Region::At}}) {
            const auto rule = band_rule(region, from);
            Words narrow_words = words_for(x.size());
            Words wide_words = words_for(x.size());
            EXPECT_EQ(korvane::core::region_bits(wide, Band{3, 6}, rule, region, from, wide_words),
                      korvane::core::region_bits(x, Band{3, 6}, rule, region, from, narrow_words));
            // Whole words are compared, so the bits behind the last sample have to agree too:
            // 40001 samples leave just one in use in the last word.
            EXPECT_EQ(wide_words, narrow_words);
        }
    }
    // The first match across stretches, with entries whose predecessor ends
    // the stretch before.
    for (std::size_t at : {std::size_t{0}, std::size_t{4095}, std::size_t{4096}, std::size_t{9000}}) {
        // 4 lies in the band and 7 above it, which makes sample "at" the only match.
        std::vector<long double> long_run(10000, 4.0L);
        long_run[at] = 7.0L;
        const std::optional<std::size_t> first =
            korvane::core::first_in_region(long_run, Band{3, 6}, {}, Region::Above, std::nullopt);
        EXPECT_EQ(first, std::optional<std::size_t>{at});
        if (at > 0) {
            // Coming back into the band happens one sample after the peak. For a peak at 4095 the
            // entry is 4096, so the peak's label has to survive the seam.
            const std::optional<std::size_t> entry = korvane::core::first_in_region(
                long_run, Band{3, 6}, {}, Region::At, std::optional<Region>{Region::Above});
            EXPECT_EQ(entry, std::optional<std::size_t>{at + 1});
        }
    }
    // A signal that stays below the band must be searched to its end and give an empty result.
    EXPECT_FALSE(korvane::core::first_in_region(std::vector<long double>(5000, 1.0L), Band{3, 6}, {},
                                                Region::Above, std::nullopt));
    // The same agreement for edges, for which each sample is also compared with its predecessor.
    for (EdgeDirections d : {EdgeDirections{true, false}, EdgeDirections{true, true}}) {
        Words narrow_words = words_for(x.size());
        Words wide_words = words_for(x.size());
        EXPECT_EQ(korvane::core::edge_bits(wide, 5, d, wide_words),
                  korvane::core::edge_bits(x, 5, d, narrow_words));
        EXPECT_EQ(wide_words, narrow_words);
    }
}

TEST(DoubleLabels, AgreeWithTheKernels) {
    std::mt19937 gen(5);
    std::uniform_int_distribution<int> pick(0, 9);
    std::vector<double> x(5003);
    for (double& v : x) v = pick(gen) == 0 ? kNaN : pick(gen);
    std::vector<std::uint8_t> labels(x.size());
    for (Region region : {Region::At, Region::Above, Region::Below, Region::Outside}) {
        for (std::optional<Region> from : {std::optional<Region>{}, std::optional<Region>{Region::Below}}) {
            const Band band = korvane::core::is_transition_search(region, from) ? k55 : Band{3, 6};
            const auto rule = band_rule(region, from);
            Words kernel = words_for(x.size());
            Words from_labels = words_for(x.size());
            // Labels are written first and then turned into marks. The buffer is reused for each
            // pair of regions, so it has to be refilled with the current band and rule before it
            // is read.
            korvane::core::region_labels(x, band, rule, labels);
            EXPECT_EQ(korvane::core::region_bits_from_labels(labels, region, from, from_labels),
                      korvane::core::region_bits(x, band, rule, region, from, kernel));
            EXPECT_EQ(from_labels, kernel);
        }
    }
    for (EdgeDirections d : {EdgeDirections{true, false}, EdgeDirections{false, true},
                             EdgeDirections{true, true}}) {
        Words kernel = words_for(x.size());
        Words from_labels = words_for(x.size());
        // Edge labels use the same byte buffer but carry other bits than region labels, so every
        // sample must be labelled afresh for the edge calls.
        korvane::core::edge_labels(x, 5, d, labels);
        EXPECT_EQ(korvane::core::edge_bits_from_labels(labels, d, from_labels),
                  korvane::core::edge_bits(x, 5, d, kernel));
        EXPECT_EQ(from_labels, kernel);
    }
}

TEST(WideSamples, EdgesAtTheLevelInTheirOwnWidth) {
    // Between 4 and 8 neighbouring values are four epsilons apart, so this is the next long double
    // above 5.
    const long double just_above = 5.0L + 4 * std::numeric_limits<long double>::epsilon();
    const std::vector<long double> x{4.0L, just_above, 5.0L, 4.0L, 5.0L};
    Words words = words_for(x.size());
    // As doubles the second sample is the level itself: no edge at 1 or 2.
    EXPECT_EQ(korvane::core::edge_bits(x, 5.0, EdgeDirections{true, true}, words), 3u);
    // Sample 1 rises from 4 past the level, sample 2 comes down onto it from just above, and
    // sample 4 rises onto it from 4. Sample 3 leaves the level downwards, but its predecessor was
    // on the level and not above it, so it is no edge.
    EXPECT_EQ(positions(words, x.size()), (std::vector<std::size_t>{1, 2, 4}));
    // With falling edges alone only the step from just above 5 down to 5 is left.
    EXPECT_EQ(korvane::core::edge_bits(x, 5.0, EdgeDirections{false, true}, words), 1u);
    EXPECT_EQ(positions(words, x.size()), (std::vector<std::size_t>{2}));
}

// ---------------------------------------------------------------------------
// Edges

struct EdgeCase {
    // One edge search: reaching the level is enough for an edge, but the sample before must lie
    // strictly on the other side.
    std::string id;
    std::vector<double> samples;
    double level;
    EdgeDirections directions;
    std::vector<std::size_t> expected;
};

void PrintTo(const EdgeCase& c, std::ostream* os) { *os << c.id; }

class EdgeMask : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(EdgeMask, MarksTheExpectedSamples) {
    const EdgeCase& c = GetParam();
    Words words = words_for(c.samples.size());
    const std::size_t count = korvane::core::edge_bits(c.samples, c.level, c.directions, words);
    EXPECT_EQ(positions(words, c.samples.size()), c.expected);
    EXPECT_EQ(count, c.expected.size());
}

TEST_P(EdgeMask, BitsPathAgrees) {
    const EdgeCase& c = GetParam();
    std::vector<std::uint8_t> labels;
    for (double x : c.samples) {
        // Four separate bits are needed because a sample on the level is both at-or-above and
        // at-or-below. An edge pairs an inclusive bit of the sample with a strict bit of its
        // predecessor. NaN sets none of them, so neither NaN nor the sample after it can be an
        // edge.
        labels.push_back(
            static_cast<std::uint8_t>((x >= c.level ? korvane::core::kAtOrAboveBit : 0) |
                                      (x < c.level ? korvane::core::kBelowLevelBit : 0) |
                                      (x <= c.level ? korvane::core::kAtOrBelowBit : 0) |
                                      (x > c.level ? korvane::core::kAboveLevelBit : 0)));
    }
    Words words = words_for(labels.size());
    const std::size_t count = korvane::core::edge_bits_from_labels(labels, c.directions, words);
    EXPECT_EQ(positions(words, labels.size()), c.expected);
    EXPECT_EQ(count, c.expected.size());
}

TEST(EdgeMaskRandom, MatchesReference) {
    for_each_kernel_set([] {
        std::mt19937 gen(11);
        std::uniform_int_distribution<int> pick(0, 9);
        std::vector<double> x(10007);
        for (double& v : x) v = pick(gen) == 0 ? kNaN : pick(gen);
        for (EdgeDirections d : {EdgeDirections{true, false}, EdgeDirections{false, true},
                                 EdgeDirections{true, true}}) {
            std::vector<std::size_t> expected;
            // Starts at 1, since the first sample has no predecessor and is never an edge.
            for (std::size_t k = 1; k < x.size(); ++k) {
                const bool up = x[k] >= 5 && x[k - 1] < 5;
                const bool down = x[k] <= 5 && x[k - 1] > 5;
                // A predecessor cannot be both below and above 5, so no sample is a rising and a
                // falling edge at once, and with both directions the two sets simply add up.
                if ((d.rising && up) || (d.falling && down)) expected.push_back(k);
            }
            Words words = words_for(x.size());
            EXPECT_EQ(korvane::core::edge_bits(x, 5, d, words), expected.size());
            EXPECT_EQ(positions(words, x.size()), expected);
        }
    });
}

constexpr EdgeDirections kRising{.rising = true, .falling = false};
constexpr EdgeDirections kFalling{.rising = false, .falling = true};
constexpr EdgeDirections kBoth{.rising = true, .falling = true};

// In "both_is_union" samples 1 and 4 rise to the level or past it and samples 3 and 6 fall to it
// or past it. Sample 5 goes from 5 to 6 and is no edge, because the level was already reached at
// sample 4. A NaN level makes each comparison false and yields nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, EdgeMask,
    ::testing::Values(EdgeCase{"empty", {}, 5, kBoth, {}}, EdgeCase{"single", {6}, 5, kBoth, {}},
                      EdgeCase{"reach_level_is_edge", {4, 5, 6}, 5, kRising, {1}},
                      EdgeCase{"touch_from_below_rising", {4, 5, 4}, 5, kRising, {1}},
                      EdgeCase{"touch_from_below_falling", {4, 5, 4}, 5, kFalling, {}},
                      EdgeCase{"falling_through", {6, 5, 4}, 5, kFalling, {1}},
                      EdgeCase{"both_is_union", {4, 6, 6, 4, 5, 6, 5}, 5, kBoth, {1, 3, 4, 6}},
                      EdgeCase{"staying_on_level", {4, 5, 5, 5}, 5, kBoth, {1}},
                      EdgeCase{"first_sample_never", {6, 4}, 5, kRising, {}},
                      EdgeCase{"nan_and_follower_never", {4, kNaN, 6, 4, 6}, 5, kRising, {4}},
                      EdgeCase{"nan_level", {4, 6}, kNaN, kBoth, {}}),
    [](const auto& info) { return info.param.id; });

// ---------------------------------------------------------------------------
// Runs, gathering and spreading of marks

Words marks_at(std::size_t n, std::initializer_list<std::size_t> marked) {
    // Starts from zeroed words, not the garbage that words_for supplies, because here the words
    // are input and each set bit is read as a mark.
    Words words(korvane::core::words_for(n), 0);
    for (std::size_t k : marked) words[k / 64] |= std::uint64_t{1} << (k % 64);
    return words;
}

TEST(SingleRun, FindsOneUnbrokenRun) {
    using korvane::core::single_run;
    // No marks at all still count as one run, the empty one from 0 to 0; an empty optional is kept
    // for marks that are broken up.
    auto run = single_run(marks_at(200, {}));
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->begin, 0u);
    EXPECT_EQ(run->end, 0u);

    Words words = marks_at(200, {});
    // The run covers the end of word 0, all of word 1 and the first two bits of word 2, so it has
    // to be joined over two word boundaries.
    for (std::size_t k = 60; k < 130; ++k) words[k / 64] |= std::uint64_t{1} << (k % 64);
    run = single_run(words);
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->begin, 60u);
    EXPECT_EQ(run->end, 130u);

    run = single_run(marks_at(128, {127}));  // up to the last sample of a full word
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->begin, 127u);
    EXPECT_EQ(run->end, 128u);

    // Three ways to break a run: a gap within one word, unmarked words between two marks, and a
    // run that crosses into the next word and breaks there, at 65.
    EXPECT_FALSE(single_run(marks_at(200, {3, 5})).has_value());
    EXPECT_FALSE(single_run(marks_at(200, {3, 150})).has_value());
    EXPECT_FALSE(single_run(marks_at(200, {63, 64, 66})).has_value());
}

TEST(GatherMarked, CopiesMarkedValuesInOrder) {
    std::vector<std::int64_t> source(300);
    for (std::size_t k = 0; k < source.size(); ++k) source[k] = static_cast<std::int64_t>(k) * 10;
    Words words = marks_at(300, {0, 5, 299});
    for (std::size_t k = 64; k < 128; ++k) words[1] |= std::uint64_t{1} << (k % 64);  // full word
    // 0, 5 and 299 plus the 64 samples of word 1 make 67 marks, so the target fits exactly. Values
    // are ten times their index: entry 2 is sample 64 and entry 65 is sample 127.
    std::vector<std::int64_t> target(67);
    EXPECT_EQ(korvane::core::gather_marked(words, source, target), 67u);
    EXPECT_EQ(target[0], 0);
    EXPECT_EQ(target[1], 50);
    EXPECT_EQ(target[2], 640);
    EXPECT_EQ(target[65], 1270);
    EXPECT_EQ(target[66], 2990);
    // A short target is never written past its end.
    std::vector<std::int64_t> short_target(3);
    // The return value is the number of values written, not the number of marks, so it is limited
    // by the target's size.
    EXPECT_EQ(korvane::core::gather_marked(words, source, short_target), 3u);
}

TEST(GatherMarked, LongRunsAtAnyTargetAlignmentAndCut) {
    // Long runs take another copy path; the result must not depend on the
    // run lengths, on where the target starts, or on a target that ends
    // inside a run.
    const std::size_t n = 6000;
    std::vector<std::int64_t> source(n);
    for (std::size_t k = 0; k < n; ++k) source[k] = static_cast<std::int64_t>(k) * 7 - 3;
    Words words(korvane::core::words_for(n), 0);
    std::vector<std::int64_t> expected;
    // Sets the marks and appends the matching source values in one go. The runs have to be added
    // in rising order without overlap, or the expected list would not match the order in which
    // values are gathered.
    auto mark_run = [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) {
            words[k / 64] |= std::uint64_t{1} << (k % 64);
            expected.push_back(source[k]);
        }
    };
    mark_run(3, 5);
    // 511 and 512 samples, then 1031 and 3439, put runs on both sides of a likely length limit,
    // with single and very short runs between them.
    mark_run(64, 64 + 511);
    mark_run(640, 640 + 512);
    mark_run(1216, 1216 + 1024 + 7);
    mark_run(2500, 2501);
    mark_run(2560, 5999);
    for (std::size_t shift : {0u, 1u}) {
        // A size of 600 ends inside the run of 512, which fills entries 513 to 1024, and 1500 ends
        // inside the run of 1031 that follows it.
        for (std::size_t size : {expected.size(), std::size_t{600}, std::size_t{1500}}) {
            std::vector<std::int64_t> buffer(size + shift, -1);
            // Shifting by one element moves the start of the target by eight bytes, so the copy
            // meets two different alignments.
            std::span<std::int64_t> target(buffer.data() + shift, size);
            ASSERT_EQ(korvane::core::gather_marked(words, source, target), size);
            EXPECT_TRUE(std::equal(target.begin(), target.end(), expected.begin()))
                << "shift " << shift << " size " << size;
            if (shift == 1) {
                // The element in front of the target holds a value that is not in the source and
                // must still be there, which shows that aligning the copy does not write
                // backwards.
                EXPECT_EQ(buffer[0], -1);
            }
        }
    }
}

TEST(SpreadMarks, OneBytePerSample) {
    // Filled with 9 so that a byte left unwritten is noticed: unmarked samples have to be set to 0
    // and not just skipped.
    std::vector<std::uint8_t> bytes(70, 9);
    korvane::core::spread_marks(marks_at(70, {1, 64, 69}), bytes);
    for (std::size_t k = 0; k < bytes.size(); ++k) {
        EXPECT_EQ(bytes[k], (k == 1 || k == 64 || k == 69) ? 1 : 0) << k;
    }
}

// ---------------------------------------------------------------------------
// Sample-by-sample walk

class Walk : public ::testing::TestWithParam<RegionCase> {};

TEST_P(Walk, RecordsTheExpectedSamples) {
    const RegionCase& c = GetParam();
    EXPECT_EQ(walk(c.samples, c.band, c.region, c.from), c.expected);
}

// A band with some width around the level, so that a crossing through its inside is covered as
// well as one over the single level.
const Band k4555{4.5, 5.5};

// For the walk a sample leaving the band is judged by the region before the whole stay in it. So
// {4, 5, 5, 6} gives a rise at 3, while {6, 5, 6} gives none, although the mask marks it. A stay
// that began the signal has no region before it, so {5, 6} gives nothing. In "above_from_outside"
// sample 3 counts because the signal was above before its stay at 5.
INSTANTIATE_TEST_SUITE_P(
    Table, Walk,
    ::testing::Values(
        RegionCase{"empty", {}, k46, Region::At, std::nullopt, {}},
        RegionCase{
            "no_from_every_member", {5, 7, 8, 5, 9}, k46, Region::Above, std::nullopt, {1, 2, 4}},
        RegionCase{"level_up_direct", {4, 6}, k55, Region::Above, Region::Below, {1}},
        RegionCase{"level_up_through_band", {4, 5, 5, 6}, k55, Region::Above, Region::Below, {3}},
        RegionCase{"wide_band_crossing", {4, 5, 6}, k4555, Region::Above, Region::Below, {2}},
        RegionCase{"run_before_band_was_above", {6, 5, 6}, k55, Region::Above, Region::Below, {}},
        RegionCase{"band_run_began_signal", {5, 6}, k55, Region::Above, Region::Below, {}},
        RegionCase{"above_from_outside",
                   {7, 8, 5, 7, 3, 8, 5, 9},
                   k46,
                   Region::Above,
                   Region::Outside,
                   {1, 3, 5, 7}},
        RegionCase{"leaves_initial_band_run", {5, 5, 7}, k46, Region::Above, Region::Outside, {}},
        RegionCase{"at_from_outside", {7, 5, 5, 3, 5}, k46, Region::At, Region::Outside, {1, 4}},
        RegionCase{"first_never_with_from", {7}, k46, Region::Above, Region::At, {}},
        RegionCase{"nan_is_at", {7, kNaN, 7}, k46, Region::At, Region::Above, {1}},
        RegionCase{"nan_band_run", {3, kNaN, 7}, k46, Region::Above, Region::Below, {2}}),
    [](const auto& info) { return info.param.id; });

TEST(WalkLabel, AboveIsAskedFirst) {
    // With an inverted band a sample is both > high and < low; "above" wins.
    EXPECT_EQ(korvane::core::walk_label(5, Band{6, 4}), korvane::core::WalkLabel::Above);
    // NaN fails both comparisons and falls through to the band.
    EXPECT_EQ(korvane::core::walk_label(kNaN, k46), korvane::core::WalkLabel::At);
}

TEST(TransitionRule, ClosesTheSideBeingLeft) {
    // A transition needs both Above and Below as its ends; with no "from", or with Outside, the
    // search is an ordinary one.
    EXPECT_FALSE(korvane::core::is_transition_search(Region::Above, std::nullopt));
    EXPECT_FALSE(korvane::core::is_transition_search(Region::Above, Region::Outside));
    // Going up, a sample on the bound still counts as below, so the rise is complete only when the
    // signal is strictly above. Going down is the mirror image.
    const auto up = band_rule(Region::Above, Region::Below);
    EXPECT_FALSE(up.above_inclusive);
    EXPECT_TRUE(up.below_inclusive);
    const auto down = band_rule(Region::Below, Region::Above);
    EXPECT_TRUE(down.above_inclusive);
    EXPECT_FALSE(down.below_inclusive);
    // In an ordinary search both sides are strict, so samples on either bound belong to the band
    // itself.
    const auto plain = band_rule(Region::At, Region::Below);
    EXPECT_FALSE(plain.above_inclusive || plain.below_inclusive);
}

}  // namespace
