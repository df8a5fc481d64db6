/*
 * Turns the transcode settings and what is known of a segment into an ffmpeg argument list,
 * without running anything. build_ffmpeg_args appends in the order ffmpeg expects: input options
 * ahead of -i, then encoder, audio, muxer and mapping options, and the output path last. Audio
 * takes one of three exclusive routes: configured per track, one setting for all streams, or
 * copied. The resolution setting goes through parse_scale, and video_filter_chain formats the
 * numbers that come back.
 */
#include "media/transcode_args.hpp"

#include <charconv>
#include <limits>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "media/ffmpeg_input.hpp"

namespace pelorin::media {
namespace {

// Digits with an optional leading "+", within unsigned 32 bits; nothing else.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
    // "+720" gives 720, while "+" alone and "++7" are refused.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The characters are already known to be digits, so this catches overflow: 4294967296 does not
    // fit and gives nullopt.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Audio resampled to follow its timestamps. ("-async 1" would do the same but, with
// -copyts, also pads the audio with silence from timestamp 0 up to the segment's start.)
constexpr const char* kAudioSync = "aresample=async=1";

std::string optional_debug(const std::optional<std::uint32_t>& v) {
    return v ? fmt::format("Some({})", *v) : std::string("None");
}

}  // namespace

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_scale(const std::optional<std::string>& resolution) {
    if (!resolution) return std::nullopt;
    const std::string_view r = *resolution;
    if (r == "1080p") return std::pair<std::uint32_t, std::uint32_t>{1920, 1080};
    if (r == "720p") return std::pair<std::uint32_t, std::uint32_t>{1280, 720};
    // 480 * 16 / 9 is 853.3; the width is the even number above it, as yuv420p needs even sizes.
    if (r == "480p") return std::pair<std::uint32_t, std::uint32_t>{854, 480};
    const auto x = r.find('x');
    // Exactly one "x" is allowed: "1280x720" passes, "1x2x3" does not. An empty side, as in
    // "x720", fails in parse_u32.
    if (x == std::string_view::npos || r.find('x', x + 1) != std::string_view::npos) return std::nullopt;
    const auto w = parse_u32(r.substr(0, x));
    const auto h = parse_u32(r.substr(x + 1));
    if (!w || !h) return std::nullopt;
    return std::pair{*w, *h};
}

// setdar changes the declared aspect ratio, not the pixels: a 640x480 picture keeps its size and
// gets 4:3 pixels to be shown as 16:9.
std::string video_filter_chain(const std::optional<std::string>& resolution) {
    // Only the parsed numbers reach the filter graph, never the setting's text.
    if (const auto scale = parse_scale(resolution))
        return fmt::format("scale={}:{}:flags=lanczos,setdar=16/9", scale->first, scale->second);
    return "setdar=16/9";
}

std::vector<std::string> build_ffmpeg_args(const FfmpegArgsInput& in) {
    const auto& s = in.settings;
    // -y is needed because the transcoder creates the output file before ffmpeg starts. -copyts
    // and the disabled timestamp shift keep the segment's own times.
    std::vector<std::string> a = {"-y", "-hide_banner", "-loglevel", "error", "-threads", "4", "-fflags", "+igndts",
                                  "-avoid_negative_ts", "disabled", "-copyts",
                                  // Only a plain file in a segment container format may be read.
                                  "-protocol_whitelist", "file", "-format_whitelist", kSegmentFormatWhitelist,
                                  "-i", in.input_path};
    a.insert(a.end(), {"-c:v", "libx264", "-preset", "superfast", "-tune", "zerolatency", "-profile:v", "main",
                       "-level", "3.1"});
    // Pins the keyframe distance at 50 frames, 2 s at 25 fps; scene-cut detection is off because
    // it would insert extra keyframes.
    a.insert(a.end(), {"-g", "50", "-keyint_min", "50", "-sc_threshold", "0", "-x264opts",
                       "keyint=50:min-keyint=50:no-scenecut"});
    if (s.video_bitrate) {
        // One value serves as target, ceiling and buffer size, so the buffer holds one second at
        // the full rate.
        const auto rate = fmt::format("{}k", *s.video_bitrate);
        a.insert(a.end(), {"-b:v", rate, "-maxrate", rate, "-bufsize", rate});
    }
    a.insert(a.end(), {"-pix_fmt", "yuv420p", "-vf", video_filter_chain(s.resolution)});

    // Copying wins over any audio settings when transcode is false or only video is to be
    // transcoded. If transcoding is on but there are no tracks, no codec and no bitrate, no mode
    // matches and the last branch copies as well.
    const bool copy_audio = !in.transcode || s.transcode_video_only.value_or(false);
    const bool per_track = !copy_audio && s.audio_tracks && !s.audio_tracks->empty();
    const bool simple = !copy_audio && !per_track && (s.audio_codec || s.audio_bitrate);
    bool map_all_audio = false;
    if (per_track) {
        const auto& tracks = *s.audio_tracks;
        for (std::size_t i = 0; i < tracks.size(); ++i) {
            const auto& t = tracks[i];
            if (t.source_index >= in.audio_streams)
                spdlog::warn("Audio track {} references non-existent source stream {} for {}, using stream 0", i,
                             t.source_index, in.segment_name);
            // The number in these options counts output audio streams in -map order. Each track
            // adds its own map in this same loop, which ties output stream i to tracks[i];
            // reordering the maps would attach settings to the wrong track.
            a.insert(a.end(), {fmt::format("-c:a:{}", i), t.codec});
            if (t.codec == "aac")
                a.insert(a.end(), {fmt::format("-ar:{}", i), "48000", fmt::format("-ac:{}", i), "2",
                                   fmt::format("-aac_coder:{}", i), "twoloop"});
            a.insert(a.end(), {fmt::format("-b:a:{}", i), fmt::format("{}k", t.bitrate)});
            if (!t.language.empty())
                a.insert(a.end(), {fmt::format("-metadata:s:a:{}", i), fmt::format("language={}", t.language)});
            // With two audio streams the indexes 0 and 1 are kept and 2 becomes 0. The "?" in the
            // map keeps ffmpeg from failing when the segment has no audio at all.
            const std::uint64_t source = t.source_index < in.audio_streams ? t.source_index : 0;
            a.insert(a.end(), {"-map", fmt::format("0:a:{}?", source)});
            spdlog::info("Configured audio track {} for {}: codec={}, bitrate={}k, language={}, source={}", i,
                         in.segment_name, t.codec, t.bitrate, t.language, source);
        }
        // Per output track, and never on a copied one (filters and stream copy do not mix).
        for (std::size_t i = 0; i < tracks.size(); ++i)
            if (tracks[i].codec != "copy") a.insert(a.end(), {fmt::format("-filter:a:{}", i), kAudioSync});
        spdlog::info("Applied audio-video synchronization (-async 1) for multi-track audio in {}", in.segment_name);
    } else if (simple) {
        // A bitrate without a codec means aac.
        const std::string codec = s.audio_codec.value_or("aac");
        a.insert(a.end(), {"-c:a", codec});
        if (codec == "aac") a.insert(a.end(), {"-ar", "48000", "-ac", "2", "-aac_coder", "twoloop"});
        if (s.audio_bitrate) a.insert(a.end(), {"-b:a", fmt::format("{}k", *s.audio_bitrate)});
        if (codec != "copy") a.insert(a.end(), {"-af", kAudioSync});
        a.insert(a.end(), {"-map", "0:a?"});
        spdlog::info("Configured simple audio for {} with sync: codec={}, bitrate={}", in.segment_name, codec,
                     optional_debug(s.audio_bitrate));
    } else {
        a.insert(a.end(), {"-c:a", "copy", "-async", "1"});
        spdlog::info("Copying all audio streams with basic sync for {} (preserving original DTS)", in.segment_name);
        // The audio map is added after the video map further down, so copied audio follows video
        // in the output. In the other two branches the audio maps come first.
        map_all_audio = true;
    }

    std::string flags = "+resend_headers";
    // Both the absent count and counts 0 to 2 mark a discontinuity. A record's count starts at 1
    // with its first outcome, so with one outcome recorded per segment, the first three segments
    // get the flag and the fourth, seeing 3, does not.
    if (!in.stream_segment_count) {
        flags = "+resend_headers+initial_discontinuity";
        spdlog::info("Adding discontinuity flag for segment {} (no stream state)", in.segment_name);
    } else if (*in.stream_segment_count < 3) {
        flags = "+resend_headers+initial_discontinuity";
        spdlog::info("Adding discontinuity flag for early segment {} to clear client buffer", in.segment_name);
    }
    a.insert(a.end(), {"-f", "mpegts", "-mpegts_copyts", "1", "-mpegts_flags", flags});
    // Zero mux delay and preload keep the muxer from adding an offset to the copied timestamps,
    // and passthrough neither drops nor duplicates frames to even out the rate.
    a.insert(a.end(), {"-muxdelay", "0", "-muxpreload", "0", "-pcr_period", "20", "-vsync", "passthrough"});
    // No "?" here: a segment without video makes ffmpeg fail.
    a.insert(a.end(), {"-map", "0:v:0"});
    if (map_all_audio) {
        a.insert(a.end(), {"-map", "0:a?"});
        spdlog::info("Mapping all {} audio streams for copying in {}", in.audio_streams, in.segment_name);
    }
    a.push_back(in.output_path);
    return a;
}

}  // namespace pelorin::media
