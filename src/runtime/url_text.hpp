#pragma once
// Log-safe forms of texts that may hold URLs.
#include <string>
#include <string_view>

namespace pelorin::runtime {

// Replaces the password of every "scheme://user:password@" in a text by "***", so
// URLs and error texts can go to logs and rows without leaking credentials.
std::string mask_url_passwords(std::string_view text);

}  // namespace pelorin::runtime
