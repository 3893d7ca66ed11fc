#include "core/number_text.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

namespace korvane::core {

std::optional<double> decimal_text_as_double(std::string_view text) {
    bool negative = false;
    std::string_view rest = text;
    if (!rest.empty() && (rest.front() == '-' || rest.front() == '+')) {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    if (rest == "Infinity" || rest == "Inf") return negative ? -HUGE_VAL : HUGE_VAL;
    // Digits, a point, an exponent: nothing else (no NaN, no hex, no blanks).
    if (rest.empty() || (!(rest.front() >= '0' && rest.front() <= '9') && rest.front() != '.')) {
        return std::nullopt;
    }
    for (char c : rest) {
        const bool allowed = (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' ||
                             c == '+' || c == '-';
        if (!allowed) return std::nullopt;
    }
    double value = 0.0;
    const char* first = rest.data();
    const char* last = rest.data() + rest.size();
    const std::from_chars_result read =
        std::from_chars(first, last, value, std::chars_format::general);
    if (read.ptr != last) return std::nullopt;
    if (read.ec == std::errc::result_out_of_range) {
        // Too large is infinite, too small is zero: a negative exponent
        // tells the latter (digits alone cannot leave the range).
        const std::size_t exponent_at = rest.find_first_of("eE");
        const bool small = exponent_at != std::string_view::npos &&
                           exponent_at + 1 < rest.size() && rest[exponent_at + 1] == '-';
        value = small ? 0.0 : HUGE_VAL;
    } else if (read.ec != std::errc()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

}  // namespace korvane::core
