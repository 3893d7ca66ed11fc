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

// A secret name: its value must not reach a log (for an operation: its
// arguments and result). The words of the name (in any letter case) are
// read as a noun phrase, and the word that heads it decides, past trailing
// words that still name the value ("value", "hash", "b64", "header", ...):
// - a secret word heads it, also in plural: "password", "passwd",
//   "passphrase", "passcode", "passkey", "secret", "token", "credential",
//   "authorization", "auth", "cookie", and the short forms "pwd", "pw",
//   "passw", "pword", "psk", "jwt", "cred" ("db_password", "client_secret",
//   "accessToken", "getAuthToken2", "Credentials", "db_pw", "set_creds"); a
//   secret word written in two counts as one ("pass_word");
// - "key" and "pass" alone are test words (a key pressed, a check passed);
//   they name a credential only when a word says whose or what for: a
//   credential qualifier just before them ("api", "ssh", "private", "db",
//   "user", "storage", "key", ...: "api_key", "db_pass", "key_pass"), for
//   "pass" also any word but a test, step or filter word ("mqtt_pass"; not
//   "step_pass", "check_pass", "low_pass"), or an operation's leading verb
//   unless the two name a test step, a key sent or read or a pass verified
//   ("set_key", "rotate_key"; not "send_key", "read_key", "verify_pass");
//   their plurals only after a credential qualifier ("api_keys", not "keys");
// - one word written together ends with a secret word ("rootpassword",
//   "PGPASSWORD", "bearertoken"; not the short forms: "OLDPWD" is a
//   directory) or is a verb or credential qualifiers and then "key" or
//   "pass" ("sshkey", "awssecretaccesskey", "keypass", "storepass"; not
//   "sendkey").
// Leading verbs of an operation ("set", "get", "rotate", ...) are passed
// over ("get_api_key" is about an API key, "get_keys" about keys). Not
// secret: a secret word that qualifies another noun ("pass_count",
// "auth_mode", "key_name", "token_count"), a count of secrets
// ("max_tokens"), and secret words inside other words ("monkey",
// "tokenizer", "secretary", "passenger", "compass", "author", "bypass").
// An operation is secret also when its name begins or ends with "login",
// "logon", "signin" or "authenticate", also written in two ("log_in",
// "sign_in"): its arguments are the credentials.
bool is_secret_key(std::string_view key);
bool is_secret_operation(std::string_view name);

// A command-line flag that names a secret ("--password", "-api-key"), whose
// next argument is then its value.
bool is_secret_flag(std::string_view text);

// `text` with the password of every URL in it ("scheme://user:password@host")
// replaced by kMaskedValue; a password that holds "/", "?", "#" or a blank
// as it is runs to the last "@" of its line. With `cut` the text is the
// start of a longer one: a user part still open at its end
// ("scheme://user:pass") is masked from its colon on, as its "@" may have
// been cut off.
std::string masked_url_passwords(std::string_view text, bool cut = false);

// `text` with URL passwords masked (as above), the body of every PEM
// private-key block ("-----BEGIN ... PRIVATE KEY-----") masked whatever
// names it, and the values that a secret name is given in it: "name=value"
// ("password=x", "Pwd=x;", "?token=x", "--password=x"), "name: value"
// ("PASSWORD:x", "X-Api-Key: x", YAML's "password: x"), a name in quotes
// before either ("\"password\": \"x\"", "'token': 'x'"), and "--flag value"
// ("--password x"). A value runs up to a blank, ";" or "&", or within the
// quotes or braces that open it; under "authorization" or "cookie" names,
// and wherever it begins with an authorization scheme ("Bearer x", "Basic
// x"), to the end of its line, so that a header's whole credential is
// masked. The text may be bytes: only ASCII delimiters are read.
std::string masked_text_secrets(std::string_view text, bool cut = false);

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
