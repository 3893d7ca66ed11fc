/*
 * Checks the reading of decimal text as a double, with strtod as the measure for plain numbers.
 * Values out of range must still be read, while NaN and malformed texts must give no value.
 */
#include "core/number_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace korvane::core {
namespace {

TEST(DecimalTextAsDouble, ReadsWhatStrtodReads) {
    // Several texts sit where rounding is decided. 9007199254740993 is 2^53 + 1, halfway between
    // two doubles, and goes to the even one below; 2.4703282292062328E-324 is just over half the
    // smallest double and rounds up to it instead of to zero.
    const std::vector<std::string> texts{
        "0", "-0", "1", "0.1", "-0.50", "1.25", "123456789012345678901234567890",
        "0.1000000000000000055511151231257827021181583404541015625",
        "0.1000000000000000055511151231257827021181583404541015626", "1E+10", "1.5E-7", "-2.5e3",
        "9007199254740993", "4.9406564584124654E-324", "2.4703282292062328E-324",
        "1.7976931348623157E+308", ".5", "5."};
    for (const std::string& text : texts) {
        const std::optional<double> read = decimal_text_as_double(text);
        ASSERT_TRUE(read.has_value()) << text;
        const double expected = std::strtod(text.c_str(), nullptr);
        EXPECT_EQ(*read, expected) << text;
        // Needed beside the comparison of values, because -0.0 equals 0.0.
        EXPECT_EQ(std::signbit(*read), std::signbit(expected)) << text;
    }
}

TEST(DecimalTextAsDouble, BeyondTheRangeIsInfiniteOrZero) {
    EXPECT_EQ(decimal_text_as_double("1E+400"), HUGE_VAL);
    EXPECT_EQ(decimal_text_as_double("-1E+400"), -HUGE_VAL);
    EXPECT_EQ(decimal_text_as_double("Infinity"), HUGE_VAL);
    EXPECT_EQ(decimal_text_as_double("-Infinity"), -HUGE_VAL);
    // Too small a number becomes zero but keeps its sign.
    const std::optional<double> tiny = decimal_text_as_double("-1E-400");
    ASSERT_TRUE(tiny.has_value());
    EXPECT_EQ(*tiny, 0.0);
    EXPECT_TRUE(std::signbit(*tiny));
}

// strtod would accept several of these, such as 0x10, inf, a leading space, or the 1 at the start
// of 1e. Here the whole text must be a decimal number, and Infinity is read only in that spelling.
TEST(DecimalTextAsDouble, OtherTextsAreNotRead) {
    for (const char* text : {"NaN", "-NaN", "sNaN", "-sNaN", "", "-", "abc", "0x10", " 1", "1 ", "1..2",
                             "1e", "nan", "inf"}) {
        EXPECT_FALSE(decimal_text_as_double(text).has_value()) << text;
    }
}

}  // namespace
}  // namespace korvane::core
