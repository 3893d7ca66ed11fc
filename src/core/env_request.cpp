#include "core/env_request.hpp"

#include <array>
#include <cctype>
#include <cstdio>
#include <vector>

namespace korvane::core {

namespace {

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }

bool equals_ignoring_case(std::string_view text, std::string_view word) {
    if (text.size() != word.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (lower(text[i]) != word[i]) return false;
    }
    return true;
}

// Words whose values are secrets, and (for operations only) words of
// operations whose arguments are.
constexpr std::array<std::string_view, 10> kSecretWords = {
    "password", "passwd", "pwd", "pass", "token", "secret", "key", "credential", "auth",
    "authorization"};
constexpr std::array<std::string_view, 1> kSecretOperationWords = {"login"};
// Words that run together with a secret word in names written as one word
// ("apikey", "accesstoken", "setpassword"); not secret by themselves.
constexpr std::array<std::string_view, 13> kJoinedWords = {
    "api", "access", "session", "refresh", "private", "client", "user", "admin", "db",
    "set", "get", "new", "old"};

// Whether `text` starts with `word` in any letter case.
bool starts_with_word(std::string_view text, std::string_view word) {
    return text.size() >= word.size() && equals_ignoring_case(text.substr(0, word.size()), word);
}

// Whether `part` (one word of a name) is wholly made of secret and joined
// words, at least one of them secret; a secret word may take a plural "s".
// The pieces are matched from the left, so "monkey" (mon + key) and
// "tokenizer" (token + izer) are not secret.
template <std::size_t N>
bool is_secret_part(std::string_view part, const std::array<std::string_view, N>& secret_words) {
    // made[i]: part[0, i) is made of words; secret[i]: one of them is secret.
    std::vector<char> made(part.size() + 1, 0);
    std::vector<char> secret(part.size() + 1, 0);
    made[0] = 1;
    auto reach = [&](std::size_t from, std::size_t to, bool is_secret) {
        made[to] = 1;
        secret[to] = secret[to] || secret[from] || is_secret;
    };
    for (std::size_t i = 0; i < part.size(); ++i) {
        if (!made[i]) continue;
        const std::string_view rest = part.substr(i);
        for (std::string_view word : secret_words) {
            if (!starts_with_word(rest, word)) continue;
            reach(i, i + word.size(), true);
            if (rest.size() > word.size() && lower(rest[word.size()]) == 's') {
                reach(i, i + word.size() + 1, true);
            }
        }
        for (std::string_view word : kJoinedWords) {
            if (starts_with_word(rest, word)) reach(i, i + word.size(), false);
        }
    }
    return made[part.size()] && secret[part.size()];
}

template <std::size_t N>
bool has_secret_word(std::string_view name, const std::array<std::string_view, N>& secret_words) {
    for (std::string_view part : name_words(name)) {
        if (is_secret_part(part, secret_words)) return true;
    }
    return false;
}

// The secret words and the operation-only ones, as one list.
constexpr auto secret_operation_words() {
    std::array<std::string_view, kSecretWords.size() + kSecretOperationWords.size()> words{};
    std::size_t i = 0;
    for (std::string_view word : kSecretWords) words[i++] = word;
    for (std::string_view word : kSecretOperationWords) words[i++] = word;
    return words;
}

bool is_authority_end(char c) {
    return c == '/' || c == '?' || c == '#' ||
           std::isspace(static_cast<unsigned char>(c)) != 0;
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

bool is_secret_key(std::string_view key) { return has_secret_word(key, kSecretWords); }

bool is_secret_operation(std::string_view name) {
    static constexpr auto kWords = secret_operation_words();
    return has_secret_word(name, kWords);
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
        // The last "@" ends the user part: a password may hold "@" itself.
        std::size_t user_end = authority.rfind('@');
        if (user_end == std::string_view::npos) {
            if (!(cut && end == text.size())) continue;
            user_end = authority.size();
        }
        const std::size_t colon = authority.find(':');
        if (colon >= user_end) continue;
        out.append(text.substr(done, user + colon + 1 - done));
        out.append(kMaskedValue);
        done = user + user_end;
    }
    if (done == 0) return std::string(text);
    out.append(text.substr(done));
    return out;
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
