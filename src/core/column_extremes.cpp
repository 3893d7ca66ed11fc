#include "core/column_extremes.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace korvane::core {

namespace {

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// Offsets from the first tick are counted in unsigned arithmetic (the
// difference of two int64 ticks always fits there), and column edges in 128
// bits, so no span is too long and no rounding moves a sample.
class ColumnGrid {
public:
    using Wide = unsigned __int128;

    ColumnGrid(std::span<const int64_t> times, std::size_t columns)
        : times_(times),
          columns_(columns),
          start_(static_cast<uint64_t>(times.front())),
          extent_(Wide(static_cast<uint64_t>(times.back()) - start_) + 1) {}

    // Calls visit(first, end) for the samples [first, end) of each column
    // that holds any, from left to right. The times must be ascending.
    template <typename Visit>
    void for_each_column(Visit&& visit) const {
        const std::size_t n = times_.size();
        std::size_t first = 0;
        while (first < n) {
            const uint64_t edge = start_of(column_of(offset(first)) + 1);
            // The column ends at the first sample at or past its right edge;
            // ascending times make that a binary search.
            std::size_t low = first + 1, high = n;
            while (low < high) {
                const std::size_t middle = low + (high - low) / 2;
                if (offset(middle) < edge) {
                    low = middle + 1;
                } else {
                    high = middle;
                }
            }
            visit(first, low);
            first = low;
        }
    }

private:
    uint64_t offset(std::size_t i) const { return static_cast<uint64_t>(times_[i]) - start_; }
    std::size_t column_of(uint64_t offset) const {
        return static_cast<std::size_t>(Wide(offset) * columns_ / extent_);
    }
    uint64_t start_of(std::size_t column) const {  // first offset of `column`, rounded up
        return static_cast<uint64_t>((Wide(column) * extent_ + columns_ - 1) / columns_);
    }

    std::span<const int64_t> times_;
    std::size_t columns_;
    uint64_t start_;
    Wide extent_;
};

bool ascending(std::span<const int64_t> times) {
    bool descends = false;
    for (std::size_t i = 1; i < times.size(); ++i) descends |= times[i] < times[i - 1];
    return !descends;
}

// A column's first, smallest, largest, first missing (NaN) and last sample;
// kNone where there is none. Ties keep the earliest sample.
std::array<std::size_t, 5> column_picks(std::span<const double> values, std::size_t first,
                                        std::size_t end) {
    std::size_t smallest = kNone, largest = kNone, missing = kNone;
    std::size_t i = first;
    while (i < end && std::isnan(values[i])) ++i;
    if (i > first) missing = first;
    if (i < end) {
        smallest = largest = i;
        double low = values[i], high = values[i];
        for (++i; i < end; ++i) {
            const double v = values[i];
            // One comparison for most samples: a NaN fails `v >= low` as a
            // new smallest value does, and is told apart from it only then.
            if (!(v >= low)) {
                if (v < low) {
                    low = v;
                    smallest = i;
                } else if (missing == kNone) {
                    missing = i;
                }
            }
            if (v > high) {
                high = v;
                largest = i;
            }
        }
    }
    return {first, smallest, largest, missing, end - 1};
}

// Appends the picks of one column in ascending order, each once.
template <std::size_t N>
void append_picks(std::vector<std::size_t>& kept, std::array<std::size_t, N> picks) {
    std::sort(picks.begin(), picks.end());
    for (std::size_t pick : picks) {
        if (pick != kNone && (kept.empty() || kept.back() != pick)) kept.push_back(pick);
    }
}

}  // namespace

std::optional<std::vector<std::size_t>> column_extremes(std::span<const int64_t> times,
                                                        std::span<const double> values,
                                                        std::size_t columns) {
    if (columns == 0 || values.size() != times.size()) return std::nullopt;
    std::vector<std::size_t> kept;
    if (times.empty()) return kept;
    if (!ascending(times)) return std::nullopt;
    ColumnGrid(times, columns).for_each_column([&](std::size_t first, std::size_t end) {
        append_picks(kept, column_picks(values, first, end));
    });
    return kept;
}

std::optional<std::vector<std::size_t>> band_column_extremes(std::span<const int64_t> times,
                                                             std::span<const double> upper,
                                                             std::span<const double> lower,
                                                             std::size_t columns,
                                                             TimesOrder order) {
    if (columns == 0 || upper.size() != times.size() || lower.size() != times.size()) {
        return std::nullopt;
    }
    std::vector<std::size_t> kept;
    if (times.empty()) return kept;
    if (order != TimesOrder::ascending && !ascending(times)) return std::nullopt;
    ColumnGrid(times, columns).for_each_column([&](std::size_t first, std::size_t end) {
        const auto top = column_picks(upper, first, end);
        const auto bottom = column_picks(lower, first, end);
        std::array<std::size_t, 10> picks;
        std::copy(top.begin(), top.end(), picks.begin());
        std::copy(bottom.begin(), bottom.end(), picks.begin() + 5);
        append_picks(kept, picks);
    });
    return kept;
}

}  // namespace korvane::core
