#include "ingest/source_url.hpp"

#include <array>
#include <utility>

namespace pelorin::ingest {
namespace {

std::string replace_all(std::string_view text, std::string_view pattern, std::string_view with) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    const auto hit = text.find(pattern, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(with);
    pos = hit + pattern.size();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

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
  for (const auto& [pattern, with] : steps) out = replace_all(out, pattern, with);
  return out;
}

}  // namespace pelorin::ingest
