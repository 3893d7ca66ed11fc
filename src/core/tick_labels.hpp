// Tick texts of time axes: tick positions in nanoseconds written as compact
// time-span texts ("1s 500ms", "-2min 5s", "0s").
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace korvane::core {

// The span range of the time-span type: its largest and smallest values, and
// the one bit pattern below them that stands for "not a time".
inline constexpr std::int64_t kLargestSpanNs = std::numeric_limits<std::int64_t>::max();
inline constexpr std::int64_t kSmallestSpanNs = std::numeric_limits<std::int64_t>::min() + 1;
inline constexpr std::int64_t kNotATimeNs = std::numeric_limits<std::int64_t>::min();

// Whole nanoseconds of a fractional tick position, truncated toward zero as
// the time-span constructor truncates a float given in nanoseconds. Empty for
// NaN, infinities and positions outside the span range: those are left to the
// time-span type itself, which has its own answer (not-a-time, an error).
std::optional<std::int64_t> whole_nanoseconds(double position);

// Compact text of a span: every non-zero part from days down to nanoseconds
// ("1d 2h 3min 4s 5ms 6us 7ns"), "0s" for zero, "-" before the text of the
// magnitude for negative spans, "+inf" and "-inf" for the largest and
// smallest span, "NaT" for not-a-time.
std::string compact_span_text(std::int64_t ns);

}  // namespace korvane::core
