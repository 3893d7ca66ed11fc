// Compact text of a time span held as integer nanoseconds: one part per
// non-zero component of its magnitude ("1d 2h 3min 4s 5ms 6us 7ns"), "0s" for
// zero, a leading "-" for a negative span, and "+inf"/"-inf" for the largest
// and the smallest span pandas can hold.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

namespace korvane::core {

// pandas' largest and smallest time spans; the one value below the smallest
// is pandas' missing-value marker (NaT), which is no span.
inline constexpr std::int64_t kSpanMaxNs = std::numeric_limits<std::int64_t>::max();
inline constexpr std::int64_t kSpanMinNs = std::numeric_limits<std::int64_t>::min() + 1;

// Breakdown of a non-negative span, field for field as pandas' `components`.
struct SpanComponents {
    std::uint64_t days = 0;
    std::uint64_t hours = 0;
    std::uint64_t minutes = 0;
    std::uint64_t seconds = 0;
    std::uint64_t milliseconds = 0;
    std::uint64_t microseconds = 0;
    std::uint64_t nanoseconds = 0;
};

SpanComponents span_components(std::uint64_t magnitude_ns);

// Text of a breakdown: non-zero parts joined by one blank, "0s" when all are
// zero, "-" in front when `negative`.
std::string components_text(const SpanComponents& parts, bool negative);

// Text of a span of `ns` nanoseconds (any int64, the NaT marker included,
// which reads as its plain magnitude).
std::string compact_span_text(std::int64_t ns);

}  // namespace korvane::core
