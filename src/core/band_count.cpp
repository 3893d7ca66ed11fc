#include "core/band_count.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define KORVANE_AVX2_DISPATCH 1
#endif

namespace korvane::core::detail {

namespace {

std::size_t count_within_sse2(const double* x, std::size_t n, double low, double high) {
    std::size_t i = 0;
    std::size_t count = 0;
#if defined(__SSE2__)
    const __m128d lo = _mm_set1_pd(low);
    const __m128d hi = _mm_set1_pd(high);
    __m128i acc = _mm_setzero_si128();
    for (; i + 2 <= n; i += 2) {
        const __m128d v = _mm_loadu_pd(x + i);
        const __m128d in = _mm_and_pd(_mm_cmple_pd(lo, v), _mm_cmple_pd(v, hi));
        acc = _mm_sub_epi64(acc, _mm_castpd_si128(in));  // each true lane is -1
    }
    alignas(16) std::int64_t lanes[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), acc);
    count = static_cast<std::size_t>(lanes[0] + lanes[1]);
#endif
    for (; i < n; ++i) count += static_cast<std::size_t>((x[i] >= low) & (x[i] <= high));
    return count;
}

#if defined(KORVANE_AVX2_DISPATCH)
// Ordered, quiet comparisons: false for NaN, as the scalar form.
__attribute__((target("avx2"))) std::size_t count_within_avx2(const double* x, std::size_t n,
                                                                double low, double high) {
    const __m256d lo = _mm256_set1_pd(low);
    const __m256d hi = _mm256_set1_pd(high);
    __m256i acc0 = _mm256_setzero_si256();
    __m256i acc1 = _mm256_setzero_si256();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256d v = _mm256_loadu_pd(x + i);
        const __m256d w = _mm256_loadu_pd(x + i + 4);
        const __m256d in_v = _mm256_and_pd(_mm256_cmp_pd(lo, v, _CMP_LE_OQ), _mm256_cmp_pd(v, hi, _CMP_LE_OQ));
        const __m256d in_w = _mm256_and_pd(_mm256_cmp_pd(lo, w, _CMP_LE_OQ), _mm256_cmp_pd(w, hi, _CMP_LE_OQ));
        acc0 = _mm256_sub_epi64(acc0, _mm256_castpd_si256(in_v));
        acc1 = _mm256_sub_epi64(acc1, _mm256_castpd_si256(in_w));
    }
    alignas(32) std::int64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), _mm256_add_epi64(acc0, acc1));
    std::size_t count = static_cast<std::size_t>(lanes[0] + lanes[1] + lanes[2] + lanes[3]);
    for (; i < n; ++i) count += static_cast<std::size_t>((x[i] >= low) & (x[i] <= high));
    return count;
}
#endif

}  // namespace

std::size_t count_within(const double* x, std::size_t n, double low, double high) {
#if defined(KORVANE_AVX2_DISPATCH)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) return count_within_avx2(x, n, low, high);
#endif
    return count_within_sse2(x, n, low, high);
}

}  // namespace korvane::core::detail
