// Tick positions of time axes (nanosecond counts, often fractional) as the
// whole nanoseconds of the time span that labels them; the span's text itself
// is compact_span_text (durspan_text.hpp).
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

namespace korvane::core {

// The int64 pattern just below the smallest time span: pandas' not-a-time.
inline constexpr std::int64_t kNotATimeNs = std::numeric_limits<std::int64_t>::min();

// Whole nanoseconds of a fractional tick position, truncated toward zero as
// the time-span constructor truncates a float given in nanoseconds. Empty for
// NaN, infinities and positions outside the span range: those are left to the
// time-span type itself, which has its own answer (not-a-time, an error).
std::optional<std::int64_t> whole_nanoseconds(double position);

}  // namespace korvane::core
