// Text of a step argument value for a one-line echo: line feeds become
// blanks, and a long text keeps a short head and a long tail around " ... ".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvane::core {

// Longest text kept whole, in characters (code points).
inline constexpr std::size_t kMaxArgLength = 100;
// Characters kept at the head of a cut text.
inline constexpr std::size_t kArgHeadLength = 3;
// What stands for the characters cut out.
inline constexpr std::string_view kArgCutSeparator = " ... ";

// Number of code points of a UTF-8 text (every byte that is not a
// continuation byte starts one).
std::size_t utf8_length(std::string_view utf8);

// Byte offset at which code point number `index` starts (the text's size
// when it has fewer code points): a cut there never splits a character.
std::size_t utf8_offset(std::string_view utf8, std::size_t index);

// The one-line form of `utf8` (UTF-8, lone surrogates allowed in their
// three-byte form): every "\n" replaced by a blank (carriage returns stay);
// when the result has more than `max_length` code points, its first `head`
// code points, the separator and its last `max_length` code points.
std::string one_line_argval(std::string_view utf8, std::size_t max_length = kMaxArgLength,
                            std::size_t head = kArgHeadLength);

}  // namespace korvane::core
