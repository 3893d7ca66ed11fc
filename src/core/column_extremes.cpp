#include "core/column_extremes.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

namespace core {

namespace {

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

struct Column {
    std::size_t first = kNone;
    std::size_t last = kNone;
    std::size_t smallest = kNone;
    std::size_t largest = kNone;
    std::size_t missing = kNone;
};

}  // namespace

std::optional<std::vector<std::size_t>> column_extremes(std::span<const int64_t> times,
                                                        std::span<const double> values,
                                                        std::size_t columns) {
    const std::size_t n = times.size();
    if (columns == 0 || values.size() != n) return std::nullopt;
    std::vector<std::size_t> kept;
    if (n == 0) return kept;

    // Offsets from the first tick are counted in unsigned arithmetic (the
    // difference of two int64 ticks always fits there), and column edges in
    // 128 bits, so no span is too long and no rounding moves a sample.
    using Wide = unsigned __int128;
    const auto start = static_cast<uint64_t>(times.front());
    const Wide extent = Wide(static_cast<uint64_t>(times.back()) - start) + 1;
    auto column_of = [&](uint64_t offset) {
        return static_cast<std::size_t>(Wide(offset) * columns / extent);
    };
    auto start_of = [&](std::size_t column) {  // first offset of `column`, rounded up
        return static_cast<uint64_t>((Wide(column) * extent + columns - 1) / columns);
    };

    Column current{0, 0, kNone, kNone, kNone};
    uint64_t next_edge = start_of(column_of(0) + 1);
    auto flush = [&kept](const Column& column) {
        std::size_t picks[] = {column.first, column.smallest, column.largest, column.missing,
                               column.last};
        std::sort(std::begin(picks), std::end(picks));
        for (std::size_t pick : picks) {
            if (pick != kNone && (kept.empty() || kept.back() != pick)) kept.push_back(pick);
        }
    };

    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0 && times[i] < times[i - 1]) return std::nullopt;
        const uint64_t offset = static_cast<uint64_t>(times[i]) - start;
        if (offset >= next_edge) {
            flush(current);
            current = Column{i, i, kNone, kNone, kNone};
            next_edge = start_of(column_of(offset) + 1);
        }
        current.last = i;
        const double v = values[i];
        if (std::isnan(v)) {
            if (current.missing == kNone) current.missing = i;
            continue;
        }
        if (current.smallest == kNone || v < values[current.smallest]) current.smallest = i;
        if (current.largest == kNone || v > values[current.largest]) current.largest = i;
    }
    flush(current);
    return kept;
}

std::optional<std::vector<std::size_t>> band_column_extremes(std::span<const int64_t> times,
                                                             std::span<const double> upper,
                                                             std::span<const double> lower,
                                                             std::size_t columns) {
    auto upper_kept = column_extremes(times, upper, columns);
    if (!upper_kept) return std::nullopt;
    auto lower_kept = column_extremes(times, lower, columns);
    if (!lower_kept) return std::nullopt;
    std::vector<std::size_t> kept;
    kept.reserve(upper_kept->size() + lower_kept->size());
    std::set_union(upper_kept->begin(), upper_kept->end(), lower_kept->begin(), lower_kept->end(),
                   std::back_inserter(kept));
    return kept;
}

}  // namespace core
