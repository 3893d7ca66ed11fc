#include "core/engineering.hpp"

#include <array>
#include <cmath>
#include <cstdio>

namespace korvane::core {

std::string format_fixed2(double value) {
    if (std::isnan(value)) return "nan";  // Python drops the sign of NaN here
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // 1.8e308 has 309 integer digits; the buffer holds the widest text.
    char buffer[330];
    const int written = std::snprintf(buffer, sizeof buffer, "%.2f", value);
    return std::string(buffer, static_cast<std::size_t>(written));
}

std::string engineering_text(double num) {
    // The sign is decided before abs(), and NaN compares false everywhere,
    // so it falls through to the last small prefix ("nann").
    const std::string sign = num < 0 ? "-" : "";
    num = std::fabs(num);
    if (num == 0) return "0.00";

    if (num >= kMinDecimal) {
        static constexpr std::array<const char*, 3> kLarge{"", "k", "M"};
        for (const char* prefix : kLarge) {
            if (num < kPrefixStep) return sign + format_fixed2(num) + prefix;
            num /= kPrefixStep;
        }
        return sign + format_fixed2(num) + "G";
    }

    num *= kPrefixStep;
    static constexpr std::array<const char*, 2> kSmall{"m", "u"};
    for (const char* prefix : kSmall) {
        if (num > kMinDecimal) return sign + format_fixed2(num) + prefix;
        num *= kPrefixStep;
    }
    return sign + format_fixed2(num) + "n";
}

}  // namespace korvane::core
