/*
 * Runs ffmpeg as a real-time encoder and puts its output behind a FakeHttpServer, so that tests
 * have live upstreams to pause, resume and end. The HLS and DASH sources share a temporary folder
 * between the two: ffmpeg writes files there and the server hands them out. The continuous TS
 * source has no files; ffmpeg's stdout goes through a callback into a ByteFeed that the HTTP reply
 * streams from. Each constructor sets up its route before starting ffmpeg and returns without
 * waiting for media, so call wait_ready before relying on content. FaultyUpstream needs no encoder
 * and gives one fixed bad reply.
 */
#include "harness/live_sources.hpp"

#include <signal.h>

#include <fmt/format.h>
#include <sstream>
#include <stdexcept>

namespace pelorin::test {

std::string with_scheme(std::string_view http_url, std::string_view scheme) {
  auto colon = http_url.find("://");
  if (colon == std::string_view::npos) throw std::invalid_argument("not a URL: " + std::string(http_url));
  return std::string(scheme) + std::string(http_url.substr(colon));
}

namespace {

std::unique_ptr<ChildProcess> start_ffmpeg(std::vector<std::string> args, std::function<void(std::string_view)> on_out = {}) {
  std::vector<std::string> argv = {"ffmpeg"};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<ChildProcess>(ChildSpec{.argv = std::move(argv), .on_stdout = std::move(on_out)});
}

int gop_for(const LiveOptions& o) {
  // Segments can only start on a key frame, so the key frame distance is set to one segment,
  // rounded to whole frames: 1.0 s at 25 fps gives 25, 0.5 s gives 13. Very short segments would
  // round to 0, hence the minimum of 1. The result replaces any gop_frames the caller set.
  return std::max(1, static_cast<int>(o.segment_seconds * o.media.frame_rate + 0.5));
}

std::size_t count_media_lines(const std::string& playlist) {
  std::istringstream in(playlist);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // In an HLS playlist a line that is neither blank nor a tag or comment is a URI, one for each
    // segment.
    if (!line.empty() && line[0] != '#') ++n;
  }
  return n;
}

}  // namespace

// ---- HLS ----

LiveHlsSource::LiveHlsSource(LiveOptions o) : dir_("pelorin-hls") {
  http_.serve_directory("/live/", dir_.path());
  o.media.gop_frames = gop_for(o);
  auto args = lavfi_encode_args(o.media, true);
  // delete_segments removes files that have left the playlist, so a long run does not fill the
  // disk. temp_file writes under a temporary name and renames when done, so the server does not
  // hand out half a segment.
  std::string flags = "delete_segments+temp_file";
  if (o.program_date_time) flags += "+program_date_time";
  args.insert(args.end(), o.media.extra_args.begin(), o.media.extra_args.end());
  args.insert(args.end(), {"-f", "hls", "-hls_time", fmt::format("{}", o.segment_seconds), "-hls_list_size",
                           std::to_string(o.list_size), "-hls_flags", flags, "-hls_segment_filename",
                           (dir_.path() / "seg_%05d.ts").string(), (dir_.path() / "index.m3u8").string()});
  ffmpeg_ = start_ffmpeg(std::move(args));
}

LiveHlsSource::~LiveHlsSource() { ffmpeg_.reset(); }

std::string LiveHlsSource::url() const { return http_.url("/live/index.m3u8"); }
std::string LiveHlsSource::playlist() const { return read_file(dir_.path() / "index.m3u8"); }
std::size_t LiveHlsSource::segment_count() const { return count_media_lines(playlist()); }

bool LiveHlsSource::wait_ready(std::size_t segments, Duration timeout) const {
  // Reads the playlist afresh on each try. The muxer lists at most list_size segments, so with the
  // default of 6, waiting for 7 runs into the timeout.
  return eventually([&] { return segment_count() >= segments; }, timeout, std::chrono::milliseconds(100));
}

void LiveHlsSource::pause() { ffmpeg_->signal(SIGSTOP); }
void LiveHlsSource::resume() { ffmpeg_->signal(SIGCONT); }
void LiveHlsSource::stop(bool graceful) {
  if (graceful) {
    // A paused ffmpeg would not act on SIGINT until it is continued, so it is woken first.
    ffmpeg_->signal(SIGCONT);
    ffmpeg_->signal(SIGINT);
    if (ffmpeg_->wait(std::chrono::seconds(10))) return;
  }
  // Reached at once when not graceful, or after ffmpeg ignored SIGINT for 10 seconds. SIGKILL also
  // ends a paused process.
  ffmpeg_->signal(SIGKILL);
  ffmpeg_->wait(std::chrono::seconds(10));
}
std::string LiveHlsSource::ffmpeg_log() const { return ffmpeg_->output(); }

// ---- continuous TS ----

LiveTsSource::LiveTsSource(LiveOptions o, bool chunked) : feed_(std::make_shared<ByteFeed>()) {
  Reply stream;
  stream.content_type = "video/mp2t";
  stream.stream = feed_;
  stream.chunked = chunked;
  http_.on("GET", "/live/stream.ts", stream);
  o.media.gop_frames = gop_for(o);
  auto args = lavfi_encode_args(o.media, true);
  // Flushing after each packet keeps the stream steady; otherwise ffmpeg could hold bytes back in
  // its output buffer.
  args.insert(args.end(), {"-flush_packets", "1", "-f", "mpegts", "pipe:1"});
  ffmpeg_ = start_ffmpeg(std::move(args), [this](std::string_view chunk) {
    // Only whole 188-byte packets go out, so every client starts on a packet boundary.
    pending_.append(chunk);
    // With 500 bytes pending, 500 / 188 * 188 is 376: two packets are published and 124 bytes wait
    // for the next chunk.
    const std::size_t whole = pending_.size() / 188 * 188;
    if (whole == 0) return;
    feed_->publish(pending_.substr(0, whole));
    pending_.erase(0, whole);
  });
}

LiveTsSource::~LiveTsSource() {
  // The stdout callback uses pending_ and feed_, so the child goes before the feed is closed.
  // After an explicit stop() the feed is closed a second time here.
  ffmpeg_.reset();
  feed_->close();
}

std::string LiveTsSource::url() const { return http_.url("/live/stream.ts"); }

bool LiveTsSource::wait_ready(std::uint64_t bytes, Duration timeout) const {
  // Counts what ffmpeg has produced since the start, whether or not a client is connected.
  return eventually([&] { return feed_->published_bytes() >= bytes; }, timeout);
}

void LiveTsSource::pause() { ffmpeg_->signal(SIGSTOP); }
void LiveTsSource::resume() { ffmpeg_->signal(SIGCONT); }
void LiveTsSource::stop() {
  ffmpeg_->stop(std::chrono::seconds(5));
  feed_->close();
}
std::string LiveTsSource::ffmpeg_log() const { return ffmpeg_->output(); }

// ---- DASH ----

LiveDashSource::LiveDashSource(LiveOptions o) : dir_("pelorin-dash") {
  http_.serve_directory("/live/", dir_.path());
  o.media.gop_frames = gop_for(o);
  auto args = lavfi_encode_args(o.media, true);
  std::string sets;
  int id = 0;
  // Video and audio give "id=0,streams=v id=1,streams=a"; audio alone gets id 0. A set is named
  // only when its streams exist, as ffmpeg rejects one that matches nothing.
  if (o.media.video) sets += fmt::format("id={},streams=v", id++);
  if (!o.media.audio_languages.empty()) sets += fmt::format("{}id={},streams=a", sets.empty() ? "" : " ", id++);
  args.insert(args.end(), {"-f", "dash", "-seg_duration", fmt::format("{}", o.segment_seconds), "-window_size",
                           std::to_string(o.list_size), "-extra_window_size", "3", "-use_template", "1",
                           "-use_timeline", "1", "-adaptation_sets", sets, "-init_seg_name",
                           "init-$RepresentationID$.m4s", "-media_seg_name",
                           "chunk-$RepresentationID$-$Number%05d$.m4s", (dir_.path() / "manifest.mpd").string()});
  ffmpeg_ = start_ffmpeg(std::move(args));
}

LiveDashSource::~LiveDashSource() { ffmpeg_.reset(); }

std::string LiveDashSource::url() const { return http_.url("/live/manifest.mpd"); }
std::string LiveDashSource::manifest() const { return read_file(dir_.path() / "manifest.mpd"); }

bool LiveDashSource::wait_ready(std::size_t segments, Duration timeout) const {
  return eventually(
      [&] {
        if (manifest().empty()) return false;
        std::size_t n = 0;
        // With an error code, a folder that cannot be opened gives an empty loop and a count of 0
        // instead of an exception.
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir_.path(), ec))
          if (e.path().filename().string().starts_with("chunk-0-")) ++n;
        return n >= segments;
      },
      timeout, std::chrono::milliseconds(100));
}

void LiveDashSource::pause() { ffmpeg_->signal(SIGSTOP); }
void LiveDashSource::resume() { ffmpeg_->signal(SIGCONT); }
void LiveDashSource::stop() { ffmpeg_->stop(std::chrono::seconds(5)); }
std::string LiveDashSource::ffmpeg_log() const { return ffmpeg_->output(); }

// ---- faulty upstreams ----

FaultyUpstream::FaultyUpstream(Kind kind, int status) {
  using F = Reply::Fault;
  Reply r;
  switch (kind) {
    case Kind::html_instead_of_media:
      r = Reply::text(200,
                      "<!DOCTYPE html>\n<html><head><title>Welcome</title></head>"
                      "<body><h1>It works!</h1></body></html>\n",
                      "text/html; charset=utf-8");
      break;
    case Kind::empty_playlist:
      // The header tags are well formed, so a parser accepts the playlist and then finds nothing
      // to play.
      r = Reply::text(200, "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n",
                      "application/vnd.apple.mpegurl");
      break;
    case Kind::http_error:
      r = Reply::text(status, "upstream error\n");
      break;
    case Kind::stall_before_status:
      r = Reply::fault_reply(F::stall_before_status);
      break;
    case Kind::stall_after_headers:
      // 100 packets' worth of the TS sync byte 0x47: it passes a check for sync every 188 bytes
      // but holds no usable media. The fault is set on top of a normal reply, so status and
      // content type look right.
      r = Reply::text(200, std::string(188 * 100, '\x47'), "video/mp2t");
      r.fault = F::stall_after_headers;
      break;
    case Kind::truncated_body:
      r = Reply::text(200, std::string(188 * 100, '\x47'), "video/mp2t");
      r.fault = F::truncate_body;
      break;
    case Kind::close_immediately:
      r = Reply::fault_reply(F::close_immediately);
      break;
  }
  // One route for every method and path, so playlist, segment and probe requests all meet the same
  // fault. The status argument matters only for http_error.
  http_.on("*", "/*", r);
}

}  // namespace pelorin::test
