#include "core/rolling_extremes.hpp"
#include "core/tests/column_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

using namespace korvane::core;
using korvane::core::testing::expect_same_column;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The window of a centred rolling extreme, spelled out row by row.
std::vector<double> brute_rolling(const std::vector<double>& in, std::size_t window, bool max) {
    const long n = static_cast<long>(in.size());
    const long after = (static_cast<long>(window) - 1) / 2;
    const long before = static_cast<long>(window) - 1 - after;
    std::vector<double> out(in.size());
    for (long i = 0; i < n; ++i) {
        double best = kNaN;
        for (long k = std::max(0L, i - before); k <= std::min(n - 1, i + after); ++k) {
            if (std::isnan(in[k])) continue;
            if (std::isnan(best) || (max ? in[k] > best : in[k] < best)) best = in[k];
        }
        out[i] = best;
    }
    return out;
}

TEST(RollingCentred, MatchesTheSpelledOutWindowForEveryLength) {
    std::mt19937 gen(7);
    std::uniform_real_distribution<double> dist(-5, 5);
    for (std::size_t n : {1u, 2u, 5u, 17u}) {
        std::vector<double> in(n);
        for (auto& v : in) v = std::round(dist(gen));  // ties exercise equal values
        for (std::size_t window : {1u, 2u, 3u, 4u, 6u, 7u, 40u}) {
            std::vector<double> hi(n), lo(n);
            rolling_max_centred(in, window, hi);
            rolling_min_centred(in, window, lo);
            expect_same_column(hi, brute_rolling(in, window, true));
            expect_same_column(lo, brute_rolling(in, window, false));
        }
    }
}

TEST(RollingCentred, LongColumnsAcrossManyStretches) {
    // Long enough for several stretches of blocks, with and without a NaN
    // (which takes the queue instead of the blocks).
    std::mt19937 gen(3);
    std::normal_distribution<double> dist(0, 1);
    std::vector<double> in(6007);
    for (auto& v : in) v = dist(gen);
    for (bool with_nan : {false, true}) {
        if (with_nan) in[100] = kNaN;
        for (std::size_t window : {2u, 3u, 10u, 99u, 2049u, 7000u}) {
            std::vector<double> hi(in.size()), lo(in.size());
            rolling_max_centred(in, window, hi);
            rolling_min_centred(in, window, lo);
            expect_same_column(hi, brute_rolling(in, window, true));
            expect_same_column(lo, brute_rolling(in, window, false));
        }
    }
}

TEST(RollingCentred, EvenWindowLeansBackwards) {
    // Window 2: a row sees itself and the row before it.
    std::vector<double> in{0, 1, 0, 0}, out(4);
    rolling_max_centred(in, 2, out);
    expect_same_column(out, {0, 1, 1, 0});
}

TEST(RollingCentred, SkipsMissingValues) {
    std::vector<double> in{kNaN, 3, kNaN, kNaN, kNaN, 1}, out(6);
    rolling_max_centred(in, 3, out);
    expect_same_column(out, {3, 3, 3, kNaN, 1, 1});
}

TEST(RollingCentred, RejectsAnEmptyWindow) {
    std::vector<double> in{1, 2}, out(2);
    EXPECT_THROW(rolling_max_centred(in, 0, out), std::invalid_argument);
}

}  // namespace
