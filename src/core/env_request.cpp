#include "core/env_request.hpp"

#include <array>
#include <cctype>
#include <cstdio>

namespace korvane::core {

namespace {

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool contains_ignoring_case(std::string_view text, std::string_view word) {
    if (word.size() > text.size()) return false;
    for (std::size_t start = 0; start + word.size() <= text.size(); ++start) {
        std::size_t i = 0;
        while (i < word.size() && lower(text[start + i]) == word[i]) ++i;
        if (i == word.size()) return true;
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

bool is_secret_key(std::string_view key) {
    static constexpr std::array<std::string_view, 5> kSecretWords = {"password", "token", "secret",
                                                                     "key", "credential"};
    for (std::string_view word : kSecretWords) {
        if (contains_ignoring_case(key, word)) return true;
    }
    return false;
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
