// Facts about the int64 ticks of a time index.
#pragma once

#include <cstdint>
#include <limits>
#include <span>

namespace korvane::core {

// The tick a missing time (NaT) reads as: the smallest int64.
inline constexpr std::int64_t kNaTTick = std::numeric_limits<std::int64_t>::min();

// Whether any tick is NaT.
bool holds_nat(std::span<const std::int64_t> ticks);

// The order of a time index's ticks: whether they never go down, whether
// any is NaT, and whether each is above the one before (no two equal). One
// pass over sorted ticks (a NaT can only lead them).
struct TickOrder {
    bool ascending;
    bool holds_nat;
    bool strictly_ascending = false;
};
TickOrder tick_order(std::span<const std::int64_t> ticks);

// Whether the distance from the earliest to the latest tick (NaT aside) is
// itself a tick: a time span of the same unit, within the int64 range.
bool tick_span_fits(std::span<const std::int64_t> ticks);

}  // namespace korvane::core
