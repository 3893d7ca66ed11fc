/*
 * Shortens a text in two steps: the code points are counted first, and only when there are too
 * many are the head and tail positions turned into byte offsets for slicing.
 */
#include "core/argval_text.hpp"

namespace korvane::core {

namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

std::size_t utf8_offset(std::string_view utf8, std::size_t index) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        if (is_continuation(static_cast<unsigned char>(utf8[i]))) continue;
        if (seen == index) return i;
        ++seen;
    }
    return utf8.size();
}

std::size_t utf8_length(std::string_view utf8) {
    std::size_t count = 0;
    for (const char c : utf8) {
        if (!is_continuation(static_cast<unsigned char>(c))) ++count;
    }
    return count;
}

std::string one_line_argval(std::string_view utf8, std::size_t max_length, std::size_t head) {
    std::string line(utf8);
    for (char& c : line) {
        // Swapping byte for byte is sound in UTF-8, where a line feed never occurs inside a longer
        // sequence.
        if (c == '\n') c = ' ';
    }
    const std::size_t length = utf8_length(line);
    if (length <= max_length) return line;
    const std::string_view text(line);
    const std::size_t head_end = utf8_offset(text, head);
    // With 250 code points and the default limits the tail starts at code point 150, so the result
    // has 3 + 5 + 100 = 108.
    const std::size_t tail_start = utf8_offset(text, length - max_length);
    std::string cut;
    cut.reserve(head_end + kArgCutSeparator.size() + (text.size() - tail_start));
    cut.append(text.substr(0, head_end));
    cut.append(kArgCutSeparator);
    cut.append(text.substr(tail_start));
    return cut;
}

}  // namespace korvane::core
