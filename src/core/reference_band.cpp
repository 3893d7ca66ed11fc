#include "core/reference_band.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <stdexcept>

namespace korvane::core {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int64_t kNaT = std::numeric_limits<int64_t>::min();

// Uninitialised scratch column: the kernels write every entry before reading.
std::unique_ptr<double[]> scratch(std::size_t n) { return std::unique_ptr<double[]>(new double[n]); }

void require_same_size(std::size_t a, std::size_t b, const char* what) {
    if (a != b) throw std::invalid_argument(what);
}

// Rows whose window reaches past the end or start are cut there.
struct CentredWindow {
    std::size_t before;  // rows before the centre row
    std::size_t after;   // rows after it

    CentredWindow(std::size_t window, std::size_t n) {
        // Beyond 2n + 1 rows every window already covers the whole column.
        const std::size_t w = std::min(window, 2 * n + 1);
        after = (w - 1) / 2;
        before = w - 1 - after;
    }
};

// Indices of a monotonic queue over a column: a fixed ring, never longer
// than the rows a window can hold.
class IndexQueue {
public:
    explicit IndexQueue(std::size_t capacity) : ring_(new std::size_t[capacity]), cap_(capacity) {}
    bool empty() const { return size_ == 0; }
    std::size_t front() const { return ring_[head_]; }
    std::size_t back() const { return ring_[(head_ + size_ - 1) % cap_]; }
    void pop_front() {
        head_ = (head_ + 1) % cap_;
        --size_;
    }
    void pop_back() { --size_; }
    void push_back(std::size_t i) {
        ring_[(head_ + size_) % cap_] = i;
        ++size_;
    }

private:
    std::unique_ptr<std::size_t[]> ring_;
    std::size_t cap_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

// Rolling extreme with NaNs skipped. `keeps(a, b)`: a new value a evicts an
// older b from the back of the queue (a later equal value wins, as in pandas).
template <typename Keeps>
void rolling_extreme(std::span<const double> in, std::size_t window, std::span<double> out,
                     Keeps keeps) {
    const std::size_t n = in.size();
    require_same_size(n, out.size(), "rolling window: output size differs from input size");
    if (n == 0) return;
    if (window == 0) throw std::invalid_argument("rolling window: window must be at least one row");
    const CentredWindow w(window, n);
    IndexQueue queue(std::min(n, w.before + w.after + 1) + 1);
    std::size_t next = 0;  // next input row to enter
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t last = std::min(n - 1, i + w.after);
        for (; next <= last; ++next) {
            const double value = in[next];
            if (std::isnan(value)) continue;
            while (!queue.empty() && keeps(value, in[queue.back()])) queue.pop_back();
            queue.push_back(next);
        }
        const std::size_t first = i >= w.before ? i - w.before : 0;
        while (!queue.empty() && queue.front() < first) queue.pop_front();
        out[i] = queue.empty() ? kNaN : in[queue.front()];
    }
}

bool evicts_for_max(double a, double b) { return a >= b; }
bool evicts_for_min(double a, double b) { return a <= b; }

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

// One pass: band edges around reference(i) and the count, for columns without
// gaps. Returns false when a NaN turned up (in the signal or an edge), so the
// caller must take the general path.
template <typename Reference>
bool fused_band(std::span<const double> signal, const Reference& reference, double tol,
                std::span<double> upper, std::span<double> lower, std::size_t& inside) {
    const std::size_t n = signal.size();
    std::size_t count = 0;
    bool saw_nan = false;
    for (std::size_t i = 0; i < n; ++i) {
        const double r = reference(i);
        const double up = r + tol;
        const double lo = r - tol;
        const double s = signal[i];
        upper[i] = up;
        lower[i] = lo;
        count += static_cast<std::size_t>((lo <= s) & (up >= s));
        saw_nan |= (s != s) | (up != up) | (lo != lo);
    }
    inside = count;
    return !saw_nan;
}

// One pass with widening, for a gap-free reference and signal and a finite
// tolerance: max over a window of (r + tol) is (max of r) + tol exactly,
// because rounding is monotonic. Returns false when a NaN turned up.
bool fused_widened_band(std::span<const double> signal, std::span<const double> reference,
                        double tol, std::size_t window, std::span<double> upper,
                        std::span<double> lower, std::size_t& inside) {
    const std::size_t n = signal.size();
    if (n == 0) {
        inside = 0;
        return true;
    }
    const CentredWindow w(window, n);
    const std::size_t capacity = std::min(n, w.before + w.after + 1) + 1;
    IndexQueue highs(capacity);
    IndexQueue lows(capacity);
    std::size_t count = 0;
    bool saw_nan = false;
    std::size_t next = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t last = std::min(n - 1, i + w.after);
        for (; next <= last; ++next) {
            const double r = reference[next];
            saw_nan |= (r != r);
            while (!highs.empty() && r >= reference[highs.back()]) highs.pop_back();
            highs.push_back(next);
            while (!lows.empty() && r <= reference[lows.back()]) lows.pop_back();
            lows.push_back(next);
        }
        const std::size_t first = i >= w.before ? i - w.before : 0;
        while (highs.front() < first) highs.pop_front();
        while (lows.front() < first) lows.pop_front();
        const double up = reference[highs.front()] + tol;
        const double lo = reference[lows.front()] - tol;
        const double s = signal[i];
        upper[i] = up;
        lower[i] = lo;
        count += static_cast<std::size_t>((lo <= s) & (up >= s));
        saw_nan |= (s != s);
    }
    inside = count;
    return !saw_nan;
}

void require_band_sizes(std::size_t n, std::span<double> upper, std::span<double> lower) {
    require_same_size(n, upper.size(), "band judging: upper edge size differs from the rows");
    require_same_size(n, lower.size(), "band judging: lower edge size differs from the rows");
}

}  // namespace

// ---------------------------------------------------------------------------

std::size_t merged_grid_size(std::span<const int64_t> a, std::span<const int64_t> b) {
    std::size_t i = 0, j = 0, rows = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i] < b[j]) {
            ++i;
        } else if (b[j] < a[i]) {
            ++j;
        } else {
            ++i;
            ++j;
        }
        ++rows;
    }
    return rows + (a.size() - i) + (b.size() - j);
}

void merge_grids(std::span<const int64_t> a, std::span<const int64_t> b, std::span<int64_t> out) {
    require_same_size(out.size(), merged_grid_size(a, b), "merge_grids: output size differs from the union");
    std::size_t i = 0, j = 0, k = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i] < b[j]) {
            out[k++] = a[i++];
        } else if (b[j] < a[i]) {
            out[k++] = b[j++];
        } else {
            out[k++] = a[i++];
            ++j;
        }
    }
    while (i < a.size()) out[k++] = a[i++];
    while (j < b.size()) out[k++] = b[j++];
}

void spread_onto_grid(std::span<const int64_t> grid, std::span<const int64_t> times,
                      std::span<const double> values, std::span<double> out) {
    require_same_size(times.size(), values.size(), "spread_onto_grid: times and values differ in size");
    require_same_size(grid.size(), out.size(), "spread_onto_grid: output size differs from the grid");
    std::size_t j = 0;
    for (std::size_t i = 0; i < grid.size(); ++i) {
        if (j < times.size() && times[j] == grid[i]) {
            out[i] = values[j++];
        } else {
            out[i] = kNaN;
        }
    }
    if (j != times.size()) throw std::invalid_argument("spread_onto_grid: a sample time is not on the grid");
}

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

void rolling_max_centred(std::span<const double> in, std::size_t window, std::span<double> out) {
    rolling_extreme(in, window, out, evicts_for_max);
}

void rolling_min_centred(std::span<const double> in, std::size_t window, std::span<double> out) {
    rolling_extreme(in, window, out, evicts_for_min);
}

std::size_t count_inside(std::span<const double> signal, std::span<const double> lower,
                         std::span<const double> upper) {
    require_same_size(signal.size(), lower.size(), "count_inside: lower edge size differs");
    require_same_size(signal.size(), upper.size(), "count_inside: upper edge size differs");
    std::size_t count = 0;
    for (std::size_t i = 0; i < signal.size(); ++i) {
        const double s = signal[i];
        count += static_cast<std::size_t>((lower[i] <= s) & (upper[i] >= s));
    }
    return count;
}

std::size_t band_inside_count(std::span<const double> signal, std::span<const double> reference,
                              double tol, std::size_t window, std::span<double> upper,
                              std::span<double> lower) {
    const std::size_t n = signal.size();
    require_same_size(n, reference.size(), "band judging: reference size differs from the signal");
    require_band_sizes(n, upper, lower);
    std::size_t inside = 0;
    if (window <= 1) {
        const auto at = [&](std::size_t i) { return reference[i]; };
        if (fused_band(signal, at, tol, upper, lower, inside)) return inside;
    } else if (std::isfinite(tol)) {
        if (fused_widened_band(signal, reference, tol, window, upper, lower, inside)) return inside;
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
    std::size_t count = 0;
    bool saw_nan = false;
    for (std::size_t i = 0; i < n; ++i) {
        const double s = signal[i];
        upper[i] = upper_value;
        lower[i] = lower_value;
        count += static_cast<std::size_t>((lower_value <= s) & (upper_value >= s));
        saw_nan |= (s != s);
    }
    if (!saw_nan) return count;
    auto copy = scratch(n);
    std::copy(signal.begin(), signal.end(), copy.get());
    std::span<double> filled(copy.get(), n);
    fill_gaps_linear(filled);
    return count_inside(filled, lower, upper);
}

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
    const auto ramp = [&](std::size_t k) {
        if (n == 1) return 0.0 * delta + start;
        if (k == n - 1) return stop;
        const double x = static_cast<double>(k);
        return step_is_zero ? (x / div) * delta + start : x * step + start;
    };
    std::size_t inside = 0;
    if (window <= 1 && fused_band(signal, ramp, tol, upper, lower, inside)) return inside;
    auto reference = scratch(n);
    for (std::size_t k = 0; k < n; ++k) reference[k] = ramp(k);
    return band_inside_count(signal, std::span<const double>(reference.get(), n), tol, window, upper,
                             lower);
}

std::size_t first_order_band_inside_count(std::span<const double> signal,
                                          std::span<double> decay, double span,
                                          double final_value, double tol, std::size_t window,
                                          std::span<double> upper, std::span<double> lower) {
    const std::size_t n = signal.size();
    require_same_size(n, decay.size(), "first-order judging: decay size differs from the signal");
    require_band_sizes(n, upper, lower);
    const auto curve = [&](std::size_t i) { return final_value + span * decay[i]; };
    std::size_t inside = 0;
    if (window <= 1 && fused_band(signal, curve, tol, upper, lower, inside)) return inside;
    for (std::size_t i = 0; i < n; ++i) decay[i] = curve(i);
    return band_inside_count(signal, decay, tol, window, upper, lower);
}

void first_order_exponents(std::span<const int64_t> times, double first_seconds,
                           double time_constant, std::span<double> out) {
    require_same_size(times.size(), out.size(), "first_order_exponents: output size differs");
    for (std::size_t i = 0; i < times.size(); ++i) {
        const double seconds = times[i] == kNaT ? kNaN : static_cast<double>(times[i]) / 1e9;
        out[i] = -(seconds - first_seconds) / time_constant;
    }
}

std::string fixed_text(double value, int decimals) {
    if (std::isnan(value)) return "nan";  // Python drops the sign of NaN
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    const int size = std::snprintf(nullptr, 0, "%.*f", decimals, value);
    std::string text(static_cast<std::size_t>(size), '\0');
    std::snprintf(text.data(), text.size() + 1, "%.*f", decimals, value);
    return text;
}

std::string band_failure_message(std::string_view inside_percent, std::string_view required_percent) {
    std::string text =
        "The signal is not within required boundaries. It stays inside region for ";
    text += inside_percent;
    text += "% of the time. Required ";
    text += required_percent;
    text += "%";
    return text;
}

}  // namespace korvane::core
