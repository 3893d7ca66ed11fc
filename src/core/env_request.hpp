// Rules and texts of the environment-API client: which attribute names are
// never remote operations, which keys and operations carry secrets that the
// client log must not show, how long a logged value may grow, how deep an
// argument may nest, which values a ping reply may give as a port, and the
// texts of the client's errors and warnings.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::core {

// What the client log shows in place of a secret value.
inline constexpr std::string_view kMaskedValue = "******";

// Names of the form __x__ (at least one character between the underscores):
// the interpreter's protocols (copying, pickling, array conversion) look
// such names up on any object, so they never name a remote operation.
bool is_special_name(std::string_view name);

// The words of a name: split at every character that is not an ASCII
// letter ('_', '-', digits, ...) and where the letter case changes
// ("sessionToken" -> session, Token; "APIKey" -> API, Key).
std::vector<std::string_view> name_words(std::string_view name);

// A name one of whose words is "password", "token", "secret", "key" or
// "credential" (or its plural), in any letter case: "api_key", "sessionToken",
// "Credentials" are, "monkey" and "keyboard_layout" are not. For a key, its
// value must not reach a log; for an operation, its arguments and result.
bool is_secret_key(std::string_view key);
bool is_secret_operation(std::string_view name);

// A logged request or result grows to about this many characters; the rest
// is cut and a note of the full size put in its place.
inline constexpr std::size_t kLoggedValueChars = 2000;

// The deepest nesting of lists, tuples and dicts that an argument may have.
// JSON readers refuse far shallower texts than memory allows (the server's
// and the interpreter's read about a thousand levels), and writing deeper ones
// recurses without bound.
inline constexpr int kMaxArgumentDepth = 500;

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
std::string too_deep_reply_text(std::string_view operation, std::string_view address,
                                std::string_view reason);

}  // namespace korvane::core
