// Pieces of compact JSON text as an ASCII-only JSON writer makes them: string
// literals with every character outside printable ASCII written as a \u
// escape (a pair of escapes beyond the basic plane), and integers.
//
// Strings come as code units of one width (1, 2 or 4 bytes per character),
// the three ways a Python text stores its characters.
//
// And a reader's check that a file's text is one whole JSON object.
#pragma once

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

}  // namespace korvane::core
