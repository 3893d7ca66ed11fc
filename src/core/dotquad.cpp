#include "core/dotquad.hpp"

namespace korvane::core {

DotquadVerdict check_dotquad(std::string_view text) {
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    int values[4];
    std::size_t pos = 0;
    for (int group = 0; group < 4; ++group) {
        if (group > 0) {
            if (pos >= text.size() || text[pos] != '.') return DotquadVerdict::NoMatch;
            ++pos;
        }
        int value = 0;
        std::size_t digits = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            // The cap keeps value at 999 or less; leading zeros count, so "001" passes and "0001"
            // fails.
            if (++digits > 3) return DotquadVerdict::NoMatch;
            value = value * 10 + (text[pos] - '0');
            ++pos;
        }
        if (digits == 0) return DotquadVerdict::NoMatch;
        values[group] = value;
    }
    if (pos != text.size()) return DotquadVerdict::NoMatch;
    for (int value : values) {
        if (value > 255) return DotquadVerdict::OutOfRange;
    }
    return DotquadVerdict::Valid;
}

}  // namespace korvane::core
