/*
 * Pins the verdicts check_dotquad gives for texts of four dotted numbers. One parameterised test
 * runs over a table, in which shape is judged before size: OutOfRange is expected only for texts
 * that already have the right shape.
 */
#include "core/dotquad.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvane::core {
namespace {

struct DotquadCase {
    std::string text;
    DotquadVerdict verdict;
};

class CheckDotquad : public ::testing::TestWithParam<DotquadCase> {};

// The text is added to the failure message because the generated test names carry just an index.
TEST_P(CheckDotquad, JudgesFormThenRange) {
    EXPECT_EQ(check_dotquad(GetParam().text), GetParam().verdict) << GetParam().text;
}

// The right shape is four groups of one to three digits, leading zeros allowed. So 999 fits the
// shape and is OutOfRange, while 1000 has a digit too many and is NoMatch. One newline at the very
// end is accepted; two, or one inside the text, are not, and neither is a blank at either end. The
// limit of 255 is exceeded once in the first group alone and once in the last alone.
INSTANTIATE_TEST_SUITE_P(Texts, CheckDotquad,
                         ::testing::Values(DotquadCase{"192.0.2.1", DotquadVerdict::Valid},
                                           DotquadCase{"0.0.0.0", DotquadVerdict::Valid},
                                           DotquadCase{"255.255.255.255", DotquadVerdict::Valid},
                                           DotquadCase{"01.002.003.004", DotquadVerdict::Valid},
                                           DotquadCase{"1.2.3.4\n", DotquadVerdict::Valid},
                                           DotquadCase{"256.0.0.1", DotquadVerdict::OutOfRange},
                                           DotquadCase{"999.999.999.999",
                                                       DotquadVerdict::OutOfRange},
                                           DotquadCase{"1.2.3.256", DotquadVerdict::OutOfRange},
                                           DotquadCase{"", DotquadVerdict::NoMatch},
                                           DotquadCase{"1.2.3", DotquadVerdict::NoMatch},
                                           DotquadCase{"1.2.3.4.5", DotquadVerdict::NoMatch},
                                           DotquadCase{"1.2.3.4.", DotquadVerdict::NoMatch},
                                           DotquadCase{"1.2.3.1000", DotquadVerdict::NoMatch},
                                           DotquadCase{"a.b.c.d", DotquadVerdict::NoMatch},
                                           DotquadCase{" 1.2.3.4", DotquadVerdict::NoMatch},
                                           DotquadCase{"1.2.3.4 ", DotquadVerdict::NoMatch},
                                           DotquadCase{"1.2.3.4\n\n", DotquadVerdict::NoMatch},
                                           DotquadCase{"1.2\n.3.4", DotquadVerdict::NoMatch},
                                           DotquadCase{"1..3.4", DotquadVerdict::NoMatch},
                                           DotquadCase{"\n", DotquadVerdict::NoMatch},
                                           DotquadCase{"1.2.3.-4", DotquadVerdict::NoMatch}));

}  // namespace
}  // namespace korvane::core
