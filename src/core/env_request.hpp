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

// A secret name: one of its words is a secret word (or its plural) in any
// letter case, or is made of secret words and the words that commonly run
// together with them, written as one ("apikey", "sessiontoken",
// "setpassword"), at least one of them secret. The secret words: "password",
// "passwd", "pwd", "pass", "token", "secret", "key", "credential", "auth",
// "authorization"; an operation also "login" (its arguments are the
// credentials). So "api_key", "sessionToken", "getAPIKEY", "pass_word" are
// secret; "monkey", "keyboard_layout", "tokenizer", "secretary",
// "passenger" are not. For a key, its value must not reach a log; for an
// operation, its arguments and result.
bool is_secret_key(std::string_view key);
bool is_secret_operation(std::string_view name);

// `text` with the password of every URL in it ("scheme://user:password@host")
// replaced by kMaskedValue. With `cut` the text is the start of a longer
// one: a user part still open at its end ("scheme://user:pass") is masked
// from its colon on, as its "@" may have been cut off.
std::string masked_url_passwords(std::string_view text, bool cut = false);

// A logged request or result grows to about this many characters; the rest
// is cut and a note of the full size put in its place.
inline constexpr std::size_t kLoggedValueChars = 2000;

// The deepest nesting of lists, tuples and dicts that an argument may have.
// JSON readers refuse far shallower texts than memory allows (the server's
// and the interpreter's read about a thousand levels), and writing deeper ones
// recurses without bound.
inline constexpr int kMaxArgumentDepth = 500;

// The deepest nesting of arrays and objects that a reply may have, the
// reply itself counting as one level: room for a result that echoes the
// deepest argument. JSON readers recurse per level, so deeper replies are
// refused before they are read.
inline constexpr std::size_t kMaxReplyDepth = 1000;

// Whether the JSON text nests arrays and objects deeper than `max_depth`
// (brackets inside strings do not count). A text that is no JSON at all is
// left to the reader to refuse.
bool json_nested_deeper_than(std::string_view json, std::size_t max_depth);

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
