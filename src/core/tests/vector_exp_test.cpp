#include "core/vector_exp.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using korvane::core::exp_values;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Distance in units in the last place between two finite doubles of the
// same sign (their bit patterns are then ordered like the values).
std::int64_t ulps_apart(double a, double b) {
    const auto ia = std::bit_cast<std::int64_t>(a);
    const auto ib = std::bit_cast<std::int64_t>(b);
    return ia > ib ? ia - ib : ib - ia;
}

std::vector<double> exp_of(const std::vector<double>& in) {
    std::vector<double> out(in.size());
    exp_values(in, out);
    return out;
}

// The largest distance from std::exp over a column, checking that both
// agree on which values are not finite.
std::int64_t worst_ulps(const std::vector<double>& in) {
    const std::vector<double> out = exp_of(in);
    std::int64_t worst = 0;
    for (std::size_t i = 0; i < in.size(); ++i) {
        const double expected = std::exp(in[i]);
        if (!std::isfinite(expected) || expected == 0) {
            EXPECT_EQ(std::bit_cast<std::uint64_t>(out[i]), std::bit_cast<std::uint64_t>(expected))
                << "x = " << in[i];
            continue;
        }
        worst = std::max(worst, ulps_apart(out[i], expected));
    }
    return worst;
}

std::vector<double> uniform(double low, double high, std::size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> draw(low, high);
    std::vector<double> values(n);
    for (double& v : values) v = draw(rng);
    return values;
}

struct ExpRange {
    const char* name;
    double low;
    double high;
};

void PrintTo(const ExpRange& c, std::ostream* os) { *os << c.name; }

class ExpAccuracy : public ::testing::TestWithParam<ExpRange> {};

TEST_P(ExpAccuracy, WithinOneUlpOfStdExp) {
    EXPECT_LE(worst_ulps(uniform(GetParam().low, GetParam().high, 200001, 7)), 1);
}

INSTANTIATE_TEST_SUITE_P(Ranges, ExpAccuracy,
                         ::testing::Values(ExpRange{"whole_range", -760.0, 720.0},
                                           ExpRange{"first_order_decay", -50.0, 0.0},
                                           ExpRange{"near_zero", -1e-3, 1e-3},
                                           ExpRange{"around_one", -2.0, 2.0},
                                           ExpRange{"subnormal_results", -745.5, -700.0},
                                           ExpRange{"near_overflow", 700.0, 710.0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Within one ulp is not all: the rest kept beside each power of two makes
// the result round like std::exp (nearly always correctly) on almost every
// value; a table that lost it would still pass the bound above.
TEST(ExpValues, RoundsLikeStdExpAlmostEverywhere) {
    for (const auto& [low, high] : {std::pair{-50.0, 0.0}, std::pair{-700.0, 700.0}}) {
        const std::vector<double> in = uniform(low, high, 200001, 5);
        const std::vector<double> out = exp_of(in);
        std::size_t same = 0;
        for (std::size_t i = 0; i < in.size(); ++i) same += out[i] == std::exp(in[i]);
        EXPECT_GE(static_cast<double>(same) / static_cast<double>(in.size()), 0.995)
            << "[" << low << ", " << high << "]";
    }
}

TEST(ExpValues, EdgeValues) {
    const std::vector<double> in = {0.0,    -0.0,  1.0,    -1.0,   1e-300, -1e-300, 708.0,
                                    -708.0, 709.0, 709.78, 709.79, -745.1, -745.2,  -1000.0,
                                    -1e300, 1e300, -kInf,  kInf,   kNaN,   -kNaN};
    const std::vector<double> out = exp_of(in);
    EXPECT_EQ(out[0], 1.0);
    EXPECT_EQ(out[1], 1.0);
    EXPECT_EQ(out[4], 1.0);
    EXPECT_EQ(out[5], 1.0);
    EXPECT_TRUE(std::isfinite(out[9]));
    EXPECT_EQ(out[10], kInf);  // overflows
    EXPECT_GT(out[11], 0.0);   // subnormal, not flushed
    EXPECT_EQ(out[13], 0.0);
    EXPECT_EQ(out[14], 0.0);
    EXPECT_EQ(out[15], kInf);
    EXPECT_EQ(out[16], 0.0);
    EXPECT_EQ(out[17], kInf);
    EXPECT_TRUE(std::isnan(out[18]));
    EXPECT_TRUE(std::isnan(out[19]));
    EXPECT_LE(worst_ulps(in), 1);
}

// Each value gives the same result wherever it sits: in the body or the
// tail of a column, and next to values that take the scalar route.
TEST(ExpValues, ResultDependsOnTheValueAlone) {
    const std::vector<double> pattern = {-0.5, 3.25, kNaN, -1e3, 0.125, 700.5, -12.0};
    std::vector<double> single(1);
    for (std::size_t length = 0; length <= 2 * pattern.size(); ++length) {
        std::vector<double> in(length);
        for (std::size_t i = 0; i < length; ++i) in[i] = pattern[(i * 3) % pattern.size()];
        const std::vector<double> out = exp_of(in);
        for (std::size_t i = 0; i < length; ++i) {
            exp_values(std::vector<double>{in[i]}, single);
            EXPECT_EQ(std::bit_cast<std::uint64_t>(out[i]), std::bit_cast<std::uint64_t>(single[0]))
                << "length " << length << " row " << i;
        }
    }
}

TEST(ExpValues, InPlace) {
    std::vector<double> values = uniform(-20.0, 20.0, 1001, 3);
    const std::vector<double> expected = exp_of(values);
    exp_values(values, values);
    EXPECT_EQ(values, expected);
}

TEST(ExpValues, RejectsSizeMismatch) {
    std::vector<double> in(3), out(2);
    EXPECT_THROW(exp_values(in, out), std::invalid_argument);
}

}  // namespace
