// Which names, values and texts hold secrets, and the masking of them; the
// rule is stated at the top of secret_mask.hpp.
#include "core/secret_mask.hpp"

#include "core/argval_text.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <vector>

namespace korvane::core {

namespace {

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }

// ASCII delimiters only: a text may be bytes in any encoding, and reads the
// same whatever the locale.
bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_line_end(char c) { return c == '\n' || c == '\r'; }
bool is_space(char c) { return is_blank(c) || is_line_end(c) || c == '\f' || c == '\v'; }

// Words whose values are secrets wherever they head a name ("password",
// "db_password", "client_secret", "auth"), also in plural and at the end of
// a name written as one word ("rootpassword", "bearertoken").
constexpr std::array<std::string_view, 11> kSecretWords = {
    "password", "passwd", "passphrase", "passcode", "passkey", "secret", "token",
    "credential", "authorization", "auth", "cookie"};
// Short forms, secret only as words of their own, not as the ending of a
// longer word: "OLDPWD" names a directory, "sacred" holds no "cred".
constexpr std::array<std::string_view, 7> kSecretAloneWords = {"pwd", "pw",  "passw", "pword",
                                                               "psk", "jwt", "cred"};
// Test words that name a credential only when a word says whose or what
// for: "api_key" and "db_pass", not "key" (pressed) or "step_pass" (a
// passed check).
constexpr std::array<std::string_view, 2> kQualifiedWords = {"key", "pass"};
// Words that make a "key" or "pass" a credential when they come just before
// it ("api_key", "sshkey", "awssecretaccesskey", "key_pass").
constexpr std::array<std::string_view, 44> kCredentialQualifiers = {
    "api", "access", "secret", "private", "session", "client", "user", "admin", "root",
    "db", "database", "ssh", "app", "auth", "signing", "sign", "encryption", "encrypt",
    "master", "shared", "preshared", "license", "aws", "gpg", "pgp", "bearer", "refresh",
    "account", "storage", "service", "login", "hmac", "jwt", "rsa", "aes", "crypto", "cipher",
    "wifi", "wpa", "new", "old", "my", "pass", "key"};
// Words before "pass" that make it a pass of a filter, a test, a step or a
// run ("low_pass", "test_pass", "check_pass"); any other word before it
// names a password ("mqtt_pass").
constexpr std::array<std::string_view, 41> kPassTestWords = {
    "low", "high", "band", "all", "notch", "filter", "by", "test", "run", "step", "check",
    "mark", "expect", "expected", "result", "overall", "eol", "sweep", "cycle", "smoke",
    "regression", "first", "second", "third", "last", "final", "next", "prev", "previous",
    "single", "multi", "one", "two", "each", "per", "is", "did", "must", "should", "no",
    "not"};
// Words before a secret word that make the name a count of secrets
// ("max_tokens", "num_keys").
constexpr std::array<std::string_view, 8> kQuantityWords = {
    "max", "min", "num", "number", "n", "nb", "total", "count"};
// Words after a secret word that still name its value ("password_hash",
// "token_b64", "auth_header", "secret_value", "private_key_pem").
constexpr std::array<std::string_view, 26> kValueWords = {
    "value", "val", "str", "string", "text", "data", "raw", "b64", "base64", "hex", "bytes",
    "enc", "encoded", "encrypted", "hash", "hashed", "digest", "confirm", "confirmation",
    "again", "repeat", "header", "headers", "plain", "pem", "json"};
// Verbs that lead an operation's name; what follows them is the object
// ("get_api_key" is about an API key).
constexpr std::array<std::string_view, 33> kVerbs = {
    "set", "get", "rotate", "store", "create", "generate", "gen", "reset", "change", "update",
    "revoke", "fetch", "read", "load", "save", "request", "refresh", "issue", "renew", "add",
    "put", "write", "send", "import", "export", "use", "apply", "provide", "enter", "verify",
    "validate", "retrieve", "obtain"};
// Words whose action is logging in: the arguments of such an operation are
// the credentials it logs in with.
constexpr std::array<std::string_view, 4> kLoginWords = {"login", "logon", "signin",
                                                         "authenticate"};
// Words after a login word that name what is read about logging in, not
// whom or what it logs in: "login_status", "login_count", "login_timeout".
constexpr std::array<std::string_view, 40> kLoginAttributes = {
    "status", "state", "count", "counter", "timeout", "time", "timestamp", "date", "attempt",
    "attempts", "retries", "retry", "tries", "history", "info", "page", "url", "uri", "screen",
    "prompt", "delay", "interval", "period", "enabled", "disabled", "required", "mode",
    "method", "methods", "type", "error", "errors", "result", "message", "failures", "limit",
    "log", "logs", "events", "stats"};
// Words before a login word that make it what is read: a reading verb that
// leads the name ("get_last_login", "read_login") or an ordinal just before
// it ("last_login").
constexpr std::array<std::string_view, 8> kReadingVerbs = {
    "get", "read", "fetch", "query", "retrieve", "obtain", "show", "list"};
constexpr std::array<std::string_view, 7> kOrdinals = {"last",  "first", "previous", "prev",
                                                       "recent", "next", "latest"};

template <std::size_t N>
bool is_one_of(std::string_view word, const std::array<std::string_view, N>& words) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

// A verb and a "key" or "pass" that name a test step, not a credential: a
// key sent or read, a pass verified ("send_key", "verify_pass"; but
// "set_key", "rotate_key").
bool is_test_step(std::string_view verb, std::string_view object) {
    return object == "key" ? verb == "send" || verb == "read" : verb == "verify";
}

bool ends_with(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// `word` is `base` or its plural ("tokens", "passes").
bool is_form_of(std::string_view word, std::string_view base, bool* plural) {
    *plural = false;
    if (word == base) return true;
    if (word.size() <= base.size() || word.substr(0, base.size()) != base) return false;
    const std::string_view rest = word.substr(base.size());
    *plural = rest == "s" || (rest == "es" && ends_with(base, "s"));
    return *plural;
}

template <std::size_t N>
bool is_form_of_any(std::string_view word, const std::array<std::string_view, N>& bases,
                    bool* plural) {
    for (std::string_view base : bases) {
        if (is_form_of(word, base, plural)) return true;
    }
    return false;
}

// One word written as several run together ("rootpassword", "sshkey",
// "awssecretaccesskey", "getapikey"): it ends with a secret word after
// something, or it is an optional verb, credential qualifiers and then
// "key" or "pass" (a plural only after a qualifier: "apikeys", not
// "getkeys"; "sendkey" names a test step).
bool is_secret_compound(std::string_view word) {
    for (std::string_view secret : kSecretWords) {
        for (const std::string& form : {std::string(secret), std::string(secret) + "s"}) {
            if (word.size() > form.size() && ends_with(word, form)) return true;
        }
    }
    // reach[i]: word[0, i) is an optional verb and qualifiers; 2 when the
    // last piece is a qualifier, 1 when only a verb.
    std::vector<char> reach(word.size() + 1, 0);
    for (std::string_view verb : kVerbs) {
        if (word.substr(0, verb.size()) == verb) reach[verb.size()] = 1;
    }
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (i > 0 && reach[i] == 0) continue;
        const std::string_view rest = word.substr(i);
        for (std::string_view qualifier : kCredentialQualifiers) {
            if (rest.size() > qualifier.size() && rest.substr(0, qualifier.size()) == qualifier) {
                reach[i + qualifier.size()] = 2;
            }
        }
        if (i == 0) continue;
        bool plural = false;
        if (is_form_of_any(rest, kQualifiedWords, &plural) && (!plural || reach[i] == 2) &&
            !(reach[i] == 1 && is_test_step(word.substr(0, i), rest))) {
            return true;
        }
    }
    return false;
}

// Whether a name (its words, in lower case) names a secret value: the word
// that heads it decides, past trailing words that still name the value
// ("password_hash"), as is_secret_key says.
bool names_secret(std::vector<std::string> words) {
    while (words.size() > 1 && is_one_of(std::string_view(words.back()), kValueWords)) {
        words.pop_back();
    }
    if (words.empty()) return false;
    if (words.size() >= 2) {  // a secret word written in two: "pass_word"
        const std::string joined = words[words.size() - 2] + words.back();
        bool plural = false;
        if (is_form_of_any(joined, kSecretWords, &plural)) {
            words.pop_back();
            words.back() = joined;
        }
    }
    const std::string_view head = words.back();
    std::size_t first = 0;  // leading verbs: "get_api_key" is about an API key
    while (first + 1 < words.size() && is_one_of(std::string_view(words[first]), kVerbs)) {
        ++first;
    }
    for (std::size_t i = first; i + 1 < words.size(); ++i) {
        if (is_one_of(std::string_view(words[i]), kQuantityWords)) return false;
    }
    bool plural = false;
    if (is_form_of_any(head, kSecretWords, &plural) ||
        is_form_of_any(head, kSecretAloneWords, &plural)) {
        return true;
    }
    if (is_form_of_any(head, kQualifiedWords, &plural)) {
        const std::string_view before =
            words.size() >= 2 ? std::string_view(words[words.size() - 2]) : std::string_view();
        if (is_one_of(before, kCredentialQualifiers)) return true;
        if (plural || before.empty()) return false;
        // Only verbs before it: "rotate_key", but "send_key".
        if (first + 1 == words.size()) return !is_test_step(before, head);
        return head == "pass" && !is_one_of(before, kPassTestWords);
    }
    return is_secret_compound(head);
}

std::vector<std::string> lower_words(std::string_view name) {
    std::vector<std::string> words;
    for (std::string_view word : name_words(name)) {
        std::string lowered(word);
        for (char& c : lowered) c = lower(c);
        words.push_back(std::move(lowered));
    }
    return words;
}

bool is_name_char(char c) {
    return is_letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
}

std::string_view without_dashes(std::string_view name) {
    std::size_t dashes = 0;
    while (dashes < 2 && dashes < name.size() && name[dashes] == '-') ++dashes;
    return name.substr(dashes);
}

}  // namespace

std::vector<std::string_view> name_words(std::string_view name) {
    std::vector<std::string_view> words;
    std::size_t start = 0;
    auto close = [&](std::size_t end) {
        if (end > start) words.push_back(name.substr(start, end - start));
        start = end;
    };
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (!is_letter(c)) {
            close(i);
            start = i + 1;
            continue;
        }
        if (i == start || !is_upper(c)) continue;
        const char before = name[i - 1];
        // aB: a word begins at B; ABc: a word begins at B (an acronym ends at A).
        const bool after_lower = !is_upper(before);
        const bool acronym_end = is_upper(before) && i + 1 < name.size() &&
                                 is_letter(name[i + 1]) && !is_upper(name[i + 1]);
        if (after_lower || acronym_end) close(i);
    }
    close(name.size());
    return words;
}

bool is_secret_key(std::string_view key) { return names_secret(lower_words(key)); }

namespace {

// How many words at words[at] (one, or two written apart: "log_in") make a
// login word; 0 when none does.
std::size_t login_word_at(const std::vector<std::string>& words, std::size_t at) {
    if (at < words.size() && is_one_of(std::string_view(words[at]), kLoginWords)) return 1;
    if (at + 1 < words.size() &&
        is_one_of(std::string_view(words[at] + words[at + 1]), kLoginWords)) {
        return 2;
    }
    return 0;
}

// Whether logging in is the action that the name (its words, in lower case)
// names, as is_secret_operation says.
bool names_login(const std::vector<std::string>& words) {
    if (words.empty()) return false;
    if (const std::size_t length = login_word_at(words, 0); length > 0) {
        return length == words.size() ||
               !is_one_of(std::string_view(words.back()), kLoginAttributes);
    }
    for (std::size_t length : {std::size_t{1}, std::size_t{2}}) {
        if (words.size() <= length || login_word_at(words, words.size() - length) != length) {
            continue;
        }
        const std::string_view before = words[words.size() - length - 1];
        return !is_one_of(std::string_view(words.front()), kReadingVerbs) &&
               !is_one_of(before, kOrdinals);
    }
    return false;
}

}  // namespace

bool is_secret_operation(std::string_view name) {
    const std::vector<std::string> words = lower_words(name);
    return names_login(words) || names_secret(words);
}

bool is_secret_flag(std::string_view text) {
    if (text.size() < 2 || text[0] != '-') return false;
    const std::string_view name = without_dashes(text);
    return !name.empty() && name[0] != '-' &&
           std::all_of(name.begin(), name.end(), is_name_char) && is_secret_key(name);
}

bool is_bool_or_null_text(std::string_view text) {
    static constexpr std::array<std::string_view, 6> kWords = {"true", "false", "null",
                                                               "True", "False", "None"};
    return is_one_of(text, kWords);
}

namespace {

bool is_quote(char c) { return c == '"' || c == '\''; }
bool is_opening_bracket(char c) { return c == '(' || c == '[' || c == '{'; }
bool is_closing_bracket(char c) { return c == ')' || c == ']' || c == '}'; }

char closing_bracket_of(char c) { return c == '(' ? ')' : (c == '[' ? ']' : '}'); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Where a URL's authority (user part, host, port) ends: "tcp://h:5555,"
// and "(tcp://h:5555)" name an endpoint, "file://C:\x" a drive.
bool is_authority_end(char c) {
    return is_space(c) || is_quote(c) || c == '`' || c == ',' || c == ';' ||
           is_closing_bracket(c) || c == '<' || c == '>' || c == '/' || c == '\\' || c == '?' ||
           c == '#';
}

// What follows a host's colon when it is a port, or nothing (a drive "C:"):
// digits, and after them no letter or digit ("5555", "5555." at the end of
// a sentence).
bool is_port_text(std::string_view after) {
    std::size_t digits = 0;
    while (digits < after.size() && is_digit(after[digits])) ++digits;
    return std::none_of(after.begin() + static_cast<std::ptrdiff_t>(digits), after.end(),
                        [](char c) { return is_letter(c) || is_digit(c); });
}

// Where the search for the "@" of a password that holds an end of the
// authority stops: the end of the line, a quote, or the next URL.
std::size_t password_search_end(std::string_view text, std::size_t from) {
    constexpr std::string_view kSchemeEnd = "://";
    while (from < text.size() && !is_line_end(text[from]) && !is_quote(text[from]) &&
           text.substr(from, kSchemeEnd.size()) != kSchemeEnd) {
        ++from;
    }
    return from;
}

}  // namespace

std::string masked_url_passwords(std::string_view text, bool cut) {
    constexpr std::string_view kSchemeEnd = "://";
    std::string out;
    std::size_t done = 0;  // text[0, done) is in `out`
    std::size_t search = 0;
    auto mask = [&](std::size_t from, std::size_t to) {
        out.append(text.substr(done, from - done));
        out.append(kMaskedValue);
        done = to;
    };
    while (true) {
        const std::size_t scheme_end = text.find(kSchemeEnd, search);
        if (scheme_end == std::string_view::npos) break;
        const std::size_t user = scheme_end + kSchemeEnd.size();
        std::size_t end = user;  // end of the authority
        while (end < text.size() && !is_authority_end(text[end])) ++end;
        search = end;
        const std::string_view authority = text.substr(user, end - user);
        // A host in brackets ("[::1]:8080") has no user part before it.
        if (!authority.empty() && authority[0] == '[') continue;
        const std::size_t colon = authority.find(':');
        // The last "@" ends the user part: a password may hold "@" itself.
        const std::size_t at = authority.rfind('@');
        if (at != std::string_view::npos) {
            if (colon < at) mask(user + colon + 1, user + at);
            continue;
        }
        if (colon == std::string_view::npos || is_port_text(authority.substr(colon + 1))) continue;
        if (end == text.size()) {
            if (cut) mask(user + colon + 1, end);  // its "@" may have been cut off
            continue;
        }
        // A password that holds an end of the authority as it is
        // ("user:pa/ss@host", "user:pa ss@host").
        const std::size_t limit = password_search_end(text, end);
        const std::size_t password_at = text.substr(end, limit - end).rfind('@');
        if (password_at != std::string_view::npos) {
            mask(user + colon + 1, end + password_at);
            search = end + password_at;
        } else if (cut && limit == text.size()) {
            // Its "@" may have been cut off: the start of the password up to
            // the end of the authority is masked, what follows is kept.
            mask(user + colon + 1, end);
        }
    }
    if (done == 0) return std::string(text);
    out.append(text.substr(done));
    return out;
}

namespace {

bool is_separator(char c) { return c == ',' || c == ';' || c == '&' || c == '|'; }

constexpr std::size_t npos = std::string_view::npos;

// The part of a text that a value takes and is masked.
struct Span {
    std::size_t from;
    std::size_t to;
};

// How far an unquoted value reaches: a word to the first blank or separator,
// a line-form value to the end of its line.
enum class Reach { Word, Line };

// The nesting level at which a quote (or a line end written as "\n") that
// follows `run` backslashes is a delimiter: 0 when no backslash escapes it;
// 1 for \" (a string written inside a string); 2 for \\\" ... Writing a text
// into a string doubles its backslashes and escapes its quotes, so the run is
// halved while it is odd: \\" is an escaped backslash and a plain quote.
std::size_t level_of_run(std::size_t run) {
    std::size_t level = 0;
    while (run % 2 == 1) {
        run /= 2;
        ++level;
    }
    return level;
}

std::size_t backslashes_before(std::string_view text, std::size_t i, std::size_t floor = 0) {
    std::size_t run = 0;
    while (i > floor + run && text[i - 1 - run] == '\\') ++run;
    return run;
}

// Whether the unescaped quote at text[i] ends the string that holds a text
// written with escaped line ends ("db:\n  password: x"): what follows it is
// the end of the text or of its line, or what follows a string in a record.
bool closes_string_at(std::string_view text, std::size_t i) {
    std::size_t j = i + 1;
    while (j < text.size() && is_blank(text[j])) ++j;
    if (j >= text.size() || is_line_end(text[j])) return true;
    const char c = text[j];
    return c == ',' || c == ';' || c == ':' || is_closing_bracket(c);
}

// Where the line that holds text[from] ends: at its line end, or the end of
// the text. With `escaped` the text is written inside a string, and its line
// ends are also the escapes "\n" and "\r", and the quote that ends that string.
std::size_t line_end(std::string_view text, std::size_t from, bool escaped = false) {
    std::size_t run = 0;  // backslashes just before text[i]
    for (std::size_t i = from; i < text.size(); ++i) {
        const char c = text[i];
        if (is_line_end(c)) return i;
        if (escaped) {
            if ((c == 'n' || c == 'r') && run % 2 == 1) return i - 1;
            if (is_quote(c) && run % 2 == 0 && closes_string_at(text, i)) return i;
        }
        run = c == '\\' ? run + 1 : 0;
    }
    return text.size();
}

// Where the line after the one that line_end() ended at text[end] begins, or
// npos when the text (or the string that holds it) ends there.
std::size_t next_line(std::string_view text, std::size_t end, bool escaped) {
    if (end >= text.size()) return npos;
    if (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') return end + 2;
    if (is_line_end(text[end])) return end + 1;
    if (escaped && text[end] == '\\' && end + 1 < text.size()) {
        std::size_t next = end + 2;
        if (text[end + 1] == 'r' && text.substr(next, 2) == "\\n") next += 2;
        return next;
    }
    return npos;
}

// The lines after the line end at text[end] that are indented deeper than
// `indent` blanks (blank lines may stand among them): from the first
// character of the first to the end of the last, or npos when none is.
Span indented_lines(std::string_view text, std::size_t end, std::size_t indent, bool escaped) {
    Span lines{npos, npos};
    for (std::size_t line = next_line(text, end, escaped); line != npos;
         line = next_line(text, end, escaped)) {
        std::size_t content = line;
        while (content < text.size() && is_blank(text[content])) ++content;
        end = line_end(text, content, escaped);
        if (content == end) continue;
        if (content - line <= indent) break;
        if (lines.from == npos) lines.from = content;
        lines.to = end;
    }
    return lines;
}

// Python's string prefixes ("b", "rb", "u", "f", ... in any case): their
// length when one stands at text[from] right before a quote, else 0.
std::size_t string_prefix(std::string_view text, std::size_t from) {
    auto is_prefix_char = [](char c) {
        c = lower(c);
        return c == 'b' || c == 'r' || c == 'u' || c == 'f';
    };
    std::size_t i = from;
    while (i < text.size() && i - from < 2 && is_prefix_char(text[i])) ++i;
    if (i == from || i >= text.size() || !is_quote(text[i])) return 0;
    if (i - from == 2) {
        const char a = lower(text[from]);
        const char b = lower(text[from + 1]);
        // "rb", "br", "rf", "fr": one raw mark and one kind.
        if ((a == 'r') == (b == 'r')) return 0;
    }
    return i - from;
}

// Finds, for a quote or bracket inside an unquoted word, whether its closing
// character stands later on the same line. Each search is remembered, so a
// word full of openers is read in linear time.
class LineLookahead {
public:
    explicit LineLookahead(std::string_view text) : text_(text) {}

    // Where `closer` next stands at or after text[from] on its line, or npos.
    std::size_t next_on_line(std::size_t from, char closer) {
        Memo& memo = memo_[slot(closer)];
        if (!memo.valid || from < memo.from || from > memo.at) {
            std::size_t i = from;
            while (i < text_.size() && text_[i] != closer && !is_line_end(text_[i])) ++i;
            memo = Memo{true, from, i, i < text_.size() && text_[i] == closer};
        }
        return memo.found ? memo.at : npos;
    }

private:
    struct Memo {
        bool valid = false;
        std::size_t from = 0;
        std::size_t at = 0;  // where the search stopped
        bool found = false;
    };

    static std::size_t slot(char closer) {
        switch (closer) {
            case '\'': return 0;
            case '"': return 1;
            case ')': return 2;
            case ']': return 3;
            default: return 4;
        }
    }

    std::string_view text_;
    std::array<Memo, 5> memo_{};
};

// The end of the quoted piece whose opening quote stands at text[open],
// written at nesting `level`: the index of its closing quote, or the size of
// the text when it never closes. A quote escaped deeper than the piece does
// not close it, and an escaped backslash does not escape the quote after it;
// the other quote may stand unescaped in it ("{\"a\": \"it's\"}").
// A single quote at level 0 may also be YAML's or the shell's, which take a
// backslash as it is and double a quote ('it''s'): the later of the two
// readings is taken, so that neither leaves part of the text outside.
std::size_t piece_close(std::string_view text, std::size_t open, std::size_t level) {
    const char quote = text[open];
    std::size_t escaped_close = text.size();
    std::size_t run = 0;
    for (std::size_t i = open + 1; i < text.size(); ++i) {
        const char c = text[i];
        if (is_quote(c)) {
            const std::size_t at = level_of_run(run);
            if (c == quote && at <= level) {
                escaped_close = i;
                break;
            }
        }
        run = c == '\\' ? run + 1 : 0;
    }
    if (quote != '\'' || level != 0) return escaped_close;
    std::size_t literal_close = text.size();
    for (std::size_t i = open + 1; i < text.size(); ++i) {
        if (text[i] != '\'') continue;
        if (i + 1 < text.size() && text[i + 1] == '\'') {
            ++i;
            continue;
        }
        literal_close = i;
        break;
    }
    return std::max(escaped_close, literal_close);
}

// A value read: the span masked, and where its text ends (past a closing
// delimiter); `closed` when a delimited value found its closing delimiter.
struct Read {
    Span span;
    std::size_t end;
    bool closed;
};

// The value that opens with a quote (after `run` backslashes) at
// text[quote]: a piece, and the pieces that follow it without a gap (the
// shell's 'a'"'"'b', and YAML's and SQL's doubled quotes), or a triple-quoted
// string. What is between the first and the last delimiter is masked.
Read read_quoted(std::string_view text, std::size_t quote, std::size_t run) {
    const std::size_t level = level_of_run(run);
    const char q = text[quote];
    if (level == 0 && quote + 2 < text.size() && text[quote + 1] == q && text[quote + 2] == q) {
        const std::string_view triple = text.substr(quote, 3);
        std::size_t close = quote + 3;
        while ((close = text.find(triple, close)) != npos &&
               backslashes_before(text, close, quote + 2) % 2 == 1) {
            ++close;
        }
        if (close == npos) return {{quote + 3, text.size()}, text.size(), false};
        while (close + 3 < text.size() && text[close + 3] == q) ++close;  // """a""""
        return {{quote + 3, close}, close + 3, true};
    }
    std::size_t close = piece_close(text, quote, level);
    // A piece that follows without a gap and closes on its line goes on with
    // the value: a quote that opens nothing more is a neighbour's.
    while (level == 0 && close + 1 < text.size() && is_quote(text[close + 1])) {
        const std::size_t next = piece_close(text, close + 1, 0);
        if (next >= text.size() ||
            std::any_of(text.begin() + static_cast<std::ptrdiff_t>(close + 1),
                        text.begin() + static_cast<std::ptrdiff_t>(next), is_line_end)) {
            break;
        }
        close = next;
    }
    if (close >= text.size()) return {{quote + 1, text.size()}, text.size(), false};
    // The backslashes that escape the closing quote to its level are its own;
    // any before them are the value's.
    const std::size_t own = (std::size_t{1} << std::min<std::size_t>(level, 16)) - 1;
    const std::size_t closing_run = std::min(backslashes_before(text, close, quote), own);
    return {{quote + 1, close - closing_run}, close + 1, true};
}

// The value that opens with a bracket at text[open], to the bracket that
// closes it: nesting, and quoted pieces at nesting `level`, respected. Only
// what is between the brackets is masked. A bracket it did not open ends it.
Read read_bracketed(std::string_view text, std::size_t open, std::size_t level) {
    std::string awaited;  // the closing brackets awaited, innermost last
    std::size_t run = 0;
    for (std::size_t i = open; i < text.size(); ++i) {
        const char c = text[i];
        if (is_quote(c)) {
            if (level_of_run(run) == level) {
                const Read piece = read_quoted(text, i, run);
                if (!piece.closed) return {{open + 1, text.size()}, text.size(), false};
                i = piece.end - 1;
                run = 0;
                continue;
            }
        } else if (is_opening_bracket(c)) {
            awaited.push_back(closing_bracket_of(c));
        } else if (is_closing_bracket(c)) {
            if (awaited.back() != c) return {{open + 1, i}, i, false};
            awaited.pop_back();
            if (awaited.empty()) return {{open + 1, i}, i + 1, true};
        }
        run = c == '\\' ? run + 1 : 0;
    }
    return {{open + 1, text.size()}, text.size(), false};
}

// Where a quote or bracket that opens a value stands at text[from] (past a
// Python string prefix and the backslashes that escape a quote), or npos.
struct Opener {
    std::size_t at = npos;
    std::size_t run = 0;  // backslashes before a quote
};

Opener opener_at(std::string_view text, std::size_t from) {
    if (from >= text.size()) return {};
    if (is_opening_bracket(text[from])) return {from, 0};
    std::size_t i = from + string_prefix(text, from);
    std::size_t run = 0;
    while (i + run < text.size() && text[i + run] == '\\') ++run;
    if (i + run < text.size() && is_quote(text[i + run]) && (run == 0 || i == from)) {
        return {i + run, run};
    }
    return {};
}

// An unquoted value that begins at text[from], read to the end of its
// reach. A word ends at a blank, a separator, a bracket or quote that closes
// what it did not open, or an escaped quote; a bracket or quote inside it
// opens a part of it only when its closing one follows on the same line
// (a bracket up to the first such one), else it is a character of the word. A line value runs to the end of its
// line whatever it holds, or to `stop` (the quote that opened the text it
// stands in, at `stop_level`).
Span read_unquoted(std::string_view text, std::size_t from, Reach reach, bool escaped,
                   LineLookahead& lookahead, char stop = 0, std::size_t stop_level = 0) {
    std::size_t i = from;
    if (reach == Reach::Line) {
        const std::size_t end = line_end(text, from, escaped);
        std::size_t run = 0;
        for (; i < end; ++i) {
            const char c = text[i];
            if (stop != 0 && c == stop && level_of_run(run) <= stop_level) {
                i -= run;
                break;
            }
            run = c == '\\' ? run + 1 : 0;
        }
    } else {
        std::size_t run = 0;
        std::size_t end_of_line = npos;  // found once, when a part needs it
        auto line_of_word_ends = [&] {
            if (end_of_line == npos) end_of_line = line_end(text, from, escaped);
            return end_of_line;
        };
        for (; i < text.size(); ++i) {
            const char c = text[i];
            if (is_space(c) || is_separator(c) || is_closing_bracket(c)) break;
            if (escaped && c == 'n' && run % 2 == 1) {
                --i;
                break;
            }
            if (is_quote(c)) {
                if (run > 0) {  // an escaped quote closes the string around the value
                    i -= run;
                    break;
                }
                const char before = i > from ? text[i - 1] : ' ';
                if (is_letter(before) || is_digit(before)) break;  // closes a quote
                if (lookahead.next_on_line(i + 1, c) != npos) {
                    // Read within the word's line; one that does not close
                    // there is a character of the word.
                    const Read piece = read_quoted(text.substr(0, line_of_word_ends()), i, 0);
                    if (piece.closed) i = piece.end - 1;
                }
            } else if (is_opening_bracket(c) && i > from) {
                // A part of the word up to the first bracket that closes it.
                const std::size_t close = lookahead.next_on_line(i + 1, closing_bracket_of(c));
                if (close != npos) i = close;
            }
            run = c == '\\' ? run + 1 : 0;
        }
    }
    i = std::min(i, text.size());
    while (i > from && is_space(text[i - 1])) --i;
    return {from, i};
}

// Where the YAML block indicator ("|", ">", "|-", ">+2", ..., and a comment)
// that begins at text[from] ends its line, or npos when none begins there.
std::size_t block_indicator_end(std::string_view text, std::size_t from, bool escaped) {
    if (from >= text.size() || (text[from] != '|' && text[from] != '>')) return npos;
    std::size_t i = from + 1;
    while (i < text.size() && (text[i] == '+' || text[i] == '-' || is_digit(text[i]))) ++i;
    while (i < text.size() && is_blank(text[i])) ++i;
    if (i < text.size() && text[i] == '#') i = line_end(text, i, escaped);
    return i < text.size() && line_end(text, i, escaped) != i ? npos : i;
}

// The indentation of a name (or of the quote before it) that begins at
// text[key] at the start of a line, or npos when something else stands
// before it on its line. A YAML list item's "- " counts as indentation.
// `escaped` tells that the line began with an escaped line end ("\n").
struct Indent {
    std::size_t blanks = npos;
    bool escaped = false;
};

Indent line_indent(std::string_view text, std::size_t key) {
    std::size_t i = key;
    if (i >= 2 && text[i - 1] == ' ' && text[i - 2] == '-') i -= 2;
    while (i > 0 && is_blank(text[i - 1])) --i;
    if (i == 0 || is_line_end(text[i - 1])) return {key - i, false};
    if (i >= 2 && (text[i - 1] == 'n' || text[i - 1] == 'r') &&
        backslashes_before(text, i - 1) % 2 == 1) {
        return {key - i, true};
    }
    return {};
}

// Whether text[from] begins an authorization scheme and a blank ("Bearer
// x", "Basic x"): the credential follows it on the line.
bool begins_with_scheme(std::string_view text, std::size_t from) {
    static constexpr std::array<std::string_view, 13> kSchemes = {
        "basic", "bearer", "digest", "negotiate", "ntlm", "hoba", "mutual", "oauth", "token",
        "apikey", "aws4-hmac-sha256", "scram-sha-1", "scram-sha-256"};
    std::size_t end = from;
    while (end < text.size() && (is_letter(text[end]) || (text[end] >= '0' && text[end] <= '9') ||
                                 text[end] == '-')) {
        ++end;
    }
    if (end == from || end >= text.size() || !is_blank(text[end])) return false;
    std::string word(text.substr(from, end - from));
    for (char& c : word) c = lower(c);
    return is_one_of(std::string_view(word), kSchemes);
}

// Names whose value is a header's whole list of credentials: "Authorization:
// Digest username=..., response=...", "Cookie: theme=x; sid=y".
bool names_header_credentials(std::string_view name) {
    const std::vector<std::string> words = lower_words(name);
    if (words.empty()) return false;
    const std::string& head = words.back();
    return head == "authorization" || head == "cookie" || head == "cookies";
}

constexpr std::string_view kPemBegin = "-----BEGIN ";
constexpr std::string_view kPemEnd = "-----END";

// Where the label of a PEM private-key block that begins at or after
// text[from] ends (at the dashes after "-----BEGIN RSA PRIVATE KEY"), or npos.
// `search` is moved past what was read.
std::size_t private_key_label_end(std::string_view text, std::size_t* search) {
    constexpr std::string_view kDashes = "-----";
    constexpr std::size_t kLongestLabel = 64;
    while (true) {
        const std::size_t begin = text.find(kPemBegin, *search);
        if (begin == std::string_view::npos) return std::string_view::npos;
        const std::size_t label = begin + kPemBegin.size();
        const std::size_t label_end = text.find(kDashes, label);
        *search = label;
        if (label_end == std::string_view::npos || label_end - label > kLongestLabel) continue;
        const std::string_view name = text.substr(label, label_end - label);
        if (name.find("PRIVATE KEY") != std::string_view::npos &&
            name.find('\n') == std::string_view::npos) {
            return label_end + kDashes.size();
        }
    }
}

// `text` with the body of every PEM private-key block replaced by the mask,
// whatever names the block: its key is the secret, not its label. A block
// whose end was cut off is masked to the end.
std::string masked_private_keys(std::string_view text) {
    std::string out;
    std::size_t done = 0;  // text[0, done) is in `out`
    std::size_t search = 0;
    while (true) {
        std::size_t from = private_key_label_end(text, &search);
        if (from == std::string_view::npos) break;
        std::size_t to = std::min(text.find(kPemEnd, from), text.size());
        search = to;
        while (from < to && is_space(text[from])) ++from;
        while (to > from && is_space(text[to - 1])) --to;
        if (to == from) continue;
        out.append(text.substr(done, from - done));
        out.append(kMaskedValue);
        done = to;
    }
    if (done == 0) return std::string(text);
    out.append(text.substr(done));
    return out;
}

// What the text says of the value that a name ending at text[name_end] is
// given: where it begins (npos when none is given) and how.
struct Assignment {
    std::size_t value = npos;
    char separator = 0;        // '=' or ':' ("=>" and ":=" count as '='); 0 after a flag
    bool quoted_name = false;  // "\"password\": x"
    char name_quote = 0;       // the quote that closes a quoted name
    bool spaced = false;       // "name = x", "name: x": blanks around the separator
};

// Past a quote that closes the name (also escaped: \"password\": x, at any
// depth), blanks, the separator ("=", ":", "=>", ":=") and blanks; or, after
// a flag ("--password x"), past the blanks.
Assignment assignment_after(std::string_view text, std::string_view name, std::size_t name_end) {
    Assignment found;
    std::size_t j = name_end;
    std::size_t run = 0;
    while (j + run < text.size() && text[j + run] == '\\') ++run;
    if (j + run < text.size() && is_quote(text[j + run])) {
        found.name_quote = text[j + run];
        j += run + 1;
        found.quoted_name = true;
    }
    const std::size_t blanks = j;
    while (j < text.size() && is_blank(text[j])) ++j;
    if (j >= text.size()) return found;
    const char separator = text[j];
    const char after = j + 1 < text.size() ? text[j + 1] : '\0';
    // Not "==" (a comparison), "::" (a scope) or "://" (a URL's scheme).
    const bool two = (separator == '=' && after == '>') || (separator == ':' && after == '=');
    const bool assigns = two || (separator == '=' && after != '=') ||
                         (separator == ':' && after != ':' && after != '/');
    if (assigns) {
        found.separator = two ? '=' : separator;
        j += two ? 2 : 1;
        const char next = j < text.size() ? text[j] : '\0';
        // A value may also begin on the next line, which a text written inside a
        // string opens with an escape ("password:\n  x").
        const bool escaped_break = next == '\\' && j + 1 < text.size() &&
                                   (text[j + 1] == 'n' || text[j + 1] == 'r');
        found.spaced = is_space(next) || escaped_break ||
                       (found.separator == '=' && j - (two ? 2 : 1) > blanks);
        while (j < text.size() && is_blank(text[j])) ++j;
        if (j < text.size()) found.value = j;
    } else if (!found.quoted_name && name[0] == '-' && j > blanks && separator != '-') {
        found.value = j;  // --flag value
    }
    return found;
}

// The quote that opens the text a name stands in, when one stands just
// before it (curl -H "Authorization: Bearer x"), and its nesting level.
struct Enclosing {
    char quote = 0;
    std::size_t level = 0;
};

Enclosing enclosing_quote(std::string_view text, std::size_t name) {
    if (name == 0 || !is_quote(text[name - 1])) return {};
    return {text[name - 1], level_of_run(backslashes_before(text, name - 1))};
}

// Whether the name at text[name] is a key of a YAML flow mapping ("{host:
// h, password: x y}"): it follows the "{" or a "," after it on its line,
// within a short look back.
bool in_flow_mapping(std::string_view text, std::size_t name) {
    constexpr std::size_t kLookBack = 256;
    std::size_t i = name;
    while (i > 0 && is_blank(text[i - 1])) --i;
    if (i == 0) return false;
    if (text[i - 1] == '{') return true;
    if (text[i - 1] != ',') return false;
    const std::size_t floor = i > kLookBack ? i - kLookBack : 0;
    for (--i; i > floor; --i) {
        const char c = text[i - 1];
        if (c == '{') return true;
        if (c == '}' || is_line_end(c) || is_quote(c)) return false;
    }
    return false;
}

// A plain value of a YAML flow mapping: blanks and quotes are part of it, it
// ends at a flow indicator ("," "}" "]"), and goes on over a line break when
// the next line is indented.
Span read_flow_plain(std::string_view text, std::size_t from) {
    std::size_t i = from;
    while (i < text.size()) {
        const char c = text[i];
        if (c == ',' || c == '}' || c == ']') break;
        if (is_line_end(c)) {
            const std::size_t next = next_line(text, i, false);
            if (next == npos || next >= text.size() || !is_blank(text[next])) break;
            i = next;
            continue;
        }
        ++i;
    }
    while (i > from && is_space(text[i - 1])) --i;
    return {from, i};
}

// Whether the name at text[name] is the variable of a shell export line
// ("export DB_PASSWORD='x'\"'\"'y'").
bool is_exported(std::string_view text, std::size_t name) {
    constexpr std::string_view kExport = "export";
    std::size_t i = name;
    if (i == 0 || !is_blank(text[i - 1])) return false;
    while (i > 0 && is_blank(text[i - 1])) --i;
    return i >= kExport.size() && text.substr(i - kExport.size(), kExport.size()) == kExport &&
           line_indent(text, i - kExport.size()).blanks != npos;
}

// A shell word that begins at text[from]: quoted and unquoted pieces up to an
// unquoted blank, line end or command separator (";", "&", "|"). A word that
// is one quoted value, also of several pieces ('a'"'"'b'), is masked between
// its first and last quote; any other whole.
Span read_shell_word(std::string_view text, std::size_t from) {
    std::size_t i = from;
    while (i < text.size()) {
        const char c = text[i];
        if (is_space(c) || c == ';' || c == '&' || c == '|') break;
        if (c == '\\') {
            i = std::min(i + 2, text.size());
        } else if (c == '\'' || c == '"') {
            // Single quotes take everything as it is; double quotes escapes.
            const std::size_t close = c == '\'' ? text.find('\'', i + 1) : piece_close(text, i, 0);
            if (close == npos || close >= text.size()) return {from, line_end(text, from)};
            i = close + 1;
        } else {
            ++i;
        }
    }
    if (i > from && is_quote(text[from])) {
        const Read quoted = read_quoted(text, from, 0);
        if (quoted.closed && quoted.end == i) return quoted.span;
    }
    return {from, i};
}

// The span of the value that `assignment` gives the name beginning at
// text[name], as the rule at the top of the header says.
Span secret_value(std::string_view text, std::size_t name, std::string_view name_text,
                  const Assignment& assignment, LineLookahead& lookahead) {
    const std::size_t value = assignment.value;
    if (assignment.separator == '=' && !assignment.spaced && is_exported(text, name)) {
        return read_shell_word(text, value);
    }
    // A name at the start of its line, spaced from its value, is YAML's or
    // INI's line form; a quoted one (YAML's "password": |) only for a block
    // or a value on the next lines.
    const bool bare_key_quote = assignment.quoted_name && name > 0 && is_quote(text[name - 1]) &&
                                backslashes_before(text, name - 1) == 0;
    Indent indent;
    if (assignment.spaced && (!assignment.quoted_name || bare_key_quote)) {
        indent = line_indent(text, assignment.quoted_name ? name - 1 : name);
    }
    const bool line_form = indent.blanks != npos && !assignment.quoted_name;
    const bool yaml_key = indent.blanks != npos && assignment.separator == ':';
    const bool escaped = indent.escaped;
    if (yaml_key) {
        // A block ("password: |"), or a value on the next, deeper lines.
        std::size_t line_rest = block_indicator_end(text, value, escaped);
        if (line_rest == npos && line_end(text, value, escaped) == value) line_rest = value;
        if (line_rest != npos) {
            const Span lines = indented_lines(text, line_rest, indent.blanks, escaped);
            if (lines.from == npos) return {value, value};
            if (line_rest == value) {
                const Opener opener = opener_at(text, lines.from);
                if (opener.at != npos) {
                    const Read read = is_quote(text[opener.at])
                                          ? read_quoted(text, opener.at, opener.run)
                                          : read_bracketed(text, opener.at, 0);
                    if (read.closed) return read.span;
                }
            }
            return lines;
        }
    }
    const Opener opener = opener_at(text, value);
    if (opener.at != npos) {
        const Read read = is_quote(text[opener.at]) ? read_quoted(text, opener.at, opener.run)
                                                    : read_bracketed(text, opener.at, 0);
        // A line value that opens a quote or bracket it never closes is its
        // line, not the rest of the text.
        if (!line_form || read.closed) return read.span;
    }
    if (line_form) {
        Span span = read_unquoted(text, value, Reach::Line, escaped, lookahead);
        // A plain value goes on over the lines indented deeper than its name.
        const Span more = indented_lines(text, line_end(text, span.to, escaped), indent.blanks,
                                         escaped);
        if (more.from != npos) span.to = more.to;
        return span;
    }
    if (assignment.separator == ':' && !assignment.quoted_name && assignment.spaced &&
        in_flow_mapping(text, name)) {
        return read_flow_plain(text, value);
    }
    if (names_header_credentials(name_text) || begins_with_scheme(text, value)) {
        // Past the quote that opens a quoted name.
        const std::size_t key = bare_key_quote ? name - 1 : name;
        const Enclosing around = enclosing_quote(text, key);
        return read_unquoted(text, value, Reach::Line, escaped, lookahead, around.quote,
                             around.level);
    }
    return read_unquoted(text, value, Reach::Word, escaped, lookahead);
}

}  // namespace

std::string masked_text_secrets(std::string_view text, bool cut, std::vector<std::string>* found) {
    const std::string urls = masked_url_passwords(masked_private_keys(text), cut);
    const std::string_view t = urls;
    LineLookahead lookahead(t);
    std::string out;
    std::size_t done = 0;  // t[0, done) is in `out`
    std::size_t i = 0;
    while (i < t.size()) {
        if (!is_name_char(t[i]) || (i > 0 && is_name_char(t[i - 1]))) {
            ++i;
            continue;
        }
        const std::size_t name = i;
        while (i < t.size() && is_name_char(t[i])) ++i;
        const std::string_view name_text = t.substr(name, i - name);
        const Assignment assignment = assignment_after(t, name_text, i);
        if (assignment.value == npos || !is_secret_key(without_dashes(name_text))) continue;
        const Span span = secret_value(t, name, without_dashes(name_text), assignment, lookahead);
        const std::string_view value = t.substr(span.from, span.to - span.from);
        if (!value.empty() && !is_bool_or_null_text(value)) {
            if (found != nullptr) found->emplace_back(value);
            out.append(t.substr(done, span.from - done));
            out.append(kMaskedValue);
            done = span.to;
        }
        i = std::max(i, span.to);
    }
    if (done == 0) return urls;
    out.append(t.substr(done));
    return out;
}

bool opens_private_key(std::string_view text) {
    std::size_t search = 0;
    std::size_t body = std::string_view::npos;
    for (std::size_t label_end; (label_end = private_key_label_end(text, &search)) !=
                                std::string_view::npos;) {
        body = label_end;
    }
    return body != std::string_view::npos && text.find(kPemEnd, body) == std::string_view::npos;
}

bool closes_private_key(std::string_view text) {
    return text.find(kPemEnd) != std::string_view::npos;
}

std::string masked_private_key_end(std::string_view line) {
    const std::size_t end = line.find(kPemEnd);
    if (end == npos) return std::string(line);
    std::size_t from = 0;
    std::size_t to = end;
    while (from < to && is_space(line[from])) ++from;
    while (to > from && is_space(line[to - 1])) --to;
    if (from == to) return std::string(line);
    std::string out(line.substr(0, from));
    out.append(kMaskedValue);
    out.append(line.substr(to));
    return out;
}

ValueHunter::ValueHunter(const std::vector<std::string>& values) {
    nodes_.emplace_back();  // the root
    root_.fill(0);
    for (const std::string& value : values) {
        if (utf8_length(value) < kMinHuntedChars) continue;
        std::uint32_t node = 0;
        for (const char c : value) {
            const auto byte = static_cast<unsigned char>(c);
            std::uint32_t next = node == 0 ? root_[byte] : child(node, byte);
            if (next == 0) {
                next = static_cast<std::uint32_t>(nodes_.size());
                nodes_.push_back(Node{{}, 0, nodes_[node].depth + 1, 0});
                if (node == 0) {
                    root_[byte] = next;
                } else {
                    nodes_[node].next.emplace_back(byte, next);
                }
            }
            node = next;
        }
        nodes_[node].out = nodes_[node].depth;
    }
    // Breadth first: each node's failure link is the node of the longest
    // proper suffix of its path, and `out` the longest value that ends there.
    std::vector<std::uint32_t> queue;
    queue.reserve(nodes_.size());
    for (const std::uint32_t first : root_) {
        if (first != 0) queue.push_back(first);
    }
    for (std::size_t head = 0; head < queue.size(); ++head) {
        const std::uint32_t node = queue[head];
        for (const auto& [byte, next] : nodes_[node].next) {
            nodes_[next].fail = node_after(nodes_[node].fail, byte);
            if (nodes_[next].out == 0) nodes_[next].out = nodes_[nodes_[next].fail].out;
            queue.push_back(next);
        }
    }
}

std::uint32_t ValueHunter::child(std::uint32_t node, unsigned char byte) const {
    for (const auto& [b, next] : nodes_[node].next) {
        if (b == byte) return next;
    }
    return 0;
}

std::uint32_t ValueHunter::node_after(std::uint32_t node, unsigned char byte) const {
    while (node != 0) {
        if (const std::uint32_t next = child(node, byte); next != 0) return next;
        node = nodes_[node].fail;
    }
    return root_[byte];
}

std::string ValueHunter::masked(std::string_view text, bool cut) const {
    if (empty()) return std::string(text);
    std::vector<Span> spans;  // in order; joined where they overlap or touch
    auto add = [&spans](Span span) {
        while (!spans.empty() && spans.back().from >= span.from) spans.pop_back();
        if (!spans.empty() && spans.back().to >= span.from) {
            spans.back().to = std::max(spans.back().to, span.to);
        } else {
            spans.push_back(span);
        }
    };
    std::uint32_t node = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        node = node_after(node, static_cast<unsigned char>(text[i]));
        if (const std::uint32_t length = nodes_[node].out; length != 0) {
            add({i + 1 - length, i + 1});
        }
    }
    // A start of a value that the cut left at the end of the text.
    if (cut && nodes_[node].depth >= 2) add({text.size() - nodes_[node].depth, text.size()});
    if (spans.empty()) return std::string(text);
    std::string out;
    std::size_t done = 0;  // text[0, done) is in `out`
    for (const Span& span : spans) {
        out.append(text.substr(done, span.from - done));
        out.append(kMaskedValue);
        done = span.to;
    }
    out.append(text.substr(done));
    return out;
}

std::string masked_known_values(std::string_view text, const std::vector<std::string>& values,
                                bool cut) {
    return ValueHunter(values).masked(text, cut);
}

}  // namespace korvane::core
