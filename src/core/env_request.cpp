/*
 * Builds the messages about requests to the Environment API and holds the small text checks that
 * go with them. Messages about a reply or a connection open with operation_at, which names
 * operation and address; those about arguments and warnings name the operation alone. To shorten a
 * name, logged_name measures it, escape_safe_offset finds where to cut and cut_text_note states
 * the full length. No state is kept between calls.
 */
#include "core/env_request.hpp"

#include "core/argval_text.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

namespace korvane::core {

namespace {

// "%g" drops trailing zeros, so 2.0 reads "2 s" and 0.25 reads "0.25 s".
std::string seconds_text(double seconds) {
    std::array<char, 32> buffer{};
    std::snprintf(buffer.data(), buffer.size(), "%g", seconds);
    return std::string(buffer.data()) + " s";
}

std::string operation_at(std::string_view operation, std::string_view address) {
    return "Environment API operation '" + std::string(operation) + "' on " + std::string(address);
}

}  // namespace

// The size test asks for at least one character between the underscores: "__a__" passes, "____"
// does not.
bool is_special_name(std::string_view name) {
    return name.size() > 4 && name.substr(0, 2) == "__" && name.substr(name.size() - 2) == "__";
}

// The limit counts characters, not bytes, and covers the kept part alone; the note comes on top of
// it.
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
        // In UTF-8 form, 0xed followed by 0xa0 to 0xbf encodes a surrogate (U+D800 to U+DFFF);
        // 0xed with a lower second byte is an ordinary character and is copied as it stands.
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

// Returns the byte offset of the longest prefix of at most `max_chars` characters that splits no
// backslash escape. With a limit of 5, "ab\x41c" is cut after "ab", because the escape would bring
// the count to 6.
std::size_t escape_safe_offset(std::string_view text, std::size_t max_chars) {
    std::size_t at = 0;
    std::size_t chars = 0;
    while (at < text.size()) {
        std::size_t length = 1;  // bytes of the next unit: a character or an escape
        std::size_t unit_chars = 1;
        if (text[at] == '\\' && at + 1 < text.size()) {
            const char kind = text[at + 1];
            // A doubled backslash is one unit of 2, so its second half cannot be taken for the
            // start of another escape.
            unit_chars = kind == 'x' ? 4 : (kind == 'u' ? 6 : (kind == 'U' ? 10 : 2));
            // An escape cut short by the end of the text still counts in full, but the offset must
            // not run past the end.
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

// Counts open brackets without parsing or recursion, so deep input costs no stack. Whether
// brackets match in kind is not checked. "[[1]]" is too deep for a limit of 1 and passes for 2.
bool json_nested_deeper_than(std::string_view json, std::size_t max_depth) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : json) {
        if (in_string) {
            // The flag lasts for one character: an escaped quote does not end the string, but a
            // quote after a doubled backslash does.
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
            // Without the depth test, stray closing brackets would wrap the unsigned count, and
            // after "]]" the next "[" would look far too deep.
            if (++depth > max_depth) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

// `full_size` is the size before cutting, not the amount left out.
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

// The wide parameter matters: 70000 narrowed to 16 bits would become 4464 and pass.
bool is_port_number(long long value) { return value >= 1 && value <= 65535; }

std::string no_reply_text(std::string_view operation, std::string_view address,
                          double timeout_seconds) {
    std::string text = operation_at(operation, address) + " got no reply";
    // A negative timeout leaves the time out of the message; zero is still shown, as "within 0 s".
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

// The value arrives as text already, so one that is no number at all can be quoted too.
std::string bad_port_text(std::string_view address, std::string_view value_repr) {
    return "The ping reply of " + std::string(address) + " gives server_rep_port " +
           std::string(value_repr) + ", which is not a port number (1 to 65535)";
}

}  // namespace korvane::core
