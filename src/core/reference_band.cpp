#include "core/reference_band.hpp"

#include "core/kernel_dispatch.hpp"

#include "core/band_count.hpp"
#include "core/column_scratch.hpp"
#include "core/rolling_extremes.hpp"
#include "core/time_grid.hpp"
#include "core/vector_exp.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

namespace korvane::core {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int64_t kNaT = std::numeric_limits<int64_t>::min();

}  // namespace

#define KORVANE_KERNELS_SOURCE "core/reference_band_kernels.inc"
#include "core/kernels_per_target.inc"

namespace {

using detail::CentredWindow;
using detail::kWindowStretch;
using detail::PickMax;
using detail::PickMin;
using detail::require_same_size;
using detail::scratch;

// The general path: every column may hold gaps. `signal` is filled in place.
std::size_t judge_columns(std::span<double> signal, std::span<const double> reference, double tol,
                          std::size_t window, std::span<double> upper, std::span<double> lower) {
    const std::size_t n = signal.size();
    for (std::size_t i = 0; i < n; ++i) {
        upper[i] = reference[i] + tol;
        lower[i] = reference[i] - tol;
    }
    fill_gaps_linear(signal);
    fill_gaps_linear(upper);
    fill_gaps_linear(lower);
    if (window > 1 && n > 0) {
        auto edge = scratch(n);
        std::span<double> edge_span(edge.get(), n);
        std::copy(upper.begin(), upper.end(), edge.get());
        rolling_max_centred(edge_span, window, upper);
        std::copy(lower.begin(), lower.end(), edge.get());
        rolling_min_centred(edge_span, window, lower);
    }
    return count_inside(signal, lower, upper);
}

// General path for a signal that must not be changed.
std::size_t judge_copied_columns(std::span<const double> signal, std::span<const double> reference,
                                 double tol, std::size_t window, std::span<double> upper,
                                 std::span<double> lower) {
    const std::size_t n = signal.size();
    auto copy = scratch(n);
    std::copy(signal.begin(), signal.end(), copy.get());
    return judge_columns(std::span<double>(copy.get(), n), reference, tol, window, upper, lower);
}

// Rows per stretch of a generated reference: small enough to stay in the
// first-level cache between writing it and reading it back.
constexpr std::size_t kReferenceStretch = 512;

// One pass: band edges around the reference and the count, for columns
// without gaps. Returns false when a NaN turned up (in the signal or an
// edge), so the caller must take the general path.
bool fused_band(std::span<const double> signal, std::span<const double> reference, double tol,
                std::span<double> upper, std::span<double> lower, std::size_t& inside) {
    detail::RowTally tally;
    const bool stream = detail::stream_edges(signal.size(), upper.data(), lower.data());
    detail::band_rows(signal.data(), reference.data(), signal.size(), tol, upper.data(),
                      lower.data(), tally, stream);
    if (stream) detail::stream_done();
    inside = tally.inside;
    return !tally.saw_nan;
}

// The same for a reference made on the fly: fill(first_row, rows, out)
// writes the reference of `rows` rows from `first_row` on.
template <typename Fill>
bool fused_generated_band(std::span<const double> signal, const Fill& fill, double tol,
                          std::span<double> upper, std::span<double> lower, std::size_t& inside) {
    const std::size_t n = signal.size();
    double stretch[kReferenceStretch];
    detail::RowTally tally;
    const bool stream = detail::stream_edges(n, upper.data(), lower.data());
    for (std::size_t first = 0; first < n; first += kReferenceStretch) {
        const std::size_t rows = std::min(kReferenceStretch, n - first);
        fill(first, rows, stretch);
        // Stretches start at even rows, so streamed edges stay on 16 bytes.
        detail::band_rows(signal.data() + first, stretch, rows, tol, upper.data() + first,
                          lower.data() + first, tally, stream);
    }
    if (stream) detail::stream_done();
    inside = tally.inside;
    return !tally.saw_nan;
}

// One pass with widening, for a gap-free reference and signal and a finite
// tolerance: max over a window of (r + tol) is (max of r) + tol exactly,
// because rounding is monotonic.
//
// Window extremes without a queue (van Herk, Gil-Werman): cut the column into
// blocks as long as the window; a full window starting at offset j > 0 of
// block k ends at offset j - 1 of block k + 1, so its extreme is that of the
// suffix of block k from j and the prefix of block k + 1 up to j - 1, and at
// offset 0 it is the whole block k. Windows cut at the start of the column
// are prefixes of it, windows cut at its end are suffixes. Each stretch of
// rows is finished (tolerance added, rows counted) while its extremes are
// still in cache.
// Returns false when a NaN turned up.
bool fused_widened_band(std::span<const double> signal, std::span<const double> reference,
                        double tol, std::size_t window, std::span<double> upper,
                        std::span<double> lower, std::size_t& inside) {
    const std::size_t n = signal.size();
    inside = 0;
    if (n == 0) return true;
    const double* ref = reference.data();
    const double* x = signal.data();
    double* high = upper.data();  // window maxima first, then the edge
    double* low = lower.data();
    detail::RowTally tally;
    const auto finish = [&](std::size_t first, std::size_t end) {
        detail::widen_rows(x + first, end - first, tol, high + first, low + first, tally);
    };
    // The extremes below take no NaN: one seen anywhere sends the caller to
    // the general path (every row is read by one of the loops).
    bool ref_nan = false;

    const CentredWindow w(window, n);
    const std::size_t length = w.before + w.after + 1;
    // Rows whose window is cut at the start: [0, min(n - 1, i + after)].
    const std::size_t head_rows = std::min(w.before, n);
    {
        double h = ref[0], l = ref[0];
        std::size_t end = 0;  // rows of the running prefix so far
        for (std::size_t i = 0; i < head_rows; ++i) {
            for (const std::size_t last = std::min(n - 1, i + w.after); end <= last; ++end) {
                ref_nan |= ref[end] != ref[end];
                h = std::max(h, ref[end]);
                l = std::min(l, ref[end]);
            }
            high[i] = h;
            low[i] = l;
        }
        finish(0, head_rows);
    }
    // Rows whose window is cut at the end only: [i - before, n - 1].
    const std::size_t tail_first = length <= n ? n - w.after : head_rows;
    {
        double h = ref[n - 1], l = ref[n - 1];
        std::size_t begin = n;  // first row of the running suffix so far
        for (std::size_t i = n; i-- > tail_first;) {
            for (const std::size_t first = i - w.before; begin > first;) {
                --begin;
                ref_nan |= ref[begin] != ref[begin];
                h = std::max(h, ref[begin]);
                l = std::min(l, ref[begin]);
            }
            high[i] = h;
            low[i] = l;
        }
        if (tail_first < n) finish(tail_first, n);
    }
    if (length > n) {
        inside = tally.inside;
        return !tally.saw_nan && !ref_nan;
    }

    // Full windows: rows before .. n - after - 1, starting at rows 0 .. n - length.
    // Over a stretch of whole blocks, S holds the extremes from each row to
    // the end of its block and P those from the start of its block to each
    // row; the window starting at s then has the extreme of S[s] and
    // P[s + length - 1] (at a block start both are the whole block).
    const std::size_t block = length;
    const std::size_t starts = n - length + 1;
    const std::size_t stretch = std::max<std::size_t>(1, kWindowStretch / block) * block;
    auto buffers = scratch(4 * stretch + 2 * (stretch + block));
    double* s_high = buffers.get();
    double* s_low = s_high + stretch;
    double* e_high = s_low + stretch;  // the window extremes of the stretch
    double* e_low = e_high + stretch;
    double* p_high = e_low + stretch;
    double* p_low = p_high + stretch + block;
    const bool stream = detail::stream_edges(n, high, low);
    for (std::size_t first = 0; first < starts; first += stretch) {
        const std::size_t rows = std::min(stretch, starts - first);
        // Whole blocks up to the last start's block; they end within the column.
        const std::size_t s_rows = (rows + block - 1) / block * block;
        const std::size_t p_rows = rows + block - 1;  // up to the last window's end
        const double* in = ref + first;
        ref_nan |= detail::has_nan(in, p_rows);
        // Block by block, prefix and suffix in one loop: four running
        // extremes that do not wait on each other, and no reset inside.
        for (std::size_t b = 0; b < s_rows; b += block) {
            const double* rows_in = in + b;
            double ph = rows_in[0], pl = ph;
            double sh = rows_in[block - 1], sl = sh;
            for (std::size_t t = 0; t < block; ++t) {
                const double ahead = rows_in[t];
                ph = std::max(ph, ahead);
                pl = std::min(pl, ahead);
                p_high[b + t] = ph;
                p_low[b + t] = pl;
                const std::size_t k = block - 1 - t;
                const double back = rows_in[k];
                sh = std::max(sh, back);
                sl = std::min(sl, back);
                s_high[b + k] = sh;
                s_low[b + k] = sl;
            }
        }
        // The prefix reaches up to block - 1 rows into the next block.
        if (s_rows < p_rows) {
            double ph = in[s_rows], pl = ph;
            for (std::size_t k = s_rows; k < p_rows; ++k) {
                ph = std::max(ph, in[k]);
                pl = std::min(pl, in[k]);
                p_high[k] = ph;
                p_low[k] = pl;
            }
        }
        const double* p_end_high = p_high + block - 1;
        const double* p_end_low = p_low + block - 1;
        for (std::size_t j = 0; j < rows; ++j) {
            e_high[j] = std::max(s_high[j], p_end_high[j]);
            e_low[j] = std::min(s_low[j], p_end_low[j]);
        }
        const std::size_t row = first + w.before;
        detail::widen_rows_to(x + row, rows, tol, e_high, e_low, high + row, low + row, tally,
                              stream);
    }
    if (stream) detail::stream_done();
    inside = tally.inside;
    return !tally.saw_nan && !ref_nan;
}

// Windows of up to this many rows take the doubling method
// (detail::doubling_extremes); longer ones the block method above, whose
// cost does not grow with the window.
constexpr std::size_t kShortWindow = 256;
// Rows per stretch of the doubling method.
constexpr std::size_t kShortStretch = 2048;

bool short_window(std::size_t window, std::size_t n) {
    const CentredWindow w(window, n);
    return w.before + w.after + 1 <= kShortWindow;
}

// One pass with widening over a short window (short_window), for a finite
// tolerance and a reference without NaN, made stretch by stretch by
// fill(first_row, rows, out) as for fused_generated_band. Rows beyond either
// end of the column enter the windows as -inf (maxima) and +inf (minima), so
// the windows cut there need no case of their own: every window holds its
// own centre row. Returns false when a NaN turned up.
template <typename Fill>
bool short_widened_band(std::span<const double> signal, const Fill& fill, double tol,
                        std::size_t window, std::span<double> upper, std::span<double> lower,
                        std::size_t& inside) {
    const std::size_t n = signal.size();
    inside = 0;
    if (n == 0) return true;
    const CentredWindow w(window, n);
    const std::size_t length = w.before + w.after + 1;
    const std::size_t span = kShortStretch + length - 1;
    auto buffers = scratch(2 * span);
    double* high = buffers.get();
    double* low = high + span;
    constexpr double kInf = std::numeric_limits<double>::infinity();
    detail::RowTally tally;
    bool ref_nan = false;
    const bool stream = detail::stream_edges(n, upper.data(), lower.data());
    for (std::size_t first = 0; first < n; first += kShortStretch) {
        const std::size_t rows = std::min(kShortStretch, n - first);
        // Buffer entry j is row first - before + j.
        const std::size_t front = first < w.before ? w.before - first : 0;
        const std::size_t begin = first - w.before + front;
        const std::size_t end = std::min(n, first + rows + w.after);
        const std::size_t known = end - begin;
        const std::size_t total = rows + length - 1;
        fill(begin, known, high + front);
        ref_nan |= detail::has_nan(high + front, known);
        std::fill(high, high + front, -kInf);
        std::fill(high + front + known, high + total, -kInf);
        std::copy(high + front, high + front + known, low + front);
        std::fill(low, low + front, kInf);
        std::fill(low + front + known, low + total, kInf);
        detail::doubling_extremes(high, rows, length, PickMax{});
        detail::doubling_extremes(low, rows, length, PickMin{});
        // Stretches start at even rows, so streamed edges stay on 16 bytes.
        detail::widen_rows_to(signal.data() + first, rows, tol, high, low, upper.data() + first,
                              lower.data() + first, tally, stream);
    }
    if (stream) detail::stream_done();
    inside = tally.inside;
    return !tally.saw_nan && !ref_nan;
}

// A reference column handed to the stretch-by-stretch kernels.
auto copy_of(std::span<const double> reference) {
    return [reference](std::size_t first, std::size_t rows, double* out) {
        std::copy(reference.begin() + static_cast<std::ptrdiff_t>(first),
                  reference.begin() + static_cast<std::ptrdiff_t>(first + rows), out);
    };
}

void require_band_sizes(std::size_t n, std::span<double> upper, std::span<double> lower) {
    require_same_size(n, upper.size(), "band judging: upper edge size differs from the rows");
    require_same_size(n, lower.size(), "band judging: lower edge size differs from the rows");
}

}  // namespace

void fill_gaps_linear(std::span<double> column) {
    const std::size_t n = column.size();
    std::size_t first = 0;
    while (first < n && std::isnan(column[first])) ++first;
    if (first == n) return;  // nothing known: left as it is
    for (std::size_t i = 0; i < first; ++i) column[i] = column[first];

    std::size_t known = first;  // last known row so far
    for (std::size_t i = first + 1; i < n; ++i) {
        if (std::isnan(column[i])) continue;
        if (i > known + 1) {
            // Rows known+1 .. i-1 lie on the line from (known, y0) to (i, y1),
            // written as numpy's interp writes it.
            const double y0 = column[known];
            const double y1 = column[i];
            const double x0 = static_cast<double>(known);
            const double x1 = static_cast<double>(i);
            const double slope = (y1 - y0) / (x1 - x0);
            for (std::size_t k = known + 1; k < i; ++k) {
                const double x = static_cast<double>(k);
                double y = slope * (x - x0) + y0;
                if (std::isnan(y)) {
                    y = slope * (x - x1) + y1;
                    if (std::isnan(y) && y0 == y1) y = y0;
                }
                column[k] = y;
            }
        }
        known = i;
    }
    for (std::size_t i = known + 1; i < n; ++i) column[i] = column[known];
}

std::size_t count_inside(std::span<const double> signal, std::span<const double> lower,
                         std::span<const double> upper) {
    require_same_size(signal.size(), lower.size(), "count_inside: lower edge size differs");
    require_same_size(signal.size(), upper.size(), "count_inside: upper edge size differs");
    return detail::count_within(signal.data(), lower.data(), upper.data(), signal.size());
}

std::size_t band_inside_count(std::span<const double> signal, std::span<const double> reference,
                              double tol, std::size_t window, std::span<double> upper,
                              std::span<double> lower) {
    const std::size_t n = signal.size();
    require_same_size(n, reference.size(), "band judging: reference size differs from the signal");
    require_band_sizes(n, upper, lower);
    std::size_t inside = 0;
    if (window <= 1) {
        if (fused_band(signal, reference, tol, upper, lower, inside)) return inside;
    } else if (std::isfinite(tol)) {
        const bool fused =
            short_window(window, n)
                ? short_widened_band(signal, copy_of(reference), tol, window, upper, lower, inside)
                : fused_widened_band(signal, reference, tol, window, upper, lower, inside);
        if (fused) return inside;
    }
    return judge_copied_columns(signal, reference, tol, window, upper, lower);
}

std::size_t merged_band_inside_count(std::span<const int64_t> grid,
                                     std::span<const int64_t> signal_times,
                                     std::span<const double> signal,
                                     std::span<const int64_t> reference_times,
                                     std::span<const double> reference, double tol,
                                     std::size_t window, std::span<double> upper,
                                     std::span<double> lower) {
    const std::size_t rows = grid.size();
    require_band_sizes(rows, upper, lower);
    auto signal_rows = scratch(rows);
    auto reference_rows = scratch(rows);
    std::span<double> signal_column(signal_rows.get(), rows);
    std::span<double> reference_column(reference_rows.get(), rows);
    spread_onto_grid(grid, signal_times, signal, signal_column);
    spread_onto_grid(grid, reference_times, reference, reference_column);
    return judge_columns(signal_column, reference_column, tol, window, upper, lower);
}

std::size_t constant_band_inside_count(std::span<const double> signal, double upper_value,
                                       double lower_value, std::span<double> upper,
                                       std::span<double> lower) {
    const std::size_t n = signal.size();
    require_band_sizes(n, upper, lower);
    detail::RowTally tally;
    const bool stream = detail::stream_edges(n, upper.data(), lower.data());
    detail::constant_band_rows(signal.data(), n, upper_value, lower_value, upper.data(),
                               lower.data(), tally, stream);
    if (stream) detail::stream_done();
    if (!tally.saw_nan) return tally.inside;
    auto copy = scratch(n);
    std::copy(signal.begin(), signal.end(), copy.get());
    std::span<double> filled(copy.get(), n);
    fill_gaps_linear(filled);
    return count_inside(filled, lower, upper);
}

namespace {

// band_inside_count for a reference made by fill (as for
// fused_generated_band): in one pass where the kernels allow, otherwise over
// the whole reference column.
template <typename Fill>
std::size_t generated_band_inside_count(std::span<const double> signal, const Fill& fill,
                                        double tol, std::size_t window, std::span<double> upper,
                                        std::span<double> lower) {
    const std::size_t n = signal.size();
    std::size_t inside = 0;
    if (window <= 1) {
        if (fused_generated_band(signal, fill, tol, upper, lower, inside)) return inside;
    } else if (std::isfinite(tol) && short_window(window, n)) {
        if (short_widened_band(signal, fill, tol, window, upper, lower, inside)) return inside;
    }
    auto reference = scratch(n);
    for (std::size_t first = 0; first < n; first += kReferenceStretch) {
        fill(first, std::min(kReferenceStretch, n - first), reference.get() + first);
    }
    return band_inside_count(signal, std::span<const double>(reference.get(), n), tol, window,
                             upper, lower);
}

}  // namespace

namespace {

// The ramp band in one pass, for n >= 2 rows and a step that is neither 0
// nor NaN. Rows 0 .. n - 2 read k * step + start and never fall where the
// step rises (or rise where it falls): rounding keeps the order of k * step
// and of its sum with start. When the last row, stop, keeps that order too,
// a window's maximum is the ramp at its far end and its minimum the ramp at
// its near end (ends swapped for a falling ramp), so the widened band needs
// no window pass at all. Returns false, the band unfinished, when the order
// breaks at the last row or a NaN turned up.
bool monotonic_ramp_band(std::span<const double> signal, double start, double stop, double step,
                         double tol, std::size_t window, std::span<double> upper,
                         std::span<double> lower, std::size_t& inside) {
    const std::size_t n = signal.size();
    const double last_step = static_cast<double>(n - 2) * step + start;
    const bool rising = step > 0 && last_step <= stop;
    const bool falling = step < 0 && last_step >= stop;
    if (!rising && !falling) return false;
    const auto ramp = [&](std::size_t k) {
        return k == n - 1 ? stop : static_cast<double>(k) * step + start;
    };
    const CentredWindow w(std::max<std::size_t>(window, 1), n);
    // Rows whose window lies inside rows 0 .. n - 2 and does not start
    // before row 0: [body_first, body_end); the rest row by row.
    // An even first body row keeps the edges' stores on 16 bytes.
    const std::size_t body_first = std::min(w.before + w.before % 2, n);
    const std::size_t body_end = std::max(body_first, n - 1 > w.after ? n - 1 - w.after : 0);
    const auto ptr = [](std::size_t v) { return static_cast<std::ptrdiff_t>(v); };
    const std::ptrdiff_t upper_shift = rising ? ptr(w.after) : -ptr(w.before);
    const std::ptrdiff_t lower_shift = rising ? -ptr(w.before) : ptr(w.after);

    detail::RowTally tally;
    // The window extremes of these rows written first, then widened in one call.
    const auto edge_rows = [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const double far = ramp(std::min(n - 1, i + w.after));
            const double near = ramp(i >= w.before ? i - w.before : 0);
            upper[i] = rising ? far : near;
            lower[i] = rising ? near : far;
        }
        detail::widen_rows(signal.data() + begin, end - begin, tol, upper.data() + begin,
                           lower.data() + begin, tally);
    };
    edge_rows(0, body_first);
    const std::size_t rows = body_end - body_first;
    double* up = upper.data() + body_first;
    double* lo = lower.data() + body_first;
    const double* x = signal.data() + body_first;
    const bool stream = detail::stream_edges(rows, up, lo);
    detail::ramp_band_rows(x, body_first, rows, upper_shift, lower_shift, step, start, tol, up, lo,
                           tally, stream);
    if (stream) detail::stream_done();
    edge_rows(body_end, n);
    inside = tally.inside;
    return !tally.saw_nan;
}

}  // namespace

std::size_t ramp_band_inside_count(std::span<const double> signal, double start, double stop,
                                   double tol, std::size_t window, std::span<double> upper,
                                   std::span<double> lower) {
    const std::size_t n = signal.size();
    require_band_sizes(n, upper, lower);
    if (n == 0) return 0;
    const double delta = stop - start;
    const double div = static_cast<double>(n - 1);
    const double step = n > 1 ? delta / div : kNaN;
    const bool step_is_zero = n > 1 && step == 0;  // denormal spans: divide first, as numpy does
    std::size_t inside = 0;
    const auto fill = [&](std::size_t first, std::size_t rows, double* out) {
        if (n == 1) {
            out[0] = 0.0 * delta + start;
            return;
        }
        if (step_is_zero) {
            for (std::size_t k = 0; k < rows; ++k) {
                out[k] = (static_cast<double>(first + k) / div) * delta + start;
            }
        } else {
            detail::ramp_rows(first, rows, step, start, out);
        }
        if (first + rows == n) out[rows - 1] = stop;
    };
    if (n > 1 && !step_is_zero && (window <= 1 || std::isfinite(tol)) &&
        monotonic_ramp_band(signal, start, stop, step, tol, window, upper, lower, inside)) {
        return inside;
    }
    return generated_band_inside_count(signal, fill, tol, window, upper, lower);
}

std::size_t first_order_band_inside_count(std::span<const double> signal,
                                          std::span<const int64_t> times, double first_seconds,
                                          double time_constant, double span, double final_value,
                                          double tol, std::size_t window, std::span<double> upper,
                                          std::span<double> lower) {
    const std::size_t n = signal.size();
    require_same_size(n, times.size(), "first-order judging: times size differs from the signal");
    require_band_sizes(n, upper, lower);
    const auto fill = [&](std::size_t first, std::size_t rows, double* out) {
        std::span<double> curve(out, rows);
        first_order_exponents(times.subspan(first, rows), first_seconds, time_constant, curve);
        exp_values(curve, curve);
        for (double& value : curve) value = final_value + span * value;
    };
    return generated_band_inside_count(signal, fill, tol, window, upper, lower);
}

void first_order_exponents(std::span<const int64_t> times, double first_seconds,
                           double time_constant, std::span<double> out) {
    require_same_size(times.size(), out.size(), "first_order_exponents: output size differs");
    KORVANE_DISPATCH(first_order_exponents(times.data(), times.size(), first_seconds, time_constant,
                                           out.data()));
}

}  // namespace korvane::core
