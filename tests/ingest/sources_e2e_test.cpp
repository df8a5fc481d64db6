// Source ingest seen from outside: the real binary pulls live ffmpeg sources and
// faulty upstreams on loopback; what it took in shows in its processed cache (the
// pipeline's log lines and, once the viewer routes answer, the live playlist) and
// in the channel log rows of data.db.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness/fake_http.hpp"
#include "harness/files.hpp"
#include "harness/http_client.hpp"
#include "harness/live_sources.hpp"
#include "harness/net.hpp"
#include "harness/server_process.hpp"
#include "harness/sqlite_reader.hpp"
#include "harness/wait.hpp"

namespace pelorin::test {
namespace {

using namespace std::chrono_literals;

bool contains(std::string_view haystack, std::string_view needle) { return haystack.find(needle) != std::string::npos; }

nlohmann::json channel(const std::string& name, const std::string& url) {
  return {{"name", name},
          {"title", name},
          {"source_urls", {url}},
          {"active_source_index", 0},
          {"is_active", true},
          {"status", "always_active"},
          {"enable_archive", false},
          {"archive_duration_hours", 1},
          {"transcode", false}};
}

void start_server(ServerProcess& server, const nlohmann::json& channels) {
  auto settings = server.base_settings();  // debug log level, viewers need no token
  server.write_settings(settings);
  server.write_channels(channels);
  server.start();
  ASSERT_TRUE(server.wait_for_stream_port()) << server.output();
}

// ---- channel log rows ----

struct Row {
  std::int64_t id = 0;
  double time = 0;  // seconds since the epoch
  std::string level;
  std::string message;
};

std::optional<double> parse_time(const std::string& text) {
  static const std::regex re(R"((\d{4})-(\d\d)-(\d\d)[T ](\d\d):(\d\d):(\d\d)(?:\.(\d+))?(Z|[+-]\d\d:\d\d)?)");
  std::smatch m;
  if (!std::regex_search(text, m, re)) return std::nullopt;
  std::tm tm{};
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  double t = static_cast<double>(timegm(&tm));
  if (m[7].matched) t += std::stod("0." + m[7].str());
  if (m[8].matched && m[8].str() != "Z") {
    const auto off = m[8].str();
    const int minutes = std::stoi(off.substr(1, 2)) * 60 + std::stoi(off.substr(4, 2));
    t -= (off[0] == '-' ? -1 : 1) * minutes * 60.0;
  }
  return t;
}

std::vector<Row> stream_rows(const ServerProcess& server, const std::string& stream) {
  std::vector<Row> out;
  try {
    SqliteReader db(server.db_path());
    for (const auto& r : db.query("SELECT id, timestamp, level, message FROM stream_logs WHERE stream_name = ?1 "
                                  "ORDER BY id",
                                  {stream})) {
      Row row;
      row.id = std::stoll(r.at("id").value_or("0"));
      row.time = parse_time(r.at("timestamp").value_or("")).value_or(0);
      row.level = r.at("level").value_or("");
      row.message = r.at("message").value_or("");
      out.push_back(std::move(row));
    }
  } catch (const std::exception&) {
  }
  return out;
}

std::vector<Row> rows_with(const std::vector<Row>& rows, const std::string& level, const std::string& prefix) {
  std::vector<Row> out;
  for (const auto& r : rows)
    if (r.level == level && r.message.starts_with(prefix)) out.push_back(r);
  return out;
}

std::size_t count_rows(const ServerProcess& server, const std::string& stream, const std::string& level,
                       const std::string& prefix) {
  return rows_with(stream_rows(server, stream), level, prefix).size();
}

bool wait_rows(const ServerProcess& server, const std::string& stream, const std::string& level,
               const std::string& prefix, std::size_t n = 1, Duration limit = 30s) {
  return eventually([&] { return count_rows(server, stream, level, prefix) >= n; }, limit, 250ms);
}

std::string dump_rows(const ServerProcess& server, const std::string& stream) {
  std::string out;
  for (const auto& r : stream_rows(server, stream)) out += "  " + r.level + " " + r.message + "\n";
  return out;
}

// ---- the processed cache ----

struct Processed {
  std::string name;
  std::int64_t order = 0;
  std::uint32_t duration_ms = 0;  // from the name
  double log_time = 0;
};

// "<stream>/YYYY/MM/DD/HH/MM/SS-<duration>.ts", a further segment named in the same
// second with its count ("-1", ...) before ".ts"; the duration is the first group.
std::string processed_name_pattern(const std::string& stream) {
  return "^" + stream + R"(/\d{4}/\d\d/\d\d/\d\d/\d\d/\d\d-(\d{5,})(?:-[1-9]\d*)?\.ts$)";
}

// Every "Adding processed segment {name} to cache with order {order}" line of the
// channel, in log order.
std::vector<Processed> processed_segments(const ServerProcess& server, const std::string& stream) {
  static const std::regex line_re(R"(^(\S+) .*Adding processed segment (\S+) to cache with order (-?\d+)$)");
  const std::regex name_re(processed_name_pattern(stream));
  std::vector<Processed> out;
  std::istringstream in(server.log_text());
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, line_re)) continue;
    const auto name = m[2].str();
    if (!name.starts_with(stream + "/")) continue;
    Processed p;
    p.name = name;
    p.order = std::stoll(m[3]);
    p.log_time = parse_time(m[1]).value_or(0);
    std::smatch n;
    if (std::regex_match(name, n, name_re)) p.duration_ms = static_cast<std::uint32_t>(std::stoul(n[1]));
    out.push_back(std::move(p));
  }
  return out;
}

bool wait_processed(const ServerProcess& server, const std::string& stream, std::size_t n, Duration limit = 60s) {
  return eventually([&] { return processed_segments(server, stream).size() >= n; }, limit, 250ms);
}

// Names follow the channel's naming rule, orders rise by one, no name repeats.
void expect_well_formed(const std::vector<Processed>& segments, const std::string& stream) {
  const std::regex name_re(processed_name_pattern(stream));
  std::set<std::string> names;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& s = segments[i];
    EXPECT_TRUE(std::regex_match(s.name, name_re)) << s.name;
    EXPECT_TRUE(names.insert(s.name).second) << "name used twice: " << s.name;
    if (i > 0) {
      EXPECT_EQ(s.order, segments[i - 1].order + 1) << "after " << segments[i - 1].name << " came " << s.name;
    }
  }
}

// When the viewer routes answer, the live playlist lists the newest processed
// segments under their names, with their durations.
void expect_playlist_matches(const ServerProcess& server, const std::string& stream) {
  auto r = http_get(server.stream_url("/" + stream + "/index.m3u8"), 20s);
  if (r.status == 404 && contains(r.body, "Not Found")) {
    std::fprintf(stderr, "[ note ] viewer routes not wired yet: the processed cache is read from the log only\n");
    return;
  }
  ASSERT_EQ(r.status, 200) << r.body;
  const auto cached = processed_segments(server, stream);
  std::map<std::string, const Processed*> by_name;
  for (const auto& p : cached) by_name[p.name] = &p;
  std::istringstream in(r.body);
  std::optional<std::uint32_t> extinf;
  std::optional<std::int64_t> sequence;
  std::vector<std::int64_t> orders;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("#EXT-X-MEDIA-SEQUENCE:")) sequence = std::stoll(line.substr(22));
    if (line.starts_with("#EXTINF:")) extinf = static_cast<std::uint32_t>(std::lround(std::stod(line.substr(8)) * 1000));
    if (line.empty() || line[0] == '#') continue;
    const auto name = stream + "/" + line.substr(0, line.find('?'));
    auto it = by_name.find(name);
    ASSERT_NE(it, by_name.end()) << "the playlist lists " << line << " which the log never showed";
    EXPECT_EQ(extinf, it->second->duration_ms) << line;
    orders.push_back(it->second->order);
  }
  ASSERT_FALSE(orders.empty()) << r.body;
  EXPECT_EQ(sequence, orders.front()) << r.body;
  EXPECT_TRUE(std::is_sorted(orders.begin(), orders.end())) << r.body;
}

// ---- HLS ----

TEST(SourcesE2e, HlsMediaPlaylistFillsTheProcessedCache) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  LiveHlsSource source;
  ASSERT_TRUE(source.wait_ready(2)) << source.ffmpeg_log();
  ServerProcess server;
  ASSERT_NO_FATAL_FAILURE(start_server(server, nlohmann::json::array({channel("hlsmedia", source.channel_url())})));

  ASSERT_TRUE(wait_processed(server, "hlsmedia", 6)) << dump_rows(server, "hlsmedia");
  auto segments = processed_segments(server, "hlsmedia");
  expect_well_formed(segments, "hlsmedia");
  for (const auto& s : segments) EXPECT_EQ(s.duration_ms, 1000u) << s.name;  // EXTINF 1.000000

  const auto url = source.url();
  const auto base = url.substr(0, url.rfind('/') + 1);
  // Rows reach the database in batches, a little after the log lines.
  EXPECT_TRUE(wait_rows(server, "hlsmedia", "INFO", "Fetching segment successful: " + base + "seg_", 6));
  auto rows = stream_rows(server, "hlsmedia");
  EXPECT_EQ(rows_with(rows, "INFO", "Starting HLS stream fetch for hlsmedia").size(), 1u);
  EXPECT_FALSE(rows_with(rows, "INFO", "Connecting to HLS source index 0 url: " + url).empty());
  EXPECT_FALSE(rows_with(rows, "INFO", "Successfully fetched playlist: HTTP status 200 OK").empty());
  auto fetched = rows_with(rows, "INFO", "Fetching segment successful: " + base + "seg_");
  EXPECT_GE(fetched.size(), 6u) << dump_rows(server, "hlsmedia");
  for (const auto& r : fetched) EXPECT_TRUE(r.message.ends_with(".ts for hlsmedia")) << r.message;
  for (const auto& r : rows) EXPECT_NE(r.level, "ERROR") << r.message;
  // Each upstream segment was fetched once.
  std::set<std::string> seen;
  for (const auto& r : fetched) EXPECT_TRUE(seen.insert(r.message).second) << "fetched twice: " << r.message;
  expect_playlist_matches(server, "hlsmedia");
}

TEST(SourcesE2e, HlsMasterPlaylistPlaysTheMiddleBandwidthVariant) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  LiveHlsSource source;
  ASSERT_TRUE(source.wait_ready(2)) << source.ffmpeg_log();
  // Three variants over the same live media; listed out of bandwidth order so that
  // only sorting finds the middle one.
  for (const char* v : {"v3000", "v800", "v1500"})
    source.http().serve_directory(std::string("/live/") + v + "/", source.dir());
  source.http().on("GET", "/live/master.m3u8",
                   Reply::text(200,
                               "#EXTM3U\n"
                               "#EXT-X-STREAM-INF:BANDWIDTH=3000000,RESOLUTION=1280x720\n"
                               "v3000/index.m3u8\n"
                               "#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=320x240\n"
                               "v800/index.m3u8\n"
                               "#EXT-X-STREAM-INF:BANDWIDTH=1500000,RESOLUTION=640x360\n"
                               "v1500/index.m3u8\n",
                               "application/vnd.apple.mpegurl"));
  const auto master = source.http().url("/live/master.m3u8");
  ServerProcess server;
  ASSERT_NO_FATAL_FAILURE(
      start_server(server, nlohmann::json::array({channel("hlsmaster", with_scheme(master, "hls"))})));

  ASSERT_TRUE(wait_processed(server, "hlsmaster", 5)) << dump_rows(server, "hlsmaster");
  const auto variant = source.http().url("/live/v1500/index.m3u8");
  EXPECT_TRUE(wait_rows(server, "hlsmaster", "INFO", "Fetching segment successful: ", 5));
  auto rows = stream_rows(server, "hlsmaster");
  EXPECT_FALSE(rows_with(rows, "INFO", "Received master playlist, selecting best variant").empty());
  EXPECT_FALSE(rows_with(rows, "INFO", "Selected variant: " + variant + " (bitrate: 1500000)").empty())
      << dump_rows(server, "hlsmaster");
  EXPECT_FALSE(rows_with(rows, "INFO", "Connecting to HLS source index 0 url: " + variant).empty());
  EXPECT_FALSE(rows_with(rows, "INFO", "Fetching segment successful: " + source.http().url("/live/v1500/seg_")).empty());
  // The variant's media playlist is what gets polled from now on.
  EXPECT_TRUE(
      eventually([&] { return source.http().requests_to("/live/v1500/index.m3u8").size() >= 3; }, 20s, 100ms));
  for (const auto& r : source.http().requests()) {
    EXPECT_FALSE(r.path.starts_with("/live/v800/")) << r.path;
    EXPECT_FALSE(r.path.starts_with("/live/v3000/")) << r.path;
  }
  // The master is read once; afterwards the variant is polled.
  EXPECT_EQ(source.http().requests_to("/live/master.m3u8").size(), 1u);
  auto segments = processed_segments(server, "hlsmaster");
  expect_well_formed(segments, "hlsmaster");
  for (const auto& s : segments) EXPECT_EQ(s.duration_ms, 1000u) << s.name;
  expect_playlist_matches(server, "hlsmaster");
}

// ---- continuous MPEG-TS ----

// Relays the live TS source to the server's connections and cuts the first one
// after `first_for`, then closes new connections at once until `down_for` has
// passed: a source that drops mid-stream and comes back. Declare it before the
// server and after the source, so that the server is gone first.
class DroppingTsRelay {
 public:
  DroppingTsRelay(LiveTsSource& source, Duration first_for, Duration down_for)
      : source_(source), first_for_(first_for), down_for_(down_for) {
    source_.http().on("GET", "/live/stream.ts", [this](const RecordedRequest&) { return answer(); });
  }
  ~DroppingTsRelay() {
    source_.http().on("GET", "/live/stream.ts", Reply::fault_reply(Reply::Fault::close_immediately));
    stop_ = true;
    std::vector<std::thread> pumps;
    {
      std::lock_guard lock(mu_);
      pumps.swap(pumps_);
    }
    for (auto& t : pumps) t.join();
  }
  std::size_t connections() const { return connections_; }
  std::size_t streamed() const {
    std::lock_guard lock(mu_);
    return streamed_;
  }
  // Steady time at which the first connection was cut; zero before that.
  std::chrono::steady_clock::time_point cut_at() const {
    std::lock_guard lock(mu_);
    return cut_at_;
  }

 private:
  Reply answer() {
    ++connections_;
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    const bool first = streamed_ == 0;
    if (!first && (cut_at_ == std::chrono::steady_clock::time_point{} || now < cut_at_ + down_for_))
      return Reply::fault_reply(Reply::Fault::close_immediately);
    ++streamed_;
    auto relay = std::make_shared<ByteFeed>();
    const auto until = first ? now + first_for_ : std::chrono::steady_clock::time_point::max();
    pumps_.emplace_back([this, relay, until, first] {
      auto reader = source_.feed().subscribe();
      while (!stop_ && std::chrono::steady_clock::now() < until) {
        auto chunk = reader.next(100ms);
        if (chunk.ended) break;
        relay->publish(std::move(chunk.data));
      }
      relay->close();
      if (first) {
        std::lock_guard lock(mu_);
        cut_at_ = std::chrono::steady_clock::now();
      }
    });
    Reply r;
    r.content_type = "video/mp2t";
    r.stream = relay;
    return r;
  }

  LiveTsSource& source_;
  Duration first_for_, down_for_;
  std::atomic<std::size_t> connections_{0};
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::size_t streamed_ = 0;
  std::chrono::steady_clock::time_point cut_at_{};
  std::vector<std::thread> pumps_;
};

LiveOptions ts_options() {
  LiveOptions o;
  o.segment_seconds = 2;  // a key frame (with SPS and PPS) every 2 s
  return o;
}

TEST(SourcesE2e, ContinuousTsSourceIsCutAtKeyFrames) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  LiveTsSource source(ts_options());
  ASSERT_TRUE(source.wait_ready()) << source.ffmpeg_log();
  ServerProcess server;
  ASSERT_NO_FATAL_FAILURE(start_server(server, nlohmann::json::array({channel("tslive", source.channel_url())})));

  ASSERT_TRUE(wait_processed(server, "tslive", 5)) << dump_rows(server, "tslive");
  auto segments = processed_segments(server, "tslive");
  expect_well_formed(segments, "tslive");
  // Key frames 2 s apart fall short of the nominal 5 s by more than 2.5 s, so the
  // continuity rule places every key frame 5 s after the last one.
  for (const auto& s : segments) EXPECT_EQ(s.duration_ms, 5000u) << s.name;

  EXPECT_TRUE(wait_rows(server, "tslive", "INFO", "Created segment #5: "));
  auto rows = stream_rows(server, "tslive");
  EXPECT_EQ(rows_with(rows, "INFO", "Starting MPEG-TS stream fetch for tslive").size(), 1u);
  EXPECT_FALSE(
      rows_with(rows, "INFO", "Connecting to MPEG-TS source index 0 url: " + source.url() + " for tslive").empty());
  EXPECT_FALSE(rows_with(rows, "INFO", "Starting MPEG-TS stream processing").empty());
  EXPECT_EQ(rows_with(rows, "INFO", "Successfully connected to MPEG-TS source").size(), 1u);
  // The first five segments of an attempt are written to the channel log.
  const std::regex created(R"(Created segment #(\d+): (\d+) bytes, duration: (\d+\.\d{3})s, order=(\d+))");
  std::vector<int> numbers;
  for (const auto& r : rows_with(rows, "INFO", "Created segment #")) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.message, m, created)) << r.message;
    numbers.push_back(std::stoi(m[1]));
    EXPECT_GT(std::stoll(m[2]), 188 * 10) << r.message;
  }
  ASSERT_GE(numbers.size(), 5u) << dump_rows(server, "tslive");
  EXPECT_EQ(std::vector<int>(numbers.begin(), numbers.begin() + 5), (std::vector<int>{1, 2, 3, 4, 5}));
  for (const auto& r : rows) EXPECT_NE(r.level, "ERROR") << r.message;
  expect_playlist_matches(server, "tslive");
}

TEST(SourcesE2e, TsSourceThatDropsMidStreamAndComesBackLosesNoSegment) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  LiveTsSource source(ts_options());
  ASSERT_TRUE(source.wait_ready()) << source.ffmpeg_log();
  DroppingTsRelay relay(source, 9s, 3s);
  ServerProcess server;
  ASSERT_NO_FATAL_FAILURE(start_server(server, nlohmann::json::array({channel("tsdrop", source.channel_url())})));

  // Connected, cut, refused for a while, then streaming again.
  ASSERT_TRUE(eventually([&] { return relay.cut_at() != std::chrono::steady_clock::time_point{}; }, 40s))
      << dump_rows(server, "tsdrop");
  ASSERT_TRUE(eventually([&] { return relay.streamed() >= 2; }, 40s)) << dump_rows(server, "tsdrop");
  const auto before = processed_segments(server, "tsdrop").size();
  EXPECT_GE(before, 2u);
  ASSERT_TRUE(wait_processed(server, "tsdrop", before + 4)) << dump_rows(server, "tsdrop");
  EXPECT_GE(relay.connections(), 3u) << "no connection was refused while the source was down";

  auto segments = processed_segments(server, "tsdrop");
  expect_well_formed(segments, "tsdrop");
  EXPECT_TRUE(wait_rows(server, "tsdrop", "INFO", "Successfully connected to MPEG-TS source", 2));
  const auto log = server.log_text();
  EXPECT_TRUE(contains(log, "Failed to connect to tsdrop: ")) << "the refused connections were not reported";
  // Nothing the fetcher produced was thrown away by the pipeline's order checks.
  EXPECT_FALSE(contains(log, "(already processed or out of order)"));
  EXPECT_FALSE(contains(log, "Large sequence discontinuity detected for tsdrop"));
  EXPECT_FALSE(contains(log, "Received out-of-order segment for tsdrop"));
  expect_playlist_matches(server, "tsdrop");
}

// Down long enough for the chunk task to give up (15 failed connections, 52.5 s of
// pauses): the attempt ends and a new one starts. Its segments must carry on the
// channel's orders; numbering them from 0 again would make the pipeline drop them.
TEST(SourcesE2e, TsSourceDownLongEnoughForANewAttemptKeepsItsOrders) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  LiveTsSource source(ts_options());
  ASSERT_TRUE(source.wait_ready()) << source.ffmpeg_log();
  DroppingTsRelay relay(source, 7s, 60s);
  ServerProcess server;
  ASSERT_NO_FATAL_FAILURE(start_server(server, nlohmann::json::array({channel("tsgone", source.channel_url())})));

  ASSERT_TRUE(wait_rows(server, "tsgone", "ERROR", "Too many errors for tsgone, aborting fetch task", 1, 120s))
      << dump_rows(server, "tsgone");
  EXPECT_TRUE(contains(server.log_text(), "Too many 15 errors for tsgone, aborting fetch task"));
  const auto before = processed_segments(server, "tsgone");
  ASSERT_GE(before.size(), 2u);
  // The next attempt connects once the source is back and goes on cutting.
  ASSERT_TRUE(wait_rows(server, "tsgone", "INFO", "Successfully connected to MPEG-TS source", 2, 60s))
      << dump_rows(server, "tsgone");
  ASSERT_TRUE(wait_processed(server, "tsgone", before.size() + 3)) << dump_rows(server, "tsgone");
  auto rows = stream_rows(server, "tsgone");
  EXPECT_EQ(rows_with(rows, "INFO", "Connecting to MPEG-TS source index 0 url: " + source.url() + " for tsgone").size(),
            2u)
      << dump_rows(server, "tsgone");
  // Both attempts wrote their first segments to the channel log as #1, #2, ...
  EXPECT_EQ(rows_with(rows, "INFO", "Created segment #1: ").size(), 2u);

  auto segments = processed_segments(server, "tsgone");
  expect_well_formed(segments, "tsgone");
  const auto log = server.log_text();
  EXPECT_FALSE(contains(log, "(already processed or out of order)"));
  EXPECT_FALSE(contains(log, "Large sequence discontinuity detected for tsgone"));
  EXPECT_FALSE(contains(log, "Received out-of-order segment for tsgone"));
}

// ---- faulty sources ----

// A media playlist listing `count` segments s0.ts ... that all answer `body`.
class ScriptedUpstream {
 public:
  ScriptedUpstream(int count, Reply segment) {
    std::string playlist = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n";
    for (int i = 0; i < count; ++i) playlist += "#EXTINF:2.000,\ns" + std::to_string(i) + ".ts\n";
    http_.on("GET", "/live/s*", std::move(segment));
    http_.on("GET", "/live/index.m3u8", Reply::text(200, playlist, "application/vnd.apple.mpegurl"));
  }
  std::string url(std::string_view path = "/live/index.m3u8") const { return http_.url(path); }
  FakeHttpServer& http() { return http_; }

 private:
  FakeHttpServer http_;
};

std::vector<double> log_times(const std::string& log, const std::string& needle) {
  std::vector<double> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (contains(line, needle))
      if (auto t = parse_time(line.substr(0, line.find(' ')))) out.push_back(*t);
  return out;
}

TEST(SourcesE2e, FaultySourcesAreReportedInTheChannelLog) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  FaultyUpstream html_playlist(FaultyUpstream::Kind::html_instead_of_media);
  FaultyUpstream empty_playlist(FaultyUpstream::Kind::empty_playlist);
  // An error page well above the size at which unknown bodies would pass as media.
  std::string page = "\n  <!DOCTYPE html><html><body><h1>502 Bad Gateway</h1>";
  page += std::string(2000 - page.size() - 15, 'x') + "</body></html>\n";
  ASSERT_EQ(page.size(), 2000u);
  ScriptedUpstream html_segments(12, Reply::text(200, page, "text/html"));
  std::string listing = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n";
  listing += "# " + std::string(1500, '-') + "\n";
  ScriptedUpstream playlist_segments(12, Reply::text(200, listing, "application/vnd.apple.mpegurl"));
  // 40 bytes that pass the content check as an MP4 fragment ("moof" box).
  std::string tiny("\0\0\0\x28moof", 8);
  tiny += std::string(32, '\0');
  ScriptedUpstream undersized(8, Reply::text(200, tiny, "video/mp4"));
  const auto hls_dead = dead_url("/live/index.m3u8");
  const auto ts_dead = dead_url("/live/stream.ts");

  ServerProcess server;
  ASSERT_NO_FATAL_FAILURE(start_server(
      server, nlohmann::json::array({
                  channel("hlsdead", with_scheme(hls_dead, "hls")),
                  channel("tsdead", with_scheme(ts_dead, "tshttp")),
                  channel("htmlplaylist", html_playlist.channel_url()),
                  channel("htmlsegments", with_scheme(html_segments.url(), "hls")),
                  channel("listsegments", with_scheme(playlist_segments.url(), "hls")),
                  channel("emptyplaylist", empty_playlist.channel_url()),
                  channel("undersized", with_scheme(undersized.url(), "hls")),
              })));

  {
    SCOPED_TRACE("HLS source on a dead port: failures with growing pauses");
    ASSERT_TRUE(wait_rows(server, "hlsdead", "ERROR", "Failed to fetch playlist: ", 3, 40s))
        << dump_rows(server, "hlsdead");
    auto rows = stream_rows(server, "hlsdead");
    EXPECT_FALSE(rows_with(rows, "INFO", "Connecting to HLS source index 0 url: " + hls_dead).empty());
    auto failures = rows_with(rows, "ERROR", "Failed to fetch playlist: ");
    EXPECT_GE(failures[1].time - failures[0].time, 1.9) << "first pause is 2 s";
    EXPECT_GE(failures[2].time - failures[1].time, 3.9) << "second pause is 4 s";
    EXPECT_TRUE(rows_with(rows, "INFO", "Successfully fetched playlist").empty());
    EXPECT_TRUE(processed_segments(server, "hlsdead").empty());
  }
  {
    SCOPED_TRACE("MPEG-TS source on a dead port: reconnections 0.5 s further apart each time");
    ASSERT_TRUE(eventually([&] { return log_times(server.log_text(), "Failed to connect to tsdead: ").size() >= 4; },
                           30s, 250ms));
    auto times = log_times(server.log_text(), "Failed to connect to tsdead: ");
    for (std::size_t i = 1; i < 4; ++i)
      EXPECT_GE(times[i] - times[i - 1], 0.5 * static_cast<double>(i) - 0.05) << "pause " << i;
    auto rows = stream_rows(server, "tsdead");
    EXPECT_EQ(rows_with(rows, "INFO", "Connecting to MPEG-TS source index 0 url: " + ts_dead + " for tsdead").size(),
              1u)
        << "the chunk task retries within one attempt";
    EXPECT_TRUE(rows_with(rows, "INFO", "Successfully connected to MPEG-TS source").empty());
  }
  {
    SCOPED_TRACE("an HTML page instead of a playlist");
    ASSERT_TRUE(wait_rows(server, "htmlplaylist", "ERROR", "Failed to parse playlist", 2))
        << dump_rows(server, "htmlplaylist");
    EXPECT_GE(count_rows(server, "htmlplaylist", "INFO", "Successfully fetched playlist: HTTP status 200 OK"), 2u);
  }
  {
    SCOPED_TRACE("HTML pages instead of segments");
    ASSERT_TRUE(wait_rows(server, "htmlsegments", "ERROR", "Too many segment fetch failures"))
        << dump_rows(server, "htmlsegments");
    auto rows = stream_rows(server, "htmlsegments");
    EXPECT_FALSE(rows_with(rows, "WARN",
                           "Invalid segment format: 2000 bytes from " + html_segments.url("/live/s0.ts") +
                               " (detected as Unknown)")
                     .empty())
        << dump_rows(server, "htmlsegments");
    EXPECT_GE(rows_with(rows, "WARN", "Invalid segment format: ").size(), 10u);
    EXPECT_TRUE(processed_segments(server, "htmlsegments").empty());
  }
  {
    SCOPED_TRACE("playlists instead of segments");
    ASSERT_TRUE(wait_rows(server, "listsegments", "WARN", "Invalid segment format: ", 1))
        << dump_rows(server, "listsegments");
    auto rows = stream_rows(server, "listsegments");
    EXPECT_FALSE(rows_with(rows, "WARN",
                           "Invalid segment format: " + std::to_string(listing.size()) + " bytes from " +
                               playlist_segments.url("/live/s0.ts") + " (detected as Unknown)")
                     .empty())
        << dump_rows(server, "listsegments");
    EXPECT_TRUE(processed_segments(server, "listsegments").empty());
  }
  {
    SCOPED_TRACE("an empty media playlist");
    ASSERT_TRUE(wait_rows(server, "emptyplaylist", "ERROR",
                          "Stream source may be unavailable - receiving empty playlists", 1, 40s))
        << dump_rows(server, "emptyplaylist");
    auto rows = stream_rows(server, "emptyplaylist");
    auto warns = rows_with(rows, "WARN", "Received empty media playlist");
    auto errors = rows_with(rows, "ERROR", "Stream source may be unavailable - receiving empty playlists");
    ASSERT_GE(warns.size(), 3u);
    // The error comes with the third empty playlist in a row, not before.
    EXPECT_GT(errors[0].id, warns[2].id);
    if (warns.size() > 3) {
      EXPECT_LT(errors[0].id, warns[3].id);
    }
    // One poll every 5 s.
    EXPECT_GE(warns[1].time - warns[0].time, 4.9);
  }
  {
    SCOPED_TRACE("undersized segments");
    ASSERT_TRUE(wait_rows(server, "undersized", "ERROR", "Stream source appears to be sending empty data"))
        << dump_rows(server, "undersized");
    EXPECT_GE(count_rows(server, "undersized", "INFO", "Fetching segment successful: " + undersized.url("/live/s")),
              6u);
    const auto log = server.log_text();
    EXPECT_GE(count_occurrences(log, "Received suspiciously small segment for undersized: only 40 bytes"), 6u);
    EXPECT_EQ(count_occurrences(log, "Too many empty segments received for undersized. Possible source problem."), 1u);
    EXPECT_TRUE(processed_segments(server, "undersized").empty());
  }
  EXPECT_TRUE(server.running());
}

// A password in a source URL never reaches the channel log or the log file.
TEST(SourcesE2e, SourceUrlPasswordsAreMasked) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  FaultyUpstream upstream(FaultyUpstream::Kind::empty_playlist);
  const auto port = std::to_string(upstream.http().port());
  ServerProcess server;
  ASSERT_NO_FATAL_FAILURE(start_server(
      server, nlohmann::json::array({
                  channel("hlspass", "hls://viewer:s3cret-pass@127.0.0.1:" + port + "/live/index.m3u8"),
                  channel("tspass", "tshttp://viewer:s3cret-pass@127.0.0.1:" + port + "/live/stream.ts"),
              })));
  ASSERT_TRUE(wait_rows(server, "hlspass", "WARN", "Received empty media playlist")) << dump_rows(server, "hlspass");
  ASSERT_TRUE(wait_rows(server, "tspass", "INFO", "Connecting to MPEG-TS source index 0 url: "))
      << dump_rows(server, "tspass");
  // The upstream was asked with the credentials all the same.
  EXPECT_FALSE(upstream.http().requests_to("/live/index.m3u8").empty());
  for (const auto& stream : {"hlspass", "tspass"}) {
    auto rows = stream_rows(server, stream);
    EXPECT_FALSE(rows_with(rows, "INFO", "Connecting to ").empty()) << stream;
    for (const auto& r : rows) EXPECT_FALSE(contains(r.message, "s3cret-pass")) << r.message;
  }
  std::vector<std::string> leaked;
  std::istringstream in(server.log_text());
  for (std::string line; std::getline(in, line);)
    if (contains(line, "s3cret-pass")) leaked.push_back(line);
  EXPECT_TRUE(leaked.empty()) << "the password reached the log file: " << leaked.front();
}

}  // namespace
}  // namespace pelorin::test
