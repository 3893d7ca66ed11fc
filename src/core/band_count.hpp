// Counting samples between bounds, the inner loops of the band and step
// judgements. The loops run on the active kernel set (kernel_sets.hpp); every
// set gives the same counts and edges: a comparison with NaN is false.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvane::core::detail {

// Counts and NaN sightings gathered over a stretch of rows.
struct RowTally {
    std::size_t inside = 0;
    bool saw_nan = false;
};

// Whether x holds a NaN.
bool has_nan(const double* x, std::size_t n);

// Rows with low <= x <= high, fixed bounds.
std::size_t count_within(const double* x, std::size_t n, double low, double high);

// Rows with low[i] <= x[i] <= high[i].
std::size_t count_within(const double* x, const double* low, const double* high, std::size_t n);

// Whether the memory page that holds `at` is in memory already (true where
// that cannot be told).
bool page_resident(const void* at);

// Whether the band edges of `rows` rows go straight to memory: edges of a
// long column do not fit the caches, and stores that skip them save reading
// each line before it is written. Not so for edges in pages the system has
// yet to hand out (a fresh large allocation): it zeroes each page at the
// first store, which leaves its lines in the caches, and plain stores then
// land there. Both edges must start on 16 bytes.
inline bool stream_edges(std::size_t rows, const double* upper, const double* lower) {
    constexpr std::size_t kStreamRows = std::size_t{1} << 18;  // 2 MiB per edge
    return rows >= kStreamRows && reinterpret_cast<std::uintptr_t>(upper) % 16 == 0 &&
           reinterpret_cast<std::uintptr_t>(lower) % 16 == 0 && page_resident(upper + rows / 2) &&
           page_resident(lower + rows / 2);
}

// Orders streamed stores before anything that follows.
void stream_done();

// Band edges reference +- tol written to upper and lower, and the rows of x
// between them; notes a NaN in x or in either edge. With `stream` the edges
// must start on 16 bytes (stream_edges); call stream_done() afterwards.
void band_rows(const double* x, const double* reference, std::size_t n, double tol, double* upper,
               double* lower, RowTally& tally, bool stream = false);

// Fixed edges written to upper and lower, and the rows of x between them;
// notes a NaN in x. `stream` as for band_rows.
void constant_band_rows(const double* x, std::size_t n, double upper_value, double lower_value,
                        double* upper, double* lower, RowTally& tally, bool stream = false);

// Window extremes in upper and lower widened by tol in place, and the rows
// of x between them; notes a NaN in x.
void widen_rows(const double* x, std::size_t n, double tol, double* upper, double* lower,
                RowTally& tally);

// Window extremes widened by tol into upper and lower, and the rows of x
// between them; notes a NaN in x. With `stream` a first row off 16 bytes is
// written plainly, the rest streamed (upper and lower share the offset).
void widen_rows_to(const double* x, std::size_t n, double tol, const double* high,
                   const double* low, double* upper, double* lower, RowTally& tally,
                   bool stream = false);

// The band around a ramp, ramp(k) = k * step + start (row numbers converted
// exactly), over rows i = first .. first + n - 1: upper[i] =
// ramp(i + upper_shift) + tol and lower[i] = ramp(i + lower_shift) - tol
// (shifts that keep every row number within the column), written at
// upper[0], lower[0] on; and the rows of x (from its first entry) between
// them; notes a NaN in x or in either edge. The ramp is made in registers
// beside the band, so the pass moves no more memory than a band around
// fixed values. `stream` as for band_rows.
void ramp_band_rows(const double* x, std::size_t first, std::size_t n, std::ptrdiff_t upper_shift,
                    std::ptrdiff_t lower_shift, double step, double start, double tol,
                    double* upper, double* lower, RowTally& tally, bool stream = false);

// out[k] = (first + k) * step + start, the row number converted exactly (row
// numbers stay far below 2^53).
void ramp_rows(std::size_t first, std::size_t rows, double step, double start, double* out);

}  // namespace korvane::core::detail
