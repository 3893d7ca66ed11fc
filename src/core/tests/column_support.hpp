// Comparing columns of doubles in the core's tests.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <vector>

namespace korvane::core::testing {

// NaN-aware equality of two columns, bit for bit apart from the sign of zero.
inline void expect_same_column(const std::vector<double>& actual,
                               const std::vector<double>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        if (std::isnan(expected[i])) {
            EXPECT_TRUE(std::isnan(actual[i])) << "row " << i;
        } else {
            EXPECT_EQ(actual[i], expected[i]) << "row " << i;
        }
    }
}

}  // namespace korvane::core::testing
