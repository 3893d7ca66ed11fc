#include "core/time_ticks.hpp"

#include <algorithm>
#include <cstddef>

#include "core/step_response.hpp"

namespace korvane::core {

bool holds_nat(std::span<const std::int64_t> ticks) {
    // Blocks without a branch inside, which the compiler turns into vector
    // compares; a NaT ends the search at the end of its block.
    constexpr std::size_t kBlock = 256;
    const std::int64_t* data = ticks.data();
    const std::size_t n = ticks.size();
    std::size_t k = 0;
    for (; k + kBlock <= n; k += kBlock) {
        bool found = false;
        for (std::size_t j = 0; j < kBlock; ++j) found |= data[k + j] == kNaTTick;
        if (found) return true;
    }
    bool found = false;
    for (; k < n; ++k) found |= data[k] == kNaTTick;
    return found;
}

TickOrder tick_order(std::span<const std::int64_t> ticks) {
    const unsigned steps = tick_steps(ticks);
    if ((steps & kTickFalls) == 0) {
        return {true, !ticks.empty() && ticks.front() == kNaTTick, (steps & kTickRepeats) == 0};
    }
    return {false, holds_nat(ticks), false};
}

bool tick_span_fits(std::span<const std::int64_t> ticks) {
    std::int64_t lowest = std::numeric_limits<std::int64_t>::max();
    std::int64_t highest = std::numeric_limits<std::int64_t>::min();
    bool any = false;
    for (const std::int64_t tick : ticks) {
        if (tick == kNaTTick) continue;
        lowest = std::min(lowest, tick);
        highest = std::max(highest, tick);
        any = true;
    }
    if (!any) return true;
    // A span is a tick other than NaT: up to the int64 maximum.
    std::int64_t distance = 0;
    return !__builtin_sub_overflow(highest, lowest, &distance);
}

}  // namespace korvane::core
