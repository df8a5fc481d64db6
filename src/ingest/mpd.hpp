#pragma once
// DASH manifest reading: the few facts the DASH fetcher needs, and its URL rules.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin::ingest {

struct DashSegmentRef {
  std::string url;            // absolute
  std::uint64_t number = 0;
  std::uint32_t duration_ms = 0;
  bool operator==(const DashSegmentRef&) const = default;
};

struct MpdInfo {
  bool is_dynamic = false;
  double min_buffer_time = 2.0;  // seconds
  std::vector<DashSegmentRef> segments;
  // References left out because the manifest listed more than `max_mpd_references`.
  std::uint64_t dropped_references = 0;
};

// A manifest never makes us hold more references than this; the newest are kept.
inline constexpr std::size_t max_mpd_references = 1000;
// A `media` template longer than this is unreadable (each reference carries a copy).
inline constexpr std::size_t max_media_template_bytes = 8192;

// &amp; &lt; &gt; &quot; &apos; and numeric references; unknown ones stay as written.
std::string decode_xml_entities(std::string_view text);

// Value of name="..." in an element's text (the name must stand on its own, not as the
// tail of a longer name), entities decoded. An empty value is a value.
std::optional<std::string> extract_xml_attribute(std::string_view element, std::string_view name);

// Time-part ISO 8601 duration ("PT1H2M3.5S") of the first name="..." in the text.
std::optional<double> parse_iso8601_duration(std::string_view text, std::string_view name);

// Never fails; anything unreadable falls back to a default or the next form. Plain text
// search: element markers without a namespace prefix and name="value" attributes in double
// quotes only. "$RepresentationID$" in a template takes the id of the representation around
// it (ffmpeg's packager uses it in its default file names).
MpdInfo parse_mpd(std::string_view text, std::string_view base_url);

// Absolute "http(s)://" references stay; "/x" takes scheme and authority of the base;
// anything else is appended to the base as it is.
std::string resolve_dash_url(std::string_view reference, std::string_view base_url);

// The final manifest URL up to and including its last "/".
std::string mpd_base_url(std::string_view final_url);

// Stream name, "/", and the last path part of the segment URL (query dropped).
std::string dash_segment_name(std::string_view stream_name, std::string_view segment_url);

// Wait before the next manifest fetch: live manifests follow minBufferTime within 1..60 s
// (2 s when it is not a finite number), static ones are re-read every 5 s.
std::chrono::milliseconds dash_refresh_interval(const MpdInfo& info);

}  // namespace pelorin::ingest
