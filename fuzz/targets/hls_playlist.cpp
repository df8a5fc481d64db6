// HLS playlists as sources serve them, and the URL rules applied to their references.
#include <cmath>
#include <string>

#include "common.hpp"
#include "ingest/hls_playlist.hpp"

using namespace pelorin;

// Uses the input twice: whole as a playlist, then cut at its first newline into a date or base URL
// and a reference. A refused parse is a normal outcome; only a failed FUZZ_CHECK or a crash
// counts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logs();
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto playlist = ingest::parse_playlist(body);
  if (playlist) {
    if (auto* master = std::get_if<ingest::MasterPlaylist>(&*playlist)) {
      auto chosen = ingest::select_variant(master->variants);
      // A choice must come back exactly when there is a variant to choose, so an empty list gives
      // none.
      FUZZ_CHECK(chosen.has_value() == !master->variants.empty());
      for (const auto& v : master->variants) (void)ingest::resolve_segment_url("http://source.test/live/x.m3u8", v.uri);
    } else {
      const auto& media = std::get<ingest::MediaPlaylist>(*playlist);
      for (const auto& s : media.segments) {
        // NaN passes here, but an infinite duration of either sign aborts.
        FUZZ_CHECK(std::isnan(s.duration) || std::isfinite(s.duration));
        (void)ingest::resolve_segment_url("http://source.test/live/", s.uri);
      }
    }
  }
  // The same bytes as a date, a base URL and a reference.
  const auto nl = body.find('\n');
  const std::string_view first = body.substr(0, nl);
  // Without a newline, nl + 1 would wrap to 0 and repeat the whole body, so the reference is left
  // empty.
  const std::string_view rest = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
  (void)ingest::parse_program_date_time(first);
  if (auto base = ingest::playlist_base_url(first)) (void)ingest::resolve_segment_url(*base, rest);
  (void)ingest::resolve_segment_url(first, rest);
  return 0;
}
