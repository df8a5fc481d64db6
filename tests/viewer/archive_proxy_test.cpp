// The archive proxy in process against a scripted upstream: the rewritten
// playlist, where each upstream line may lead, the segment road through the
// mappings with one upstream fetch per segment, and the replies to upstream faults.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "archive/proxy_state.hpp"
#include "harness/files.hpp"
#include "harness/wait.hpp"
#include "archive/recorder.hpp"
#include "archive/layout.hpp"
#include "archive/chunk_index.hpp"
#include "archive/segment_names.hpp"
#include "delivery_env.hpp"
#include "runtime/time_text.hpp"
#include "viewer/archive_proxy.hpp"
#include "viewer/archive_requests.hpp"

namespace pelorin::viewer::test {
namespace {

using pelorin::test::Reply;

TEST(ArchiveProxyText, SourceTokensAndBases) {
  struct Case {
    std::string source;
    std::string token;
    std::string base;
  };
  const std::vector<Case> cases = {
      {"hls://h:81/archive/chan/index.m3u8?token=T&x=1", "T", "http://h:81/archive/chan"},
      {"hls://h/a/b/index.m3u8?x=1&token=T2&y=2", "T2", "http://h/a/b"},
      {"hls://h/index.m3u8?token=T", "T", "http://h"},
      {"hls://h/index.m3u8?token=A&token=B", "B", "http://h"},
      {"hls://h/", "hls://h/", "http://h"},
      {"hls://h/p.m3u8?a=1&b=2", "hls://h/p.m3u8?a=1", "http://h"},
      {"hlss://h/a/index.m3u8", "hlss://h/a/index.m3u8", "hlss://h/a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(source_token(c.source), c.token) << c.source;
    auto base = upstream_base(c.source);
    // An ASSERT, since the next check dereferences the optional.
    ASSERT_TRUE(base) << c.source;
    EXPECT_EQ(*base, c.base) << c.source;
  }
  EXPECT_FALSE(upstream_base("not a url"));
  // Masking keeps four characters of each value and ends at '&' or a space. It works on free text
  // holding several URLs, not just on one URL.
  EXPECT_EQ(mask_token_params("http://h/v.m3u8?token=abcdefghij&x=1 seg.ts?token=zyxwvutsrq"),
            "http://h/v.m3u8?token=abcd…&x=1 seg.ts?token=zyxw…");
}

TEST(ArchiveProxyText, UpstreamPlaylistLines) {
  // The text mixes CRLF and LF endings, so the values expected below also show that no '\r' is
  // left on a line or a number.
  auto p = parse_upstream_playlist(
      "#EXTM3U\r\n#EXT-X-TARGETDURATION:6\r\n#EXT-X-PROGRAM-DATE-TIME:2024-01-01T13:00:00.500+01:00\r\n"
      "#EXTINF:6.0,\r\nseg1.ts?token=U\r\n#EXT-X-PROGRAM-DATE-TIME:2024-01-01T14:00:00+01:00\n#EXTINF:6.0,\nseg2.ts\n"
      "seg3.ts?x=1\nSEG.TS\nhttp://h/a/seg4.ts\n#EXT-X-ENDLIST\n");
  EXPECT_EQ(p.target_duration, 6u);
  ASSERT_TRUE(p.program_date_time);
  // 13:00:00.500 at +01:00 is 12:00:00.500 in UTC. The later tag, 14:00:00+01:00, must not replace
  // it.
  EXPECT_EQ(runtime::rfc3339(*p.program_date_time), "2024-01-01T12:00:00.500+00:00");  // the first one
  // Kept lines are raw: the query and the absolute URL stay for resolve_upstream_entry to deal
  // with. "seg3.ts?x=1" and the upper-case "SEG.TS" are not taken as segments, while
  // "seg1.ts?token=U" is.
  EXPECT_EQ(p.segment_lines, (std::vector<std::string>{"seg1.ts?token=U", "seg2.ts", "http://h/a/seg4.ts"}));
  // Each line's own duration; a line after no #EXTINF of its own has none.
  EXPECT_EQ(p.segment_durations, (std::vector<std::optional<double>>{6.0, 6.0, std::nullopt}));
  // A duration that is no number ("x") or is negative ("-1") counts as absent, while its segment
  // keeps its slot so later durations stay aligned. "3" without the trailing comma is still read
  // as 3.0.
  const auto d = parse_upstream_playlist("#EXTINF:2.002,\na.ts\n#EXTINF:x,\nb.ts\n#EXTINF:-1,\nc.ts\n#EXTINF:3\nd.ts\n")
                     .segment_durations;
  EXPECT_EQ(d, (std::vector<std::optional<double>>{2.002, std::nullopt, std::nullopt, 3.0}));

  struct Case {
    std::string text;
    std::uint32_t target;
  };
  // Five is the fallback target. The second row shows that a later unreadable tag undoes an
  // earlier good one: 6 followed by "x" gives 5, not 6. A minus sign is refused and a plus sign is
  // accepted.
  for (const Case& c : std::vector<Case>{{"", 5},
                                         {"#EXT-X-TARGETDURATION:6\n#EXT-X-TARGETDURATION:x\n", 5},
                                         {"#EXT-X-TARGETDURATION:-6\n", 5},
                                         {"#EXT-X-TARGETDURATION:+7\n", 7}})
    EXPECT_EQ(parse_upstream_playlist(c.text).target_duration, c.target) << c.text;
  // An unreadable date leaves the field empty instead of failing the whole parse.
  EXPECT_FALSE(parse_upstream_playlist("#EXT-X-PROGRAM-DATE-TIME:yesterday\n").program_date_time);
}

// resolve_upstream_entry turns one upstream line into two names relative to the base: local_name
// without the query, for the viewer's playlist, and source_name with the query kept, for the
// fetch. An empty result means the line is dropped.
TEST(ArchiveProxyText, UpstreamLinesStayOnTheUpstreamArchive) {
  const std::string base = "http://127.0.0.1:8080/c";
  struct Case {
    std::string line;
    std::optional<std::string> local;
    std::optional<std::string> source;
  };
  // Scheme case does not matter, but scheme, host and port must equal the base's. The path must
  // lie under "/c/" as a folder: "/cc/seg.ts" shares the leading characters and is still dropped.
  // "%2e%2e" counts as "..". A colon matters only in the first path part, where a player would
  // read a scheme, so "a:b.ts" is dropped and "a/b:c.ts" is kept.
  const std::vector<Case> cases = {
      {"dvr-2024/05/01/10/00/00-05000.ts?token=U", "dvr-2024/05/01/10/00/00-05000.ts",
       "dvr-2024/05/01/10/00/00-05000.ts?token=U"},
      {"seg2.ts", "seg2.ts", "seg2.ts"},
      {"http://127.0.0.1:8080/c/dvr-x.ts", "dvr-x.ts", "dvr-x.ts"},
      {"HTTP://127.0.0.1:8080/c/a/b.ts", "a/b.ts", "a/b.ts"},
      {"/c/seg.ts", "seg.ts", "seg.ts"},
      // Another host, port or scheme, or a path outside the archive: dropped.
      {"http://198.51.100.9/c/seg.ts?token=U", std::nullopt, std::nullopt},
      {"//198.51.100.9:8080/c/seg.ts", std::nullopt, std::nullopt},
      {"http://127.0.0.1:8081/c/seg.ts", std::nullopt, std::nullopt},
      {"https://127.0.0.1:8080/c/seg.ts", std::nullopt, std::nullopt},
      {"http://user@127.0.0.1:8080/c/seg.ts", std::nullopt, std::nullopt},
      {"../other/seg.ts", std::nullopt, std::nullopt},
      {"/cc/seg.ts", std::nullopt, std::nullopt},
      {"file:///etc/passwd.ts", std::nullopt, std::nullopt},
      // Names the viewer's playlist would read as another scheme, another host, this
      // server's root or a step up: dropped.
      {"/c/http://198.51.100.9/seg.ts", std::nullopt, std::nullopt},
      {"/c/li.0.0.1:81/live/b.ts", std::nullopt, std::nullopt},
      {"/c///198.51.100.9/seg.ts", std::nullopt, std::nullopt},
      {"/c//seg.ts", std::nullopt, std::nullopt},
      {"%2e%2e/seg.ts", std::nullopt, std::nullopt},
      {"a:b.ts", std::nullopt, std::nullopt},
      {"a/b:c.ts?token=U", "a/b:c.ts", "a/b:c.ts?token=U"},
  };
  for (const auto& c : cases) {
    auto e = resolve_upstream_entry(base, c.line);
    EXPECT_EQ(e.has_value(), c.local.has_value()) << c.line;
    // A mismatch in presence has been reported just above; going on would dereference an empty
    // optional.
    if (!e || !c.local) continue;
    EXPECT_EQ(e->local_name, *c.local) << c.line;
    EXPECT_EQ(e->source_name, *c.source) << c.line;
  }
}

// Calls the viewer handlers directly, with a scripted HTTP server as the channel's source.
// playlist() finds the channel by its name "c" in the state, while segment() passes config_
// itself, so the two must describe the same channel.
class ArchiveProxyTest : public DeliveryEnv {
 protected:
  ArchiveProxyTest() {
    // Works on a copy of the base fixture's state, so the members replaced below do not change the
    // object DeliveryEnv holds.
    auto st = std::make_shared<server::ServerState>(*DeliveryEnv::state());
    st->archive_proxy = std::make_shared<archive::ProxyState>();
    // The client set is copied too, so that swapping archive_proxy leaves the set in the base
    // state as it was.
    auto clients = std::make_shared<server::HttpClients>(*st->http_clients);
    clients->archive_proxy = http::Client::create(rt().executor(), {.timeout = std::chrono::seconds(10),
                                                                    .max_idle_connections = 20})
                                 .value();
    st->http_clients = clients;
    // A counter of its own, starting at zero, lets a test compare the total with the bytes its own
    // upstream replies carry.
    st->total_incoming_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
    state_ = st;
    // Ten minutes back, so that all the offsets used from it (6, 12, 30 and 42 seconds) still name
    // seconds in the past.
    start_ = runtime::unix_seconds(std::chrono::system_clock::now()) - 600;
    config::StreamConfig cfg;
    cfg.name = "c";
    cfg.title = "c";
    // The folder "/c" of this URL becomes the upstream base and its token the one sent upstream.
    // It differs from the viewer's kToken, so a test can tell which of the two went where.
    cfg.source_urls = {upstream.url("/c/index.m3u8?token=SRC-TOKEN-1234")};
    cfg.is_active = true;
    cfg.status = "on_request";
    cfg.archive_proxy_source = true;
    auto h = rt().block_on(channel::StreamHandle::create(
        cfg, archive::ArchiveLayout{.archive_paths = {(dir_.path() / "archive").string()},
                                    .index_root = dir_.path() / "indexes"}));
    state_->streams->insert("c", h);
    config_ = cfg;
  }

  // Dereferences without a check, so t must be a second for which a segment name can be built.
  std::string name_at(std::int64_t t) const { return *archive::build_archive_segment_name(t); }
  // The path the proxy is expected to request upstream; its start and "60" must match the
  // arguments in playlist().
  std::string playlist_path() const { return fmt::format("/c/video-{}-60.m3u8", start_); }

  http::Outcome playlist() {
    auto q = parse_viewer_query(kTokenQuery);
    http::HeaderMap headers;
    return run(handle_archive_request("c", start_, "60", std::nullopt, q.value_or(ViewerQuery{}),
                                      peer("192.0.2.7", 50412), std::move(headers), state_));
  }
  // No playlist is needed first. Whether a mapping for the name exists depends on whether the test
  // called playlist() before.
  std::expected<config::Bytes, http::Rejection> segment(const std::string& name) {
    return run(handle_archive_segment_request(config_, name, kToken, peer("192.0.2.7", 50412), "TestPlayer/1.0",
                                              state_));
  }
  static std::string text_of(const config::Bytes& b) { return std::string(b.view()); }

  // Members are destroyed in reverse order, so this fixture's reference to the state goes before
  // the temporary folder and the server do.
  FakeHttpServer upstream;
  pelorin::test::TempDir dir_{"pelorin-archive-proxy"};
  std::shared_ptr<server::ServerState> state_;
  config::StreamConfig config_;
  std::int64_t start_ = 0;
};

// Names whose second the clock cannot hold (up to the year 9999 the calendar
// allows) come from an upstream line or a viewer: they are refused like any
// malformed name, never turned into a time that overflows.
TEST_F(ArchiveProxyTest, TimesPastTheClockAreRefusedLikeMalformedNames) {
  const std::string far = "dvr-9999/12/31/23/59/59-05000.ts";
  const std::string s1 = name_at(start_);
  // The far name is listed first, ahead of an ordinary one, which makes it the segment the proxy
  // fetches ahead.
  upstream.on("GET", playlist_path(),
              Reply::text(200, fmt::format("#EXTM3U\n#EXTINF:5.0,\n{}\n#EXTINF:5.0,\n{}\n#EXT-X-ENDLIST\n", far, s1),
                          "application/vnd.apple.mpegurl"));
  upstream.on("GET", "/c/" + far, Reply::text(200, std::string(188, 'f'), "video/mp2t"));
  upstream.on("GET", "/c/" + s1, Reply::text(200, std::string(188, 'a'), "video/mp2t"));
  auto reply = playlist();
  ASSERT_TRUE(reply) << reply.error().debug_string();
  EXPECT_EQ(reply->status, 200);
  // The line is listed although its time cannot be held: listing goes by the upstream line, not by
  // a converted time.
  EXPECT_NE(body_of(*reply).find(far + "?token="), std::string::npos) << body_of(*reply);
  // Through its mapping the listed name still plays; cached by the time it is fetched.
  auto mapped = segment(far);
  ASSERT_TRUE(mapped) << mapped.error().debug_string();
  EXPECT_EQ(text_of(*mapped), std::string(188, 'f'));
  // Without a mapping only its time could name it upstream: refused.
  for (const std::string name : {"dvr-9000/01/01/00/00/00-05000.ts", "dvr-2263/01/01/00/00/00-05000.ts",
                                 "dvr-1677/01/01/00/00/00-05000.ts"}) {
    // A system clock of 64-bit nanoseconds runs from September 1677 to April 2262, so these names
    // fall just below, just above and far above it.
    auto direct = segment(name);
    ASSERT_FALSE(direct) << name;
    // The same text as a plain not-found, so the reply does not show that the time was the reason.
    EXPECT_EQ(direct.error().debug_string(), http::Rejection::not_found().debug_string()) << name;
    EXPECT_TRUE(upstream.requests_to("/c/" + name).empty()) << name;
  }
}

TEST_F(ArchiveProxyTest, PlaylistListsLocalNamesWithTheViewersTokenAndSegmentsComeThroughOnce) {
  const std::string s1 = name_at(start_), s2 = name_at(start_ + 6), s3 = name_at(start_ + 12);
  // Four entries: s1, the same name on a foreign host, s2 with its own duration, and s3 with no
  // #EXTINF. The foreign line has to vanish together with its 6.0.
  upstream.on("GET", playlist_path(),
              Reply::text(200,
                          fmt::format("#EXTM3U\n#EXT-X-TARGETDURATION:6\n#EXTINF:5.96,\n{}?token=SRC-TOKEN-1234\n"
                                      "#EXTINF:6.0,\nhttp://198.51.100.9/c/{}?token=SRC-TOKEN-1234\n"
                                      "#EXTINF:2.5,\n{}\n{}\n#EXT-X-ENDLIST\n",
                                      s1, s1, s2, s3),
                          "application/vnd.apple.mpegurl"));
  for (auto [name, fill] : {std::pair{s1, 'a'}, std::pair{s2, 'b'}, std::pair{s3, 'c'}}) {
    Reply r = Reply::text(200, std::string(188 * 3, fill), "video/mp2t");
    // The delay holds the upstream reply open while the five viewer threads start, so their
    // requests overlap. With an instant reply the later ones could be answered from the cache and
    // prove nothing about shared fetches.
    if (name == s2) r.delay = std::chrono::milliseconds(300);
    upstream.on("GET", "/c/" + name, r);
  }

  auto reply = playlist();
  ASSERT_TRUE(reply) << reply.error().debug_string();
  EXPECT_EQ(reply->status, 200);
  // Durations get three decimals: 5.96 becomes 5.960. s3 has none of its own and is given 6.000,
  // equal to the target duration. Upstream sent no date, so the requested start is used, and each
  // name carries the viewer's token in place of the source's.
  const std::string want = fmt::format(
      "#EXTM3U\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-TARGETDURATION:6\n#EXT-X-VERSION:3\n#EXT-X-MEDIA-SEQUENCE:0\n"
      "#EXT-X-PROGRAM-DATE-TIME:{}\n#EXTINF:5.960,\n{}?token={}\n#EXTINF:2.500,\n{}?token={}\n"
      "#EXTINF:6.000,\n{}?token={}\n#EXT-X-ENDLIST\n",
      runtime::rfc3339(std::chrono::system_clock::time_point(std::chrono::seconds(start_))), s1, kToken, s2, kToken,
      s3, kToken);
  EXPECT_EQ(body_of(*reply), want);

  // The upstream saw the source token only, on the playlist and the pre-cached first segment.
  auto asked = upstream.requests_to(playlist_path());
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].query, "token=SRC-TOKEN-1234");
  // The fetch ahead can still be under way when the playlist returns, so wait for it before going
  // through the recorded requests.
  ASSERT_TRUE(upstream.wait_for_requests(1, std::chrono::seconds(5), "/c/" + s1));
  for (const auto& r : upstream.requests()) {
    EXPECT_EQ(r.query, "token=SRC-TOKEN-1234") << r.target;
    EXPECT_EQ(r.header("user-agent"), std::nullopt) << r.target;
  }

  // The first segment is served from the pre-cache; five viewers asking for the
  // second at once cause one upstream fetch, and all get its bytes.
  auto first = segment(s1);
  ASSERT_TRUE(first) << first.error().debug_string();
  EXPECT_EQ(text_of(*first), std::string(188 * 3, 'a'));
  // Still one request: the viewer's own call did not cause a second fetch.
  EXPECT_EQ(upstream.requests_to("/c/" + s1).size(), 1u);

  upstream.clear_requests();
  std::vector<std::thread> viewers;
  // Each slot starts as an error because std::expected has to hold something. Every thread writes
  // only its own slot, so no lock is needed, and the results are read only after the joins.
  std::vector<std::expected<config::Bytes, http::Rejection>> got(5, std::unexpected(http::Rejection::not_found()));
  // i is captured by value, as the loop changes it while the threads run.
  for (int i = 0; i < 5; ++i) viewers.emplace_back([&, i] { got[i] = segment(s2); });
  for (auto& t : viewers) t.join();
  for (auto& g : got) {
    ASSERT_TRUE(g) << g.error().debug_string();
    EXPECT_EQ(text_of(*g), std::string(188 * 3, 'b'));
  }
  EXPECT_EQ(upstream.requests_to("/c/" + s2).size(), 1u);
  // Serving the second pre-loads the third; its bytes are counted once they have come in.
  EXPECT_TRUE(upstream.wait_for_requests(1, std::chrono::seconds(5), "/c/" + s3));
  // Three segments of three 188-byte packets make 3 * 564 = 1692 bytes.
  const auto all_counted = [&] { return state_->total_incoming_bytes->load() >= 3u * 188 * 3; };
  EXPECT_TRUE(pelorin::test::eventually(all_counted, std::chrono::seconds(10), std::chrono::milliseconds(10)))
      << state_->total_incoming_bytes->load();
}

TEST_F(ArchiveProxyTest, UnmappedNamesAreFetchedByTheirTimeOnly) {
  // No playlist was requested in this test, so the proxy has only the time in the name to go by.
  const std::string s = name_at(start_ + 30);
  upstream.on("GET", "/c/" + s, Reply::text(200, std::string(188, 'z'), "video/mp2t"));
  auto got = segment(s);
  ASSERT_TRUE(got) << got.error().debug_string();
  EXPECT_EQ(text_of(*got), std::string(188, 'z'));
  auto asked = upstream.requests_to("/c/" + s);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].query, "token=SRC-TOKEN-1234");

  // A name without a time never reaches the upstream.
  upstream.clear_requests();
  auto bad = segment("dvr-index.ts");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is_not_found());
  // Counts requests on every path, so a fetch under some other name would show up too.
  EXPECT_EQ(upstream.request_count(), 0u);
}

TEST_F(ArchiveProxyTest, UpstreamFaultsGetTheirReplies) {
  const std::string path = playlist_path();
  // script installs the fault only when its turn comes; all cases share one path, so each replaces
  // the one before.
  struct Case {
    std::string what;
    std::function<void()> script;
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {"404", [&] { upstream.on("GET", path, Reply::text(404, "no")); }, "Source returned status: 404 Not Found"},
      {"redirect loop",
       [&] { upstream.on("GET", path, Reply{.status = 302, .body = "", .headers = {{"Location", path}}}); },
       "Failed to fetch source playlist: "},
      {"redirect to ftp",
       [&] { upstream.on("GET", path, Reply{.status = 302, .body = "", .headers = {{"Location", "ftp://127.0.0.1/x"}}}); },
       "Failed to fetch source playlist: "},
      {"oversize", [&] { upstream.on("GET", path, Reply::text(200, std::string(kProxyPlaylistCap + 1, '#'))); },
       "Failed to "},
      {"dropped", [&] { upstream.on("GET", path, Reply::fault_reply(Reply::Fault::close_immediately)); },
       "Failed to fetch source playlist: "},
  };
  for (const auto& c : cases) {
    c.script();
    // Cleared for each case, so the redirect count below covers this request alone.
    upstream.clear_requests();
    auto reply = playlist();
    ASSERT_FALSE(reply) << c.what;
    EXPECT_TRUE(message_of(reply).starts_with(c.message_start)) << c.what << ": " << message_of(reply);
    // The source token is part of the URL being fetched, so an error text that quotes that URL
    // would show it to the viewer.
    EXPECT_EQ(message_of(reply).find("SRC-TOKEN-1234"), std::string::npos) << message_of(reply);
    if (c.what == "redirect loop") {
      // Eleven is the first request plus ten followed redirects.
      EXPECT_LE(upstream.requests_to(path).size(), 11u);
    }
  }

  // Garbage: no segment lines, an empty finished playlist.
  upstream.on("GET", path, Reply::text(200, std::string("\x01\xff garbage\n<html>", 17)));
  auto garbage = playlist();
  ASSERT_TRUE(garbage) << garbage.error().debug_string();
  // The header runs straight into the end tag, with no #EXTINF between. A 200 reply with unusable
  // content is a success with nothing in it, not an upstream fault.
  EXPECT_TRUE(body_of(*garbage).ends_with("#EXT-X-MEDIA-SEQUENCE:0\n" +
                                          fmt::format("#EXT-X-PROGRAM-DATE-TIME:{}\n", runtime::rfc3339(
                                              std::chrono::system_clock::time_point(std::chrono::seconds(start_)))) +
                                          "#EXT-X-ENDLIST\n"))
      << body_of(*garbage);

  // A segment above the size cap is never served.
  const std::string big = name_at(start_ + 42);
  // One byte above the cap, the smallest size that must be refused.
  upstream.on("GET", "/c/" + big, Reply::text(200, std::string(kProxySegmentCap + 1, 'G'), "video/mp2t"));
  auto seg = segment(big);
  ASSERT_FALSE(seg);
  EXPECT_TRUE(seg.error().is_not_found());

  // A stalled upstream ends the playlist request after its 10 s limit.
  upstream.on("GET", path, Reply::fault_reply(Reply::Fault::stall_before_status));
  // The fixture's proxy client has a 10 s timeout, so this call holds the test up for about that
  // long.
  auto stalled = playlist();
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(message_of(stalled).starts_with("Failed to fetch source playlist: ")) << message_of(stalled);
}


// A channel that records and proxies at once, named as channels must be so its
// archive paths exist: a window it never recorded comes from upstream, playlist
// and segments alike; a second it recorded plays from its own files, even beside
// a damaged index file of another hour.
class RecordingProxyTest : public ArchiveProxyTest {
 protected:
  // Runs after the base constructor, so channel "c" is registered as well. Both channels use the
  // same archive and index folders and differ by name.
  RecordingProxyTest() {
    config::StreamConfig cfg = config_;
    cfg.name = "chan";
    cfg.title = "chan";
    cfg.source_urls = {upstream.url("/chan/index.m3u8?token=SRC-TOKEN-1234")};
    cfg.enable_archive = true;
    cfg.archive_proxy_source = true;
    handle_ = rt().block_on(channel::StreamHandle::create(
        cfg, archive::ArchiveLayout{.archive_paths = {(dir_.path() / "archive").string()},
                                    .index_root = dir_.path() / "indexes"}));
    state_->streams->insert("chan", handle_);
    // From here segment() works on "chan". playlist() and playlist_path() still say "c", so tests
    // of this class use chan_playlist() instead.
    config_ = cfg;
  }
  http::Outcome chan_playlist(std::int64_t start) {
    auto q = parse_viewer_query(kTokenQuery);
    return run(handle_archive_request("chan", start, "60", std::nullopt, q.value_or(ViewerQuery{}),
                                      peer("192.0.2.7", 50412), http::HeaderMap{}, state_));
  }
  // Records one segment now; its second.
  std::int64_t record(char fill) {
    std::vector<std::uint8_t> data(188 * 4, static_cast<std::uint8_t>(fill));
    // 0x47 is the sync byte that opens each 188-byte MPEG-TS packet. It overwrites the fill at
    // index 0, which is why the tests look at byte 1 to recognise a recording.
    for (std::size_t i = 0; i < data.size(); i += 188) data[i] = 0x47;
    auto r = run(archive::archive_segment(handle_->archive_manager->manager, config::Bytes(std::move(data)), "seg",
                                          5.0));
    // An EXPECT, because ASSERT macros return without a value and cannot be used in a function
    // that returns one.
    EXPECT_TRUE(r.has_value()) << r.error();
    const auto files = *archive::hour_files((dir_.path() / "archive").string(), dir_.path() / "indexes", "chan",
                                            *archive::hour_stamp(runtime::unix_seconds(std::chrono::system_clock::now())));
    const auto lines = pelorin::test::read_lines(files.segidx);
    // The second is read back from the last index line instead of the clock, so name_at() of it
    // matches what the archive stored. The index must hold at least one line.
    return archive::parse_segidx_line(lines.back())->timestamp;
  }
  std::shared_ptr<channel::StreamHandle> handle_;
};

TEST_F(RecordingProxyTest, AWindowNeverRecordedComesFromUpstreamAndARecordedSecondStaysLocal) {
  // Recording first gives the channel a local archive, so the window at start_ tests missing
  // coverage rather than an empty archive.
  const std::int64_t here = record('L');
  const std::string s1 = name_at(start_), s2 = name_at(start_ + 6);
  upstream.on("GET", fmt::format("/chan/video-{}-60.m3u8", start_),
              Reply::text(200, fmt::format("#EXTM3U\n#EXTINF:6.0,\n{}\n#EXTINF:6.0,\n{}\n#EXT-X-ENDLIST\n", s1, s2),
                          "application/vnd.apple.mpegurl"));
  upstream.on("GET", "/chan/" + s1, Reply::text(200, std::string(188 * 2, 'a'), "video/mp2t"));
  upstream.on("GET", "/chan/" + s2, Reply::text(200, std::string(188 * 2, 'b'), "video/mp2t"));

  auto reply = chan_playlist(start_);
  ASSERT_TRUE(reply) << reply.error().debug_string();
  EXPECT_NE(body_of(*reply).find(s2 + "?token="), std::string::npos) << body_of(*reply);
  for (auto [name, fill] : {std::pair{s1, 'a'}, std::pair{s2, 'b'}}) {
    auto got = segment(name);
    ASSERT_TRUE(got) << name << ": " << got.error().debug_string();
    EXPECT_EQ(text_of(*got), std::string(188 * 2, fill)) << name;
  }
  // One request in all, whether s2 was fetched ahead or for the viewer.
  EXPECT_EQ(upstream.requests_to("/chan/" + s2).size(), 1u);

  // A damaged index file of another hour in the same day folder changes nothing.
  const auto files = *archive::hour_files((dir_.path() / "archive").string(), dir_.path() / "indexes", "chan",
                                          *archive::hour_stamp(here));
  // 99 is no hour of the day, so this file cannot overwrite a real hour's index, and "x,y" is not
  // a usable index line.
  pelorin::test::write_file(files.index_day_dir / "99.idx", "x,y");
  auto own = segment(name_at(here));
  ASSERT_TRUE(own) << own.error().debug_string();
  // 752 bytes is the size record() writes; the upstream segments here have 376, so size and fill
  // both point to the local file.
  EXPECT_EQ(own->size(), 188u * 4);
  EXPECT_EQ(static_cast<char>(own->span()[1]), 'L');
  EXPECT_TRUE(upstream.requests_to("/chan/" + name_at(here)).empty());
}

// The local archive serves a window only when its playlist of that window would list
// something: a window that starts before the local recording (its playlist would be
// empty) comes from upstream, playlist and segments alike; a window starting at the
// recording stays local.
TEST_F(RecordingProxyTest, AWindowStartingBeforeTheLocalRecordingComesFromUpstream) {
  const std::int64_t here = record('L');
  // The window opens 30 seconds before the recording and overlaps it. Having some local data
  // inside the window is therefore not enough to serve it locally.
  const std::int64_t start = here - 30;
  const std::string s1 = name_at(start), s2 = name_at(start + 6);
  upstream.on("GET", fmt::format("/chan/video-{}-60.m3u8", start),
              Reply::text(200, fmt::format("#EXTM3U\n#EXTINF:6.0,\n{}\n#EXTINF:6.0,\n{}\n#EXT-X-ENDLIST\n", s1, s2),
                          "application/vnd.apple.mpegurl"));
  upstream.on("GET", "/chan/" + s1, Reply::text(200, std::string(188 * 2, 'a'), "video/mp2t"));
  upstream.on("GET", "/chan/" + s2, Reply::text(200, std::string(188 * 2, 'b'), "video/mp2t"));

  auto reply = chan_playlist(start);
  ASSERT_TRUE(reply) << reply.error().debug_string();
  const std::string text(body_of(*reply));
  EXPECT_NE(text.find(s1 + "?token="), std::string::npos) << text;
  EXPECT_NE(text.find(s2 + "?token="), std::string::npos) << text;
  // The names listed could only have come from this single upstream playlist request.
  EXPECT_EQ(upstream.requests_to(fmt::format("/chan/video-{}-60.m3u8", start)).size(), 1u);
  for (auto [name, fill] : {std::pair{s1, 'a'}, std::pair{s2, 'b'}}) {
    auto got = segment(name);
    ASSERT_TRUE(got) << name << ": " << got.error().debug_string();
    EXPECT_EQ(text_of(*got), std::string(188 * 2, fill)) << name;
  }

  // From the recorded second on, the local archive lists it and upstream is not asked.
  auto own = chan_playlist(here);
  ASSERT_TRUE(own) << own.error().debug_string();
  EXPECT_NE(std::string(body_of(*own)).find(name_at(here) + "?token="), std::string::npos) << body_of(*own);
  // The window starting at the recorded second has no scripted upstream reply either, so the list
  // above must have been built from the local index.
  EXPECT_TRUE(upstream.requests_to(fmt::format("/chan/video-{}-60.m3u8", here)).empty());
  auto local = segment(name_at(here));
  ASSERT_TRUE(local) << local.error().debug_string();
  // The fill written by record() shows that the bytes are the recording's own, even after upstream
  // segments of this channel were served.
  EXPECT_EQ(static_cast<char>(local->span()[1]), 'L');
}

}  // namespace
}  // namespace pelorin::viewer::test
