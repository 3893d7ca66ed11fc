#include "core/vector_exp.hpp"

#include "core/kernel_dispatch.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace korvane::core {

namespace {

// e^x = 2^(k / kSteps) e^r, with k = round(x kSteps / ln2) and
// |r| <= ln2 / (2 kSteps). 2^(k / kSteps) is 2^(k div kSteps), put straight
// into the exponent bits, times a table entry 2^(j / kSteps) for
// j = k mod kSteps. Each entry is kept as its nearest double and the relative
// rest; the rest joins the short series of e^r - 1, so only the last
// multiply-add rounds at the size of the result (about half an ulp in all).
constexpr int kStepBits = 7;
constexpr std::int64_t kSteps = std::int64_t{1} << kStepBits;

// Inputs whose result is a normal number with the power of two built
// directly: k div kSteps stays within [-1022, 1022].
constexpr double kLowest = -708.0;
constexpr double kHighest = 709.0;

constexpr double kLog2e = 1.4426950408889634074;
// ln2 split so that k * kLn2High / kSteps is exact for every k in range.
constexpr double kLn2High = 6.93147180369123816490e-01;
constexpr double kLn2Low = 1.90821492927058770002e-10;
constexpr double kStepsPerLn2 = static_cast<double>(kSteps) * kLog2e;
constexpr double kStepHigh = kLn2High / static_cast<double>(kSteps);
constexpr double kStepLow = kLn2Low / static_cast<double>(kSteps);
// Added to a number below 2^51 in magnitude, rounds it to a whole number
// and leaves that number in the low bits.
constexpr double kShift = 0x1.8p52;

struct PowerTable {
    // Bits of the double nearest 2^(j / kSteps), less j << (52 - kStepBits):
    // adding k << (52 - kStepBits) then adds j back and k div kSteps to the
    // exponent field.
    std::int64_t bits[kSteps];
    double rest[kSteps];  // (2^(j / kSteps) - nearest) / nearest
};

[[maybe_unused]] const PowerTable& power_table() {
    static const PowerTable table = [] {
        PowerTable t{};
        for (std::int64_t j = 0; j < kSteps; ++j) {
            // long double carries 11 bits beyond a double: the rest is good
            // to 2^-64 of the entry.
            const long double exact = std::exp2l(static_cast<long double>(j) / kSteps);
            const double nearest = static_cast<double>(exact);
            t.rest[j] = static_cast<double>((exact - nearest) / nearest);
            t.bits[j] = std::bit_cast<std::int64_t>(nearest) - (j << (52 - kStepBits));
        }
        return t;
    }();
    return table;
}

}  // namespace

#define KORVANE_KERNELS_SOURCE "core/vector_exp_kernels.inc"
#include "core/kernels_per_target.inc"

void exp_values(std::span<const double> in, std::span<double> out) {
    if (in.size() != out.size())
        throw std::invalid_argument("exp_values: output size differs from input size");
    KORVANE_DISPATCH(exp_values(in.data(), out.data(), in.size()));
}

}  // namespace korvane::core
