/*
 * Pins how doubles become short text: engineering_text scales by thousands and adds a suffix,
 * fixed_text writes a given number of decimals. Each has its own table of cases, and a last test
 * covers rounding. Negative zero and NaN come out differently in the two functions, so cases
 * cannot simply be moved between the tables.
 */
#include "core/engineering.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <ostream>

namespace {

using korvane::core::engineering_text;
using korvane::core::fixed_text;

struct Case {
    double num;
    const char* text;
};

class EngineeringText : public ::testing::TestWithParam<Case> {};

TEST_P(EngineeringText, MatchesWorkedExample) {
    EXPECT_EQ(engineering_text(GetParam().num), GetParam().text) << GetParam().num;
}

constexpr double kInf = std::numeric_limits<double>::infinity();

// The suffix is chosen before rounding, so 999.999 has none and reads 1000.00, not 1.00k. G is the
// largest suffix and n the smallest: 5e12 stays 5000.00G and 1e-12 shrinks to 0.00n. Going down,
// the next suffix comes in around a hundredth: 0.01 has none, 0.0099 becomes 9.90m and 1e-5
// becomes 10.00u. Infinity and NaN get a suffix too, hence infG and nann.
INSTANTIATE_TEST_SUITE_P(
    Table, EngineeringText,
    ::testing::Values(Case{0.0, "0.00"}, Case{-0.0, "0.00"}, Case{5, "5.00"}, Case{0.5, "0.50"},
                      Case{0.01, "0.01"}, Case{12, "12.00"}, Case{999.994, "999.99"},
                      Case{999.999, "1000.00"}, Case{-999.999, "-1000.00"}, Case{1000, "1.00k"},
                      Case{1234, "1.23k"}, Case{-1234, "-1.23k"}, Case{999999, "1000.00k"},
                      Case{1e6, "1.00M"}, Case{1.5e9, "1.50G"}, Case{5e12, "5000.00G"},
                      Case{1e15, "1000000.00G"}, Case{0.0099, "9.90m"}, Case{0.00999, "9.99m"},
                      Case{0.005, "5.00m"}, Case{-0.005, "-5.00m"}, Case{2e-5, "0.02m"},
                      Case{1.1e-5, "0.01m"}, Case{1e-5, "10.00u"}, Case{1.5e-8, "0.01u"},
                      Case{1e-8, "10.00n"}, Case{1e-9, "1.00n"}, Case{-1e-9, "-1.00n"},
                      Case{1e-12, "0.00n"}, Case{1e-20, "0.00n"}, Case{kInf, "infG"},
                      Case{-kInf, "-infG"}, Case{std::numeric_limits<double>::quiet_NaN(), "nann"},
                      Case{-std::numeric_limits<double>::quiet_NaN(), "nann"}));

struct TextCase {
    double value;
    int decimals;
    const char* text;
};

// GoogleTest finds this by argument-dependent lookup and prints the expected text instead of the
// struct's bytes.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.text; }

class FixedText : public ::testing::TestWithParam<TextCase> {};

TEST_P(FixedText, MatchesPythonFormatting) {
    EXPECT_EQ(fixed_text(GetParam().value, GetParam().decimals), GetParam().text);
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Negative zero keeps its sign here, while NaN shows none whatever its sign bit.
INSTANTIATE_TEST_SUITE_P(Table, FixedText,
                         ::testing::Values(TextCase{100.0, 4, "100.0000"},
                                           TextCase{200.0 / 3.0, 4, "66.6667"},
                                           TextCase{5.0 / 6.0 * 100, 4, "83.3333"},
                                           TextCase{0.0, 4, "0.0000"}, TextCase{-0.0, 2, "-0.00"},
                                           TextCase{85.0, 2, "85.00"}, TextCase{0.125, 2, "0.12"},
                                           TextCase{kNaN, 4, "nan"}, TextCase{-kNaN, 4, "nan"},
                                           TextCase{kInf, 2, "inf"}, TextCase{-kInf, 2, "-inf"}));

TEST(FixedText, RoundsFromTheExactDouble) {
    EXPECT_EQ(fixed_text(0.125, 2), "0.12");  // exact tie: round half to even
    // Also an exact tie, but the digit before it is the odd 7, so it goes up to 8.
    EXPECT_EQ(fixed_text(0.375, 2), "0.38");
    EXPECT_EQ(fixed_text(2.675, 2), "2.67");  // 2.67499999... as a double
    EXPECT_EQ(fixed_text(-1.005, 2), "-1.00");
    // 301 digits before the point, the point itself and two decimals.
    EXPECT_EQ(fixed_text(1e300, 2).size(), 304u);
}

}  // namespace
