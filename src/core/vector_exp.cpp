#include "core/vector_exp.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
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

// Inputs whose result is a normal number with 2^n built directly from its
// exponent bits: n = round(x / ln2) stays within [-1021, 1023].
constexpr double kLowest = -708.0;
constexpr double kHighest = 709.0;

constexpr double kLog2e = 1.4426950408889634074;
// ln2 split so that n * kLn2High is exact for every n in range.
constexpr double kLn2High = 6.93147180369123816490e-01;
constexpr double kLn2Low = 1.90821492927058770002e-10;

// 1/k! for k = 13 down to 2.
constexpr double kInverseFactorials[] = {
    1.0 / 6227020800.0, 1.0 / 479001600.0, 1.0 / 39916800.0, 1.0 / 3628800.0,
    1.0 / 362880.0,     1.0 / 40320.0,     1.0 / 5040.0,      1.0 / 720.0,
    1.0 / 120.0,        1.0 / 24.0,        1.0 / 6.0,         1.0 / 2.0,
};

// The coefficient of r^power in the series below, 1 / (power + 2)!.
__attribute__((target("avx2"))) inline __m256d term(std::size_t power) {
    return _mm256_set1_pd(kInverseFactorials[std::size(kInverseFactorials) - 1 - power]);
}

// 1/2! + r/3! + ... + r^11/13!, by Estrin's scheme: pairs of terms first,
// then pairs of pairs with r^2, r^4 and r^8, so that the longest chain of
// dependent multiply-adds is four long rather than eleven (written term by
// term, each multiply-add would wait on the one before, and the processor
// would mostly wait).
__attribute__((target("avx2,fma"))) inline __m256d series_tail(__m256d r) {
    const __m256d r2 = _mm256_mul_pd(r, r);
    const __m256d r4 = _mm256_mul_pd(r2, r2);
    const __m256d r8 = _mm256_mul_pd(r4, r4);
    const __m256d p01 = _mm256_fmadd_pd(term(1), r, term(0));
    const __m256d p23 = _mm256_fmadd_pd(term(3), r, term(2));
    const __m256d p45 = _mm256_fmadd_pd(term(5), r, term(4));
    const __m256d p67 = _mm256_fmadd_pd(term(7), r, term(6));
    const __m256d p89 = _mm256_fmadd_pd(term(9), r, term(8));
    const __m256d p1011 = _mm256_fmadd_pd(term(11), r, term(10));
    const __m256d p03 = _mm256_fmadd_pd(p23, r2, p01);
    const __m256d p47 = _mm256_fmadd_pd(p67, r2, p45);
    const __m256d p811 = _mm256_fmadd_pd(p1011, r2, p89);
    const __m256d p07 = _mm256_fmadd_pd(p47, r4, p03);
    return _mm256_fmadd_pd(p811, r8, p07);
}

// e^x for four values inside [kLowest, kHighest].
__attribute__((target("avx2,fma"))) inline __m256d exp_in_range(__m256d x) {
    const __m256d n = _mm256_round_pd(_mm256_mul_pd(x, _mm256_set1_pd(kLog2e)),
                                      _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m256d r = _mm256_fnmadd_pd(n, _mm256_set1_pd(kLn2High), x);
    r = _mm256_fnmadd_pd(n, _mm256_set1_pd(kLn2Low), r);
    const __m256d q = series_tail(r);
    // e^r - 1 = r + r^2 q summed first, so that the 1 is added last and the
    // small terms keep their bits.
    const __m256d expm1 = _mm256_fmadd_pd(q, _mm256_mul_pd(r, r), r);
    const __m256d e_r = _mm256_add_pd(_mm256_set1_pd(1.0), expm1);
    // 2^n: n + 1023 in the exponent field.
    const __m128i n32 = _mm256_cvtpd_epi32(n);
    const __m256i biased = _mm256_add_epi64(_mm256_cvtepi32_epi64(n32), _mm256_set1_epi64x(1023));
    const __m256d scale = _mm256_castsi256_pd(_mm256_slli_epi64(biased, 52));
    return _mm256_mul_pd(e_r, scale);
}

// Values of a row of kLanes; those outside the direct range (or NaN)
// through std::exp. `out` may be `in`.
constexpr std::size_t kVectors = 4;  // independent vectors in flight
constexpr std::size_t kLanes = 4 * kVectors;

__attribute__((target("avx2,fma"))) inline void exp_row(const double* in, double* out) {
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
    for (std::size_t v = 0; v < kVectors; ++v) e[v] = exp_in_range(x[v]);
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
    std::size_t i = 0;
    for (; i + kLanes <= n; i += kLanes) exp_row(in + i, out + i);
    if (i < n) {
        // The last few values padded to a whole row, so that they take the
        // same route as every other value.
        double padded[kLanes] = {};
        std::copy(in + i, in + n, padded);
        exp_row(padded, padded);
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
