#include "ingest/source_url.hpp"

#include <array>
#include <utility>

namespace pelorin::ingest {

std::string normalize_source_url(std::string_view url) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> steps{{
      {"hls://", "http://"},
      {"hlss://", "https://"},
      {"tshttp://", "http://"},
      {"tshttps://", "https://"},
      {"dash://", "http://"},
      {"dashs://", "https://"},
  }};
  std::string out(url);
  for (const auto& [pattern, with] : steps) out = runtime::replace_all(out, pattern, with);
  return out;
}

}  // namespace pelorin::ingest
