// Live HLS, MP4-boxed HLS and DASH through the real binary, with one channel fed
// by a live ffmpeg HLS source: players that follow each output for 20 seconds over
// HTTP/1.1 and HTTP/2, the exact replies, the track filter, and the request and
// response rows each delivery leaves in the database. (/mpegts, CORS and the JSON
// error replies of the route tree have tests of their own.)
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <stop_token>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/track_filter.hpp"
#include "runtime/time_text.hpp"
#include "harness/child_process.hpp"
#include "harness/files.hpp"
#include "harness/http_client.hpp"
#include "harness/live_sources.hpp"
#include "harness/media.hpp"
#include "harness/net.hpp"
#include "harness/server_process.hpp"
#include "harness/sqlite_reader.hpp"
#include "harness/wait.hpp"

namespace pelorin::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kStream = "live";
constexpr std::size_t kWindow = 6;         // window_size of the server
constexpr std::uint32_t kAllowed = 3;      // max_sessions_per_token: allowed count of issued tokens
const std::regex kUuid(R"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})");
const std::string kCacheControl = "no-store, no-cache, must-revalidate, private";
const std::string kGenerated = "<generated>";  // stands for the viewer's issued token in expected headers

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string strip_query(const std::string& uri) { return uri.substr(0, uri.find('?')); }

// Segment URIs of an HLS playlist.
std::vector<std::string> playlist_uris(const std::string& body) {
  std::vector<std::string> out;
  for (const auto& line : split_lines(body))
    if (!line.empty() && line[0] != '#') out.push_back(line);
  return out;
}

// The addresses a DASH manifest's segment template gives its timeline's segments.
std::vector<std::string> manifest_addresses(const std::string& body) {
  static const std::regex media_re(R"re(media="([^"$]*)\$Time\$([^"]*)")re"), s_re(R"re(<S t="(\d+)" d="\d+"/>)re");
  std::smatch media;
  if (!std::regex_search(body, media, media_re)) return {};
  std::vector<std::string> out;
  bool first = true;
  for (auto it = std::sregex_iterator(body.begin(), body.end(), s_re); it != std::sregex_iterator(); ++it) {
    // The leading placeholder (t 0, up to the first segment) stands for no segment.
    if (std::exchange(first, false) && (*it)[1].str() == "0") continue;
    out.push_back(media[1].str() + (*it)[1].str() + media[2].str());
  }
  return out;
}

// The reply's headers in order, without its length and the connection headers
// (those are checked on their own: their place among the others is the HTTP layer's).
Headers reply_headers(const HttpResponse& r) {
  Headers out;
  for (const auto& [name, value] : r.headers)
    if (name != "content-length" && name != "connection" && name != "keep-alive") out.emplace_back(name, value);
  return out;
}

// HTTP/1.1 replies carry the handler's Keep-Alive hint; HTTP/2 forbids connection
// headers. ("Connection: keep-alive" has a test of its own below.)
void expect_connection_headers(const HttpResponse& r, const std::string& keep_alive) {
  if (r.http_version == 2) {
    EXPECT_FALSE(r.header("connection").has_value());
    EXPECT_FALSE(r.header("keep-alive").has_value());
  } else {
    EXPECT_EQ(r.header("keep-alive").value_or("<none>"), keep_alive);
  }
}

// ---- MPEG-TS helpers -------------------------------------------------------

std::uint16_t pid_of(std::string_view packet) {
  return static_cast<std::uint16_t>(((static_cast<unsigned char>(packet[1]) & 0x1F) << 8) |
                                    static_cast<unsigned char>(packet[2]));
}

// The whole packets of `ts` whose PID is in `pids`, in their order.
std::string packets_with_pids(std::string_view ts, const std::set<std::uint16_t>& pids) {
  std::string out;
  for (std::size_t off = 0; off + 188 <= ts.size(); off += 188) {
    auto packet = ts.substr(off, 188);
    if (packet[0] == 0x47 && pids.contains(pid_of(packet))) out.append(packet);
  }
  return out;
}

struct ProgramInfo {
  std::uint16_t pmt_pid = 0;
  std::uint16_t video_pid = 0;
  std::vector<std::uint16_t> audio_pids;  // in the order of the program map table
};

nlohmann::json probe_file(const std::filesystem::path& file, std::vector<std::string> extra) {
  std::vector<std::string> argv = {"ffprobe", "-v", "error", "-print_format", "json"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(file.string());
  auto r = run_command(argv, 60s);
  if (!r.success()) throw std::runtime_error("ffprobe " + file.string() + " failed: " + r.err);
  return nlohmann::json::parse(r.out);
}

ProgramInfo program_of(const std::filesystem::path& ts) {
  auto probe = probe_file(ts, {"-show_programs"});
  const auto& program = probe.at("programs").at(0);
  ProgramInfo info;
  info.pmt_pid = static_cast<std::uint16_t>(program.at("pmt_pid").get<int>());
  for (const auto& s : program.at("streams")) {
    auto pid = static_cast<std::uint16_t>(std::stoi(s.at("id").get<std::string>(), nullptr, 16));
    if (s.value("codec_type", "") == "video") info.video_pid = pid;
    if (s.value("codec_type", "") == "audio") info.audio_pids.push_back(pid);
  }
  return info;
}

// ---- the live channel ------------------------------------------------------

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

class OutputsE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (mount_namespace_unavailable_reason()) return;
    // One video and two audio tracks (eng, deu) so the track filter has a choice.
    source_ = new LiveHlsSource({.media = {.audio_languages = {"eng", "deu"}}, .segment_seconds = 1.0, .list_size = 8});
    server_ = new ServerProcess();
    auto settings = server_->base_settings();
    settings["window_size"] = kWindow;
    settings["max_sessions_per_token"] = kAllowed;
    server_->write_settings(settings);
    server_->write_channels(nlohmann::json::array({channel(kStream, source_->channel_url())}));
    if (!source_->wait_ready(2)) {
      setup_error_ = "the live source made no segments:\n" + source_->ffmpeg_log();
      return;
    }
    server_->start();
    if (!server_->wait_for_stream_port()) {
      setup_error_ = "the server did not listen:\n" + server_->output();
      return;
    }
    // Ready once the playlist window is full.
    HttpResponse last;
    const bool full = eventually(
        [&] {
          last = fetch("/live/index.m3u8", "e2e-warmup");
          return last.status == 200 && playlist_uris(last.body).size() >= kWindow;
        },
        120s, 500ms);
    if (!full) setup_error_ = "no full playlist window: " + std::to_string(last.status) + " " + last.body;
  }
  static void TearDownTestSuite() {
    delete server_;
    delete source_;
    server_ = nullptr;
    source_ = nullptr;
  }
  void SetUp() override {
    PELORIN_REQUIRE_MOUNT_NAMESPACE();
    ASSERT_TRUE(setup_error_.empty()) << setup_error_ << "\n" << server_->output();
  }

  static HttpResponse fetch(const std::string& path, const std::optional<std::string>& user_agent, bool http2 = false,
                            Duration timeout = 20s) {
    HttpRequest req;
    req.url = server_->stream_url(path);
    req.http2 = http2;
    req.timeout = timeout;
    if (user_agent) req.headers = {{"User-Agent", *user_agent}};
    return http_request(req);
  }

  // The viewer's issued token: what a token-less playlist request hands out.
  static std::string issued_token(const std::string& user_agent) {
    auto r = fetch("/live/index.m3u8", user_agent);
    return r.header("x-generated-token").value_or("");
  }

  // The newest segment of the live window, as the cache names it without the channel ("…/x.ts").
  static std::string newest_segment(const std::string& token, const std::string& user_agent, bool http2 = false) {
    auto r = fetch("/live/index.m3u8?token=" + token, user_agent, http2);
    auto uris = playlist_uris(r.body);
    return uris.empty() ? std::string() : strip_query(uris.back());
  }

  // The upstream's own file with exactly these bytes, if it still has one.
  static std::optional<std::filesystem::path> upstream_file_with(const std::string& bytes) {
    for (const auto& e : std::filesystem::directory_iterator(source_->dir()))
      if (e.path().extension() == ".ts" && read_file(e.path()) == bytes) return e.path();
    return std::nullopt;
  }

  static std::vector<SqliteReader::Row> rows(std::string_view sql, const std::vector<std::string>& params) {
    SqliteReader db(server_->db_path());
    return db.query(sql, params);
  }

  static LiveHlsSource* source_;
  static ServerProcess* server_;
  static std::string setup_error_;
};

LiveHlsSource* OutputsE2e::source_ = nullptr;
ServerProcess* OutputsE2e::server_ = nullptr;
std::string OutputsE2e::setup_error_;

// ---- body checks -----------------------------------------------------------

// A live playlist: the three head lines, the media sequence, at most one program
// date-time, then one #EXTINF and one URI per segment of the window.
void expect_live_playlist(const std::string& body, int version, const std::string& extension,
                          const std::string& query) {
  ASSERT_FALSE(body.empty());
  EXPECT_EQ(body.back(), '\n');
  EXPECT_FALSE(contains(body, "\r"));
  const auto lines = split_lines(body);
  ASSERT_GE(lines.size(), 4u) << body;
  EXPECT_EQ(lines[0], "#EXTM3U");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[1], m, std::regex(R"(#EXT-X-TARGETDURATION:(\d+))"))) << lines[1];
  const int target = std::stoi(m[1].str());
  EXPECT_EQ(lines[2], "#EXT-X-VERSION:" + std::to_string(version));
  EXPECT_TRUE(std::regex_match(lines[3], std::regex(R"(#EXT-X-MEDIA-SEQUENCE:\d+)"))) << lines[3];
  std::size_t i = 4;
  if (i < lines.size() && lines[i].starts_with("#EXT-X-PROGRAM-DATE-TIME:")) {
    EXPECT_TRUE(std::regex_match(
        lines[i], std::regex(R"(#EXT-X-PROGRAM-DATE-TIME:\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)")))
        << lines[i];
    ++i;
  }
  ASSERT_EQ((lines.size() - i) % 2, 0u) << body;
  EXPECT_EQ((lines.size() - i) / 2, kWindow) << body;
  const std::regex extinf(R"(#EXTINF:(\d+)\.(\d{3}),)");
  for (; i + 1 < lines.size(); i += 2) {
    ASSERT_TRUE(std::regex_match(lines[i], m, extinf)) << lines[i];
    const int ms = std::stoi(m[1].str()) * 1000 + std::stoi(m[2].str());
    EXPECT_LE(ms, target * 1000) << "target duration " << target << " below " << lines[i];
    const auto& uri = lines[i + 1];
    EXPECT_FALSE(uri.starts_with("/") || uri.starts_with(std::string(kStream) + "/")) << uri;
    EXPECT_TRUE(uri.ends_with(extension + query)) << uri << " should end with " << extension + query;
    EXPECT_EQ(count_occurrences(uri, "?"), 1u) << uri;
  }
  for (const char* tag : {"#EXT-X-ENDLIST", "#EXT-X-PLAYLIST-TYPE", "#EXT-X-MAP"}) EXPECT_FALSE(contains(body, tag));
}

// "PT{seconds with one decimal}S", the tenth rounded to nearest, a tie to even.
std::string pt_seconds(std::uint64_t ms) {
  std::uint64_t tenths = ms / 100;
  const std::uint64_t rest = ms % 100;
  if (rest > 50 || (rest == 50 && tenths % 2 == 1)) ++tenths;
  return "PT" + std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + "S";
}

void expect_manifest(const std::string& body, const std::string& token) {
  // Lines 1 to 7 never change: the presentation begins at the epoch for every run.
  const std::string head =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\"\n"
      "     profiles=\"urn:mpeg:dash:profile:mp2t-simple:2011\"\n"
      "     type=\"dynamic\"\n"
      "     availabilityStartTime=\"1970-01-01T00:00:00+00:00\"\n";
  EXPECT_EQ(body.substr(0, head.size()), head);
  const std::string time = R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:\.(?:\d{3}|\d{6}|\d{9}))?\+00:00))";
  const std::regex rest_re(
      "     minBufferTime=\"(PT\\d+\\.\\dS)\"\n"
      "     minimumUpdatePeriod=\"(PT\\d+\\.\\dS)\"\n"
      "     timeShiftBufferDepth=\"(PT\\d+\\.\\dS)\"\n"
      "     suggestedPresentationDelay=\"(PT\\d+\\.\\dS)\"\n"
      "     publishTime=\"" + time + "\"\n"
      "     >\n"
      "  <Period id=\"0\" start=\"PT0S\">\n"
      "    <AdaptationSet mimeType=\"video/mp2t\" segmentAlignment=\"true\" startWithSAP=\"1\">\n"
      "      <Representation id=\"0\" bandwidth=\"([1-9]\\d*)\" mimeType=\"video/mp2t\">\n"
      "        <SegmentTemplate timescale=\"1000\" startNumber=\"(0|[1-9]\\d*)\" media=\"dash-\\$Time\\$\\.ts\\?token=([^\"]+)\">\n"
      "          <SegmentTimeline>\n"
      "((?:            <S t=\"\\d+\" d=\"\\d+\"/>\n)*)"
      "          </SegmentTimeline>\n"
      "        </SegmentTemplate>\n"
      "      </Representation>\n"
      "    </AdaptationSet>\n"
      "  </Period>\n"
      "</MPD>\n");
  std::smatch m;
  const std::string rest = body.substr(std::min(body.size(), head.size()));
  ASSERT_TRUE(std::regex_match(rest, m, rest_re)) << body;
  EXPECT_EQ(m[1].str(), m[2].str());
  EXPECT_EQ(m[8].str(), token);
  // A placeholder from 0 to the first segment, then one continuous timeline entry
  // per listed segment, each its segment's own duration; the update period is the
  // longest of them, the depth all of them (never the placeholder).
  std::uint64_t longest = 0, first = 0, end = 0, placeholder_end = 0;
  std::size_t entries = 0;
  bool placeholder = true;
  const std::string timeline = m[9].str();
  static const std::regex s_re(R"re(<S t="(\d+)" d="(\d+)"/>)re");
  for (auto it = std::sregex_iterator(timeline.begin(), timeline.end(), s_re); it != std::sregex_iterator(); ++it) {
    const std::uint64_t t = std::stoull((*it)[1].str()), d = std::stoull((*it)[2].str());
    if (std::exchange(placeholder, false)) {
      EXPECT_EQ(t, 0u) << body;
      placeholder_end = d;
      continue;
    }
    if (entries++ == 0) {
      first = t;
      EXPECT_EQ(t, placeholder_end) << body;
    } else {
      EXPECT_EQ(t, end) << body;
    }
    end = t + d;
    longest = std::max(longest, d);
  }
  EXPECT_EQ(m[1].str(), pt_seconds(longest));
  EXPECT_EQ(m[3].str(), pt_seconds(end - first));
  EXPECT_EQ(m[4].str(), pt_seconds(std::min(end - first, 3 * longest)));
  EXPECT_EQ(entries, kWindow) << body;
  // The newest listed segment has ended by the time the document was published (the
  // timeline may run up to a second ahead of a clock that placed media early).
  const auto published = runtime::parse_rfc3339(m[5].str());
  ASSERT_TRUE(published.has_value());
  EXPECT_LE(end, static_cast<std::uint64_t>(
                     std::chrono::floor<std::chrono::milliseconds>(*published).time_since_epoch().count()) + 1000);
}

std::string box_header(std::uint32_t ts_length) {
  auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  return be32(36) + "moov" + be32(28) + "mvhd" + std::string(12, '\0') + be32(1000) + be32(0) +
         be32(ts_length + 8) + "mdat";
}

// ---- players ----------------------------------------------------------------

enum class Output { hls, fmp4, dash };

const char* list_path(Output o) {
  switch (o) {
    case Output::hls: return "/live/index.m3u8";
    case Output::fmp4: return "/live/index.fmp4.m3u8";
    case Output::dash: return "/live/manifest.mpd";
  }
  return "";
}

struct Followed {
  std::string media;                  // the TS bytes of every segment, in order
  std::size_t segments = 0;
  std::size_t list_fetches = 0;
  std::size_t late_lists = 0;         // lists that came too late to judge a gap by
  std::vector<std::string> problems;  // empty when nothing went wrong
  Duration wall{};
  std::string first_listed;            // DASH: the first address of the last manifest
  std::chrono::system_clock::time_point first_start;  // and its availability start
};

// A player of its own: re-reads the playlist or manifest about twice a second and
// fetches each newly listed segment once, for `wall`. It starts three segments back
// from the live edge and notes a gap when the last segment it fetched has left the
// list before it saw what followed.
Followed follow(const ServerProcess& server, Output output, bool http2, Duration wall, const std::string& agent) {
  Followed f;
  const auto started = std::chrono::steady_clock::now();
  std::string last;  // address of the newest segment fetched, without query
  // When the request of the list that held `last` was sent: if the next list came
  // more than a window's length after that, the player itself fell behind (a loaded
  // machine), and a segment leaving meanwhile is no fault of the server.
  auto last_list_sent = started;
  const auto window_span = std::chrono::seconds(kWindow);
  auto get = [&](const std::string& path) {
    HttpRequest req;
    req.url = server.stream_url(path);
    req.http2 = http2;
    req.timeout = 20s;
    req.headers = {{"User-Agent", agent}};
    return http_request(req);
  };
  while (std::chrono::steady_clock::now() - started < wall && f.problems.size() < 5) {
    const auto sent = std::chrono::steady_clock::now();
    auto list = get(list_path(output));
    ++f.list_fetches;
    if (list.status != 200 || list.http_version != (http2 ? 2 : 11)) {
      f.problems.push_back("list: " + std::to_string(list.status) + " " + list.error + " " + list.body);
      std::this_thread::sleep_for(500ms);
      continue;
    }
    auto uris = output == Output::dash ? manifest_addresses(list.body) : playlist_uris(list.body);
    if (output == Output::dash && !uris.empty()) {
      // The availability start is where the run's first served segment began: before
      // the document was published, and the same on every fetch of the run.
      static const std::regex ast_re(R"re(availabilityStartTime="([^"]+)")re"), pub_re(R"re(publishTime="([^"]+)")re");
      std::smatch a, p;
      const auto ast = std::regex_search(list.body, a, ast_re) ? runtime::parse_rfc3339(a[1].str()) : std::nullopt;
      const auto pub = std::regex_search(list.body, p, pub_re) ? runtime::parse_rfc3339(p[1].str()) : std::nullopt;
      if (!ast || !pub || *ast > *pub) f.problems.push_back("availability start after publishing: " + list.body);
      else if (!f.first_listed.empty() && f.first_start != *ast)
        f.problems.push_back("availability start moved when " + uris.front() + " was first");
      if (ast) f.first_start = *ast;
      f.first_listed = uris.front();
    }
    std::size_t from = uris.size() > 3 ? uris.size() - 3 : 0;
    if (!last.empty()) {
      auto it = std::find_if(uris.begin(), uris.end(), [&](const std::string& u) { return strip_query(u) == last; });
      if (it == uris.end() && std::chrono::steady_clock::now() - last_list_sent > window_span) {
        ++f.late_lists;
      } else if (it == uris.end()) {
        f.problems.push_back("gap: " + last + " left the list before its successor was seen");
      } else {
        from = static_cast<std::size_t>(it - uris.begin()) + 1;
      }
    }
    for (std::size_t i = from; i < uris.size(); ++i) {
      auto seg = get("/live/" + uris[i]);
      const std::string want_type = output == Output::fmp4 ? "video/mp4" : "video/mp2t";
      if (seg.status != 200 || seg.header("content-type") != want_type) {
        f.problems.push_back(uris[i] + ": " + std::to_string(seg.status) + " " + seg.error + " " +
                             seg.header("content-type").value_or("-"));
        break;
      }
      std::string ts = std::move(seg.body);
      if (output == Output::fmp4) {
        if (ts.size() < 44 || ts.substr(0, 44) != box_header(static_cast<std::uint32_t>(ts.size() - 44))) {
          f.problems.push_back(uris[i] + ": not the 44-byte box header");
          break;
        }
        ts.erase(0, 44);
      }
      f.media += ts;
      ++f.segments;
      last = strip_query(uris[i]);
    }
    last_list_sent = sent;
    std::this_thread::sleep_for(500ms);
  }
  f.wall = std::chrono::steady_clock::now() - started;
  return f;
}

// Media time that a progress-reporting ffmpeg has read so far.
std::optional<double> progress_seconds(const std::string& out) {
  static const std::regex re(R"(out_time_us=(\d+))");
  std::optional<double> last;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator(); ++it)
    last = std::stod((*it)[1].str()) / 1e6;
  return last;
}

double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

// ---- tests ------------------------------------------------------------------

// ffmpeg plays the live HLS playlist over HTTP/1.1; players of our own follow the
// MP4-boxed playlist and the DASH manifest over HTTP/1.1 and all three over HTTP/2,
// each for more than 20 seconds, and what they gathered is clean continuous media.
//
// Why not ffmpeg for all of them: ffmpeg's HLS reader probes the MP4-boxed segments
// as MP4 (a "moov" box at offset 4), finds no track in them, and gives up (and it
// refuses the ".fmp4" extension to begin with); its DASH reader numbers the entries
// of a SegmentList, and since the window slides with no start number it re-reads
// the listed window instead of moving on. ffmpeg speaks no HTTP/2 at all. ffprobe
// still reads the manifest itself.
TEST_F(OutputsE2e, PlayersFollowEveryOutputForTwentySecondsOverHttp1AndHttp2) {
  // ffprobe finds the channel's tracks through the manifest (it reads its first segments).
  auto mpd_probe = run_command({"ffprobe", "-v", "error", "-analyzeduration", "2000000", "-print_format", "json",
                                "-show_streams", server_->stream_url("/live/manifest.mpd")},
                               60s);
  ASSERT_TRUE(mpd_probe.success()) << mpd_probe.err;
  auto mpd_streams = nlohmann::json::parse(mpd_probe.out);
  EXPECT_EQ(probe_streams(mpd_streams, "video").size(), 1u) << mpd_probe.out;
  EXPECT_EQ(probe_streams(mpd_streams, "audio").size(), 2u) << mpd_probe.out;

  ChildProcess ffmpeg({.argv = {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-progress", "pipe:1",
                                "-user_agent", "e2e-ffmpeg", "-i", server_->stream_url("/live/index.m3u8"), "-map",
                                "0", "-c", "copy", "-f", "null", "-"}});

  struct Run {
    Output output;
    bool http2;
    const char* name;
    Followed result;
  };
  std::vector<Run> runs = {{Output::fmp4, false, "MP4-boxed HLS over HTTP/1.1", {}},
                           {Output::dash, false, "DASH over HTTP/1.1", {}},
                           {Output::hls, true, "HLS over HTTP/2", {}},
                           {Output::fmp4, true, "MP4-boxed HLS over HTTP/2", {}},
                           {Output::dash, true, "DASH over HTTP/2", {}}};
  std::vector<std::thread> players;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    players.emplace_back([&runs, i] {
      runs[i].result = follow(*server_, runs[i].output, runs[i].http2, 21s, std::string("e2e-follower-") +
                                                                            std::to_string(i));
    });
  }

  const auto started = std::chrono::steady_clock::now();
  std::optional<double> early;
  EXPECT_TRUE(eventually([&] { return (early = progress_seconds(ffmpeg.out())).has_value(); }, 30s))
      << "ffmpeg made no progress\n" << ffmpeg.output();
  const auto early_at = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::max<Duration>(22s - (early_at - started), 20s));
  const bool still_playing = ffmpeg.running();
  const auto late = progress_seconds(ffmpeg.out());
  const double wall_read = seconds(std::chrono::steady_clock::now() - early_at);
  for (auto& t : players) t.join();
  ffmpeg.stop();

  EXPECT_TRUE(still_playing) << "ffmpeg ended early\n" << ffmpeg.output();
  ASSERT_TRUE(early && late) << ffmpeg.output();
  // Live media comes at its own pace; a few segments of slack for a loaded machine.
  EXPECT_GE(*late - *early, wall_read - 4.0) << "ffmpeg's media stalled\n" << ffmpeg.output();

  TempDir dir("pelorin-outputs-e2e");
  for (auto& run : runs) {
    SCOPED_TRACE(run.name);
    const auto& f = run.result;
    EXPECT_TRUE(f.problems.empty()) << ::testing::PrintToString(f.problems);
    EXPECT_GE(f.wall, 20s);
    ASSERT_FALSE(f.media.empty());
    const auto file = dir.write(std::string(run.name) + ".ts", f.media);
    // The gathered segments are one clean stream that ffmpeg reads to the end.
    auto copy = run_command({"ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-i", file.string(), "-map", "0",
                             "-c", "copy", "-f", "null", "-"},
                            60s);
    EXPECT_TRUE(copy.success()) << copy.err;
    auto probe = probe_file(file, {"-show_streams", "-show_format"});
    ASSERT_EQ(probe_streams(probe, "video").size(), 1u) << probe.dump();
    EXPECT_EQ(probe_streams(probe, "video")[0].value("codec_name", ""), "h264");
    ASSERT_EQ(probe_streams(probe, "audio").size(), 2u) << probe.dump();
    const double media = std::stod(probe["format"].value("duration", "0"));
    EXPECT_GE(media, seconds(f.wall) - 4.0)
        << f.segments << " segments, " << f.list_fetches << " list fetches, " << f.late_lists << " came late";
  }
  EXPECT_TRUE(server_->running()) << server_->output();
}

// ---- real DASH players ---------------------------------------------------------

const std::string kEpoch = "1970-01-01T00:00:00+00:00";

// A real player of the live manifest whose shown frames can be read while it plays.
class DashPlayer {
 public:
  virtual ~DashPlayer() = default;
  virtual long frames() = 0;
  virtual const char* name() const = 0;
  bool running() { return process_->running(); }
  std::string log() const { return process_->output(); }

 protected:
  std::unique_ptr<ChildProcess> process_;
};

// VLC with a dummy video output; its web interface's status counts the pictures
// it displayed (a VLC whose input has ended keeps running with a still count).
class VlcPlayer final : public DashPlayer {
 public:
  explicit VlcPlayer(const std::string& url) : port_(free_port()) {
    std::vector<std::string> argv = {"cvlc", "-I", "dummy", "--extraintf=http", "--http-host=127.0.0.1",
                                     "--http-port=" + std::to_string(port_), "--http-password=e2e", "--vout=dummy",
                                     "--aout=dummy", "--http-user-agent=e2e-vlc", "--no-one-instance", "-v", url};
    // VLC refuses to run as root: it plays as nobody then.
    if (::geteuid() == 0) argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    process_ = std::make_unique<ChildProcess>(ChildSpec{.argv = argv, .env = {{"HOME", "/tmp"}}});
  }
  long frames() override {
    HttpRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(port_) + "/requests/status.json";
    req.headers = {{"Authorization", "Basic OmUyZQ=="}};  // ":e2e"
    req.timeout = 10s;
    auto r = http_request(req);
    if (r.status != 200) return last_;
    try {
      last_ = std::max(last_, nlohmann::json::parse(r.body).at("stats").at("displayedpictures").get<long>());
    } catch (const std::exception&) {
    }
    return last_;
  }
  const char* name() const override { return "VLC"; }

 private:
  std::uint16_t port_;
  long last_ = 0;
};

// GStreamer's playbin with fpsdisplaysink over a fakesink; -v prints the count of
// frames it rendered with each of its measurements (about twice a second).
// The audio fakesink keeps to the clock as a sound card does: an unsynchronised one
// takes audio the moment it is demuxed, and playbin's queue, finding no audio
// queued, then pauses to buffer whenever less than its whole 5 s of video is queued,
// which a live edge 6 s away cannot always give on a loaded machine.
class GStreamerPlayer final : public DashPlayer {
 public:
  explicit GStreamerPlayer(const std::string& url) {
    process_ = std::make_unique<ChildProcess>(ChildSpec{
        .argv = {"gst-launch-1.0", "-v", "playbin", "uri=" + url,
                 "video-sink=fpsdisplaysink video-sink=fakesink text-overlay=false signal-fps-measurements=true",
                 "audio-sink=fakesink sync=true"},
        .env = {{"HOME", "/tmp"}}});
  }
  long frames() override {
    static const std::regex rendered_re(R"(rendered: (\d+))");
    const std::string out = process_->output();
    // Only the tail: the log grows for as long as it plays.
    const std::string tail = out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
    for (auto it = std::sregex_iterator(tail.begin(), tail.end(), rendered_re); it != std::sregex_iterator(); ++it)
      last_ = std::max(last_, std::stol((*it)[1].str()));
    return last_;
  }
  const char* name() const override { return "GStreamer"; }

 private:
  long last_ = 0;
};

// What the players showed over one stretch of at least `wall`, counted once each
// has shown a frame after `after` (waiting generously for that: a loaded machine).
struct Shown {
  std::string player;
  long frames = 0;
  double seconds = 0;
  double longest_still = 0;  // the longest time without a new frame
  bool started = false;
  std::string log;
};

std::vector<Shown> count_shown(std::vector<DashPlayer*> players, const std::vector<long>& after, Duration wall) {
  std::vector<Shown> out(players.size());
  for (std::size_t i = 0; i < players.size(); ++i) {
    out[i].player = players[i]->name();
    out[i].started = eventually([&] { return players[i]->frames() > after[i]; }, 120s, 500ms);
  }
  std::vector<long> first(players.size()), last(players.size());
  std::vector<std::chrono::steady_clock::time_point> moved(players.size());
  const auto started = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < players.size(); ++i) first[i] = last[i] = players[i]->frames(), moved[i] = started;
  while (std::chrono::steady_clock::now() - started < wall) {
    std::this_thread::sleep_for(500ms);
    const auto now = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < players.size(); ++i) {
      const long f = players[i]->frames();
      if (f > last[i]) last[i] = f, moved[i] = now;
      out[i].longest_still = std::max(out[i].longest_still, seconds(now - moved[i]));
    }
  }
  const double elapsed = seconds(std::chrono::steady_clock::now() - started);
  for (std::size_t i = 0; i < players.size(); ++i) {
    out[i].frames = last[i] - first[i];
    out[i].seconds = elapsed;
    out[i].log = players[i]->log();
  }
  return out;
}

// 25 frames a second; a few seconds of slack for a loaded machine, never a stall.
// (VLC updates its count about once a second.)
void expect_played(const std::vector<Shown>& shown, const char* when) {
  for (const auto& s : shown) {
    SCOPED_TRACE(std::string(s.player) + " " + when);
    ASSERT_TRUE(s.started) << "no frame shown\n" << s.log.substr(s.log.size() > 20000 ? s.log.size() - 20000 : 0);
    EXPECT_GE(s.seconds, 30.0);
    EXPECT_GE(s.frames, static_cast<long>(25 * (s.seconds - 8.0)))
        << s.frames << " frames in " << s.seconds << " s\n"
        << s.log.substr(s.log.size() > 20000 ? s.log.size() - 20000 : 0);
    EXPECT_LE(s.longest_still, 6.0) << "a stall";
    ::testing::Test::RecordProperty(std::string(s.player) + "_frames_" + when, static_cast<int>(s.frames));
  }
}

// Watches the manifest from a run's first document on, twice a second: one
// availability start, every duration its segment's own (the source's #EXTINF of the
// file with the same bytes), times continuous, a segment's time and number the same
// at every fetch, and nothing announced before the last announced end.
class ManifestWatch {
 public:
  ManifestWatch(const ServerProcess& server, const LiveHlsSource& source)
      : thread_([this, &server, &source](std::stop_token stop) { watch(server, source, stop); }) {}
  ~ManifestWatch() { thread_.request_stop(); }
  struct Report {
    std::vector<std::string> problems;
    std::size_t documents = 0, segments = 0, checked = 0;
    std::uint64_t lowest_number = 0;  // of the segments announced
  };
  Report stop() {
    thread_.request_stop();
    thread_.join();
    std::lock_guard lock(mu_);
    return report_;
  }

 private:
  void problem(std::string text) {
    std::lock_guard lock(mu_);
    if (report_.problems.size() < 20) report_.problems.push_back(std::move(text));
  }
  void watch(const ServerProcess& server, const LiveHlsSource& source, std::stop_token stop) {
    static const std::regex s_re(R"re(<S t="(\d+)" d="(\d+)"/>)re"), number_re(R"re(startNumber="(\d+)")re"),
        ast_re(R"re(availabilityStartTime="([^"]+)")re"), media_re(R"re(media="dash-\$Time\$\.ts\?token=([^"]*)")re");
    std::map<std::int64_t, std::pair<std::int64_t, std::uint64_t>> seen;  // t -> d, number
    std::int64_t last_end = 0;
    bool placeholder_checked = false;
    while (!stop.stop_requested()) {
      std::this_thread::sleep_for(500ms);
      HttpRequest req;
      req.url = server.stream_url("/live/manifest.mpd");
      req.headers = {{"User-Agent", "e2e-watch"}};
      req.timeout = 20s;
      auto r = http_request(req);
      if (r.status != 200) continue;  // the server restarting, or the channel not ready yet
      const std::string& doc = r.body;
      std::smatch m;
      {
        std::lock_guard lock(mu_);
        ++report_.documents;
      }
      if (!std::regex_search(doc, m, ast_re) || m[1].str() != kEpoch) problem("availability start: " + doc);
      for (const char* attr : {"timeShiftBufferDepth=\"PT", "suggestedPresentationDelay=\"PT",
                               "profiles=\"urn:mpeg:dash:profile:mp2t-simple:2011\""})
        if (!contains(doc, attr)) problem(std::string("no ") + attr + ": " + doc);
      std::smatch media;
      if (!std::regex_search(doc, media, media_re)) {
        problem("no segment template: " + doc);
        continue;
      }
      const std::uint64_t start_number = std::regex_search(doc, m, number_re) ? std::stoull(m[1].str()) : 0;
      // The first entry is the placeholder from 0 to the first segment, numbered
      // startNumber; the real segments follow it, from startNumber + 1.
      std::uint64_t index = 1;
      std::int64_t previous_end = -1;
      auto it = std::sregex_iterator(doc.begin(), doc.end(), s_re);
      if (it == std::sregex_iterator()) {
        problem("an empty timeline: " + doc);
        continue;
      }
      {
        const std::int64_t t = std::stoll((*it)[1].str()), d = std::stoll((*it)[2].str());
        ++it;
        if (t != 0 || it == std::sregex_iterator() || d != std::stoll((*it)[1].str()))
          problem("no placeholder up to the first segment: " + doc);
        if (!placeholder_checked) {
          // No segment is at 0: its address answers as any unknown time does.
          auto p = http_request({.url = server.stream_url("/live/dash-0.ts?token=" + media[1].str()),
                                 .headers = {{"User-Agent", "e2e-watch"}},
                                 .timeout = 20s});
          if (p.status != 404) problem("dash-0.ts: " + std::to_string(p.status) + " " + p.error);
          placeholder_checked = p.status != 0;
        }
      }
      for (; it != std::sregex_iterator(); ++it, ++index) {
        const std::int64_t t = std::stoll((*it)[1].str()), d = std::stoll((*it)[2].str());
        if (previous_end >= 0 && t != previous_end)
          problem("not continuous at t=" + std::to_string(t) + ": " + doc);
        previous_end = t + d;
        auto known = seen.find(t);
        if (known != seen.end()) {
          if (known->second != std::make_pair(d, start_number + index))
            problem("t=" + std::to_string(t) + " announced again otherwise: " + doc);
          continue;
        }
        if (t < last_end) problem("t=" + std::to_string(t) + " before the last end " + std::to_string(last_end));
        seen[t] = {d, start_number + index};
        last_end = t + d;
        {
          std::lock_guard lock(mu_);
          ++report_.segments;
          if (report_.lowest_number == 0 || start_number + index < report_.lowest_number)
            report_.lowest_number = start_number + index;
        }
        // The segment's own duration: the source's #EXTINF of the file with these bytes.
        auto seg = http_request({.url = server.stream_url("/live/dash-" + std::to_string(t) + ".ts?token=" +
                                                          media[1].str()),
                                 .headers = {{"User-Agent", "e2e-watch"}},
                                 .timeout = 20s});
        if (seg.status != 200 || seg.header("content-type") != "video/mp2t") {
          problem("dash-" + std::to_string(t) + ".ts: " + std::to_string(seg.status) + " " + seg.error);
          continue;
        }
        const std::string playlist = source.playlist();
        for (const auto& e : std::filesystem::directory_iterator(source.dir())) {
          if (e.path().extension() != ".ts" || read_file(e.path()) != seg.body) continue;
          const std::regex extinf("#EXTINF:([0-9.]+),\n(?:#[^\n]*\n)*" + e.path().filename().string());
          std::smatch x;
          if (!std::regex_search(playlist, x, extinf)) break;
          const double own = std::stod(x[1].str()) * 1000.0;
          if (std::abs(static_cast<double>(d) - own) > 1.0)
            problem("t=" + std::to_string(t) + " d=" + std::to_string(d) + " but the segment lasts " + x[1].str());
          std::lock_guard lock(mu_);
          ++report_.checked;
          break;
        }
      }
    }
  }

  std::mutex mu_;
  Report report_;
  std::jthread thread_;
};

class DashPlayersE2e : public ::testing::Test {
 protected:
  void SetUp() override { PELORIN_REQUIRE_MOUNT_NAMESPACE(); }

  // A server with one channel of `source`, started; the settings are the shipped ones.
  void start_server(LiveHlsSource& source) {
    if (!server_) server_ = std::make_unique<ServerProcess>();
    server_->write_settings(server_->base_settings());
    server_->write_channels(nlohmann::json::array({channel(kStream, source.channel_url())}));
    ASSERT_TRUE(source.wait_ready(2)) << source.ffmpeg_log();
    server_->start();
    ASSERT_TRUE(server_->wait_for_stream_port()) << server_->output();
  }
  // Waits until the manifest lists a segment: a run's first document.
  void wait_for_manifest() {
    HttpResponse last;
    ASSERT_TRUE(eventually(
        [&] {
          last = fetch("/live/manifest.mpd");
          return last.status == 200 && contains(last.body, "<S t=");
        },
        120s, 200ms))
        << last.status << " " << last.body << "\n" << server_->output();
  }
  HttpResponse fetch(const std::string& path) {
    return http_request({.url = server_->stream_url(path), .headers = {{"User-Agent", "e2e-dash"}}, .timeout = 20s});
  }

  template <class Player>
  void plays_from_first_document(const char* when) {
    LiveHlsSource source({.segment_seconds = 2.0, .list_size = 3, .program_date_time = true});
    start_server(source);
    if (HasFatalFailure()) return;
    ManifestWatch watch(*server_, source);
    wait_for_manifest();
    if (HasFatalFailure()) return;
    Player player(server_->stream_url("/live/manifest.mpd"));
    expect_played(count_shown({&player}, {0}, 30s), when);

    const auto report = watch.stop();
    EXPECT_TRUE(report.problems.empty()) << ::testing::PrintToString(report.problems);
    EXPECT_GT(report.documents, 40u);
    EXPECT_GT(report.segments, 12u);
    // Most segments are still in the source's folder when first announced.
    EXPECT_GE(report.checked * 10, report.segments * 8) << report.checked << " of " << report.segments;
  }
  template <class Player>
  void plays_a_run_made_old(const char* when) {
    LiveHlsSource source({.media = {.extra_args = {"-output_ts_offset", "36000", "-start_number", "18000"}},
                          .segment_seconds = 2.0,
                          .list_size = 20,
                          .program_date_time = true});
    // The server's side of an old run: what it keeps of the channel's previous run says
    // it has served three days of 2 s segments, the last one ending a moment ago.
    const std::uint64_t next_order = 3 * 24 * 3600 / 2;
    const auto last_end_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 (std::chrono::system_clock::now() - 5s).time_since_epoch())
                                 .count();
    const auto run_state = server_prepared().work_dir() / "indexes" / ".live" / (std::string(kStream) + ".json");
    std::filesystem::create_directories(run_state.parent_path());
    write_file(run_state, nlohmann::json({{"next_order", next_order}, {"last_end_ms", last_end_ms}}).dump());
    start_server(source);
    if (HasFatalFailure()) return;
    ManifestWatch watch(*server_, source);
    wait_for_manifest();
    if (HasFatalFailure()) return;
    Player player(server_->stream_url("/live/manifest.mpd"));
    expect_played(count_shown({&player}, {0}, 30s), when);
    EXPECT_TRUE(server_->running()) << server_->output();
    const auto report = watch.stop();
    EXPECT_TRUE(report.problems.empty()) << ::testing::PrintToString(report.problems);
    EXPECT_GT(report.segments, 12u);
    EXPECT_GT(report.lowest_number, next_order);
  }
  // The server keeps the same address and one timeline going on across the restart;
  // the player is held to play 30 s after it. `stored_ports`: the installed unit's
  // descriptor store keeps the ports the server bound, so a request made while the
  // server is down waits for the next one instead of being refused; else the port is
  // closed between the two runs (the server run by hand).
  template <class Player>
  void plays_across_a_restart(const char* when, bool stored_ports) {
    LiveHlsSource source({.segment_seconds = 2.0, .list_size = 6, .program_date_time = true});
    server_ = std::make_unique<ServerProcess>(ServerOptions{.store_ports = stored_ports});
    start_server(source);
    if (HasFatalFailure()) return;
    ManifestWatch watch(*server_, source);
    wait_for_manifest();
    if (HasFatalFailure()) return;
    Player player(server_->stream_url("/live/manifest.mpd"));
    ASSERT_TRUE(eventually([&] { return player.frames() > 0; }, 120s, 500ms)) << player.log();
    std::this_thread::sleep_for(10s);
    EXPECT_GT(player.frames(), 0);
    const auto stopped = std::chrono::steady_clock::now();
    server_->stop();
    server_->start();
    ASSERT_TRUE(eventually([&] { return fetch("/live/manifest.mpd").status == 200; }, 60s, 100ms));
    ::testing::Test::RecordProperty("manifest_back_after_ms",
                                    static_cast<int>(seconds(std::chrono::steady_clock::now() - stopped) * 1000));
    const long back = player.frames();
    expect_played(count_shown({&player}, {back}, 30s), when);
    const auto report = watch.stop();
    EXPECT_TRUE(report.problems.empty()) << ::testing::PrintToString(report.problems);
    EXPECT_GT(report.segments, 12u);
  }
  ServerProcess& server_prepared() {
    if (!server_) server_ = std::make_unique<ServerProcess>();
    return *server_;
  }

  std::unique_ptr<ServerProcess> server_;
};

// A player plays the live DASH output from a run's first document for 30 s; the
// manifest watched all along stays one continuous timeline of the segments' own
// durations. The source: 2 s segments, 3 listed, with program dates.
TEST_F(DashPlayersE2e, VlcPlaysFromARunsFirstDocument) { plays_from_first_document<VlcPlayer>("after_start"); }
TEST_F(DashPlayersE2e, GStreamerPlaysFromARunsFirstDocument) {
  plays_from_first_document<GStreamerPlayer>("after_start");
}

// A run made old: the source has been on the air for ten hours (its media sequence
// and timestamps that far on, 20 segments listed at the first pass), and the server's
// record of the channel's previous run says three days of segments were served (the
// numbers go on from there; the times are the clock's own since the epoch, decades
// from 0 in every document). The player plays it for 30 s; the manifest watched
// from the first document stays one timeline.
TEST_F(DashPlayersE2e, VlcPlaysARunMadeOld) { plays_a_run_made_old<VlcPlayer>("old_run"); }
TEST_F(DashPlayersE2e, GStreamerPlaysARunMadeOld) { plays_a_run_made_old<GStreamerPlayer>("old_run"); }

// A player playing the live output while the server is stopped and started again on
// the same folders and settings, the manifest watched across it: one timeline, times
// and numbers rising, one availability start; the window the stopped server kept is
// listed again at once with the times and numbers it had. Each player is held to play
// 30 s after the restart. VLC stops updating at the first refused request and follows
// a restart of the installed service, whose descriptor store keeps the ports open;
// GStreamer retries a refused update, so it follows even a restart that closes them.
TEST_F(DashPlayersE2e, VlcAcrossARestart) { plays_across_a_restart<VlcPlayer>("after_restart", true); }
TEST_F(DashPlayersE2e, GStreamerAcrossARestart) {
  plays_across_a_restart<GStreamerPlayer>("after_restart", false);
}

// Every reply kind over both protocols: status, the reply's own headers in order
// (nothing but the length and the connection headers beside them), and the body.
TEST_F(OutputsE2e, RepliesCarryTheirExactHeadersAndBodies) {
  for (bool http2 : {false, true}) {
    SCOPED_TRACE(http2 ? "HTTP/2" : "HTTP/1.1");
    const std::string agent = http2 ? "e2e-replies-h2/1.0" : "e2e-replies-h1/1.0";
    const std::string token = issued_token(agent);
    ASSERT_TRUE(std::regex_match(token, kUuid)) << token;
    const std::string seg = newest_segment(token, agent, http2);  // e.g. 2026/…/05-01000.ts
    ASSERT_TRUE(seg.ends_with(".ts")) << seg;
    const std::string fseg = seg.substr(0, seg.size() - 3) + ".fmp4";
    const std::string q = "?token=" + token;

    auto ts = fetch("/live/" + seg + q, agent, http2);
    ASSERT_EQ(ts.status, 200);

    struct Case {
      std::string what;
      std::string path;
      int status;
      Headers headers;  // kGenerated: the viewer's issued token
      std::string keep_alive;
      std::function<void(const HttpResponse&)> body;
    };
    const std::string list_keep_alive = "timeout=10, max=30", segment_keep_alive = "timeout=10, max=20";
    const Headers playlist = {{"content-type", "application/vnd.apple.mpegurl"}, {"cache-control", kCacheControl}};
    const Headers manifest = {{"content-type", "application/dash+xml"},
                              {"cache-control", kCacheControl},
                              {"access-control-allow-origin", "*"}};
    auto with_token = [](Headers h) {
      h.emplace_back("x-generated-token", kGenerated);
      return h;
    };
    auto hls_body = [&](const HttpResponse& r) { expect_live_playlist(r.body, 3, ".ts", q); };
    const std::vector<Case> cases = {
        {"HLS playlist without token", "/live/index.m3u8", 200, with_token(playlist), list_keep_alive, hls_body},
        {"HLS playlist with token", "/live/index.m3u8" + q, 200, playlist, list_keep_alive, hls_body},
        // An empty token counts as given: no header, though the session (and its URIs) keep the issued token.
        {"HLS playlist with an empty token", "/live/index.m3u8?token=", 200, playlist, list_keep_alive, hls_body},
        {"video.m3u8", "/live/video.m3u8" + q, 200, playlist, list_keep_alive, hls_body},
        {"archive.m3u8 without utc", "/live/archive.m3u8" + q, 200, playlist, list_keep_alive, hls_body},
        {"mono.m3u8", "/live/mono.m3u8" + q, 200, playlist, list_keep_alive, hls_body},
        {"TS segment with token", "/live/" + seg + q, 200, {{"content-type", "video/mp2t"}}, segment_keep_alive,
         [&](const HttpResponse& r) {
           EXPECT_EQ(r.body, ts.body);
           EXPECT_EQ(r.body.size() % 188, 0u);
           // Passed on exactly as the upstream made it.
           EXPECT_TRUE(upstream_file_with(r.body).has_value()) << "no upstream segment has these bytes";
         }},
        {"TS segment without token", "/live/" + seg, 200,
         {{"content-type", "video/mp2t"}, {"x-generated-token", kGenerated}}, segment_keep_alive,
         [&](const HttpResponse& r) { EXPECT_EQ(r.body, ts.body); }},
        {"MP4-boxed playlist without token", "/live/index.fmp4.m3u8", 200, with_token(playlist), list_keep_alive,
         [&](const HttpResponse& r) { expect_live_playlist(r.body, 7, ".fmp4", q); }},
        {"MP4-boxed playlist with token (filter ignored)", "/live/index.fmp4.m3u8" + q + "&filter.tracks=v1", 200,
         playlist, list_keep_alive, [&](const HttpResponse& r) { expect_live_playlist(r.body, 7, ".fmp4", q); }},
        {"TS segment with an empty token", "/live/" + seg + "?token=", 200, {{"content-type", "video/mp2t"}}, segment_keep_alive,
         [&](const HttpResponse& r) { EXPECT_EQ(r.body, ts.body); }},
        {"MP4-boxed segment with token", "/live/" + fseg + q, 200, {{"content-type", "video/mp4"}}, segment_keep_alive,
         [&](const HttpResponse& r) {
           ASSERT_EQ(r.body.size(), ts.body.size() + 44);
           EXPECT_EQ(r.body.substr(0, 44), box_header(static_cast<std::uint32_t>(ts.body.size())));
           EXPECT_TRUE(r.body.compare(44, std::string::npos, ts.body) == 0) << "the TS bytes differ";
         }},
        {"MP4-boxed segment without token", "/live/" + fseg, 200,
         {{"content-type", "video/mp4"}, {"x-generated-token", kGenerated}}, segment_keep_alive,
         [&](const HttpResponse& r) { EXPECT_EQ(r.body.size(), ts.body.size() + 44); }},
        {"manifest.mpd without token", "/live/manifest.mpd", 200, with_token(manifest), list_keep_alive,
         [&](const HttpResponse& r) { expect_manifest(r.body, token); }},
        {"index.mpd with token (filter ignored)", "/live/index.mpd" + q + "&filter.tracks=a1", 200, manifest, list_keep_alive,
         [&](const HttpResponse& r) { expect_manifest(r.body, token); }},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what + ": " + c.path);
      auto r = fetch(c.path, agent, http2);
      ASSERT_TRUE(r.ok()) << r.error;
      EXPECT_EQ(r.http_version, http2 ? 2 : 11);
      ASSERT_EQ(r.status, c.status) << r.body;
      Headers want = c.headers;
      for (auto& [name, value] : want)
        if (value == kGenerated) value = token;  // the same viewer keeps its session and token
      EXPECT_EQ(reply_headers(r), want);
      expect_connection_headers(r, c.keep_alive);
      EXPECT_EQ(r.header("content-length").value_or(""), std::to_string(r.body.size()));
      c.body(r);
    }

    // A DASH player fetches what the manifest lists: the live TS segments by their
    // time, as DASH segment replies (open to any origin).
    auto mpd = fetch("/live/manifest.mpd" + q, agent, http2);
    auto addresses = manifest_addresses(mpd.body);
    ASSERT_FALSE(addresses.empty()) << mpd.body;
    auto listed = fetch("/live/" + addresses.back(), agent, http2);
    EXPECT_EQ(listed.status, 200);
    EXPECT_EQ(reply_headers(listed), (Headers{{"content-type", "video/mp2t"}, {"access-control-allow-origin", "*"}}));
    EXPECT_TRUE(upstream_file_with(listed.body).has_value()) << "no upstream segment has these bytes";
    expect_connection_headers(listed, segment_keep_alive);
    EXPECT_EQ(listed.body.size() % 188, 0u);
  }
}

// Over HTTP/1.1 every live reply also says "Connection: keep-alive", and means it.
TEST_F(OutputsE2e, Http1RepliesSayConnectionKeepAlive) {
  const std::string agent = "e2e-connection/1.0";
  const std::string token = issued_token(agent);
  const std::string seg = newest_segment(token, agent);
  ASSERT_TRUE(seg.ends_with(".ts")) << seg;
  const std::string fseg = seg.substr(0, seg.size() - 3) + ".fmp4";
  for (const std::string& path : {std::string("/live/index.m3u8"), "/live/" + seg, std::string("/live/index.fmp4.m3u8"),
                                  "/live/" + fseg, std::string("/live/manifest.mpd")}) {
    SCOPED_TRACE(path);
    auto r = fetch(path + "?token=" + token, agent);
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(r.http_version, 11);
    EXPECT_EQ(r.header("connection").value_or("<none>"), "keep-alive");
  }
  const std::string url = server_->stream_url("/live/index.m3u8?token=" + token);
  auto curl = run_command({"curl", "-sS", "-v", "--http1.1", "-A", agent, "-o", "/dev/null", "-o", "/dev/null", url, url},
                          30s);
  EXPECT_TRUE(curl.success()) << curl.err;
  EXPECT_TRUE(contains(curl.err, "Re-using existing connection")) << curl.err;
}

// filter.tracks keeps exactly the packets of the program tables and of the named
// tracks (the program map table still lists every stream); the reply says which
// filter it applied, written back in canonical form; the playlist carries it into
// every URI; an unreadable value is refused with 400 before anything else.
TEST_F(OutputsE2e, TrackFilterKeepsOnlyTheNamedTracks) {
  const std::string agent = "e2e-filter/1.0";
  const std::string token = issued_token(agent);
  ASSERT_TRUE(std::regex_match(token, kUuid)) << token;
  const std::string seg = newest_segment(token, agent);
  ASSERT_FALSE(seg.empty());
  const std::string base = "/live/" + seg + "?token=" + token;

  auto whole = fetch(base, agent);
  ASSERT_EQ(whole.status, 200);
  TempDir dir("pelorin-filter-e2e");
  const auto whole_file = dir.write("whole.ts", whole.body);
  const ProgramInfo program = program_of(whole_file);
  ASSERT_NE(program.video_pid, 0);
  ASSERT_EQ(program.audio_pids.size(), 2u);
  const std::uint16_t v = program.video_pid, a1 = program.audio_pids[0], a2 = program.audio_pids[1];
  const std::uint16_t pmt = program.pmt_pid;

  struct Case {
    std::string value;                       // filter.tracks as sent
    std::string header;                      // X-Track-Filter
    std::optional<std::set<std::uint16_t>> pids;  // nullopt: unfiltered
  };
  const std::vector<Case> cases = {
      {"v1a2", "v1a2", std::set<std::uint16_t>{0, pmt, v, a2}},
      {"a2v1", "a2v1", std::set<std::uint16_t>{0, pmt, v, a2}},
      {"v01a002", "v1a2", std::set<std::uint16_t>{0, pmt, v, a2}},
      {"a1", "a1", std::set<std::uint16_t>{0, pmt, a1}},
      {"v1v1a1a1", "v1v1a1a1", std::set<std::uint16_t>{0, pmt, v, a1}},
      {"v3", "v3", std::set<std::uint16_t>{0, pmt}},  // no third video track: only the tables
      {"", "", std::nullopt},                         // names no track: served whole
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("filter.tracks=" + c.value);
    auto r = fetch(base + "&filter.tracks=" + c.value, agent);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(reply_headers(r), (Headers{{"content-type", "video/mp2t"},
                                         {"x-track-filter-applied", "true"},
                                         {"x-track-filter", c.header}}));
    expect_connection_headers(r, "timeout=10, max=20");
    if (!c.pids) {
      EXPECT_EQ(r.body, whole.body);
      continue;
    }
    EXPECT_EQ(r.body, packets_with_pids(whole.body, *c.pids));
  }

  // ffprobe on the v1a2 cut: video and the second audio track carry packets, the
  // first audio track is still announced (same program map table) but empty.
  auto cut = fetch(base + "&filter.tracks=v1a2", agent);
  const auto cut_file = dir.write("v1a2.ts", cut.body);
  auto probe = probe_file(cut_file, {"-show_programs", "-count_packets"});
  std::map<std::string, std::string> packets_by_language;
  for (const auto& s : probe.at("programs").at(0).at("streams")) {
    const std::string language =
        s.value("codec_type", "") == "video" ? "video" : s.value("tags", nlohmann::json::object()).value("language", "?");
    packets_by_language[language] = s.value("nb_read_packets", "0");
  }
  ASSERT_EQ(packets_by_language.size(), 3u) << probe.dump();
  EXPECT_NE(packets_by_language["video"], "0");
  EXPECT_EQ(packets_by_language["eng"], "0");
  EXPECT_NE(packets_by_language["deu"], "0");

  // The playlist hands the canonical filter on in every URI.
  auto filtered_list = fetch("/live/index.m3u8?token=" + token + "&filter.tracks=v01a2", agent);
  ASSERT_EQ(filtered_list.status, 200);
  expect_live_playlist(filtered_list.body, 3, ".ts", "?token=" + token + "&filter.tracks=v1a2");

  // Unreadable values: 400 with the parser's words and no header of the handler's own.
  for (const std::string bad : {"x1", "v1b", "v", "a99999999999", "v1%20a2"}) {
    SCOPED_TRACE("filter.tracks=" + bad);
    std::string decoded = bad == "v1%20a2" ? "v1 a2" : bad;
    auto parsed = config::parse_track_filter(decoded);
    ASSERT_FALSE(parsed.has_value()) << "the value must be unreadable for this case";
    const std::string body = "Invalid filter.tracks parameter: " + parsed.error();
    for (const std::string& path : {"/live/index.m3u8?token=" + token + "&filter.tracks=" + bad,
                                    base + "&filter.tracks=" + bad}) {
      auto r = fetch(path, agent);
      EXPECT_EQ(r.status, 400) << path;
      EXPECT_EQ(r.body, body) << path;
      EXPECT_EQ(reply_headers(r), Headers{}) << path;
    }
  }
}

// Each delivery leaves one request row (client IP without port, the User-Agent or
// "Unknown", the channel, the session's token) and response rows: 200 from the
// session check, then the delivery's own 200 or 404 (none for a missing MP4-boxed
// segment). A viewer without token learns in X-Generated-Token the token its rows carry.
TEST_F(OutputsE2e, DeliveriesLeaveRequestAndResponseRows) {
  const std::string token = issued_token("e2e-rows-probe/1.0");
  const std::string seg = newest_segment(token, "e2e-rows-probe/1.0");
  ASSERT_TRUE(seg.ends_with(".ts")) << seg;
  const std::string fseg = seg.substr(0, seg.size() - 3) + ".fmp4";
  const std::string missing = "2001/01/01/00/00/00-01000";

  struct Case {
    std::string what;
    std::string path;
    std::optional<std::string> agent;  // the header as sent (nullopt: none)
    std::string logged_agent;          // as the request row must carry it
    bool http2;
    int status;
    std::multiset<std::string> codes;  // response rows of the session
  };
  const std::vector<Case> cases = {
      {"HLS segment", "/live/" + seg, "e2e-rows-ts/1.0", "e2e-rows-ts/1.0", false, 200, {"200", "200"}},
      {"HLS segment over HTTP/2", "/live/" + seg, "e2e-rows-ts-h2/1.0", "e2e-rows-ts-h2/1.0", true, 200,
       {"200", "200"}},
      // Both rows say "Unknown"; the sessions differ (a missing header is an identity of its own).
      {"HLS segment, non-ASCII User-Agent", "/live/" + seg, "caf\xe9-player", "Unknown", false, 200, {"200", "200"}},
      {"MP4-boxed segment, no User-Agent", "/live/" + fseg, std::nullopt, "Unknown", false, 200, {"200", "200"}},
      {"HLS segment, User-Agent with a tab", "/live/" + seg, "tab\tplayer", "tab\tplayer", false, 200,
       {"200", "200"}},
      {"HLS segment not cached", "/live/" + missing + ".ts", "e2e-rows-ts-404/1.0", "e2e-rows-ts-404/1.0", false, 404,
       {"200", "404"}},
      {"MP4-boxed segment", "/live/" + fseg, "e2e-rows-fmp4/1.0", "e2e-rows-fmp4/1.0", false, 200, {"200", "200"}},
      {"MP4-boxed segment not cached", "/live/" + missing + ".fmp4", "e2e-rows-fmp4-404/1.0",
       "e2e-rows-fmp4-404/1.0", false, 404, {"200"}},
      {"DASH segment not cached", "/live/" + missing + ".m4s", "e2e-rows-m4s-404/1.0", "e2e-rows-m4s-404/1.0", false,
       404, {"200", "404"}},
      {"HLS playlist", "/live/index.m3u8", "e2e-rows-m3u8/1.0", "e2e-rows-m3u8/1.0", false, 200, {"200", "200"}},
      {"DASH manifest", "/live/manifest.mpd", "e2e-rows-mpd/1.0", "e2e-rows-mpd/1.0", false, 200, {"200", "200"}},
  };

  struct Sent {
    const Case* c;
    std::string token;  // from X-Generated-Token; empty for replies without it
  };
  std::vector<Sent> sent;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = fetch(c.path, c.agent, c.http2);
    ASSERT_TRUE(r.ok()) << r.error;
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status == 404) {
      EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
      EXPECT_EQ(r.body, R"({"message":"Not Found"})");
    }
    const auto generated = r.header("x-generated-token");
    if (c.status == 200) {
      ASSERT_TRUE(generated.has_value()) << "a viewer without token learns its token";
      EXPECT_TRUE(std::regex_match(*generated, kUuid)) << *generated;
    }
    sent.push_back({&c, generated.value_or("")});
  }

  // Rows go through the database writer; wait for all of them, then once more for
  // stragglers, so "exactly" holds.
  auto request_rows = [&](const Sent& s) {
    return rows("SELECT ip, user_agent, stream_name, token FROM client_requests WHERE user_agent = ?1 AND "
                "(?2 = '' OR token = ?2)",
                {s.c->logged_agent, s.token});
  };
  auto response_rows = [&](const std::string& token) {
    return rows("SELECT r.response_code, r.allowed_sessions, r.stream_name FROM client_responses r JOIN "
                "session_logs s ON s.session_id = r.session_id WHERE s.token = ?1",
                {token});
  };
  // The token of a row-only case is the one its request row carries.
  auto token_of = [&](const Sent& s) {
    if (!s.token.empty()) return s.token;
    auto found = request_rows(s);
    return found.size() == 1 ? found[0].at("token").value_or("") : std::string();
  };
  const bool all_there = eventually(
      [&] {
        for (const auto& s : sent) {
          if (request_rows(s).empty()) return false;
          const auto t = token_of(s);
          if (t.empty() || response_rows(t).size() < s.c->codes.size()) return false;
        }
        return true;
      },
      30s, 250ms);
  EXPECT_TRUE(all_there);
  std::this_thread::sleep_for(3s);

  for (const auto& s : sent) {
    SCOPED_TRACE(s.c->what);
    auto requests = request_rows(s);
    ASSERT_EQ(requests.size(), 1u);
    const auto& row = requests[0];
    EXPECT_EQ(row.at("ip").value_or(""), "127.0.0.1");
    EXPECT_EQ(row.at("stream_name").value_or(""), kStream);
    const std::string t = row.at("token").value_or("");
    EXPECT_TRUE(std::regex_match(t, kUuid)) << t;
    if (!s.token.empty()) {
      EXPECT_EQ(t, s.token) << "X-Generated-Token is the token of the request row";
    }
    std::multiset<std::string> codes;
    for (const auto& response : response_rows(t)) {
      codes.insert(response.at("response_code").value_or(""));
      EXPECT_EQ(response.at("allowed_sessions").value_or(""), std::to_string(kAllowed));
      EXPECT_EQ(response.at("stream_name").value_or(""), kStream);
    }
    EXPECT_EQ(codes, s.c->codes);
  }
}

}  // namespace
}  // namespace pelorin::test
