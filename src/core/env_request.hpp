// Rules and texts of the environment-API client: which attribute names are
// never remote operations, how long a logged value may grow, how deep an
// argument may nest, which values a ping reply may give as a port, and the
// texts of the client's errors and warnings. What it must not show is
// secret_mask.hpp's.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvane::core {

// Names of the form __x__ (at least one character between the underscores):
// the interpreter's protocols (copying, pickling, array conversion) look
// such names up on any object, so they never name a remote operation.
bool is_special_name(std::string_view name);

// `wtf8` (UTF-8 whose lone surrogates are in their three-byte form) as a
// log file writes it: each lone surrogate as the escape "\udxxx".
std::string escaped_lone_surrogates(std::string_view wtf8);

// The byte length of the longest start of `text` with at most `max_chars`
// characters that does not split a backslash escape ("\x..", "\u....",
// "\U........", or a backslash and one character).
std::size_t escape_safe_offset(std::string_view text, std::size_t max_chars);

// A logged request or result grows to about this many characters, however
// deep it nests; the rest is cut and a note of the full size put in its
// place.
inline constexpr std::size_t kLoggedValueChars = 2000;

// The deepest nesting of lists, tuples and dicts that an argument may have.
// JSON readers refuse far shallower texts than memory allows (the server's
// and the interpreter's read about a thousand levels), and writing deeper ones
// recurses without bound.
inline constexpr int kMaxArgumentDepth = 500;

// The deepest nesting of arrays and objects that a reply may have, the
// reply itself counting as one level: room for a result that echoes the
// deepest argument. The client reads a reply without recursion, so every
// reply within this depth is read at any recursion limit; deeper ones are
// refused before they are read (what the caller then does with a value may
// recurse per level).
inline constexpr std::size_t kMaxReplyDepth = 1000;

// Whether the JSON text nests arrays and objects deeper than `max_depth`
// (brackets inside strings do not count). A text that is no JSON at all is
// left to the reader to refuse.
bool json_nested_deeper_than(std::string_view json, std::size_t max_depth);

// A log record or a message shows the name of an operation or of an
// argument up to this many characters, with a note of its full size in
// place of the rest: with the value's own bound, no record and no message
// made from a reply grows past about kLoggedValueChars + kLoggedNameChars
// characters.
inline constexpr std::size_t kLoggedNameChars = 200;

// `name` (UTF-8, lone surrogates written as escapes) as records and
// messages show it: whole, or cut (never inside an escape) with a note.
std::string logged_name(std::string_view name);

// Notes in place of what a logged value was cut of: " [cut: 50000000
// characters in all]", "... [cut: 12 items in all]".
std::string cut_text_note(std::size_t full_size, std::string_view unit);
std::string cut_items_note(std::size_t items);

// A TCP port a socket can connect to: 1 to 65535.
bool is_port_number(long long value);

// Error and warning texts. `address` is the server address ("tcp://host:port");
// a negative timeout means that it is not known and leaves it out.
std::string no_reply_text(std::string_view operation, std::string_view address,
                          double timeout_seconds);
std::string not_sent_text(std::string_view operation, std::string_view address,
                          double timeout_seconds);
std::string not_json_text(std::string_view operation, std::string_view address,
                          std::string_view reason);
std::string not_mapping_text(std::string_view operation, std::string_view address,
                             std::string_view type_name);
std::string server_error_text(std::string_view operation, std::string_view address,
                              std::string_view error);
std::string server_warning_text(std::string_view operation, std::string_view warning);
std::string bad_port_text(std::string_view address, std::string_view value_repr);
std::string too_deep_argument_text(std::string_view operation, std::string_view argument,
                                   int max_depth);
std::string unsendable_argument_text(std::string_view operation, std::string_view argument,
                                    std::string_view type_name);
std::string too_deep_reply_reason(std::size_t max_depth);
std::string too_deep_reply_text(std::string_view operation, std::string_view address,
                                std::string_view reason);

}  // namespace korvane::core
