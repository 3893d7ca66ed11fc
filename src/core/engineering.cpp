#include "core/engineering.hpp"

#include <array>
#include <cmath>
#include <cstdio>

namespace korvane::core {

std::string fixed_text(double value, int decimals) {
    if (std::isnan(value)) return "nan";  // Python drops the sign of NaN
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    const int size = std::snprintf(nullptr, 0, "%.*f", decimals, value);
    std::string text(static_cast<std::size_t>(size), '\0');
    std::snprintf(text.data(), text.size() + 1, "%.*f", decimals, value);
    return text;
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
            if (num < kPrefixStep) return sign + fixed_text(num, 2) + prefix;
            num /= kPrefixStep;
        }
        return sign + fixed_text(num, 2) + "G";
    }

    num *= kPrefixStep;
    static constexpr std::array<const char*, 2> kSmall{"m", "u"};
    for (const char* prefix : kSmall) {
        if (num > kMinDecimal) return sign + fixed_text(num, 2) + prefix;
        num *= kPrefixStep;
    }
    return sign + fixed_text(num, 2) + "n";
}

}  // namespace korvane::core
