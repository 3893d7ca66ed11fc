#include "core/json_text.hpp"

#include <charconv>
#include <vector>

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

namespace {

// A cursor over JSON text that takes one token at a time.
class JsonReader {
public:
    explicit JsonReader(std::string_view text) : text_(text) {}

    bool at_end() const { return at_ == text_.size(); }
    char peek() const { return text_[at_]; }

    void skip_space() {
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
            ++at_;
        }
    }

    bool take(char c) {
        if (at_end() || peek() != c) return false;
        ++at_;
        return true;
    }

    bool string() {
        if (!take('"')) return false;
        while (!at_end()) {
            const auto c = static_cast<unsigned char>(text_[at_++]);
            if (c == '"') return true;
            if (c < 0x20) return false;
            if (c != '\\') continue;
            if (at_end()) return false;
            const char escape = text_[at_++];
            if (escape == 'u') {
                for (int i = 0; i < 4; ++i) {
                    if (at_end() || !is_hex(text_[at_++])) return false;
                }
            } else if (std::string_view("\"\\/bfnrt").find(escape) == std::string_view::npos) {
                return false;
            }
        }
        return false;
    }

    // A string, number, true, false or null.
    bool scalar() {
        if (at_end()) return false;
        if (peek() == '"') return string();
        for (std::string_view word : {"true", "false", "null"}) {
            if (text_.substr(at_, word.size()) == word) {
                at_ += word.size();
                return true;
            }
        }
        return number();
    }

private:
    static bool is_digit(char c) { return c >= '0' && c <= '9'; }
    static bool is_hex(char c) {
        return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    }

    bool digits() {
        const std::size_t start = at_;
        while (!at_end() && is_digit(peek())) ++at_;
        return at_ > start;
    }

    bool number() {
        take('-');
        if (take('0')) {
            if (!at_end() && is_digit(peek())) return false;
        } else if (!digits()) {
            return false;
        }
        if (take('.') && !digits()) return false;
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            ++at_;
            if (!take('+')) take('-');
            if (!digits()) return false;
        }
        return true;
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

}  // namespace

bool is_json_object(std::string_view text) {
    JsonReader in(text);
    in.skip_space();
    if (in.at_end() || in.peek() != '{') return false;
    // The objects ('{') and arrays ('[') entered and not yet closed.
    std::vector<char> open;
    // A member's name and colon, read before its value.
    const auto member_name = [&in] {
        in.skip_space();
        if (!in.string()) return false;
        in.skip_space();
        return in.take(':');
    };
    bool want_value = true;
    while (true) {
        in.skip_space();
        if (want_value) {
            if (in.at_end()) return false;
            const char c = in.peek();
            if (c == '{' || c == '[') {
                in.take(c);
                in.skip_space();
                if (in.take(c == '{' ? '}' : ']')) {
                    want_value = false;
                    continue;
                }
                open.push_back(c);
                if (c == '{' && !member_name()) return false;
                continue;
            }
            if (!in.scalar()) return false;
            want_value = false;
            continue;
        }
        if (open.empty()) return in.at_end();
        const bool in_object = open.back() == '{';
        if (in.take(',')) {
            if (in_object && !member_name()) return false;
            want_value = true;
        } else if (in.take(in_object ? '}' : ']')) {
            open.pop_back();
        } else {
            return false;
        }
    }
}

}  // namespace korvane::core
