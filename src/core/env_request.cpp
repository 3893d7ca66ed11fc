#include "core/env_request.hpp"

#include <array>
#include <cctype>
#include <cstdio>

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

// `word` itself or its plural.
bool is_word(std::string_view text, std::string_view word) {
    if (equals_ignoring_case(text, word)) return true;
    return text.size() == word.size() + 1 && lower(text.back()) == 's' &&
           equals_ignoring_case(text.substr(0, word.size()), word);
}

bool has_secret_word(std::string_view name) {
    static constexpr std::array<std::string_view, 5> kSecretWords = {"password", "token", "secret",
                                                                     "key", "credential"};
    for (std::string_view part : name_words(name)) {
        for (std::string_view word : kSecretWords) {
            if (is_word(part, word)) return true;
        }
    }
    return false;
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

bool is_secret_key(std::string_view key) { return has_secret_word(key); }

bool is_secret_operation(std::string_view name) { return has_secret_word(name); }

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
