#include "core/tick_labels.hpp"

#include <cmath>

namespace korvane::core {

std::optional<std::int64_t> whole_nanoseconds(double position) {
    // 2^63 is exactly representable; every finite double strictly inside
    // (-2^63, 2^63) truncates to a value of int64_t other than kNotATimeNs.
    constexpr double kLimit = 9223372036854775808.0;
    if (!(position > -kLimit && position < kLimit)) return std::nullopt;
    return static_cast<std::int64_t>(std::trunc(position));
}

}  // namespace korvane::core
