#pragma once
// UTF-8 checks and the lossy conversion used where outside bytes must become text.
#include <cstddef>
#include <string>
#include <string_view>

namespace pelorin::runtime {

// Length of the well-formed UTF-8 sequence starting at s[pos] (1 to 4), or 0 when
// the bytes there do not form one (overlong forms and surrogates included).
std::size_t utf8_sequence_length(std::string_view s, std::size_t pos) noexcept;

bool is_valid_utf8(std::string_view s) noexcept;

// The code point of the well-formed sequence of `len` bytes (utf8_sequence_length) at s[pos].
char32_t utf8_code_point(std::string_view s, std::size_t pos, std::size_t len) noexcept;

// The text with every ill-formed part replaced by U+FFFD: one replacement per
// maximal invalid prefix of a sequence, as the Unicode standard recommends.
std::string to_valid_utf8(std::string_view s);

}  // namespace pelorin::runtime
