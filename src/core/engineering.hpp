// Number texts: fixed-point with a given number of decimals, and the
// engineering-prefix text (two decimals and one prefix letter).
#pragma once

#include <string>

namespace korvane::core {

// Smallest magnitude written without a prefix, and the bound a scaled
// magnitude must exceed to keep a small prefix.
inline constexpr double kMinDecimal = 0.01;
// Step between two prefixes.
inline constexpr double kPrefixStep = 1000.0;

// A number in fixed-point form with `decimals` decimals, correctly rounded
// from the exact double, as Python formats a float with "{:3.Nf}" or
// format(x, ".Nf") (NaN reads "nan", infinities "inf" and "-inf").
std::string fixed_text(double value, int decimals);

// Short text of a number: sign, two decimals, engineering prefix
// (1234 -> "1.23k", -0.005 -> "-5.00m", 2e-5 -> "0.02m", 5e12 -> "5000.00G").
// The prefix is picked before rounding, so 999.999 reads "1000.00".
std::string engineering_text(double num);

}  // namespace korvane::core
