// What the sources of the secret masking (secret_mask.cpp, secret_values.cpp)
// share inside the core: the characters a text is read by, and the reader of
// the value that a name is given in a text. The rule is at the top of
// secret_mask.hpp.
#pragma once

#include <array>
#include <cctype>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::core::secret_text {

inline constexpr std::size_t npos = std::string_view::npos;

inline char lower(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}
inline bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// ASCII delimiters only: a text may be bytes in any encoding, and reads the
// same whatever the locale.
inline bool is_blank(char c) { return c == ' ' || c == '\t'; }
inline bool is_line_end(char c) { return c == '\n' || c == '\r'; }
inline bool is_space(char c) { return is_blank(c) || is_line_end(c) || c == '\f' || c == '\v'; }
inline bool is_quote(char c) { return c == '"' || c == '\''; }
inline bool is_opening_bracket(char c) { return c == '(' || c == '[' || c == '{'; }
inline bool is_closing_bracket(char c) { return c == ')' || c == ']' || c == '}'; }
inline char closing_bracket_of(char c) { return c == '(' ? ')' : (c == '[' ? ']' : '}'); }

template <std::size_t N>
bool is_one_of(std::string_view word, const std::array<std::string_view, N>& words) {
    for (std::string_view candidate : words) {
        if (candidate == word) return true;
    }
    return false;
}

// The words of a name in lower case (name_words of secret_mask.hpp).
std::vector<std::string> lower_words(std::string_view name);

// A flag's name without its dashes ("--password" -> "password").
inline std::string_view without_dashes(std::string_view name) {
    std::size_t dashes = 0;
    while (dashes < 2 && dashes < name.size() && name[dashes] == '-') ++dashes;
    return name.substr(dashes);
}

// The part of a text that a value takes and is masked.
struct Span {
    std::size_t from;
    std::size_t to;
};

// Reads the values that names are given in one text, as the rule at the top
// of secret_mask.hpp says. The names are asked for in the order they stand
// in the text, each past the value of the one before; the reader remembers
// what it looked ahead for, so that the whole text is read in linear time.
class ValueReader {
public:
    explicit ValueReader(std::string_view text);
    ~ValueReader();
    ValueReader(const ValueReader&) = delete;
    ValueReader& operator=(const ValueReader&) = delete;

    // The value that the secret name at text[name, name_end) is given, or
    // npos in both ends when it is given none or is not a secret name.
    Span secret_value(std::size_t name, std::size_t name_end);

private:
    struct Lookahead;
    std::string_view text_;
    std::unique_ptr<Lookahead> lookahead_;
};

}  // namespace korvane::core::secret_text
