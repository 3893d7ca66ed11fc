#include "core/vector_exp.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define KORVANE_AVX2_DISPATCH 1
#endif

namespace korvane::core {

namespace {

void exp_scalar(const double* in, double* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = std::exp(in[i]);
}

#if defined(KORVANE_AVX2_DISPATCH)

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

const PowerTable& power_table() {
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

// e^x for four values inside [kLowest, kHighest].
__attribute__((target("avx2,fma"))) inline __m256d exp_in_range(__m256d x, const PowerTable& table) {
    const __m256d shifted = _mm256_fmadd_pd(x, _mm256_set1_pd(kStepsPerLn2), _mm256_set1_pd(kShift));
    const __m256i k = _mm256_castpd_si256(shifted);  // k in the low bits
    const __m256d k_value = _mm256_sub_pd(shifted, _mm256_set1_pd(kShift));
    __m256d r = _mm256_fnmadd_pd(k_value, _mm256_set1_pd(kStepHigh), x);
    r = _mm256_fnmadd_pd(k_value, _mm256_set1_pd(kStepLow), r);

    // Four loads rather than a gather instruction, which is slower on some
    // processors (AMD Zen 2) than the loads it stands for.
    alignas(32) std::int64_t j[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(j),
                       _mm256_and_si256(k, _mm256_set1_epi64x(kSteps - 1)));
    const __m256d rest = _mm256_set_pd(table.rest[j[3]], table.rest[j[2]], table.rest[j[1]],
                                       table.rest[j[0]]);
    const __m256i bits = _mm256_set_epi64x(table.bits[j[3]], table.bits[j[2]], table.bits[j[1]],
                                           table.bits[j[0]]);
    const __m256d scale =
        _mm256_castsi256_pd(_mm256_add_epi64(bits, _mm256_slli_epi64(k, 52 - kStepBits)));

    // rest + e^r - 1 to the r^5 term: with |r| < 0.0028 the next term is
    // below 2^-60.
    const __m256d r2 = _mm256_mul_pd(r, r);
    const __m256d terms23 = _mm256_fmadd_pd(r, _mm256_set1_pd(1.0 / 6), _mm256_set1_pd(1.0 / 2));
    const __m256d terms45 = _mm256_fmadd_pd(r, _mm256_set1_pd(1.0 / 120), _mm256_set1_pd(1.0 / 24));
    const __m256d terms2345 = _mm256_fmadd_pd(terms45, r2, terms23);
    const __m256d small = _mm256_fmadd_pd(terms2345, r2, _mm256_add_pd(rest, r));
    return _mm256_fmadd_pd(scale, small, scale);
}

// Values of a row of kLanes; those outside the direct range (or NaN)
// through std::exp. `out` may be `in`.
constexpr std::size_t kVectors = 4;  // independent vectors in flight
constexpr std::size_t kLanes = 4 * kVectors;

__attribute__((target("avx2,fma"))) inline void exp_row(const double* in, double* out, const PowerTable& table) {
    __m256d x[kVectors];
    __m256d e[kVectors];
    int outside = 0;
    for (std::size_t v = 0; v < kVectors; ++v) {
        x[v] = _mm256_loadu_pd(in + 4 * v);
        const __m256d inside = _mm256_and_pd(_mm256_cmp_pd(x[v], _mm256_set1_pd(kLowest), _CMP_GE_OQ),
                                             _mm256_cmp_pd(x[v], _mm256_set1_pd(kHighest), _CMP_LE_OQ));
        outside |= (~_mm256_movemask_pd(inside) & 0xF) << (4 * v);
        // Lanes outside are computed on 0 here and replaced below.
        x[v] = _mm256_and_pd(x[v], inside);
    }
    for (std::size_t v = 0; v < kVectors; ++v) e[v] = exp_in_range(x[v], table);
    if (outside != 0) {
        alignas(32) double values[kLanes];
        std::copy(in, in + kLanes, values);
        for (std::size_t v = 0; v < kVectors; ++v) _mm256_storeu_pd(out + 4 * v, e[v]);
        for (std::size_t lane = 0; lane < kLanes; ++lane) {
            if (outside & (1 << lane)) out[lane] = std::exp(values[lane]);
        }
        return;
    }
    for (std::size_t v = 0; v < kVectors; ++v) _mm256_storeu_pd(out + 4 * v, e[v]);
}

__attribute__((target("avx2,fma"))) void exp_avx2(const double* in, double* out, std::size_t n) {
    const PowerTable& table = power_table();
    std::size_t i = 0;
    for (; i + kLanes <= n; i += kLanes) exp_row(in + i, out + i, table);
    if (i < n) {
        // The last few values padded to a whole row, so that they take the
        // same route as every other value.
        double padded[kLanes] = {};
        std::copy(in + i, in + n, padded);
        exp_row(padded, padded, table);
        std::copy(padded, padded + (n - i), out + i);
    }
}

#endif

}  // namespace

void exp_values(std::span<const double> in, std::span<double> out) {
    if (in.size() != out.size()) throw std::invalid_argument("exp_values: output size differs from input size");
#if defined(KORVANE_AVX2_DISPATCH)
    static const bool vector = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    if (vector) {
        exp_avx2(in.data(), out.data(), in.size());
        return;
    }
#endif
    exp_scalar(in.data(), out.data(), in.size());
}

}  // namespace korvane::core
