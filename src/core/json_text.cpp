/*
 * Writes strings and integers as ASCII JSON text, and reads JSON text in two independent ways. The
 * writers append to the caller's buffer, so a document is built by successive calls, with the
 * punctuation between the pieces left to the caller. is_json_object runs a strict cursor over the
 * whole text and answers yes or no, building nothing. JsonEventReader is lenient and resumable: a
 * next() call picks up from the read position, the open brackets and three flags, returns one
 * event and leaves its payload in members that later calls overwrite. Once it has failed, it stays
 * failed.
 */
#include "core/json_text.hpp"

#include <charconv>
#include <utility>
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

// Called for characters that plain() refuses. A lone surrogate is at most 0xffff, so it is written
// as its own single escape, unchanged.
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
    // Room for the two quotes and one byte per character, which is exact when nothing needs
    // escaping; escapes make the string grow beyond it.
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
    // The longest 64-bit value, -9223372036854775808, takes 20 characters, so to_chars has room
    // enough and its error code is not looked at. It writes no terminating zero; result.ptr marks
    // the end.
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
    // Has no bounds check of its own, so callers test at_end() first.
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

    // Steps from the opening quote to just after the closing one, checking control characters and
    // escapes but decoding nothing. Surrogate escapes need not pair up, and bytes from 0x80 on are
    // not checked as UTF-8.
    bool string() {
        if (!take('"')) return false;
        while (!at_end()) {
            // Unsigned, because where char is signed the bytes of non-ASCII characters would be
            // negative and fail the control character test below.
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
            // Matches a prefix only, so "truex" gets past here; the x is then refused by the
            // caller, which wants a comma, a closing bracket or the end.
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

    // A leading zero may not be followed by another digit, so 01 fails while 0.5 and -0 pass, and
    // a point or exponent mark needs digits after it. A failure does not rewind the cursor, as the
    // check as a whole then ends.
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
    // The loop alternates between two states: a value is due, or one has just ended and a comma, a
    // closing bracket or the end must follow. For {"a":[1]} the stack goes from '{' to '{[', back
    // to '{' and then to empty.
    bool want_value = true;
    while (true) {
        in.skip_space();
        if (want_value) {
            if (in.at_end()) return false;
            const char c = in.peek();
            if (c == '{' || c == '[') {
                in.take(c);
                in.skip_space();
                // An empty container is complete at once and is never pushed. A closing bracket is
                // accepted here only straight after the opening one, so [1,] fails: after its
                // comma a value is due.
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
        // The outermost object has been closed and the space after it skipped, so anything still
        // left makes the text invalid.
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

namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The four hex digits at text[at], or -1.
long hex4(std::string_view text, std::size_t at) {
    if (at + 4 > text.size()) return -1;
    long value = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const int digit = hex_value(text[i]);
        if (digit < 0) return -1;
        value = value * 16 + digit;
    }
    return value;
}

// The code point of the UTF-8 sequence at text[at] and its length; lenient:
// a lone surrogate's three-byte form is taken, a broken sequence is its
// lead byte.
char32_t decode_utf8(std::string_view text, std::size_t at, std::size_t* length) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t count =
        lead < 0x80 ? 1 : (lead >= 0xf0 ? 4 : (lead >= 0xe0 ? 3 : (lead >= 0xc0 ? 2 : 1)));
    // A sequence cut short by the end of the text is taken as one byte, which keeps the loop below
    // from reading past the end.
    if (at + count > text.size()) count = 1;
    // The shifted mask keeps the lead byte's payload bits. For E2 82 AC, count is 3 and the mask
    // 0x0f, so code goes from 0x2 to 0x82 to 0x20ac.
    char32_t code = count == 1 ? lead : (lead & (0x7f >> count));
    for (std::size_t i = 1; i < count; ++i) {
        code = (code << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3f);
    }
    *length = count;
    return code;
}

}  // namespace

// A non-empty error_ is the flag by which next() keeps returning Error, so the message must not be
// empty. The open brackets are dropped, so depth() is 0 after an error.
JsonEventReader::Event JsonEventReader::fail(std::string message, std::size_t offset) {
    error_ = std::move(message);
    error_offset_ = offset;
    at_ = text_.size();
    open_.clear();
    started_ = true;
    want_value_ = false;
    return Event::Error;
}

void JsonEventReader::skip_space() {
    while (at_ < text_.size() && is_json_space(text_[at_])) ++at_;
}

// The flags are tested first: the first value, a member name that value() has seen, a value due
// after a key. With none of them set, a closing bracket, a comma or the end must follow. The text
// [1] gives BeginArray, Integer, EndArray and End, and further calls repeat End.
JsonEventReader::Event JsonEventReader::next() {
    if (!error_.empty()) return Event::Error;
    skip_space();
    if (!started_) {
        started_ = true;
        return value();
    }
    if (pending_key_) {
        pending_key_ = false;
        return read_string(Event::Key);
    }
    if (want_value_) return value();
    if (open_.empty()) {
        if (at_ != text_.size()) return fail("Extra data", at_);
        return Event::End;
    }
    const bool in_object = open_.back() == '{';
    // This also closes an empty container: value() leaves both flags clear for one, so its closing
    // bracket is met here without a comma.
    if (at_ < text_.size() && text_[at_] == (in_object ? '}' : ']')) {
        ++at_;
        open_.pop_back();
        return in_object ? Event::EndObject : Event::EndArray;
    }
    if (at_ >= text_.size() || text_[at_] != ',') return fail("Expecting ',' delimiter", at_);
    ++at_;
    skip_space();
    if (!in_object) return value();
    if (at_ >= text_.size() || text_[at_] != '"') {
        return fail("Expecting property name enclosed in double quotes", at_);
    }
    return read_string(Event::Key);
}

// A value, or the first step into an array or object; a Key event is the
// caller's next after an object is begun, a value after a Key.
JsonEventReader::Event JsonEventReader::value() {
    // Cleared first, so that after a scalar next() looks for a comma or a closing bracket; a
    // non-empty array sets it again below.
    want_value_ = false;
    if (at_ >= text_.size()) return fail("Expecting value", at_);
    const char c = text_[at_];
    if (c == '[' || c == '{') {
        ++at_;
        open_.push_back(c);
        skip_space();
        if (c == '[') {
            // At the end of the text a value still counts as due, so an unclosed '[' is reported
            // as "Expecting value" and not as a missing comma.
            want_value_ = at_ >= text_.size() || text_[at_] != ']';  // else EndArray is next
            return Event::BeginArray;
        }
        if (at_ < text_.size() && text_[at_] == '}') return Event::BeginObject;
        // Checked before BeginObject is returned, so for {1 the caller gets the error and never
        // sees the object begin.
        if (at_ >= text_.size() || text_[at_] != '"') {
            return fail("Expecting property name enclosed in double quotes", at_);
        }
        // The member's name is read at the next call.
        pending_key_ = true;
        return Event::BeginObject;
    }
    if (c == '"') return read_string(Event::String);
    static constexpr std::pair<std::string_view, Event> kWords[] = {
        {"null", Event::Null},      {"true", Event::True},         {"false", Event::False},
        {"NaN", Event::Float},      {"Infinity", Event::Float},    {"-Infinity", Event::Float}};
    const std::string_view rest = text_.substr(at_);
    for (const auto& [word, event] : kWords) {
        // Words are tried before numbers because read_number would refuse -Infinity after its
        // sign. Letters left over, as in nullx, are refused by the next call.
        if (rest.substr(0, word.size()) != word) continue;
        number_ = rest.substr(0, word.size());
        at_ += word.size();
        return event;
    }
    return read_number();
}

// Takes the longest valid number and leaves the rest for the next call to refuse: 012 gives the
// integer 0, and both 1. and 1e+ give the integer 1. Nothing is converted, so a number of any
// length or size passes through as text.
JsonEventReader::Event JsonEventReader::read_number() {
    const std::size_t start = at_;
    std::size_t i = at_;
    if (i < text_.size() && text_[i] == '-') ++i;
    if (i < text_.size() && text_[i] == '0') {
        ++i;
    } else if (i < text_.size() && is_digit(text_[i])) {
        while (i < text_.size() && is_digit(text_[i])) ++i;
    } else {
        return fail("Expecting value", start);
    }
    bool is_float = false;
    if (i + 1 < text_.size() && text_[i] == '.' && is_digit(text_[i + 1])) {
        is_float = true;
        i += 2;
        while (i < text_.size() && is_digit(text_[i])) ++i;
    }
    if (i < text_.size() && (text_[i] == 'e' || text_[i] == 'E')) {
        // j looks ahead over the mark and sign; i follows only once a digit is found, so an
        // incomplete exponent stays unread.
        std::size_t j = i + 1;
        if (j < text_.size() && (text_[j] == '+' || text_[j] == '-')) ++j;
        if (j < text_.size() && is_digit(text_[j])) {
            is_float = true;
            while (j < text_.size() && is_digit(text_[j])) ++j;
            i = j;
        }
    }
    // A view into the caller's text, not a copy, so that text must outlive every use of number().
    number_ = text_.substr(start, i - start);
    at_ = i;
    return is_float ? Event::Float : Event::Integer;
}

JsonEventReader::Event JsonEventReader::read_string(Event kind) {
    const std::size_t start = at_;  // at the opening quote
    ++at_;
    string_.clear();
    while (true) {
        if (at_ >= text_.size()) return fail("Unterminated string starting at", start);
        const char c = text_[at_];
        if (c == '"') {
            ++at_;
            break;
        }
        if (static_cast<unsigned char>(c) < 0x20) return fail("Invalid control character at", at_);
        if (c != '\\') {
            std::size_t length = 1;
            string_.push_back(decode_utf8(text_, at_, &length));
            at_ += length;
            continue;
        }
        if (at_ + 1 >= text_.size()) return fail("Unterminated string starting at", start);
        const char escape = text_[at_ + 1];
        if (escape != 'u') {
            static constexpr std::string_view kFrom = "\"\\/bfnrt";
            static constexpr std::u32string_view kTo = U"\"\\/\b\f\n\r\t";
            // The two tables are parallel: the escape letter's position in kFrom picks its
            // character in kTo, so they must be changed together.
            const std::size_t which = kFrom.find(escape);
            if (which == std::string_view::npos) return fail("Invalid \\escape", at_);
            string_.push_back(kTo[which]);
            at_ += 2;
            continue;
        }
        // json's reader wants a character after the four digits of an
        // escape (the closing quote at least), and reads a second escape as
        // the low half of a pair only when one follows it too; else the
        // escape itself is what it refuses, not the string left open.
        long unit = at_ + 6 < text_.size() ? hex4(text_, at_ + 2) : -1;
        if (unit < 0) return fail("Invalid \\uXXXX escape", at_ + 1);
        at_ += 6;
        // A high surrogate is joined only with a low one. Otherwise it is kept alone and the
        // second escape is read again as its own character on the next turn. For d83d and de00 the
        // sum is 0x10000 + (0x3d << 10) + 0x200 = 0x1f600.
        if (unit >= 0xd800 && unit <= 0xdbff && at_ + 6 < text_.size() && text_[at_] == '\\' &&
            text_[at_ + 1] == 'u') {
            const long low = hex4(text_, at_ + 2);
            if (low < 0) return fail("Invalid \\uXXXX escape", at_ + 1);
            if (low >= 0xdc00 && low <= 0xdfff) {
                unit = 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00);
                at_ += 6;
            }
        }
        string_.push_back(static_cast<char32_t>(unit));
    }
    // The colon is consumed together with the name, so a missing one is reported in place of the
    // Key event, and the flag sends the next call straight to the value.
    if (kind == Event::Key) {
        skip_space();
        if (at_ >= text_.size() || text_[at_] != ':') return fail("Expecting ':' delimiter", at_);
        ++at_;
        want_value_ = true;
    }
    return kind;
}

}  // namespace korvane::core
