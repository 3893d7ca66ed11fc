// e^x over a column of doubles, four at a time in the AVX2 kernel set (it
// needs FMA), one at a time with std::exp in the portable set
// (kernel_sets.hpp).
//
// The vector form reduces x to r = x - k ln2 / 128 with |r| <= ln2 / 256,
// takes 2^(k / 128) from a table of 128 powers (each with the rest the
// nearest double leaves) and the exponent bits, and sums the series of e^r to
// the 5th power. It stays within one unit in the last place of the true value
// (the core tests hold it to std::exp), but need not round the same way as
// std::exp: results may differ from std::exp, and from numpy's exp, in the
// last bit. Every value takes the same
// route wherever it sits in the column, so the result depends on the value
// alone. Values whose result would overflow, fall into the subnormal range or
// be NaN are handed to std::exp.
#pragma once

#include <cstddef>
#include <span>

namespace korvane::core {

// out[i] = e^in[i]. `out` may be `in` itself; the sizes must agree.
void exp_values(std::span<const double> in, std::span<double> out);

}  // namespace korvane::core
