/*
 * Turns the first segment of a list into a record of display strings: codecs, resolution, frame
 * rate, and one label and bitrate per audio stream. extract_stream_info starts the record with
 * "Unknown" texts and passes it by reference to analyse, which writes the segment to a temp file,
 * has FFmpeg probe it and overwrites what it finds. A failure in analyse is logged and ends it
 * early with the record as it stood. The caller therefore tells failure by both codecs still being
 * "Unknown", and then puts in the fallback values.
 */
#include "channel/stream_info.hpp"

#include <charconv>
#include <chrono>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include "media/ffmpeg_input.hpp"
#include "media/temp_file.hpp"

namespace pelorin::channel {

std::string format_bitrate(std::uint64_t bps) {
  if (bps < 1000) return fmt::format("{}bps", bps);
  // Integer division drops the remainder: 1999 gives "1k" and 999999 gives "999k". The megabit
  // form below rounds instead, so 1960000 gives "2.0M".
  if (bps < 1'000'000) return fmt::format("{}k", bps / 1000);
  return fmt::format("{:.1f}M", static_cast<double>(bps) / 1'000'000.0);
}

namespace {

std::string trim(std::string_view s) {
  const auto ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// First `max` bytes, backed off to a UTF-8 character boundary.
std::string cut_utf8(const std::string& s, std::size_t max) {
  if (s.size() <= max) return s;
  // s[n] is the first byte dropped, and it exists because s is longer than max. While it is a
  // continuation byte the cut would split a character: with max 20 and a two-byte character at 19
  // and 20, n backs off to 19.
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

std::optional<std::uint64_t> parse_unsigned(std::string_view v) {
  // from_chars takes no plus sign, so one is removed first: "+128000" gives 128000, while "+"
  // alone gives nullopt.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  for (char c : v)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t out = 0;
  // The digits are checked by now, so what can still fail is a number too large for 64 bits, which
  // from_chars reports through ec.
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return out;
}

// With flags 0 the whole key must match, in either letter case. The returned text belongs to the
// dictionary, so it must not outlive it.
const char* dict_value(AVDictionary* d, const char* key) {
  const AVDictionaryEntry* e = av_dict_get(d, key, nullptr, 0);
  return e ? e->value : nullptr;
}

std::optional<std::string> codec_name_of(const AVCodecParameters* par) {
  AVCodecContext* ctx = avcodec_alloc_context3(nullptr);
  if (!ctx) return std::nullopt;
  std::optional<std::string> out;
  if (avcodec_parameters_to_context(ctx, par) >= 0) out = avcodec_get_name(ctx->codec_id);
  avcodec_free_context(&ctx);
  return out;
}

// True as well when there is no video stream at all, so an audio-only segment is not read a second
// time.
bool video_sized(const AVFormatContext* fc) {
  for (unsigned i = 0; i < fc->nb_streams; ++i) {
    const AVCodecParameters* par = fc->streams[i]->codecpar;
    if (par->codec_type == AVMEDIA_TYPE_VIDEO && (par->width <= 0 || par->height <= 0)) return false;
  }
  return true;
}

void analyse(const config::Segment& seg, StreamInfo& info, std::chrono::steady_clock::time_point started) {
  auto ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  };
  spdlog::debug("Analysing segment {} for stream information with the FFmpeg libraries in {}ms", seg.name, ms());
  auto file = media::TempFile::create(media::system_temp_dir());
  if (!file) {
    spdlog::debug("Failed to create temp file: {}", file.error());
    return;
  }
  if (auto w = file->write_all(seg.data.span()); !w) {
    spdlog::debug("Failed to write to temp file: {}", w.error());
    return;  // the TempFile removes itself
  }
  // Both opens below go by path, so `file` has to stay in scope until the probing is done: its
  // destruction removes the file.
  file->close();
  // Decoding the key frames only is a third of the work and gives the same figures; a
  // segment whose video gives no size that way (no key frame in it) is read again in full.
  auto input = media::SegmentInput::open_file(file->path(), media::ProbeDecode::key_frames);
  if (input && !video_sized(input->context())) {
    input = media::SegmentInput::open_file(file->path(), media::ProbeDecode::unfiltered);
  }
  if (!input) {
    spdlog::debug("Failed to open segment {} for stream information: {} in {}ms", seg.name, input.error(), ms());
    return;
  }
  AVFormatContext* fc = input->context();
  // Counts audio streams only: a video stream followed by two audio streams gives aud_0 and aud_1,
  // whatever their index in the container.
  int n = 0;
  for (unsigned i = 0; i < fc->nb_streams; ++i) {
    const AVStream* st = fc->streams[i];
    const AVCodecParameters* par = st->codecpar;
    if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
      if (auto name = codec_name_of(par)) info.video_codec = *name;
      if (par->width > 0 && par->height > 0) info.resolution = fmt::format("{}x{}", par->width, par->height);
      // FFmpeg leaves a rate it does not know at 0/0, hence the tests on den before dividing.
      // 30000/1001 becomes "29.97"; the second choice is written as a fraction, such as "25/1".
      if (st->avg_frame_rate.den > 0) {
        info.frame_rate =
            fmt::format("{:.2f}", static_cast<double>(st->avg_frame_rate.num) / st->avg_frame_rate.den);
      } else if (st->r_frame_rate.den > 0) {
        info.frame_rate = fmt::format("{}/{}", st->r_frame_rate.num, st->r_frame_rate.den);
      }
      spdlog::debug("Found video stream: codec={}, resolution={}, frame_rate={}", info.video_codec, info.resolution,
                    info.frame_rate);
    } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
      if (auto name = codec_name_of(par)) info.audio_codec = *name;
      std::string label = fmt::format("aud_{}", n);
      // The first key present decides, even with a blank value: the label then stays aud_N and the
      // later keys are not looked at.
      for (const char* key : {"language", "lang", "title"}) {
        if (const char* v = dict_value(st->metadata, key)) {
          auto t = trim(v);
          if (!t.empty()) label = cut_utf8(t, 20);
          break;
        }
      }
      info.audio_tracks.push_back(label);
      std::string rate = fmt::format("unknown_{}", n);
      if (par->bit_rate > 0) {
        rate = format_bitrate(static_cast<std::uint64_t>(par->bit_rate));
      } else {
        // The tags count only when the stream states no rate itself. A value with a unit, such as
        // "128 kb/s", does not parse and leaves unknown_N.
        const char* v = dict_value(st->metadata, "BPS");
        if (!v) v = dict_value(st->metadata, "bitrate");
        if (v) {
          if (auto parsed = parse_unsigned(v); parsed && *parsed > 0) rate = format_bitrate(*parsed);
        }
      }
      // One push here and one to audio_tracks per audio stream keep the two lists in step by
      // index.
      info.audio_bitrates.push_back(rate);
      spdlog::debug("Found audio stream {}: codec={}, language={}, bitrate={}", n, info.audio_codec, label, rate);
      ++n;
    }
  }
  if (info.video_codec != "Unknown" || info.audio_codec != "Unknown") {
    spdlog::debug("Extracted stream information with the FFmpeg libraries in {}ms: video={}, audio={}, tracks={}, "
                  "bitrates={}",
                  ms(), info.video_codec, info.audio_codec, info.audio_tracks, info.audio_bitrates);
  }
}

}  // namespace

StreamInfo extract_stream_info(const std::vector<config::Segment>& segments) {
  const auto started = std::chrono::steady_clock::now();
  auto ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  };
  StreamInfo info{"Unknown", "Unknown", "Unknown", {}, {}, "Unknown"};
  spdlog::debug("Starting extract_stream_info with cache size: {} in {}ms", segments.size(), ms());
  if (!segments.empty()) analyse(segments.front(), info, started);
  // Both codecs must be missing: an audio-only segment keeps its audio values, and "Unknown" for
  // the video codec.
  if (info.video_codec == "Unknown" && info.audio_codec == "Unknown") {
    spdlog::debug("No stream info found, using fallback values in {}ms", ms());
    info.video_codec = "--";
    info.audio_codec = "--";
    info.audio_tracks.push_back("--");
    info.audio_bitrates.push_back("--");
    info.resolution = "0x0";
    info.frame_rate = "0";
  }
  spdlog::debug("Final extracted stream info: {} in {}ms", debug_text(info), ms());
  return info;
}

}  // namespace pelorin::channel
