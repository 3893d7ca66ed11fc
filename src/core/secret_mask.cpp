// Which names, values and texts hold secrets, and the masking of them; the
// rule is stated at the top of secret_mask.hpp. How a name's value is read
// in a text is secret_values.cpp's.
#include "core/secret_mask.hpp"

#include "core/argval_text.hpp"
#include "core/secret_text.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <vector>

namespace korvane::core {

using namespace secret_text;

namespace {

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

bool is_name_char(char c) {
    return is_letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
}

}  // namespace

std::vector<std::string> secret_text::lower_words(std::string_view name) {
    std::vector<std::string> words;
    for (std::string_view word : name_words(name)) {
        std::string lowered(word);
        for (char& c : lowered) c = lower(c);
        words.push_back(std::move(lowered));
    }
    return words;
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

}  // namespace

std::string masked_text_secrets(std::string_view text, bool cut, std::vector<std::string>* found) {
    const std::string urls = masked_url_passwords(masked_private_keys(text), cut);
    const std::string_view t = urls;
    ValueReader reader(t);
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
        const Span span = reader.secret_value(name, i);
        if (span.from == npos) continue;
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
