#pragma once
// The server's own viewer token. It travels in viewer URLs, so when no
// `admin_token` is set it is an HMAC keyed by a per-installation secret rather
// than a bare hash of the admin credentials.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "config/settings.hpp"

namespace pelorin::server {

inline constexpr std::size_t kSystemSecretSize = 32;
inline constexpr std::string_view kSystemSecretFile = ".system_token_secret";

// Lower-case hex HMAC-SHA256 of "user:password:user_agent" keyed by `secret`.
std::string derive_system_token(const config::Settings& settings, std::string_view secret);

// The key of the viewer tokens the server issues, derived from `secret` (never the
// system token's own input, so neither gives away the other).
std::string issued_token_key(std::string_view secret);

// `admin_token` trimmed when it holds more than white space, else the derived token.
std::string system_token(const config::Settings& settings, std::string_view secret);

struct SecretError {
  // damaged: the file exists with another size than kSystemSecretSize. It is left
  // as it is: replacing it would change the system token without a trace.
  // unavailable: it can be neither read nor created.
  enum class Kind { damaged, unavailable } kind;
  std::string message;
};

// Reads the 32-byte secret from `path`, creating it (mode 0600) from the system's
// random source when missing.
std::expected<std::string, SecretError> load_or_create_secret(const std::filesystem::path& path);

// True when `admin_token` gives the token, so no secret is needed.
bool token_from_settings(const config::Settings& settings);

// Masks a token for log texts: its first 4 characters and "…".
std::string mask_token(std::string_view token);

}  // namespace pelorin::server
