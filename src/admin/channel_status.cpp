/*
 * Produces the status listing of the channels and the list of their running definitions. For the
 * status, get_streams_handler takes the names from channels.json, finds each running handle, reads
 * its live figures and lays them over the cached entry, or over the definition when nothing is
 * cached; the result is appended to one JSON array. The stream cache is only read here: entries
 * are copied before they are changed. list_stream_configs_handler does not look at the file and
 * goes by the registered handles instead.
 */
#include <chrono>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "admin/channel_admin.hpp"
#include "admin/channel_status.hpp"
#include "runtime/time_text.hpp"

namespace pelorin::admin {

namespace {

using Entry = channel::StreamCacheEntry;

void write_strings(runtime::json::Writer& w, const std::vector<std::string>& v) {
  w.begin_array();
  for (const auto& s : v) w.string(s);
  w.end_array();
}

void write_ints(runtime::json::Writer& w, const std::vector<std::int64_t>& v) {
  w.begin_array();
  for (auto n : v) w.integer(n);
  w.end_array();
}

// The caller has already written the key, so a value must follow in either case; missing info
// becomes null.
void write_info(runtime::json::Writer& w, const std::optional<channel::StreamInfo>& info) {
  if (!info) {
    w.null();
    return;
  }
  w.begin_object();
  w.key("resolution");
  w.string(info->resolution);
  w.key("video_codec");
  w.string(info->video_codec);
  w.key("audio_codec");
  w.string(info->audio_codec);
  w.key("audio_tracks");
  write_strings(w, info->audio_tracks);
  w.key("audio_bitrates");
  write_strings(w, info->audio_bitrates);
  w.key("frame_rate");
  w.string(info->frame_rate);
  w.end_object();
}

// Gives the numbers without brackets, so {3, 4} becomes "3, 4"; the caller's format string adds
// them.
std::string debug_list(const std::vector<std::int64_t>& v) { return fmt::format("{}", fmt::join(v, ", ")); }

std::int64_t unix_seconds_now() { return runtime::unix_seconds(std::chrono::system_clock::now()); }

// Measured on the steady clock, so a change of the system time during the listing does not distort
// the result.
std::string elapsed_since(std::chrono::steady_clock::time_point start) {
  return runtime::duration_text(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start));
}

// An empty string also counts as blank, since find_first_not_of then finds nothing.
bool is_blank(std::string_view s) { return s.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos; }

// The live figures of one channel, read at the moment of the listing.
struct Live {
  channel::StreamStats stats;
  // When empty, a cached entry keeps the info it had, while a fresh status shows null.
  std::optional<channel::StreamInfo> info;
  std::vector<std::int64_t> segments;
  std::vector<std::int64_t> gaps;
};

// The handle is taken by value so that the channel stays alive across the wait for its segments,
// even if it is unregistered meanwhile. Stats and info are read before that wait and the segments
// after it, so the figures can belong to slightly different moments.
runtime::Task<Live> read_live(std::shared_ptr<channel::StreamHandle> handle) {
  Live live;
  live.stats = handle->stream_stats_rx.borrow();
  live.info = handle->stream_info_rx.borrow();
  auto listing = co_await handle->processed_cache->get_segments();
  live.segments.reserve(listing.size());
  for (const auto& s : listing) live.segments.push_back(s.order);
  // Worked out from the same listing as the segments, so the two lists in one status agree;
  // kMaxReportedGaps is passed as the limit.
  live.gaps = channel::missing_orders(live.segments, channel::kMaxReportedGaps);
  co_return live;
}

// Live figures replace cached ones where they exist. Fields not assigned here, such as is_active,
// status, title and incoming_traffic, keep their cached values, and the cached entry itself stays
// untouched because e is a copy.
Entry from_cache(const Entry& cached, Live live, const config::StreamConfig& def, std::uint64_t buffer_size) {
  Entry e = cached;
  e.viewers = live.stats.viewers;
  // The larger figure wins, so the listing never shows less than the cache holds: cached 900 with
  // live 700 gives 900, with live 1200 gives 1200.
  e.outgoing_traffic = std::max(e.outgoing_traffic, live.stats.outgoing_traffic);
  if (live.stats.bitrate_kbps) e.bitrate_kbps = *live.stats.bitrate_kbps;
  if (live.info) e.stream_info = std::move(live.info);
  if (live.stats.audio_tracks) e.audio_tracks = std::move(*live.stats.audio_tracks);
  // Recomputed for each listing from the start time: a start at second 1000 read at second 1090
  // gives 90. Without a start time it is 0.
  e.uptime = e.uptime_start ? unix_seconds_now() - runtime::unix_seconds(*e.uptime_start) : 0;
  // The count has to be taken before the next line moves the vector away.
  e.segment_count = live.segments.size();
  e.segments = std::move(live.segments);
  e.gaps = std::move(live.gaps);
  e.buffer_size = buffer_size;
  e.enable_archive = def.enable_archive;
  e.archive_proxy_source = def.archive_proxy_source;
  return e;
}

// Used when the cache has no entry for the channel. The descriptive fields come from the
// definition, the figures from the live data, and uptime, uptime_start, buffer_duration and
// segment_timestamps keep the defaults of Entry.
Entry fresh_status(Live live, const config::StreamConfig& def, std::uint64_t buffer_size) {
  Entry e;
  e.name = def.name;
  e.is_active = def.is_active;
  e.status = def.status;
  e.title = def.title;
  e.transcode = def.transcode;
  e.active_source_index = def.active_source_index;
  e.enable_archive = def.enable_archive;
  e.archive_proxy_source = def.archive_proxy_source;
  e.source_count = def.source_urls.size();
  e.viewers = live.stats.viewers;
  e.incoming_traffic = live.stats.incoming_traffic;
  e.outgoing_traffic = live.stats.outgoing_traffic;
  e.total_uptime = live.stats.total_uptime;
  // There is no earlier value to fall back on here, so a missing bitrate becomes 0.0 and missing
  // audio tracks an empty list.
  e.bitrate_kbps = live.stats.bitrate_kbps.value_or(0.0);
  e.audio_tracks = live.stats.audio_tracks.value_or(std::vector<std::string>{});
  e.stream_info = std::move(live.info);
  e.connection_status = "inactive";
  e.segment_count = live.segments.size();
  e.segments = std::move(live.segments);
  e.gaps = std::move(live.gaps);
  e.buffer_size = buffer_size;
  return e;
}

}  // namespace

// Writes one complete object, so the writer must stand where a value may follow, such as inside
// the listing's array.
void write_stream_status(runtime::json::Writer& w, const channel::StreamCacheEntry& e) {
  w.begin_object();
  w.key("name");
  w.string(e.name);
  w.key("is_active");
  w.boolean(e.is_active);
  w.key("viewers");
  w.unsigned_integer(e.viewers);
  w.key("incoming_traffic");
  w.unsigned_integer(e.incoming_traffic);
  w.key("outgoing_traffic");
  w.unsigned_integer(e.outgoing_traffic);
  w.key("bitrate_kbps");
  w.floating(e.bitrate_kbps);
  w.key("audio_tracks");
  write_strings(w, e.audio_tracks);
  w.key("status");
  w.string(e.status);
  w.key("buffer_duration");
  w.floating(e.buffer_duration);
  w.key("connection_status");
  w.string(e.connection_status);
  w.key("stream_info");
  write_info(w, e.stream_info);
  w.key("uptime");
  w.integer(e.uptime);
  w.key("uptime_start");
  if (e.uptime_start) {
    w.string(runtime::rfc3339_z(*e.uptime_start));
  } else {
    w.null();
  }
  w.key("total_uptime");
  w.integer(e.total_uptime);
  w.key("source_count");
  w.unsigned_integer(e.source_count);
  w.key("active_source_index");
  w.unsigned_integer(e.active_source_index);
  w.key("title");
  w.string(e.title);
  w.key("transcode");
  w.boolean(e.transcode);
  w.key("segment_count");
  w.unsigned_integer(e.segment_count);
  w.key("segment_timestamps");
  w.begin_object();
  // JSON keys must be strings, so the order number is converted: order 12 with 1700 seconds is
  // written as "12": 1700.
  for (const auto& [order, seconds] : e.segment_timestamps) {
    w.key(std::to_string(order));
    w.integer(seconds);
  }
  w.end_object();
  w.key("segments");
  write_ints(w, e.segments);
  w.key("gaps");
  write_ints(w, e.gaps);
  w.key("buffer_size");
  w.unsigned_integer(e.buffer_size);
  w.key("enable_archive");
  w.boolean(e.enable_archive);
  w.key("archive_proxy_source");
  w.boolean(e.archive_proxy_source);
  w.end_object();
}

// The arguments are matched to the placeholders by position. Swapping two of the same type still
// compiles and puts values under the wrong names, so both lists must change together. Doubled
// braces print a single literal one.
std::string stream_status_text(const channel::StreamCacheEntry& e) {
  std::string start = e.uptime_start ? fmt::format("Some({})", runtime::rfc3339_z(*e.uptime_start)) : "None";
  return fmt::format(
      "StreamStatus {{ name: \"{}\", is_active: {}, viewers: {}, incoming_traffic: {}, outgoing_traffic: {}, "
      "bitrate_kbps: {}, audio_tracks: {}, status: \"{}\", buffer_duration: {}, connection_status: \"{}\", "
      "stream_info: {}, uptime: {}, uptime_start: {}, total_uptime: {}, source_count: {}, active_source_index: {}, "
      "title: \"{}\", transcode: {}, segment_count: {}, segment_timestamps: {{{}}}, segments: [{}], gaps: [{}], "
      "buffer_size: {}, enable_archive: {}, archive_proxy_source: {} }}",
      e.name, e.is_active, e.viewers, e.incoming_traffic, e.outgoing_traffic, runtime::shortest_float(e.bitrate_kbps),
      fmt::format("[{}]", fmt::join(e.audio_tracks, ", ")), e.status, runtime::shortest_float(e.buffer_duration),
      e.connection_status, channel::debug_text(e.stream_info), e.uptime, start, e.total_uptime, e.source_count,
      e.active_source_index, e.title, e.transcode, e.segment_count, fmt::join(e.segment_timestamps, ", "),
      debug_list(e.segments), debug_list(e.gaps), e.buffer_size, e.enable_archive, e.archive_proxy_source);
}

runtime::Task<http::Outcome> get_streams_handler(ChannelAdmin admin) {
  const server::StatePtr state = admin.state;
  spdlog::debug("Starting get_streams_handler");
  const auto started = std::chrono::steady_clock::now();
  const auto settings = settings_of(admin);

  auto text = co_await admin.channels->load_text(false);
  if (!text) {
    spdlog::error("{}", text.error().message);
    co_return refuse(text.error().message);
  }
  std::vector<config::StreamConfig> defs;
  // An empty text is not valid JSON, so it is caught before the parser; the reply is then an empty
  // array instead of a refusal.
  if (is_blank(*text)) {
    spdlog::debug("channels.json is empty, returning empty stream list");
  } else {
    auto parsed = config::parse_stream_configs(*text);
    if (!parsed) {
      std::string message = fmt::format("Failed to parse channels.json: {}", parsed.error());
      spdlog::error("{}", message);
      co_return refuse(std::move(message));
    }
    defs = std::move(*parsed);
  }

  // Checked once up front because stream_status_text would otherwise build its long string for
  // each channel even when debug lines are dropped.
  const bool debug = spdlog::should_log(spdlog::level::debug);
  runtime::json::Writer w(false);
  w.begin_array();
  std::size_t count = 0;
  {
    // The read lock is held over the whole loop, including the waits in read_live, so the
    // iterators into the cache stay valid. Anyone who needs the write lock, such as a channel
    // being stopped, waits until the last channel is written.
    auto guard = co_await state->stream_cache->lock.read();
    const auto& cache = state->stream_cache->value;
    for (const auto& def : defs) {
      auto found = state->streams->get(def.name);
      // A channel that is in the file but not registered is left out, so the reply can be shorter
      // than the file; count covers only the written ones.
      if (!found) {
        spdlog::warn("Stream {} not found in state.streams", def.name);
        continue;
      }
      Live live = co_await read_live(*found);
      Entry status;
      if (auto it = cache.find(def.name); it != cache.end()) {
        if (debug) spdlog::debug("Using cached data for stream {}", def.name);
        status = from_cache(*it->second, std::move(live), def, settings->buffer_size);
      } else {
        if (debug) spdlog::debug("Creating new status for stream {}", def.name);
        status = fresh_status(std::move(live), def, settings->buffer_size);
      }
      if (debug) spdlog::debug("Stream {} status: {}", def.name, stream_status_text(status));
      write_stream_status(w, status);
      ++count;
    }
  }
  w.end_array();
  spdlog::debug("Returning broadcast status with {} streams in {}", count, elapsed_since(started));
  co_return json_reply(w.take());
}

// Reports what each handle holds in memory, which is also why the order follows the registry's
// snapshot and not channels.json.
runtime::Task<http::Outcome> list_stream_configs_handler(ChannelAdmin admin) {
  const server::StatePtr state = admin.state;
  std::vector<config::StreamConfig> configs;
  for (const auto& [name, handle] : state->streams->snapshot()) {
    configs.push_back(handle->config());
    stream_log(*state, name, "DEBUG", "Added config for stream");
  }
  co_return json_reply(config::serialize_stream_config_list(configs));
}

}  // namespace pelorin::admin
