// Secrets that the environment-API client must not show: in its log, in the
// warnings it issues and in the errors it raises.
//
// The rule: a value is secret when a name makes it so (a secret name, the
// arguments of an operation that logs in), when its own syntax does (the
// password of a URL, the body of a PEM private key), or when it is a secret
// value given to the same call, met again. Exactly that value is replaced by
// kMaskedValue; everything before and after it is kept byte for byte.
// Booleans and null (true, false, null, True, False, None) are shown under
// any name: they say whether, not what.
//
// In a text a value is read as its syntax gives it, by one reader that
// every form uses:
// - a literal is read whole and masked between its delimiters: a quoted
//   value to its closing quote, also with a Python prefix ("b'x'", "rb'x'",
//   any case) or in triple quotes; a quote doubled ('it''s') or a shell word
//   of quoted pieces ('a'"'"'b') goes on; backslash escapes are counted at
//   every depth of strings written inside strings (\", \\\", ...), so that
//   an escaped backslash does not escape the quote after it; a value that
//   opens a bracket ("[", "(", "{") runs to the bracket that closes it
//   (nesting and quoted brackets respected, across lines);
// - an unquoted value runs to the first blank or separator (",", ";", "&",
//   "|"), or to a closing bracket or quote that it did not open; a bracket
//   or quote inside it is a character of it unless its closing one follows
//   on its line; a plain value of a YAML flow mapping runs to "," "}" or
//   "]", and the value of a shell export line is a shell word;
// - at the start of a line, YAML's "name: value" and INI's "name = value"
//   run to the end of the line whatever it holds, and on over the lines
//   indented deeper; a YAML value may begin on the next, deeper line, and a
//   YAML block ("name: |", "name: >", also after a quoted name) covers its
//   indented lines; a header's credential (under an authorization or cookie
//   name, or beginning with a scheme such as "Bearer ") runs to the end of
//   its line, or to the quote that opened the text it stands in;
// - in a text written inside a string, whose line ends are escapes ("db:\n
//   password: x"), the line forms are read as in the plain text, up to the
//   quote that ends the string;
// - "=" and ":" assign, and so do "=>" and ":=".
// An endpoint is not a password: a URL's authority ends at a blank, a quote,
// ",", ";", a closing bracket, "/", "\", "?" or "#", and a colon followed by
// digits there is a port.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::core {

// What is shown in place of a secret value.
inline constexpr std::string_view kMaskedValue = "******";

// The words of a name: split at every character that is not an ASCII
// letter ('_', '-', digits, ...) and where the letter case changes
// ("sessionToken" -> session, Token; "APIKey" -> API, Key).
std::vector<std::string_view> name_words(std::string_view name);

// A secret name: its value must not be shown (for an operation: its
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
bool is_secret_key(std::string_view key);

// An operation is secret when its name is secret (as above) or when logging
// in is its action: "login", "logon", "signin" or "authenticate" (also
// written in two: "log_in", "sign_in") alone, before whom or what it logs in
// ("login_user", "log_in_db") or after it ("user_login"). Not when the name
// reads something about logging in: an attribute after it ("login_status",
// "login_count", "login_timeout"), or a reading verb or an ordinal before it
// ("get_last_login", "last_login").
bool is_secret_operation(std::string_view name);

// A command-line flag that names a secret ("--password", "-api-key"), whose
// next argument is then its value.
bool is_secret_flag(std::string_view text);

// A value shown as true, false, null, True, False or None.
bool is_bool_or_null_text(std::string_view text);

// `text` with the password of every URL in it ("scheme://user:password@host")
// replaced by kMaskedValue. A password that holds an end of the authority as
// it is ("user:pa/ss@host", "user:pa ss@host") runs to the last "@" of its
// line (before a quote or the next URL). With `cut` the text is the start of
// a longer one, and a password's "@" may have been cut off: a user part still
// open at its end ("scheme://user:pa") is masked from its colon on; one whose
// authority ended before the cut, with no "@" after it on its line, up to the
// end of its authority; a port stays.
std::string masked_url_passwords(std::string_view text, bool cut = false);

// `text` with URL passwords masked (as above), the body of every PEM
// private-key block ("-----BEGIN ... PRIVATE KEY-----") masked whatever
// names it, and the values that a secret name is given in it, read as the
// rule at the top says: "name=value" ("password=x", "Pwd=x;", "?token=x",
// "--password=x"), "name: value" ("PASSWORD:x", "X-Api-Key: x", YAML's
// "password: x"), "name = value", a name in quotes before either
// ("\"password\": \"x\"", "'token': 'x'"), and "--flag value" ("--password
// x"). The text may be bytes: only ASCII delimiters are read. When `found`
// is given, the text of every value masked is appended to it.
std::string masked_text_secrets(std::string_view text, bool cut = false,
                                std::vector<std::string>* found = nullptr);

// Whether `text` begins a PEM private-key block and does not end it: a line
// of a key given as a list of lines, after which the lines are its body up to
// one that holds "-----END".
bool opens_private_key(std::string_view text);
bool closes_private_key(std::string_view text);
// The line that ends a PEM private key given as a list of lines, with what
// stands before its "-----END" (the last of the key's body) masked.
std::string masked_private_key_end(std::string_view line);

// Secret values given to a call are hunted in what the call shows again from
// this many characters on; shorter ones ("1", "ab") would mask ordinary data
// wherever it happens to hold them.
inline constexpr std::size_t kMinHuntedChars = 4;

// The secret values given to a call, hunted in what the call shows again:
// every occurrence of each value of at least kMinHuntedChars characters is
// masked (overlapping or touching ones under one mask). One automaton over
// all the values (Aho-Corasick) reads a text once, so the hunt stays linear
// in the text however many values there are.
class ValueHunter {
public:
    ValueHunter() = default;
    explicit ValueHunter(const std::vector<std::string>& values);

    bool empty() const { return nodes_.size() <= 1; }
    // `text` (UTF-8) with the values masked. With `cut` the text is the start
    // of a longer one: a start of a value (two bytes or more) that ends it is
    // masked too.
    std::string masked(std::string_view text, bool cut = false) const;

private:
    struct Node {
        std::vector<std::pair<unsigned char, std::uint32_t>> next;  // below the root
        std::uint32_t fail = 0;
        std::uint32_t depth = 0;
        std::uint32_t out = 0;  // length of the longest value ending here, or 0
    };
    std::uint32_t child(std::uint32_t node, unsigned char byte) const;
    std::uint32_t node_after(std::uint32_t node, unsigned char byte) const;

    std::vector<Node> nodes_;
    std::array<std::uint32_t, 256> root_{};
};

// The same for one text: ValueHunter(values).masked(text, cut).
std::string masked_known_values(std::string_view text, const std::vector<std::string>& values,
                                bool cut = false);

}  // namespace korvane::core
