// Rules and texts of the environment-API client: which attribute names are
// never remote operations, which request keys hold secrets that the client
// log must not show, which values a ping reply may give as a port, and the
// texts of the client's errors and warnings.
#pragma once

#include <string>
#include <string_view>

namespace korvane::core {

// What the client log shows in place of a secret value.
inline constexpr std::string_view kMaskedValue = "******";

// Names of the form __x__ (at least one character between the underscores):
// the interpreter's protocols (copying, pickling, array conversion) look
// such names up on any object, so they never name a remote operation.
bool is_special_name(std::string_view name);

// A key whose value must not reach a log: one that contains "password",
// "token", "secret", "key" or "credential" in any letter case.
bool is_secret_key(std::string_view key);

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

}  // namespace korvane::core
