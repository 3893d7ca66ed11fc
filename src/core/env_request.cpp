#include "core/env_request.hpp"

#include "core/argval_text.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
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
// Operations whose arguments are the credentials they log in with.
constexpr std::array<std::string_view, 4> kLoginWords = {"login", "logon", "signin",
                                                         "authenticate"};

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

bool is_authority_end(char c) {
    return c == '/' || c == '?' || c == '#' || is_space(c);
}

std::string seconds_text(double seconds) {
    std::array<char, 32> buffer{};
    std::snprintf(buffer.data(), buffer.size(), "%g", seconds);
    return std::string(buffer.data()) + " s";
}

std::string operation_at(std::string_view operation, std::string_view address) {
    return "Environment API operation '" + std::string(operation) + "' on " + std::string(address);
}

}  // namespace

bool is_special_name(std::string_view name) {
    return name.size() > 4 && name.substr(0, 2) == "__" && name.substr(name.size() - 2) == "__";
}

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

bool is_secret_operation(std::string_view name) {
    const std::vector<std::string> words = lower_words(name);
    if (words.empty()) return false;
    if (is_one_of(std::string_view(words.front()), kLoginWords) ||
        is_one_of(std::string_view(words.back()), kLoginWords)) {
        return true;
    }
    if (words.size() >= 2) {  // "log_in", "sign_in_user", "user_log_on"
        const std::string front = words[0] + words[1];
        const std::string back = words[words.size() - 2] + words.back();
        if (is_one_of(std::string_view(front), kLoginWords) ||
            is_one_of(std::string_view(back), kLoginWords)) {
            return true;
        }
    }
    return names_secret(words);
}

std::string masked_url_passwords(std::string_view text, bool cut) {
    constexpr std::string_view kSchemeEnd = "://";
    std::string out;
    std::size_t done = 0;  // text[0, done) is in `out`
    std::size_t search = 0;
    while (true) {
        const std::size_t scheme_end = text.find(kSchemeEnd, search);
        if (scheme_end == std::string_view::npos) break;
        const std::size_t user = scheme_end + kSchemeEnd.size();
        std::size_t end = user;  // end of the authority (user part, host, port)
        while (end < text.size() && !is_authority_end(text[end])) ++end;
        search = end;
        const std::string_view authority = text.substr(user, end - user);
        // A host in brackets ("[::1]:8080") has no user part before it.
        if (!authority.empty() && authority[0] == '[') continue;
        const std::size_t colon = authority.find(':');
        if (colon == std::string_view::npos) continue;
        // The last "@" ends the user part: a password may hold "@" itself.
        std::size_t user_end = authority.rfind('@');
        if (user_end == std::string_view::npos) {
            // No "@" before the first "/", "?", "#" or blank: a port
            // ("host:8080/path", "host:123456"), a drive ("file://C:/x"), or
            // a password that holds one of them as it is ("user:pa/ss@host"),
            // which runs to the last "@" of its line (before a quote or the
            // next URL).
            const std::string_view after = authority.substr(colon + 1);
            const bool port_or_drive = std::all_of(after.begin(), after.end(), [](char c) {
                return c >= '0' && c <= '9';
            });
            if (port_or_drive) continue;
            std::size_t limit = end;
            while (limit < text.size() && text[limit] != '\n' && text[limit] != '\r' &&
                   text[limit] != '\'' && text[limit] != '"') {
                ++limit;
            }
            limit = std::min(limit, text.find(kSchemeEnd, end));
            const std::size_t at = text.substr(user, limit - user).rfind('@');
            if (at != std::string_view::npos && at > colon) {
                user_end = at;
            } else if (cut && limit == text.size()) {
                user_end = limit - user;  // its "@" may have been cut off
            } else {
                continue;
            }
            search = user + user_end;
        } else if (colon >= user_end) {
            continue;
        }
        out.append(text.substr(done, user + colon + 1 - done));
        out.append(kMaskedValue);
        done = user + user_end;
    }
    if (done == 0) return std::string(text);
    out.append(text.substr(done));
    return out;
}

namespace {

bool is_name_char(char c) {
    return is_letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
}

std::string_view without_dashes(std::string_view name) {
    std::size_t dashes = 0;
    while (dashes < 2 && dashes < name.size() && name[dashes] == '-') ++dashes;
    return name.substr(dashes);
}

std::size_t line_end(std::string_view text, std::size_t from) {
    while (from < text.size() && !is_line_end(text[from])) ++from;
    return from;
}

// The end of a value that starts at text[from] (past a quote or brace that
// opens it, which `close` then names; else 0).
std::size_t value_end(std::string_view text, std::size_t from, char close) {
    std::size_t to = from;
    if (close != 0) {
        while (to < text.size() && text[to] != close) {
            if (text[to] == '\\' && close != '}' && to + 1 < text.size()) ++to;
            ++to;
        }
        return std::min(to, text.size());
    }
    while (to < text.size() && !is_space(text[to]) && text[to] != ';' && text[to] != '&') {
        ++to;
    }
    return to;
}

// Names whose value is a header's whole list of credentials: "Authorization:
// Digest username=..., response=...", "Cookie: theme=x; sid=y".
bool names_header_credentials(std::string_view name) {
    const std::vector<std::string> words = lower_words(name);
    if (words.empty()) return false;
    const std::string& head = words.back();
    return head == "authorization" || head == "cookie" || head == "cookies";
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

// `text` with the body of every PEM private-key block replaced by the mask,
// whatever names the block: its key is the secret, not its label. A block
// whose end was cut off is masked to the end.
std::string masked_private_keys(std::string_view text) {
    constexpr std::string_view kBegin = "-----BEGIN ";
    constexpr std::string_view kDashes = "-----";
    constexpr std::string_view kEnd = "-----END";
    constexpr std::size_t kLongestLabel = 64;
    std::string out;
    std::size_t done = 0;  // text[0, done) is in `out`
    std::size_t search = 0;
    while (true) {
        const std::size_t begin = text.find(kBegin, search);
        if (begin == std::string_view::npos) break;
        const std::size_t label = begin + kBegin.size();
        const std::size_t label_end = text.find(kDashes, label);
        search = label;
        if (label_end == std::string_view::npos || label_end - label > kLongestLabel) continue;
        const std::string_view name = text.substr(label, label_end - label);
        if (name.find("PRIVATE KEY") == std::string_view::npos ||
            name.find('\n') != std::string_view::npos) {
            continue;
        }
        std::size_t from = label_end + kDashes.size();
        std::size_t to = std::min(text.find(kEnd, from), text.size());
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

// Where the value given to the name that ends at text[name_end] begins, or
// npos: past a quote that closes the name (also escaped: \"password\": x),
// blanks, "=" or ":" and blanks; or, after a flag ("--password x"), past
// the blanks.
std::size_t value_start(std::string_view text, std::string_view name, std::size_t name_end) {
    std::size_t j = name_end;
    bool quoted = false;
    if (j + 1 < text.size() && text[j] == '\\' && (text[j + 1] == '"' || text[j + 1] == '\'')) {
        j += 2;
        quoted = true;
    } else if (j < text.size() && (text[j] == '"' || text[j] == '\'')) {
        j += 1;
        quoted = true;
    }
    const std::size_t blanks = j;
    while (j < text.size() && is_blank(text[j])) ++j;
    if (j >= text.size()) return std::string_view::npos;
    const char separator = text[j];
    const char after = j + 1 < text.size() ? text[j + 1] : '\0';
    // Not "==" (a comparison), "::" (a scope) or "://" (a URL's scheme).
    const bool assigns = (separator == '=' && after != '=') ||
                         (separator == ':' && after != ':' && after != '/');
    if (assigns) {
        ++j;
        while (j < text.size() && is_blank(text[j])) ++j;
        return j;
    }
    if (!quoted && name[0] == '-' && j > blanks && separator != '-') return j;  // --flag value
    return std::string_view::npos;
}

}  // namespace

bool is_secret_flag(std::string_view text) {
    if (text.size() < 2 || text[0] != '-') return false;
    const std::string_view name = without_dashes(text);
    return !name.empty() && name[0] != '-' &&
           std::all_of(name.begin(), name.end(), is_name_char) &&
           is_secret_key(name);
}

std::string masked_text_secrets(std::string_view text, bool cut) {
    const std::string urls = masked_url_passwords(masked_private_keys(text), cut);
    const std::string_view t = urls;
    std::string out;
    std::size_t done = 0;  // t[0, done) is in `out`
    std::size_t i = 0;
    while (i < t.size()) {
        if (!is_name_char(t[i]) || (i > 0 && is_name_char(t[i - 1]))) {
            ++i;
            continue;
        }
        std::size_t name_end = i;
        while (name_end < t.size() && is_name_char(t[name_end])) ++name_end;
        const std::string_view name = t.substr(i, name_end - i);
        i = name_end;
        const std::size_t value = value_start(t, name, name_end);
        if (value >= t.size() || !is_secret_key(without_dashes(name))) continue;
        const char open = t[value];
        const char close = open == '\'' || open == '"' ? open : (open == '{' ? '}' : 0);
        const std::size_t from = close != 0 ? value + 1 : value;
        const std::size_t to =
            close != 0 ? value_end(t, from, close)
            : names_header_credentials(without_dashes(name)) || begins_with_scheme(t, from)
                ? line_end(t, from)
                : value_end(t, from, 0);
        if (to > from) {
            out.append(t.substr(done, from - done));
            out.append(kMaskedValue);
            done = to;
        }
        i = std::max(i, to);
    }
    if (done == 0) return urls;
    out.append(t.substr(done));
    return out;
}

std::string logged_name(std::string_view name) {
    const std::size_t length = utf8_length(name);
    if (length <= kLoggedNameChars) return std::string(name);
    std::string shown(name.substr(0, escape_safe_offset(name, kLoggedNameChars)));
    return shown + cut_text_note(length, "characters");
}

std::string escaped_lone_surrogates(std::string_view wtf8) {
    constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(wtf8.size());
    for (std::size_t i = 0; i < wtf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(wtf8[i]);
        if (c == 0xed && i + 2 < wtf8.size() &&
            (static_cast<unsigned char>(wtf8[i + 1]) & 0xe0) == 0xa0) {
            const unsigned unit = 0xd000u | ((static_cast<unsigned char>(wtf8[i + 1]) & 0x3fu) << 6) |
                                  (static_cast<unsigned char>(wtf8[i + 2]) & 0x3fu);
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xfu];
            i += 2;
            continue;
        }
        out += wtf8[i];
    }
    return out;
}

std::size_t escape_safe_offset(std::string_view text, std::size_t max_chars) {
    std::size_t at = 0;
    std::size_t chars = 0;
    while (at < text.size()) {
        std::size_t length = 1;  // bytes of the next unit: a character or an escape
        std::size_t unit_chars = 1;
        if (text[at] == '\\' && at + 1 < text.size()) {
            const char kind = text[at + 1];
            unit_chars = kind == 'x' ? 4 : (kind == 'u' ? 6 : (kind == 'U' ? 10 : 2));
            length = std::min(unit_chars, text.size() - at);
            // the escaped character of "\" and one character may be many bytes
            if (unit_chars == 2) length = 1 + utf8_offset(text.substr(at + 1), 1);
        } else {
            length = utf8_offset(text.substr(at), 1);
        }
        if (chars + unit_chars > max_chars) break;
        chars += unit_chars;
        at += length;
    }
    return at;
}

bool json_nested_deeper_than(std::string_view json, std::size_t max_depth) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : json) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_depth) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

std::string cut_text_note(std::size_t full_size, std::string_view unit) {
    return " [cut: " + std::to_string(full_size) + " " + std::string(unit) + " in all]";
}

std::string cut_items_note(std::size_t items) {
    return "... [cut: " + std::to_string(items) + " items in all]";
}

std::string too_deep_argument_text(std::string_view operation, std::string_view argument,
                                   int max_depth) {
    return "Environment API operation '" + std::string(operation) + "': argument '" +
           std::string(argument) + "' is nested more than " + std::to_string(max_depth) +
           " levels deep (or contains itself); a request cannot carry it";
}

std::string unsendable_argument_text(std::string_view operation, std::string_view argument,
                                    std::string_view type_name) {
    return "Environment API operation '" + std::string(operation) + "': argument '" +
           std::string(argument) + "' holds a value of type " + std::string(type_name) +
           ", which a request cannot carry (JSON takes dict, list, tuple, str, int, float, bool "
           "and None; dict keys str, int, float, bool or None)";
}

std::string too_deep_reply_reason(std::size_t max_depth) {
    return "nested more than " + std::to_string(max_depth) + " levels deep";
}

std::string too_deep_reply_text(std::string_view operation, std::string_view address,
                                std::string_view reason) {
    return operation_at(operation, address) +
           " got a reply nested too deeply to read: " + std::string(reason);
}

bool is_port_number(long long value) { return value >= 1 && value <= 65535; }

std::string no_reply_text(std::string_view operation, std::string_view address,
                          double timeout_seconds) {
    std::string text = operation_at(operation, address) + " got no reply";
    if (timeout_seconds >= 0) text += " within " + seconds_text(timeout_seconds);
    return text + "; is the server running?";
}

std::string not_sent_text(std::string_view operation, std::string_view address,
                          double timeout_seconds) {
    std::string text = operation_at(operation, address) + " could not be sent: no connection";
    if (timeout_seconds >= 0) text += " within " + seconds_text(timeout_seconds);
    return text + "; is the server running?";
}

std::string not_json_text(std::string_view operation, std::string_view address,
                          std::string_view reason) {
    return operation_at(operation, address) +
           " got a reply that is not JSON: " + std::string(reason);
}

std::string not_mapping_text(std::string_view operation, std::string_view address,
                             std::string_view type_name) {
    return operation_at(operation, address) + " got a reply that is not a mapping but " +
           std::string(type_name);
}

std::string server_error_text(std::string_view operation, std::string_view address,
                              std::string_view error) {
    return operation_at(operation, address) + " failed: " + std::string(error);
}

std::string server_warning_text(std::string_view operation, std::string_view warning) {
    return "Environment API operation '" + std::string(operation) +
           "' warns: " + std::string(warning);
}

std::string bad_port_text(std::string_view address, std::string_view value_repr) {
    return "The ping reply of " + std::string(address) + " gives server_rep_port " +
           std::string(value_repr) + ", which is not a port number (1 to 65535)";
}

}  // namespace korvane::core
