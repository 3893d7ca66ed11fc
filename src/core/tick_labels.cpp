#include "core/tick_labels.hpp"

#include <array>
#include <cmath>

namespace korvane::core {

std::optional<std::int64_t> whole_nanoseconds(double position) {
    // 2^63 is exactly representable; every finite double strictly inside
    // (-2^63, 2^63) truncates to a value of int64_t other than kNotATimeNs.
    constexpr double kLimit = 9223372036854775808.0;
    if (!(position > -kLimit && position < kLimit)) return std::nullopt;
    return static_cast<std::int64_t>(std::trunc(position));
}

std::string compact_span_text(std::int64_t ns) {
    if (ns == kNotATimeNs) return "NaT";
    if (ns == kLargestSpanNs) return "+inf";
    if (ns == kSmallestSpanNs) return "-inf";

    struct Part {
        std::uint64_t size_ns;
        const char* unit;
    };
    static constexpr std::array<Part, 7> kParts{{{86'400'000'000'000ULL, "d"},
                                                 {3'600'000'000'000ULL, "h"},
                                                 {60'000'000'000ULL, "min"},
                                                 {1'000'000'000ULL, "s"},
                                                 {1'000'000ULL, "ms"},
                                                 {1'000ULL, "us"},
                                                 {1ULL, "ns"}}};

    const bool negative = ns < 0;
    // Magnitude in unsigned arithmetic: -kSmallestSpanNs still fits int64_t,
    // but this keeps the negation free of any overflow question.
    std::uint64_t rest = negative ? std::uint64_t{0} - static_cast<std::uint64_t>(ns)
                                  : static_cast<std::uint64_t>(ns);
    std::string text;
    if (negative) text.push_back('-');
    const std::size_t start = text.size();
    for (const Part& part : kParts) {
        const std::uint64_t count = rest / part.size_ns;
        rest %= part.size_ns;
        if (count == 0) continue;
        if (text.size() > start) text.push_back(' ');
        text += std::to_string(count);
        text += part.unit;
    }
    if (text.size() == start) return "0s";  // zero has no sign
    return text;
}

}  // namespace korvane::core
