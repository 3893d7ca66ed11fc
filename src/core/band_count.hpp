// Counting samples between bounds, the inner loops of the band and step
// judgements. The compiler does not vectorise a double comparison that feeds
// an integer count, so on x86-64 the loops take two samples at a time with
// SSE2 (part of every x86-64 processor); elsewhere they run one at a time.
// Both forms give the same counts: a comparison with NaN is false.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace korvane::core::detail {

// Counts and NaN sightings gathered over a stretch of rows.
struct RowTally {
    std::size_t inside = 0;
    bool saw_nan = false;
};

// Whether x holds a NaN.
inline bool has_nan(const double* x, std::size_t n) {
    std::size_t i = 0;
    bool found = false;
#if defined(__SSE2__)
    __m128d nan = _mm_setzero_pd();
    for (; i + 2 <= n; i += 2) {
        const __m128d v = _mm_loadu_pd(x + i);
        nan = _mm_or_pd(nan, _mm_cmpunord_pd(v, v));
    }
    found = _mm_movemask_pd(nan) != 0;
#endif
    for (; i < n; ++i) found |= (x[i] != x[i]);
    return found;
}

// Rows with low <= x <= high, fixed bounds (band_count.cpp: four samples
// at a time where the processor has AVX2).
std::size_t count_within(const double* x, std::size_t n, double low, double high);

// Rows with low[i] <= x[i] <= high[i].
inline std::size_t count_within(const double* x, const double* low, const double* high,
                                std::size_t n) {
    std::size_t i = 0;
    std::size_t count = 0;
#if defined(__SSE2__)
    __m128i acc = _mm_setzero_si128();
    for (; i + 2 <= n; i += 2) {
        const __m128d v = _mm_loadu_pd(x + i);
        const __m128d in = _mm_and_pd(_mm_cmple_pd(_mm_loadu_pd(low + i), v),
                                      _mm_cmple_pd(v, _mm_loadu_pd(high + i)));
        acc = _mm_sub_epi64(acc, _mm_castpd_si128(in));
    }
    alignas(16) std::int64_t lanes[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), acc);
    count = static_cast<std::size_t>(lanes[0] + lanes[1]);
#endif
    for (; i < n; ++i) count += static_cast<std::size_t>((low[i] <= x[i]) & (high[i] >= x[i]));
    return count;
}

// Whether the band edges of `rows` rows go straight to memory: edges of a
// long column do not fit the caches, and stores that skip them save reading
// each line before it is written. Both edges must start on 16 bytes.
inline bool stream_edges(std::size_t rows, const double* upper, const double* lower) {
    constexpr std::size_t kStreamRows = std::size_t{1} << 18;  // 2 MiB per edge
    return rows >= kStreamRows && reinterpret_cast<std::uintptr_t>(upper) % 16 == 0 &&
           reinterpret_cast<std::uintptr_t>(lower) % 16 == 0;
}

#if defined(__SSE2__)
// Rows between two edges and NaN sightings, gathered two rows at a time.
struct PairTally {
    __m128i inside = _mm_setzero_si128();
    __m128d nan = _mm_setzero_pd();

    // Rows with lo <= v <= up (a comparison with NaN is false).
    void count_between(__m128d lo, __m128d v, __m128d up) {
        const __m128d in = _mm_and_pd(_mm_cmple_pd(lo, v), _mm_cmple_pd(v, up));
        inside = _mm_sub_epi64(inside, _mm_castpd_si128(in));
    }

    // Notes a NaN in a or in b.
    void note_nan(__m128d a, __m128d b) { nan = _mm_or_pd(nan, _mm_cmpunord_pd(a, b)); }

    void add_to(std::size_t& count, bool& saw_nan) const {
        alignas(16) std::int64_t lanes[2];
        _mm_store_si128(reinterpret_cast<__m128i*>(lanes), inside);
        count += static_cast<std::size_t>(lanes[0] + lanes[1]);
        saw_nan |= _mm_movemask_pd(nan) != 0;
    }
};

template <bool Stream>
inline void store_pair(double* to, __m128d v) {
    if constexpr (Stream) {
        _mm_stream_pd(to, v);
    } else {
        _mm_storeu_pd(to, v);
    }
}
#endif

// Band edges reference +- tol written to upper and lower, and the rows of x
// between them; notes a NaN in x or in either edge. With Stream the edges
// must start on 16 bytes (stream_edges); call stream_done() afterwards.
template <bool Stream = false>
inline void band_rows(const double* x, const double* reference, std::size_t n, double tol,
                      double* upper, double* lower, RowTally& tally) {
    std::size_t i = 0;
    std::size_t count = 0;
    bool saw_nan = false;
#if defined(__SSE2__)
    const __m128d t = _mm_set1_pd(tol);
    PairTally pairs;
    for (; i + 2 <= n; i += 2) {
        const __m128d r = _mm_loadu_pd(reference + i);
        const __m128d up = _mm_add_pd(r, t);
        const __m128d lo = _mm_sub_pd(r, t);
        store_pair<Stream>(upper + i, up);
        store_pair<Stream>(lower + i, lo);
        const __m128d v = _mm_loadu_pd(x + i);
        pairs.count_between(lo, v, up);
        pairs.note_nan(v, up);
        pairs.note_nan(lo, lo);
    }
    pairs.add_to(count, saw_nan);
#endif
    for (; i < n; ++i) {
        const double up = reference[i] + tol;
        const double lo = reference[i] - tol;
        upper[i] = up;
        lower[i] = lo;
        count += static_cast<std::size_t>((lo <= x[i]) & (up >= x[i]));
        saw_nan |= (x[i] != x[i]) | (up != up) | (lo != lo);
    }
    tally.inside += count;
    tally.saw_nan |= saw_nan;
}

// Fixed edges written to upper and lower, and the rows of x between them;
// notes a NaN in x. Stream as for band_rows.
template <bool Stream = false>
inline void constant_band_rows(const double* x, std::size_t n, double upper_value,
                               double lower_value, double* upper, double* lower,
                               RowTally& tally) {
    std::size_t i = 0;
    std::size_t count = 0;
    bool saw_nan = false;
#if defined(__SSE2__)
    const __m128d up = _mm_set1_pd(upper_value);
    const __m128d lo = _mm_set1_pd(lower_value);
    PairTally pairs;
    for (; i + 2 <= n; i += 2) {
        store_pair<Stream>(upper + i, up);
        store_pair<Stream>(lower + i, lo);
        const __m128d v = _mm_loadu_pd(x + i);
        pairs.count_between(lo, v, up);
        pairs.note_nan(v, v);
    }
    pairs.add_to(count, saw_nan);
#endif
    for (; i < n; ++i) {
        upper[i] = upper_value;
        lower[i] = lower_value;
        count += static_cast<std::size_t>((lower_value <= x[i]) & (upper_value >= x[i]));
        saw_nan |= (x[i] != x[i]);
    }
    tally.inside += count;
    tally.saw_nan |= saw_nan;
}

// Orders streamed stores before anything that follows.
inline void stream_done() {
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

// Window extremes in upper and lower widened by tol in place, and the rows
// of x between them; notes a NaN in x.
inline void widen_rows(const double* x, std::size_t n, double tol, double* upper, double* lower,
                       RowTally& tally) {
    std::size_t i = 0;
    std::size_t count = 0;
    bool saw_nan = false;
#if defined(__SSE2__)
    const __m128d t = _mm_set1_pd(tol);
    PairTally pairs;
    for (; i + 2 <= n; i += 2) {
        const __m128d up = _mm_add_pd(_mm_loadu_pd(upper + i), t);
        const __m128d lo = _mm_sub_pd(_mm_loadu_pd(lower + i), t);
        _mm_storeu_pd(upper + i, up);
        _mm_storeu_pd(lower + i, lo);
        const __m128d v = _mm_loadu_pd(x + i);
        pairs.count_between(lo, v, up);
        pairs.note_nan(v, v);
    }
    pairs.add_to(count, saw_nan);
#endif
    for (; i < n; ++i) {
        const double up = upper[i] + tol;
        const double lo = lower[i] - tol;
        upper[i] = up;
        lower[i] = lo;
        count += static_cast<std::size_t>((lo <= x[i]) & (up >= x[i]));
        saw_nan |= (x[i] != x[i]);
    }
    tally.inside += count;
    tally.saw_nan |= saw_nan;
}

// Window extremes widened by tol into upper and lower, and the rows of x
// between them; notes a NaN in x. With Stream a first row off 16 bytes is
// written plainly, the rest streamed (upper and lower share the offset).
template <bool Stream = false>
inline void widen_rows_to(const double* x, std::size_t n, double tol, const double* high,
                          const double* low, double* upper, double* lower, RowTally& tally) {
    std::size_t i = 0;
    std::size_t count = 0;
    bool saw_nan = false;
    const auto one_row = [&](std::size_t k) {
        const double up = high[k] + tol;
        const double lo = low[k] - tol;
        upper[k] = up;
        lower[k] = lo;
        count += static_cast<std::size_t>((lo <= x[k]) & (up >= x[k]));
        saw_nan |= (x[k] != x[k]);
    };
#if defined(__SSE2__)
    if (Stream && n > 0 && reinterpret_cast<std::uintptr_t>(upper) % 16 != 0) one_row(i++);
    const __m128d t = _mm_set1_pd(tol);
    PairTally pairs;
    for (; i + 2 <= n; i += 2) {
        const __m128d up = _mm_add_pd(_mm_loadu_pd(high + i), t);
        const __m128d lo = _mm_sub_pd(_mm_loadu_pd(low + i), t);
        store_pair<Stream>(upper + i, up);
        store_pair<Stream>(lower + i, lo);
        const __m128d v = _mm_loadu_pd(x + i);
        pairs.count_between(lo, v, up);
        pairs.note_nan(v, v);
    }
    pairs.add_to(count, saw_nan);
#endif
    for (; i < n; ++i) one_row(i);
    tally.inside += count;
    tally.saw_nan |= saw_nan;
}

// The band around a ramp, ramp(k) = k * step + start (row numbers converted
// exactly), over rows i = first .. first + n - 1: upper[i] =
// ramp(i + upper_shift) + tol and lower[i] = ramp(i + lower_shift) - tol
// (shifts that keep every row number within the column), written at
// upper[0], lower[0] on; and the rows of x (from its first entry) between
// them; notes a NaN in x or in either edge. The ramp is made in registers
// beside the band, so the pass moves no more memory than a band around
// fixed values. Stream as for band_rows.
template <bool Stream = false>
inline void ramp_band_rows(const double* x, std::size_t first, std::size_t n,
                           std::ptrdiff_t upper_shift, std::ptrdiff_t lower_shift, double step,
                           double start, double tol, double* upper, double* lower,
                           RowTally& tally) {
    const double up_row = static_cast<double>(static_cast<std::ptrdiff_t>(first) + upper_shift);
    const double low_row = static_cast<double>(static_cast<std::ptrdiff_t>(first) + lower_shift);
    std::size_t i = 0;
    std::size_t count = 0;
    bool saw_nan = false;
#if defined(__SSE2__)
    const __m128d s = _mm_set1_pd(step);
    const __m128d a = _mm_set1_pd(start);
    const __m128d t = _mm_set1_pd(tol);
    const __m128d two = _mm_set1_pd(2.0);
    __m128d up_rows = _mm_set_pd(up_row + 1, up_row);
    __m128d low_rows = _mm_set_pd(low_row + 1, low_row);
    PairTally pairs;
    for (; i + 2 <= n; i += 2) {
        const __m128d up = _mm_add_pd(_mm_add_pd(_mm_mul_pd(up_rows, s), a), t);
        const __m128d lo = _mm_sub_pd(_mm_add_pd(_mm_mul_pd(low_rows, s), a), t);
        up_rows = _mm_add_pd(up_rows, two);
        low_rows = _mm_add_pd(low_rows, two);
        store_pair<Stream>(upper + i, up);
        store_pair<Stream>(lower + i, lo);
        const __m128d v = _mm_loadu_pd(x + i);
        pairs.count_between(lo, v, up);
        pairs.note_nan(v, up);
        pairs.note_nan(lo, lo);
    }
    pairs.add_to(count, saw_nan);
#endif
    for (; i < n; ++i) {
        const double row = static_cast<double>(i);
        const double up = ((up_row + row) * step + start) + tol;
        const double lo = ((low_row + row) * step + start) - tol;
        upper[i] = up;
        lower[i] = lo;
        count += static_cast<std::size_t>((lo <= x[i]) & (up >= x[i]));
        saw_nan |= (x[i] != x[i]) | (up != up) | (lo != lo);
    }
    tally.inside += count;
    tally.saw_nan |= saw_nan;
}

// out[k] = (first + k) * step + start, the row number converted exactly (row
// numbers stay far below 2^53). Four pairs of row numbers advance side by
// side: a single running pair would make every addition wait on the one
// before, which costs more than the stores.
inline void ramp_rows(std::size_t first, std::size_t rows, double step, double start, double* out) {
    std::size_t k = 0;
#if defined(__SSE2__)
    const __m128d s = _mm_set1_pd(step);
    const __m128d a = _mm_set1_pd(start);
    const __m128d eight = _mm_set1_pd(8.0);
    const double f = static_cast<double>(first);
    __m128d x0 = _mm_set_pd(f + 1, f);
    __m128d x1 = _mm_set_pd(f + 3, f + 2);
    __m128d x2 = _mm_set_pd(f + 5, f + 4);
    __m128d x3 = _mm_set_pd(f + 7, f + 6);
    for (; k + 8 <= rows; k += 8) {
        _mm_storeu_pd(out + k, _mm_add_pd(_mm_mul_pd(x0, s), a));
        _mm_storeu_pd(out + k + 2, _mm_add_pd(_mm_mul_pd(x1, s), a));
        _mm_storeu_pd(out + k + 4, _mm_add_pd(_mm_mul_pd(x2, s), a));
        _mm_storeu_pd(out + k + 6, _mm_add_pd(_mm_mul_pd(x3, s), a));
        x0 = _mm_add_pd(x0, eight);
        x1 = _mm_add_pd(x1, eight);
        x2 = _mm_add_pd(x2, eight);
        x3 = _mm_add_pd(x3, eight);
    }
#endif
    for (; k < rows; ++k) out[k] = static_cast<double>(first + k) * step + start;
}

}  // namespace korvane::core::detail
