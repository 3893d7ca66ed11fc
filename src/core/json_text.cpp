#include "core/json_text.hpp"

#include <charconv>

namespace korvane::core {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Characters written as they are: printable ASCII but the quote and the backslash.
template <typename Unit>
constexpr bool plain(Unit c) {
    return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\';
}

void append_unit_escape(std::string& out, std::uint32_t unit) {
    const char escape[6] = {'\\',
                            'u',
                            kHex[(unit >> 12) & 0xf],
                            kHex[(unit >> 8) & 0xf],
                            kHex[(unit >> 4) & 0xf],
                            kHex[unit & 0xf]};
    out.append(escape, 6);
}

void append_escape(std::string& out, std::uint32_t c) {
    switch (c) {
        case '"': out += "\\\""; return;
        case '\\': out += "\\\\"; return;
        case '\b': out += "\\b"; return;
        case '\f': out += "\\f"; return;
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        default: break;
    }
    if (c > 0xffff) {
        const std::uint32_t v = c - 0x10000;
        append_unit_escape(out, 0xd800 | ((v >> 10) & 0x3ff));
        append_unit_escape(out, 0xdc00 | (v & 0x3ff));
    } else {
        append_unit_escape(out, c);
    }
}

template <typename Unit>
void append_string(std::string& out, std::span<const Unit> text) {
    out.reserve(out.size() + text.size() + 2);
    out.push_back('"');
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        // Copy the longest run of plain characters at once.
        std::size_t run = i;
        while (run < n && plain(text[run])) ++run;
        if (run > i) {
            const std::size_t start = out.size();
            out.resize(start + (run - i));
            for (std::size_t k = i; k < run; ++k) out[start + (k - i)] = static_cast<char>(text[k]);
            i = run;
        }
        if (i < n) append_escape(out, static_cast<std::uint32_t>(text[i++]));
    }
    out.push_back('"');
}

}  // namespace

void append_json_string(std::string& out, std::span<const std::uint8_t> text) {
    append_string(out, text);
}
void append_json_string(std::string& out, std::span<const std::uint16_t> text) {
    append_string(out, text);
}
void append_json_string(std::string& out, std::span<const std::uint32_t> text) {
    append_string(out, text);
}

void append_json_int(std::string& out, long long value) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr);
}

}  // namespace korvane::core
