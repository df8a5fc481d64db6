// What viewers put in a URL: the query record, filter.tracks, timeshift playlist
// names and numbers, archive segment names and channel names.
#include <string>

#include "archive/segment_names.hpp"
#include "common.hpp"
#include "config/track_filter.hpp"
#include "http/router.hpp"
#include "viewer/viewer_query.hpp"

using namespace pelorin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logs();
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto q = viewer::parse_viewer_query(text); q && q->filter_tracks) {
    (void)config::parse_track_filter(*q->filter_tracks);
  }
  (void)viewer::parse_archive_query(text);
  (void)http::percent_decode(text, true);

  // A filter that reads writes back to a text that reads to the same filter.
  if (auto filter = config::parse_track_filter(text)) {
    const auto again = config::parse_track_filter(config::format_track_filter(filter->original_order));
    FUZZ_CHECK(again && *again == *filter);
  }

  if (auto name = viewer::parse_dvr_name(text)) {
    FUZZ_CHECK(!name->prefix || *name->prefix == "index" || *name->prefix == "video");
  }
  (void)viewer::parse_decimal_i64(text);
  (void)viewer::may_name_channel(text);

  // A segment name that reads names a second whose own name reads back to it.
  if (auto second = archive::parse_segment_timestamp(text)) {
    if (auto name = archive::build_archive_segment_name(*second)) {
      const auto back = archive::parse_segment_timestamp(*name);
      FUZZ_CHECK(back && *back == *second);
    }
    (void)archive::rfc3339_seconds(*second);
  }
  return 0;
}
