/*
 * Runs the live HLS, TS and DASH sources, the faulty upstream and the media generator, and checks
 * what a client gets from them. Live tests first wait until the source is ready, since its output
 * appears only after ffmpeg has started producing, and print the ffmpeg log when that fails.
 * Content is then checked in two ways: raw replies through the HTTP client, and stream layout
 * through ffprobe. Pausing and stopping are observed through changes in the playlist or in an open
 * body.
 */
#include <gtest/gtest.h>

#include "harness/http_client.hpp"
#include "harness/live_sources.hpp"
#include "harness/media.hpp"
#include "harness/net.hpp"

namespace pelorin::test {
namespace {

TEST(LiveHlsSource, ServesAPlayableSlidingPlaylist) {
  LiveHlsSource src({.media = {.audio_languages = {"eng", "deu"}}, .program_date_time = true});
  ASSERT_TRUE(src.wait_ready(2)) << src.ffmpeg_log();
  auto resp = http_get(src.url());
  ASSERT_EQ(resp.status, 200) << resp.error;
  EXPECT_TRUE(resp.body.starts_with("#EXTM3U"));
  EXPECT_NE(resp.body.find("#EXT-X-PROGRAM-DATE-TIME"), std::string::npos);
  EXPECT_EQ(src.channel_url().substr(0, 6), "hls://");

  auto probe = ffprobe(src.url());
  auto video = probe_streams(probe, "video");
  ASSERT_EQ(video.size(), 1u);
  EXPECT_EQ(video[0]["codec_name"], "h264");
  EXPECT_EQ(probe_streams(probe, "audio").size(), 2u);

  // ffmpeg's HLS reader drops stream tags; a segment keeps its language tags.
  // The newest segment stays on the server longest (older ones are deleted as the window slides).
  const auto playlist = src.playlist();
  // The last seg_ in the playlist starts the newest segment's name, and the cut at the line end
  // leaves just the file name.
  auto newest = playlist.substr(playlist.rfind("seg_"));
  newest = newest.substr(0, newest.find('\n'));
  auto segment = ffprobe(src.http().url("/live/" + newest));
  auto audio = probe_streams(segment, "audio");
  ASSERT_EQ(audio.size(), 2u);
  EXPECT_EQ(audio[1]["tags"]["language"], "deu");
}

TEST(LiveHlsSource, MediaSequenceAdvancesAndFreezesWhilePaused) {
  LiveHlsSource src({.list_size = 3});
  ASSERT_TRUE(src.wait_ready(3)) << src.ffmpeg_log();
  auto sequence = [&] {
    auto pl = src.playlist();
    auto pos = pl.find("#EXT-X-MEDIA-SEQUENCE:");
    // 22 is the length of the tag including its colon, so parsing starts at the number. A playlist
    // without the tag gives -1.
    return pos == std::string::npos ? -1 : std::stoi(pl.substr(pos + 22));
  };
  const int first = sequence();
  // The sequence number rises when the oldest segment leaves the window, so this also shows that
  // the playlist slides.
  ASSERT_TRUE(eventually([&] { return sequence() > first; }, 10s));
  src.pause();
  std::this_thread::sleep_for(300ms);  // a segment being written finishes or not; either way it then stays
  const auto frozen = src.playlist();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(src.playlist(), frozen);
  src.resume();
  EXPECT_TRUE(eventually([&] { return src.playlist() != frozen; }, 10s));
}

TEST(LiveHlsSource, GracefulStopEndsThePlaylist) {
  LiveHlsSource src;
  ASSERT_TRUE(src.wait_ready(1)) << src.ffmpeg_log();
  src.stop(true);
  // The playlist stays readable after the stop, and the end tag tells players that no more
  // segments will follow.
  EXPECT_NE(src.playlist().find("#EXT-X-ENDLIST"), std::string::npos);
}

TEST(LiveTsSource, EveryClientGetsLiveTsFromAPacketBoundary) {
  LiveTsSource src;
  ASSERT_TRUE(src.wait_ready()) << src.ffmpeg_log();
  // A live body does not end by itself, so the request stops at 200 packets of 188 bytes, 37600 in
  // all.
  auto a = http_request({.url = src.url(), .timeout = 10s, .max_body = 188 * 200});
  auto b = http_request({.url = src.url(), .timeout = 10s, .max_body = 188 * 200});
  for (const auto* r : {&a, &b}) {
    ASSERT_TRUE(r->ok()) << r->error;
    EXPECT_EQ(r->header("content-type"), "video/mp2t");
    ASSERT_EQ(r->body.size(), 188u * 200);
    // 0x47 is the sync byte that opens a TS packet. Finding it at offsets 0, 188, 376 and so on
    // proves that the body began on a packet boundary.
    for (std::size_t i = 0; i < r->body.size(); i += 188) ASSERT_EQ(r->body[i], 0x47) << "at " << i;
  }
  EXPECT_EQ(src.channel_url().substr(0, 9), "tshttp://");
}

TEST(LiveTsSource, IsPlayableOverHttp) {
  LiveTsSource src({.media = {.audio_languages = {"eng", "fra"}}});
  ASSERT_TRUE(src.wait_ready()) << src.ffmpeg_log();
  auto probe = ffprobe(src.url());
  EXPECT_EQ(probe_streams(probe, "video").size(), 1u);
  EXPECT_EQ(probe_streams(probe, "audio").size(), 2u);
}

TEST(LiveTsSource, PauseStallsTheBodyAndStopEndsIt) {
  LiveTsSource src;
  ASSERT_TRUE(src.wait_ready()) << src.ffmpeg_log();
  src.pause();
  std::this_thread::sleep_for(300ms);
  auto stalled = http_request({.url = src.url(), .timeout = 700ms});
  EXPECT_EQ(stalled.status, 200);
  EXPECT_FALSE(stalled.ok());  // timed out with the connection still open
  // The source had already produced data, so an empty body shows that a new client is not sent
  // earlier bytes.
  EXPECT_TRUE(stalled.body.empty());
  src.resume();
  // The request below blocks until the body ends, so the stop has to come from another thread. An
  // ok result then means a regular end of the body, not the 10 s timeout.
  std::thread stopper([&] {
    std::this_thread::sleep_for(500ms);
    src.stop();
  });
  auto ended = http_request({.url = src.url(), .timeout = 10s});
  stopper.join();
  EXPECT_TRUE(ended.ok()) << ended.error;
  EXPECT_EQ(ended.status, 200);
}

TEST(LiveDashSource, ServesAPlayableDynamicManifest) {
  LiveDashSource src({.media = {.audio_languages = {"eng"}}});
  ASSERT_TRUE(src.wait_ready(2)) << src.ffmpeg_log();
  auto resp = http_get(src.url());
  ASSERT_EQ(resp.status, 200) << resp.error;
  EXPECT_EQ(resp.header("content-type"), "application/dash+xml");
  EXPECT_NE(resp.body.find("type=\"dynamic\""), std::string::npos);
  // Players need the initialization segment before any media segment, so it must be served as
  // well.
  EXPECT_EQ(http_get(src.http().url("/live/init-0.m4s")).status, 200);
  auto probe = ffprobe(src.url());
  EXPECT_EQ(probe_streams(probe, "video").size(), 1u);
  EXPECT_EQ(probe_streams(probe, "audio").size(), 1u);
  EXPECT_EQ(src.channel_url().substr(0, 7), "dash://");
}

// Separates the faults by what the client can still see: a full reply with the wrong content, a
// status with a missing or short body, or no status at all. Each upstream lives in its own block
// and is gone before the next one starts.
TEST(FaultyUpstream, EachKindMisbehavesAsNamed) {
  using K = FaultyUpstream::Kind;
  {
    FaultyUpstream up(K::html_instead_of_media);
    auto r = http_get(up.url());
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.header("content-type")->starts_with("text/html"));
    EXPECT_NE(r.body.find("<html>"), std::string::npos);
    EXPECT_THROW(ffprobe(up.url(), 10s), std::runtime_error);
  }
  {
    FaultyUpstream up(K::empty_playlist);
    auto r = http_get(up.url());
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body.starts_with("#EXTM3U"));
    EXPECT_EQ(r.body.find("#EXTINF"), std::string::npos);
  }
  {
    FaultyUpstream up(K::http_error, 503);
    // The path is arbitrary: this kind answers with the chosen status for more than its own
    // address.
    EXPECT_EQ(http_get(up.url("/any/path.ts")).status, 503);
  }
  {
    FaultyUpstream up(K::stall_before_status);
    auto r = http_get(up.url(), 300ms);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.status, 0);
  }
  {
    FaultyUpstream up(K::stall_after_headers);
    auto r = http_get(up.url(), 300ms);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.status, 200);
  }
  {
    FaultyUpstream up(K::truncated_body);
    auto r = http_get(up.url(), 2s);
    EXPECT_FALSE(r.ok());
    // Exactly 50 whole packets, 9400 bytes, arrive before the body breaks off.
    EXPECT_EQ(r.body.size(), 188u * 50);
  }
  {
    FaultyUpstream up(K::close_immediately);
    EXPECT_EQ(http_get(up.url(), 2s).status, 0);
  }
  EXPECT_EQ(http_get(dead_url(), 2s).status, 0);
}

TEST(Media, TwoLanguageTsFileIsMadeOnceAndReused) {
  MediaSpec spec{.duration_seconds = 2, .audio_languages = {"eng", "deu"}};
  auto first = make_media(spec);
  auto second = make_media(spec);
  EXPECT_EQ(first, second);
  auto probe = ffprobe(first.string());
  EXPECT_EQ(probe["format"]["format_name"], "mpegts");
  // ffprobe reports the duration as a JSON string, hence the conversion. The tolerance allows for
  // streams that do not end exactly at 2 s.
  EXPECT_NEAR(std::stod(probe["format"]["duration"].get<std::string>()), 2.0, 0.2);
  auto audio = probe_streams(probe, "audio");
  ASSERT_EQ(audio.size(), 2u);
  EXPECT_EQ(audio[0]["tags"]["language"], "eng");
  EXPECT_EQ(audio[1]["tags"]["language"], "deu");
  EXPECT_EQ(audio[0]["codec_name"], "aac");
}

TEST(Media, AudioOnlyAndOtherContainers) {
  auto audio_only = make_media({.duration_seconds = 1, .video = false, .audio_languages = {""}});
  auto p = ffprobe(audio_only.string());
  EXPECT_EQ(probe_streams(p, "video").size(), 0u);
  EXPECT_EQ(probe_streams(p, "audio").size(), 1u);

  // An empty language list produces a file with no audio stream at all.
  auto mp4 = make_media({.duration_seconds = 1, .audio_languages = {}, .format = "mp4", .extension = ".mp4"});
  auto q = ffprobe(mp4.string());
  // ffprobe names this container with a comma-separated list of related formats, so the test
  // searches for mp4 instead of comparing the whole name.
  EXPECT_NE(q["format"]["format_name"].get<std::string>().find("mp4"), std::string::npos);
  EXPECT_EQ(probe_streams(q, "audio").size(), 0u);
}

}  // namespace
}  // namespace pelorin::test
