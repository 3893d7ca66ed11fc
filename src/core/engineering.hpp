// Engineering-prefix number text: two decimals and one prefix letter.
#pragma once

#include <string>

namespace korvane::core {

// Smallest magnitude written without a prefix, and the bound a scaled
// magnitude must exceed to keep a small prefix.
inline constexpr double kMinDecimal = 0.01;
// Step between two prefixes.
inline constexpr double kPrefixStep = 1000.0;

// Fixed-point text with two decimals, correctly rounded from the exact double
// (the same text as Python's format(x, ".2f"), "nan" and "inf" included).
std::string format_fixed2(double value);

// Short text of a number: sign, two decimals, engineering prefix
// (1234 -> "1.23k", -0.005 -> "-5.00m", 2e-5 -> "0.02m", 5e12 -> "5000.00G").
// The prefix is picked before rounding, so 999.999 reads "1000.00".
std::string engineering_text(double num);

}  // namespace korvane::core
