/*
 * Turns a signed nanosecond count into a short text: the magnitude is split from days down to
 * nanoseconds, the non-zero parts are joined, and the sign goes in front of the whole. A separate
 * check tells whether a text is a plain number with nothing after it but blanks.
 */
#include "core/durspan_text.hpp"

#include <array>
#include <charconv>

namespace korvane::core {

namespace {

constexpr std::uint64_t kNsPerUs = 1000;
constexpr std::uint64_t kNsPerMs = 1000 * kNsPerUs;
constexpr std::uint64_t kNsPerSecond = 1000 * kNsPerMs;
constexpr std::uint64_t kNsPerMinute = 60 * kNsPerSecond;
constexpr std::uint64_t kNsPerHour = 60 * kNsPerMinute;
constexpr std::uint64_t kNsPerDay = 24 * kNsPerHour;

void append_part(std::string& text, std::uint64_t value, const char* suffix) {
    if (value == 0) return;
    if (!text.empty()) text.push_back(' ');
    // The largest uint64 has 20 digits, so to_chars cannot run out of room and its error code
    // needs no check.
    std::array<char, 24> digits;
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
    text.append(digits.data(), end);
    text.append(suffix);
}

}  // namespace

// Each remainder feeds the next smaller unit, so the order matters: 90061 s give 1 day, and the
// 3661 s left give 1 h, 1 min and 1 s.
SpanComponents span_components(std::uint64_t magnitude_ns) {
    SpanComponents parts;
    parts.days = magnitude_ns / kNsPerDay;
    magnitude_ns %= kNsPerDay;
    parts.hours = magnitude_ns / kNsPerHour;
    magnitude_ns %= kNsPerHour;
    parts.minutes = magnitude_ns / kNsPerMinute;
    magnitude_ns %= kNsPerMinute;
    parts.seconds = magnitude_ns / kNsPerSecond;
    magnitude_ns %= kNsPerSecond;
    parts.milliseconds = magnitude_ns / kNsPerMs;
    magnitude_ns %= kNsPerMs;
    parts.microseconds = magnitude_ns / kNsPerUs;
    parts.nanoseconds = magnitude_ns % kNsPerUs;
    return parts;
}

std::string components_text(const SpanComponents& parts, bool negative) {
    std::string body;
    body.reserve(48);
    append_part(body, parts.days, "d");
    append_part(body, parts.hours, "h");
    append_part(body, parts.minutes, "min");
    append_part(body, parts.seconds, "s");
    append_part(body, parts.milliseconds, "ms");
    append_part(body, parts.microseconds, "us");
    append_part(body, parts.nanoseconds, "ns");
    if (body.empty()) body = "0s";
    // All-zero parts with `negative` set would read "-0s"; compact_span_text cannot cause that,
    // since its flag means ns < 0.
    return negative ? "-" + body : body;
}

std::string compact_span_text(std::int64_t ns) {
    if (ns == kSpanMaxNs) return "+inf";
    if (ns == kSpanMinNs) return "-inf";
    const bool negative = ns < 0;
    // Two's complement negation in unsigned arithmetic: exact for every int64.
    const std::uint64_t magnitude = negative ? std::uint64_t{0} - static_cast<std::uint64_t>(ns)
                                             : static_cast<std::uint64_t>(ns);
    return components_text(span_components(magnitude), negative);
}

// Sign, point and exponent are optional: " 5. ", ".5" and "-1e3" pass, while "1e", "." and "5 s"
// fail.
bool is_bare_number_text(std::string_view text) {
    auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    // Counted across both sides of the point, so either side may be empty but not both.
    std::size_t digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && is_digit(text[i])) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        std::size_t exponent_digits = 0;
        while (i < text.size() && is_digit(text[i])) ++i, ++exponent_digits;
        if (exponent_digits == 0) return false;
    }
    return i == text.size();
}

}  // namespace korvane::core
