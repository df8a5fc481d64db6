#pragma once
// Channel source URLs: the system's own schemes and log-safe forms of URLs.
#include <string>
#include <string_view>

namespace pelorin::ingest {

// Maps "hls://", "hlss://", "tshttp://", "tshttps://", "dash://" and "dashs://" to
// http or https. Every occurrence is replaced, in a fixed order, so a text that holds
// one of the patterns later on (a query value, say) is mapped there as well.
std::string normalize_source_url(std::string_view url);

// Replaces the password of every "scheme://user:password@" in a text by "***", so
// URLs and error texts can go to logs without leaking credentials.
std::string mask_url_passwords(std::string_view text);

}  // namespace pelorin::ingest
