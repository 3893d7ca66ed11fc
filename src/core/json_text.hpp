// Pieces of compact JSON text as an ASCII-only JSON writer makes them: string
// literals with every character outside printable ASCII written as a \u
// escape (a pair of escapes beyond the basic plane), and integers.
//
// Strings come as code units of one width (1, 2 or 4 bytes per character),
// the three ways a Python text stores its characters.
//
// And a reader's check that a file's text is one whole JSON object, and a
// reader of JSON text that yields one event at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace korvane::core {

// Appends `"..."`: '"' and '\\' escaped by a backslash, \b \f \n \r \t by their
// short escapes, every other character below 0x20 or above 0x7e as \u00XX
// (lower-case hex), characters above 0xffff as a surrogate pair.
void append_json_string(std::string& out, std::span<const std::uint8_t> text);
void append_json_string(std::string& out, std::span<const std::uint16_t> text);
void append_json_string(std::string& out, std::span<const std::uint32_t> text);

// Appends the decimal digits of `value` (a leading '-' when negative).
void append_json_int(std::string& out, long long value);

// Whether `text` is exactly one JSON object (RFC 8259 syntax, white space
// around it allowed). Nesting is followed without recursion, so no depth
// of brackets can exhaust the stack.
bool is_json_object(std::string_view text);

// Reads one JSON value (white space around it allowed) as a series of
// events, keeping no stack of its own beyond one byte per open bracket:
// the caller builds what it needs, so no depth of nesting can exhaust the C
// stack. It takes what a lenient JSON reader takes: RFC 8259 syntax and the
// words NaN, Infinity and -Infinity; every \u escape, a lone surrogate
// included (a pair of escapes that forms a surrogate pair gives one
// character). The text is UTF-8 whose lone surrogates may be in their
// three-byte form.
class JsonEventReader {
public:
    enum class Event {
        BeginArray, EndArray, BeginObject, EndObject,
        Key,      // a member's name: string()
        String,   // string()
        Integer,  // number(): an optional '-' and digits
        Float,    // number(): with a fraction or exponent, or NaN, Infinity, -Infinity
        True, False, Null,
        End,      // the value is complete and only white space follows
        Error     // error() and error_offset() say what and where
    };

    explicit JsonEventReader(std::string_view text) : text_(text) {}

    Event next();

    // Key, String: the code points, lone surrogates kept.
    const std::u32string& string() const { return string_; }
    // Integer, Float: the number's text.
    std::string_view number() const { return number_; }
    // Arrays and objects open, the one just begun counted.
    std::size_t depth() const { return open_.size(); }
    // Error: what was found wrong ("Expecting value", "Extra data", ...)
    // and the byte offset at which it was found.
    const std::string& error() const { return error_; }
    std::size_t error_offset() const { return error_offset_; }

private:
    Event fail(std::string message, std::size_t offset);
    Event value();
    Event read_string(Event kind);
    Event read_number();
    void skip_space();

    std::string_view text_;
    std::size_t at_ = 0;
    std::string open_;         // '[' or '{' per open bracket
    bool started_ = false;     // the first value was begun
    bool want_value_ = true;   // a value comes next (else a ',' or a closing bracket)
    bool pending_key_ = false;  // an object was begun with a member
    std::u32string string_;
    std::string_view number_;
    std::string error_;
    std::size_t error_offset_ = 0;
};

}  // namespace korvane::core
