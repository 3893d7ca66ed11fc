#include "core/rolling_extremes.hpp"

#include "core/band_count.hpp"
#include "core/column_scratch.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>

namespace korvane::core {

namespace {

using detail::CentredWindow;
using detail::kWindowStretch;
using detail::require_same_size;
using detail::scratch;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Indices of a monotonic queue over a column: a ring of a power-of-two
// size, never fuller than the rows a window holds.
class IndexQueue {
public:
    explicit IndexQueue(std::size_t rows) {
        std::size_t capacity = 1;
        while (capacity < rows) capacity <<= 1;
        ring_.reset(new std::size_t[capacity]);
        mask_ = capacity - 1;
    }
    bool empty() const { return head_ == tail_; }
    std::size_t front() const { return ring_[head_ & mask_]; }
    std::size_t back() const { return ring_[(tail_ - 1) & mask_]; }
    void pop_front() { ++head_; }
    void pop_back() { --tail_; }
    void push_back(std::size_t i) { ring_[tail_++ & mask_] = i; }

private:
    std::unique_ptr<std::size_t[]> ring_;
    std::size_t mask_ = 0;
    std::size_t head_ = 0;  // both count pushes; only their difference matters
    std::size_t tail_ = 0;
};

// Centred window extremes of a column without NaN, by blocks as long as the
// window (see fused_widened_band in reference_band.cpp, which does the same
// for both extremes at once). `pick(a, b)` is the better of two values.
template <typename Pick>
void block_extreme(const double* in, std::size_t n, std::size_t window, double* out, Pick pick) {
    const CentredWindow w(window, n);
    const std::size_t length = w.before + w.after + 1;
    const std::size_t head_rows = std::min(w.before, n);
    double run = in[0];
    for (std::size_t i = 0, end = 0; i < head_rows; ++i) {
        for (const std::size_t last = std::min(n - 1, i + w.after); end <= last; ++end) {
            run = pick(run, in[end]);
        }
        out[i] = run;
    }
    const std::size_t tail_first = length <= n ? n - w.after : head_rows;
    run = in[n - 1];
    for (std::size_t i = n, begin = n; i-- > tail_first;) {
        for (const std::size_t first = i - w.before; begin > first;) run = pick(run, in[--begin]);
        out[i] = run;
    }
    if (length > n) return;

    const std::size_t block = length;
    const std::size_t starts = n - length + 1;
    const std::size_t stretch = std::max<std::size_t>(1, kWindowStretch / block) * block;
    auto buffers = scratch(2 * stretch + block);
    double* suffix = buffers.get();
    double* prefix = suffix + stretch;
    for (std::size_t first = 0; first < starts; first += stretch) {
        const std::size_t rows = std::min(stretch, starts - first);
        const std::size_t s_rows = (rows + block - 1) / block * block;
        const std::size_t p_rows = rows + block - 1;
        const double* rows_in = in + first;
        for (std::size_t b = 0; b < s_rows; b += block) {
            double ahead = rows_in[b];
            double back = rows_in[b + block - 1];
            for (std::size_t t = 0; t < block; ++t) {
                ahead = pick(ahead, rows_in[b + t]);
                prefix[b + t] = ahead;
                const std::size_t k = b + block - 1 - t;
                back = pick(back, rows_in[k]);
                suffix[k] = back;
            }
        }
        if (s_rows < p_rows) {
            double ahead = rows_in[s_rows];
            for (std::size_t k = s_rows; k < p_rows; ++k)
                prefix[k] = ahead = pick(ahead, rows_in[k]);
        }
        double* rows_out = out + first + w.before;
        for (std::size_t j = 0; j < rows; ++j) rows_out[j] = pick(suffix[j], prefix[j + block - 1]);
    }
}

// Rolling extreme with NaNs skipped. `keeps(a, b)`: a new value a evicts an
// older b from the back of the queue (a later equal value wins, as in pandas).
// A column without NaN takes the block method instead, which does not branch
// on the data.
template <typename Keeps, typename Pick>
void rolling_extreme(std::span<const double> in, std::size_t window, std::span<double> out,
                     Keeps keeps, Pick pick) {
    const std::size_t n = in.size();
    require_same_size(n, out.size(), "rolling window: output size differs from input size");
    if (n == 0) return;
    if (window == 0) throw std::invalid_argument("rolling window: window must be at least one row");
    if (!detail::has_nan(in.data(), n)) {
        block_extreme(in.data(), n, window, out.data(), pick);
        return;
    }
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

// Function objects rather than function pointers, so the loops inline them.
struct EvictsForMax {
    bool operator()(double a, double b) const { return a >= b; }
};
struct EvictsForMin {
    bool operator()(double a, double b) const { return a <= b; }
};

}  // namespace

void rolling_max_centred(std::span<const double> in, std::size_t window, std::span<double> out) {
    rolling_extreme(in, window, out, EvictsForMax{}, detail::PickMax{});
}

void rolling_min_centred(std::span<const double> in, std::size_t window, std::span<double> out) {
    rolling_extreme(in, window, out, EvictsForMin{}, detail::PickMin{});
}

}  // namespace korvane::core
