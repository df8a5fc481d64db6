/*
 * Checks the ffmpeg command line that build_ffmpeg_args assembles for one segment, without running
 * ffmpeg. The resolution setting is tested on its own through video_filter_chain and parse_scale,
 * the audio modes in a table of settings, and the muxer flags against the number of segments. The
 * audio table looks just at the audio arguments and the end of the command, while the fixed
 * options around them are pinned once, in the test of a complete command.
 */
#include "media/transcode_args.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "media/media_fixtures.hpp"

namespace pelorin::media {
namespace {

using Scale = std::optional<std::pair<std::uint32_t, std::uint32_t>>;

TEST(TranscodeArgsTest, Resolution) {
    // A size needs a lower-case x between two numbers that fit 32 bits; the other accepted form is
    // a preset such as 720p. Text that does not match as a whole drops the scale filter and leaves
    // just the aspect ratio, the same as an unset value. The limit is exact: 4294967295 passes,
    // and 4294967296 is refused instead of wrapping to 0. A leading plus is accepted and not
    // copied into the filter.
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {"1920x1080", "scale=1920:1080:flags=lanczos,setdar=16/9"},
        {"+640x+360", "scale=640:360:flags=lanczos,setdar=16/9"},
        {"1080p", "scale=1920:1080:flags=lanczos,setdar=16/9"},
        {"720p", "scale=1280:720:flags=lanczos,setdar=16/9"},
        {"480p", "scale=854:480:flags=lanczos,setdar=16/9"},
        {"4294967295x1", "scale=4294967295:1:flags=lanczos,setdar=16/9"},
        {std::nullopt, "setdar=16/9"},
        {"1920X1080", "setdar=16/9"},
        {"1920x", "setdar=16/9"},
        {"x", "setdar=16/9"},
        {"1920x1080x2", "setdar=16/9"},
        {"1080P", "setdar=16/9"},
        {"4294967296x1", "setdar=16/9"},
        {"-1x720", "setdar=16/9"},
        {" 1280x720", "setdar=16/9"},
        // Filter-graph text in the setting never reaches ffmpeg.
        {"1280x720,drawtext=textfile=/etc/passwd", "setdar=16/9"},
        {"1280:720", "setdar=16/9"},
    };
    for (const auto& [resolution, chain] : cases) {
        SCOPED_TRACE(resolution.value_or("<unset>"));
        EXPECT_EQ(video_filter_chain(resolution), chain);
    }
    EXPECT_EQ(parse_scale(std::string("1280x720")), (Scale{{1280, 720}}));
}

// One row for AudioModes. The log_lines need only be among the lines logged, so a row without them
// checks no logging. Rows with maps_all_audio_at_end expect the audio map behind the video map; in
// the others it belongs to the audio arguments.
struct ArgsCase {
    std::string name;
    config::TranscodeSettings settings;
    bool transcode = true;
    std::uint32_t audio_streams = 2;
    std::optional<std::uint64_t> segment_count = 5;
    // Expected arguments between the "-vf" chain and "-f mpegts".
    std::vector<std::string> audio;
    bool maps_all_audio_at_end = false;
    std::vector<std::string> log_lines = {};
};

// Both options must be present, as neither search is checked against end(). vf + 2 steps over -vf
// and its chain. Whole strings are matched, so -fflags and -filter:a:0 do not end the range early.
// The braces select the iterator range constructor, because iterators do not convert to strings.
std::vector<std::string> audio_part(const std::vector<std::string>& args) {
    const auto vf = std::find(args.begin(), args.end(), "-vf");
    const auto f = std::find(args.begin(), args.end(), "-f");
    return {vf + 2, f};
}

// Starts from default settings, so a row shows just what it changes. The edit runs before this
// returns, which lets the lambdas capture locals by reference.
config::TranscodeSettings with(std::function<void(config::TranscodeSettings&)> edit) {
    config::TranscodeSettings s;
    edit(s);
    return s;
}

TEST(TranscodeArgsTest, AudioModes) {
    // The tracks are crossed: output track 0 reads source stream 1 and the other way round, so
    // -c:a:0 goes with -map 0:a:1?. The two spellings of the codec matter as well, since only
    // lower-case aac gets the -ar, -ac and -aac_coder options. The empty language must produce no
    // metadata argument.
    const std::vector<config::AudioTrack> two_tracks = {{1, "eng", "aac", 128}, {0, "", "AAC", 96}};
    // Audio is copied if transcode is off, transcode_video_only is set or no audio setting is
    // given. Otherwise a non-empty track list configures each track, and a codec or bitrate alone
    // configures all audio at once, with aac when just the bitrate is set. Copied audio gets no
    // aresample filter, because ffmpeg cannot filter a stream it does not decode. A source stream
    // that does not exist becomes stream 0, and the ? in the map lets ffmpeg carry on if that is
    // absent too.
    const std::vector<ArgsCase> cases = {
        {"nothing set copies audio", {}, true, 2, 5, {"-c:a", "copy", "-async", "1"}, true,
         {"Copying all audio streams with basic sync for seg (preserving original DTS)",
          "Mapping all 2 audio streams for copying in seg"}},
        {"video only copies whatever else is set",
         with([&](auto& s) {
             // The codec, bitrate and tracks below would each call for encoding; this flag must
             // outrank them.
             s.transcode_video_only = true;
             s.audio_codec = "mp2";
             s.audio_bitrate = 64;
             s.audio_tracks = two_tracks;
         }),
         true, 2, 5, {"-c:a", "copy", "-async", "1"}, true},
        {"transcode flag off copies", with([](auto& s) { s.audio_codec = "mp2"; }), false, 2, 5,
         {"-c:a", "copy", "-async", "1"}, true},
        {"simple aac with bitrate", with([](auto& s) { s.audio_bitrate = 128; }), true, 2, 5,
         {"-c:a", "aac", "-ar", "48000", "-ac", "2", "-aac_coder", "twoloop", "-b:a", "128k", "-af", "aresample=async=1",
          "-map", "0:a?"},
         false, {"Configured simple audio for seg with sync: codec=aac, bitrate=Some(128)"}},
        {"empty track list falls back to simple",
         with([](auto& s) {
             // A list that is set but empty must act like an unset one, leaving the bitrate to
             // decide.
             s.audio_tracks = std::vector<config::AudioTrack>{};
             s.audio_bitrate = 64;
         }),
         true, 2, 5,
         {"-c:a", "aac", "-ar", "48000", "-ac", "2", "-aac_coder", "twoloop", "-b:a", "64k", "-af", "aresample=async=1",
          "-map", "0:a?"}},
        {"upper-case AAC is passed unchanged", with([](auto& s) { s.audio_codec = "AAC"; }), true, 2, 5,
         {"-c:a", "AAC", "-af", "aresample=async=1", "-map", "0:a?"}, false,
         {"Configured simple audio for seg with sync: codec=AAC, bitrate=None"}},
        {"per-track", with([&](auto& s) { s.audio_tracks = two_tracks; }), true, 2, 5,
         {"-c:a:0", "aac", "-ar:0", "48000", "-ac:0", "2", "-aac_coder:0", "twoloop", "-b:a:0", "128k",
          "-metadata:s:a:0", "language=eng", "-map", "0:a:1?", "-c:a:1", "AAC", "-b:a:1", "96k", "-map", "0:a:0?",
          "-filter:a:0", "aresample=async=1", "-filter:a:1", "aresample=async=1"},
         false,
         {"Configured audio track 0 for seg: codec=aac, bitrate=128k, language=eng, source=1",
          "Applied audio-video synchronization (-async 1) for multi-track audio in seg"}},
        {"per-track with a missing source stream",
         with([](auto& s) { s.audio_tracks = std::vector<config::AudioTrack>{{5, "deu", "mp2", 64}}; }), true, 2, 5,
         {"-c:a:0", "mp2", "-b:a:0", "64k", "-metadata:s:a:0", "language=deu", "-map", "0:a:0?", "-filter:a:0", "aresample=async=1"},
         false, {"Audio track 0 references non-existent source stream 5 for seg, using stream 0"}},
        {"per-track copy is not filtered",
         with([](auto& s) {
             // The copied track keeps its bitrate and map arguments and loses just its filter, so
             // the filters start at index 1.
             s.audio_tracks = std::vector<config::AudioTrack>{{0, "", "copy", 0}, {1, "", "mp2", 64}};
         }),
         true, 2, 5,
         {"-c:a:0", "copy", "-b:a:0", "0k", "-map", "0:a:0?", "-c:a:1", "mp2", "-b:a:1", "64k", "-map", "0:a:1?",
          "-filter:a:1", "aresample=async=1"}},
        {"simple copy is not filtered", with([](auto& s) { s.audio_codec = "copy"; }), true, 2, 5,
         {"-c:a", "copy", "-map", "0:a?"}},
        {"per-track without audio in the segment",
         with([](auto& s) { s.audio_tracks = std::vector<config::AudioTrack>{{0, "", "mp2", 64}}; }), true, 0, 5,
         {"-c:a:0", "mp2", "-b:a:0", "64k", "-map", "0:a:0?", "-filter:a:0", "aresample=async=1"}, false,
         {"Audio track 0 references non-existent source stream 0 for seg, using stream 0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture logs;
        const auto args = build_ffmpeg_args({.segment_name = "seg",
                                             .input_path = "/tmp/.tmpIN",
                                             .output_path = "/tmp/.tmpOUT.ts",
                                             .settings = c.settings,
                                             .transcode = c.transcode,
                                             .audio_streams = c.audio_streams,
                                             .stream_segment_count = c.segment_count});
        EXPECT_EQ(audio_part(args), c.audio);
        // Copying ends in five arguments and the other modes in three. Another audio map at the
        // end of those modes would add the same streams to the output twice.
        const std::vector<std::string> tail(args.end() - (c.maps_all_audio_at_end ? 5 : 3), args.end());
        if (c.maps_all_audio_at_end) {
            EXPECT_EQ(tail, (std::vector<std::string>{"-map", "0:v:0", "-map", "0:a?", "/tmp/.tmpOUT.ts"}));
        } else {
            EXPECT_EQ(tail, (std::vector<std::string>{"-map", "0:v:0", "/tmp/.tmpOUT.ts"}));
        }
        for (const auto& line : c.log_lines) EXPECT_TRUE(logs.contains(line)) << line;
    }
}

TEST(TranscodeArgsTest, FullCommandLine) {
    config::TranscodeSettings s;
    s.resolution = "1280x720";
    // Zero is passed on as a set value and appears as 0k in -b:v, -maxrate and -bufsize.
    s.video_bitrate = 0;
    const auto args = build_ffmpeg_args({.segment_name = "seg",
                                         .input_path = "/tmp/.tmpIN",
                                         .output_path = "/tmp/.tmpOUT.ts",
                                         .settings = s,
                                         .transcode = true,
                                         .audio_streams = 1,
                                         .stream_segment_count = std::nullopt});
    // The order matters as much as the content: ffmpeg applies most options to the next file
    // named, so the whitelists and -fflags must stand before -i, and the codec, filter and muxer
    // options between the input and the output path.
    const std::vector<std::string> expected = {
        "-y", "-hide_banner", "-loglevel", "error", "-threads", "4", "-fflags", "+igndts", "-avoid_negative_ts",
        "disabled", "-copyts", "-protocol_whitelist", "file", "-format_whitelist",
        "mpegts,mov,mp4,m4a,3gp,3g2,mj2,matroska,webm", "-i", "/tmp/.tmpIN", "-c:v", "libx264", "-preset", "superfast",
        "-tune", "zerolatency", "-profile:v", "main", "-level", "3.1", "-g", "50", "-keyint_min", "50",
        "-sc_threshold", "0", "-x264opts", "keyint=50:min-keyint=50:no-scenecut", "-b:v", "0k", "-maxrate", "0k",
        "-bufsize", "0k", "-pix_fmt", "yuv420p", "-vf", "scale=1280:720:flags=lanczos,setdar=16/9", "-c:a", "copy",
        "-async", "1", "-f", "mpegts", "-mpegts_copyts", "1", "-mpegts_flags", "+resend_headers+initial_discontinuity",
        "-muxdelay", "0", "-muxpreload", "0", "-pcr_period", "20", "-vsync", "passthrough", "-map", "0:v:0", "-map",
        "0:a?", "/tmp/.tmpOUT.ts"};
    EXPECT_EQ(args, expected);
}

TEST(TranscodeArgsTest, DiscontinuityFlagForEarlySegments) {
    const config::TranscodeSettings s;
    // The limit lies between 2 and 3: smaller counts mark the output as discontinuous, and an
    // unset count is treated the same way.
    const std::vector<std::pair<std::optional<std::uint64_t>, std::string>> cases = {
        {std::nullopt, "+resend_headers+initial_discontinuity"},
        {0, "+resend_headers+initial_discontinuity"},
        {2, "+resend_headers+initial_discontinuity"},
        {3, "+resend_headers"},
        {100, "+resend_headers"},
    };
    for (const auto& [count, flags] : cases) {
        const auto args = build_ffmpeg_args({.segment_name = "seg",
                                             .input_path = "in",
                                             .output_path = "out",
                                             .settings = s,
                                             .stream_segment_count = count});
        const auto at = std::find(args.begin(), args.end(), "-mpegts_flags");
        // Stops the test before at + 1 would step past the end.
        ASSERT_NE(at, args.end());
        EXPECT_EQ(*(at + 1), flags);
    }
}

}  // namespace
}  // namespace pelorin::media
