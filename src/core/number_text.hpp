// Numbers written as text, read as doubles.
#pragma once

#include <optional>
#include <string_view>

namespace korvane::core {

// The double nearest to a decimal number's text (as Python's Decimal
// writes it: an optional sign, digits with an optional point, an optional
// exponent "E+n"/"e-n"; "Infinity" with its sign): the value float() of the
// same text gives, beyond the double range the infinity of its sign, below
// it a zero of its sign. Nothing for any other text (NaNs included), which
// the caller reads otherwise.
std::optional<double> decimal_text_as_double(std::string_view text);

}  // namespace korvane::core
