#pragma once
// Channel source URLs: the system's own schemes and log-safe forms of URLs.
#include <string>
#include <string_view>

#include "runtime/text.hpp"

namespace pelorin::ingest {

// Maps "hls://", "hlss://", "tshttp://", "tshttps://", "dash://" and "dashs://" to
// http or https. Every occurrence is replaced, in a fixed order, so a text that holds
// one of the patterns later on (a query value, say) is mapped there as well.
std::string normalize_source_url(std::string_view url);

using runtime::mask_url_passwords;

}  // namespace pelorin::ingest
