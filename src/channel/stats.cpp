/*
 * Finds the holes in a list of segment orders and renders stream information as the text that log
 * lines print, with an absent description shown as None.
 */
#include "channel/stats.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace pelorin::channel {

namespace {
std::string quoted_list(const std::vector<std::string>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("\"{}\"", v[i]);
  }
  return out + "]";
}
}  // namespace

std::vector<std::int64_t> missing_orders(std::vector<std::int64_t> orders, std::size_t limit) {
  std::sort(orders.begin(), orders.end());
  orders.erase(std::unique(orders.begin(), orders.end()), orders.end());
  std::vector<std::int64_t> gaps;
  // Walks neighbouring pairs of the sorted, duplicate-free list, so fewer than two orders give no
  // gaps: 7, 3, 4, 4 becomes 3, 4, 7 and yields 5, 6. Both loops test the limit, or one wide pair
  // could overrun it.
  for (std::size_t i = 1; i < orders.size() && gaps.size() < limit; ++i) {
    for (std::int64_t v = orders[i - 1] + 1; v < orders[i] && gaps.size() < limit; ++v) gaps.push_back(v);
  }
  return gaps;
}

std::string debug_text(const StreamInfo& i) {
  return fmt::format(
      "StreamInfo {{ resolution: \"{}\", video_codec: \"{}\", audio_codec: \"{}\", audio_tracks: {}, "
      "audio_bitrates: {}, frame_rate: \"{}\" }}",
      i.resolution, i.video_codec, i.audio_codec, quoted_list(i.audio_tracks), quoted_list(i.audio_bitrates),
      i.frame_rate);
}

std::string debug_text(const std::optional<StreamInfo>& info) {
  return info ? fmt::format("Some({})", debug_text(*info)) : std::string("None");
}

}  // namespace pelorin::channel
