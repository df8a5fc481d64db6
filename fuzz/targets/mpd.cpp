// DASH manifests as sources serve them, read by text search, and the URL rules of
// their references.
#include <cmath>
#include <string>

#include "common.hpp"
#include "ingest/mpd.hpp"

using namespace pelorin;

// The first four checks take the whole input as the manifest; the last one splits it into a
// reference and a manifest of its own.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logs();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto info = ingest::parse_mpd(text, "http://source.test/dash/");
  FUZZ_CHECK(info.segments.size() <= ingest::max_mpd_references);
  for (const auto& s : info.segments) {
    FUZZ_CHECK(s.url.size() <= ingest::max_media_template_bytes * 4 + 4096);
    (void)ingest::dash_segment_name("fuzz", s.url);
  }
  const auto wait = ingest::dash_refresh_interval(info);
  // The bound has to hold for whatever parse_mpd returned, also for an input with no usable
  // manifest in it.
  FUZZ_CHECK(wait.count() >= 1000 && wait.count() <= 60'000);
  FUZZ_CHECK(ingest::decode_xml_entities(text).size() <= text.size() * 4 + 16);
  (void)ingest::extract_xml_attribute(text, "media");
  (void)ingest::parse_iso8601_duration(text, "minBufferTime");
  const auto nl = text.find('\n');
  // Without a newline `nl` is npos, so the whole input is the reference and the base URL is sought
  // in an empty text.
  const std::string_view first = text.substr(0, nl);
  (void)ingest::resolve_dash_url(first, ingest::mpd_base_url(text.substr(first.size())));
  return 0;
}
