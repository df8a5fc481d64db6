#pragma once
// Token handling that must never leak a secret: masked log text, constant-time
// comparison and the server's own random identifiers.
#include <string>
#include <string_view>

namespace pelorin::viewer {

// The first 4 characters and "…" (fewer for short tokens, so no token is ever whole in a log);
// control characters and bytes that are not UTF-8 are shown as escapes ("\r", "\x1b").
std::string mask_token(std::string_view token);

// Byte-for-byte equality whose running time does not depend on where the texts differ.
// `b` is the known side (a setting, the system token): its digest is kept per thread.
bool constant_time_equals(std::string_view a, std::string_view b);

// A version-4 UUID from the system's random source, 36 lowercase hyphenated characters.
std::string new_uuid_v4();

// A token for a viewer that came without one, in the same form: its first 8 bytes are
// random and its last 8 an HMAC of them under `key`, so a server restarted with the
// same key still knows its own tokens without having kept any.
std::string issue_viewer_token(std::string_view key);
// True when `token` is exactly such a text made with `key`.
bool issued_with(std::string_view key, std::string_view token);

}  // namespace pelorin::viewer
