// Timeshift playlist and archive segment requests in process, over an archive
// laid out on disk: what each answers, what it counts on the session, the
// channel statistics and the database, and that channels never share segments.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "archive/layout.hpp"
#include "archive/local_playlist.hpp"
#include "archive/proxy_state.hpp"
#include "archive/segment_names.hpp"
#include "delivery_env.hpp"
#include "harness/files.hpp"
#include "runtime/time_text.hpp"
#include "viewer/archive_requests.hpp"

namespace pelorin::viewer::test {
namespace {

namespace fs = std::filesystem;

// Calls the playlist and segment handlers directly, without a listening server, on a state built
// per test. archived_channel() writes the recording that playlist() and segment() then ask for, so
// it has to run before them. Both helpers use one fixed peer and player name, which lets a test's
// repeated requests to a channel gather in a single session whose counters can be checked.
class ArchiveRequestsTest : public DeliveryEnv {
 protected:
  ArchiveRequestsTest() : dir_("pelorin-archive-requests") {
    // The state is a copy because the next line replaces its archive proxy: segments cached by one
    // test must not answer another's requests.
    auto st = std::make_shared<server::ServerState>(*DeliveryEnv::state());
    st->archive_proxy = std::make_shared<archive::ProxyState>();
    state_ = st;
    // Integer division cuts the time to a whole hour, and the hour two before it is used. At 36500
    // s, 36500 / 3600 is 10, so hour_ is 8 * 3600 = 28800. That hour ended at 32400, which puts
    // the recording wholly in the past whatever minute the test runs at.
    hour_ = (runtime::unix_seconds(std::chrono::system_clock::now()) / 3600 - 2) * 3600;
  }

  // A channel recording locally whose hour `hour_` holds three segments
  // (at +0, +5, +10) of two packets filled with `fill`, +1 and +2.
  std::shared_ptr<channel::StreamHandle> archived_channel(const std::string& name, std::uint8_t fill) {
    config::StreamConfig cfg;
    cfg.name = name;
    cfg.title = name;
    cfg.source_urls = {"hls://127.0.0.1:9/x.m3u8"};
    cfg.is_active = true;
    cfg.status = "always_active";
    cfg.enable_archive = true;
    // The same layout goes to the handle and to hour_files() below, so the files are written where
    // the channel's own settings point.
    const archive::ArchiveLayout layout{.archive_paths = {(dir_.path() / "root").string()},
                                        .index_root = dir_.path() / "indexes"};
    auto h = rt().block_on(channel::StreamHandle::create(cfg, layout));
    state_->streams->insert(name, h);
    auto f = *archive::hour_files(layout.archive_paths[0], layout.index_root, name, *archive::hour_stamp(hour_));
    fs::create_directories(f.day_dir);
    fs::create_directories(f.index_day_dir);
    std::string dvr, segidx;
    for (int i = 0; i < 3; ++i) {
      // The row is written before the bytes are appended, while dvr.size() is still the offset at
      // which this segment begins: 0, 376 and 752. Swapping the two lines would make each row
      // point at the end of its segment.
      segidx += fmt::format("{},{},5.000,true\n", hour_ + 5 * i, dvr.size());
      dvr += segment_bytes(static_cast<std::uint8_t>(fill + i));
    }
    pelorin::test::write_file(f.dvr, dvr);
    pelorin::test::write_file(f.segidx, segidx);
    // The two numbers are the starts of the first and the last segment, not the end of the
    // recording.
    pelorin::test::write_file(f.idx, fmt::format("{},{}", hour_, hour_ + 10));
    return h;
  }

  // Two 188-byte transport stream packets, each starting with the sync byte 0x47. The rest is the
  // fill value, so comparing the 376 bytes tells which channel and which segment they came from.
  static std::string segment_bytes(std::uint8_t fill) {
    std::string s(2 * 188, static_cast<char>(fill));
    s[0] = s[188] = '\x47';
    return s;
  }

  // A query that does not parse fails the test but still goes on with an empty one. Duration is
  // handed over as text, unlike start.
  http::Outcome playlist(const std::string& stream, std::int64_t start, std::int64_t duration,
                         const std::string& query) {
    auto q = parse_viewer_query(query);
    EXPECT_TRUE(q) << query;
    http::HeaderMap headers;
    headers.add("User-Agent", "TestPlayer/1.0");
    return run(handle_archive_request(stream, start, std::to_string(duration), std::nullopt, q.value_or(ViewerQuery{}),
                                      peer("192.0.2.7", 50412), std::move(headers), state_));
  }

  // For a channel that is not registered, the handler still runs, on a default configuration
  // holding just the name.
  std::expected<config::Bytes, http::Rejection> segment(const std::string& stream, const std::string& name,
                                                        const std::string& token = kToken) {
    auto handle = state_->streams->get(stream);
    config::StreamConfig cfg = handle ? (*handle)->config() : config::StreamConfig{};
    if (!handle) cfg.name = stream;
    return run(handle_archive_segment_request(cfg, name, token, peer("192.0.2.7", 50412), "TestPlayer/1.0", state_));
  }

  // The name is made from the time alone, so two channels recording at the same moment have
  // segments of the same name.
  std::string name_at(std::int64_t t) const { return *archive::build_archive_segment_name(t); }
  static std::string text_of(const config::Bytes& b) { return std::string(b.span().begin(), b.span().end()); }

  pelorin::test::TempDir dir_;
  std::shared_ptr<server::ServerState> state_;
  std::int64_t hour_ = 0;
};

TEST_F(ArchiveRequestsTest, RecordedWindowIsListedAndCountedOnceAsAPlaylist) {
  archived_channel("news", 0x10);
  stats_messages();
  // The window opens at +3, inside the segment that runs from +0 to +5. That segment is expected
  // in the list too, so its start may lie before the requested one.
  auto r = playlist("news", hour_ + 3, 60, kTokenQuery);
  ASSERT_TRUE(r) << message_of(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(header_of(*r, "content-type"), "application/vnd.apple.mpegurl");
  EXPECT_FALSE(header_of(*r, "x-generated-token"));
  // The mixed CRLF and LF endings are part of the expected bytes; evening them out here would make
  // the comparison fail.
  std::string want =
      "#EXTM3U\n#EXT-X-VERSION:3\r\n#EXT-X-TARGETDURATION:5\r\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n";
  for (int i = 0; i < 3; ++i)
    want += fmt::format("#EXT-X-PROGRAM-DATE-TIME:{}\r\n#EXTINF:5.000,\r\n{}?{}\r\n",
                        archive::rfc3339_seconds(hour_ + 5 * i), name_at(hour_ + 5 * i), kTokenQuery);
  want += "#EXT-X-ENDLIST\n";
  EXPECT_EQ(std::string(body_of(*r)), want);

  auto s = only_session();
  EXPECT_EQ(s.playlists_downloaded, 1u);
  // A playlist's size goes into the channel's outgoing traffic, checked below, but not into the
  // session's bytes, which grow with segments.
  EXPECT_EQ(s.bytes_downloaded, 0u);
  EXPECT_EQ(s.request_type, RequestType::Dvr);
  auto msgs = stats_messages();
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.back().stream_name, "news");
  EXPECT_EQ(msgs.back().stats.outgoing_traffic, want.size());
  // The session check's row and the playlist's own.
  EXPECT_EQ(wait_count("client_responses", "response_code = 200 AND session_id = ?1", 2, {s.session_id}), 2);
  EXPECT_EQ(wait_count("client_requests", "stream_name = 'news' AND token = ?1", 1, {kToken}), 1);
  EXPECT_EQ(wait_count("client_requests", "stream_name = 'news' AND token IS NULL", 1), 1);

  // A filter selecting one track of each kind leaves the lines, in LF form.
  auto filtered = playlist("news", hour_ + 3, 60, std::string(kTokenQuery) + "&filter.tracks=v1a1");
  ASSERT_TRUE(filtered);
  std::string lf = want;
  std::erase(lf, '\r');
  EXPECT_EQ(std::string(body_of(*filtered)), lf);
}

TEST_F(ArchiveRequestsTest, RefusalsAnswerTheirStatusesAndCountWhatThePartsCount) {
  archived_channel("news", 0x10);
  const std::int64_t now = runtime::unix_seconds(std::chrono::system_clock::now());

  // This refusal arrives as a finished response with status 400, so the outcome holds a value; the
  // refusals further down are read through message_of().
  auto bad_filter = playlist("news", hour_, 60, std::string(kTokenQuery) + "&filter.tracks=x");
  ASSERT_TRUE(bad_filter);
  EXPECT_EQ(bad_filter->status, 400);
  EXPECT_EQ(std::string(body_of(*bad_filter)), "Invalid filter.tracks parameter: Invalid character in filter: x");
  EXPECT_TRUE(sessions().snapshot().empty());  // refused before any session

  // This has to come before the table of cases, since those requests open a session and the
  // snapshot would no longer be empty.
  EXPECT_EQ(message_of(playlist("nosuch", hour_, 60, kTokenQuery)), "Stream not found");
  EXPECT_TRUE(sessions().snapshot().empty());

  struct Case {
    std::int64_t start, duration;
    std::string message;
  };
  const std::vector<Case> cases = {
      {now + 100, 60, "Requested time is in the future"},
      {now - 315360000 - 100, 60, "Requested time is too old"},
      {hour_, std::numeric_limits<std::int64_t>::max(), "Requested duration is out of range"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(playlist("news", c.start, c.duration, kTokenQuery)), c.message);
  auto s = only_session();
  EXPECT_EQ(s.playlists_downloaded, 3u);  // refused playlists still count
  EXPECT_EQ(wait_count("client_responses", "response_code = 400 AND session_id = ?1", 3, {s.session_id}), 3);

  // Exactly 315 360 000 s ago is accepted; an empty window there gets the empty playlist.
  auto oldest = playlist("news", now - 315360000 + 5, 60, kTokenQuery);
  ASSERT_TRUE(oldest) << message_of(oldest);
  EXPECT_EQ(std::string(body_of(*oldest)), std::string(archive::kEmptyArchivePlaylist));
}

TEST_F(ArchiveRequestsTest, SegmentsComeFromTheirOwnChannelAndAreCountedPerDelivery) {
  archived_channel("news", 0x10);
  archived_channel("sport", 0x60);
  // The second of the three segments, so its fill is one above the channel's base: 0x11 for news
  // and 0x61 for sport.
  const std::string name = name_at(hour_ + 5);

  auto news = segment("news", name);
  ASSERT_TRUE(news) << news.error().debug_string();
  EXPECT_EQ(text_of(*news), segment_bytes(0x11));
  auto sport = segment("sport", name);  // same name, other channel: never the cached bytes of news
  ASSERT_TRUE(sport);
  EXPECT_EQ(text_of(*sport), segment_bytes(0x61));
  auto again = segment("news", name);  // from the cache
  ASSERT_TRUE(again);
  EXPECT_EQ(text_of(*again), segment_bytes(0x11));
  // A delivery from the cache counts like one read from disk: three times 376 bytes, 1128 in all.
  EXPECT_EQ(total_outgoing(), 3u * 376u);

  // Between recorded starts, the key frame at or before is served under the asked name.
  auto between = segment("news", name_at(hour_ + 7));
  ASSERT_TRUE(between);
  EXPECT_EQ(text_of(*between), segment_bytes(0x11));

  const auto all = sessions().snapshot();
  ASSERT_EQ(all.size(), 2u);  // one per channel
  for (const auto& s : all) {
    // News was asked twice at +5 and once at +7, sport once, which gives 1128 and 376 bytes.
    EXPECT_EQ(s.segments_downloaded, s.stream_name == "news" ? 3u : 1u);
    EXPECT_EQ(s.bytes_downloaded, s.segments_downloaded * 376u);
  }

  // A failed fetch leaves no pending mark behind: the next request fetches again.
  const auto& cache = *state_->archive_proxy->segments;
  // The first name has a month 13 and stands for no time; the second is well formed, but nothing
  // was recorded at that hour.
  for (const std::string& bad : {std::string("dvr-2024/13/01/00/00/00-05000.ts"), name_at(hour_ - 7200)}) {
    auto r = segment("news", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().is_not_found()) << bad;
    // Asking sets the mark as well, so this check can only follow the fetch it is about.
    EXPECT_TRUE(state_->archive_proxy->segments->mark_pending("news", bad)) << bad;
  }
  // News at +5, sport at +5 and news at +7. The last has an entry of its own although its bytes
  // equal the first's, and the failed names added none.
  EXPECT_EQ(cache.size(), 3u);
}

}  // namespace
}  // namespace pelorin::viewer::test
