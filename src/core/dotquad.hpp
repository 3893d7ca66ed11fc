// The dotted-quad IPv4 rule: four groups of one to three decimal digits
// separated by dots (a single newline may end the text, as a regular
// expression's `$` allows), each group's value from 0 to 255.
#pragma once

#include <string_view>

namespace korvane::core {

enum class DotquadVerdict {
    NoMatch,     // not four groups of 1-3 digits
    OutOfRange,  // the form is right, some group is above 255
    Valid,
};

// `text` holds ASCII digits for decimal digits of any script (the caller maps
// them); any other character that is neither '.' nor '\n' fails the form.
DotquadVerdict check_dotquad(std::string_view text);

// No text longer than this can have the form.
inline constexpr std::size_t kDotquadMaxLength = 16;

}  // namespace korvane::core
