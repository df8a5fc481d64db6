#pragma once
// Small text helpers shared by the areas.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelorin::runtime {

// Replaces the password of every "scheme://user:password@" in a text by "***", so
// URLs and error texts can go to logs and rows without leaking credentials.
std::string mask_url_passwords(std::string_view text);

// Every occurrence of `from` replaced by `to`, left to right in one pass; an empty `from`
// changes nothing.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// Optional sign, at least one digit, nothing else, within the signed 64-bit range.
std::optional<std::int64_t> parse_decimal_i64(std::string_view text);

}  // namespace pelorin::runtime
