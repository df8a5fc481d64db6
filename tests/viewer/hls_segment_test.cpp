/*
 * Checks how MPEG-TS segments are cut down to selected tracks, using both real ffmpeg media and
 * hand-built packets. The small helpers treat a segment as consecutive 188-byte packets and read
 * each packet's PID, so a test can work out the expected output on its own and compare bytes. The
 * last test goes one level up, to the segment body, and checks when the cached buffer is shared
 * and when a new one is made.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <vector>

#include "harness/media.hpp"
#include "media/ts_analysis.hpp"
#include "viewer/hls_segment.hpp"

namespace pelorin::viewer {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The PID is 13 bits wide: the low five bits of byte 1, then byte 2. Bytes 0x41 0x01 give 0x101,
// because the mask drops the flag bits above it.
std::uint16_t pid_of(const std::uint8_t* p) { return static_cast<std::uint16_t>(((p[1] & 0x1F) << 8) | p[2]); }

std::vector<std::uint16_t> pids(const Bytes& ts) {
    std::vector<std::uint16_t> out;
    // Adding to the offset, rather than subtracting 188 from the size, keeps the unsigned test
    // right for inputs shorter than one packet.
    for (std::size_t off = 0; off + 188 <= ts.size(); off += 188) out.push_back(pid_of(&ts[off]));
    return out;
}

Bytes read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

config::TrackFilter filter(const char* text) { return config::parse_track_filter(text).value(); }

// Two audio tracks in one TS made by ffmpeg; the filter keeps video 1 and audio 2.
TEST(TrackFilter, KeepsChosenTracksOfFfmpegMedia) {
    auto src = test::make_media({.duration_seconds = 3.0, .audio_languages = {"eng", "fra"}});
    Bytes ts = read_file(src);
    auto analysis = media::analyze_ts_segment(ts);
    ASSERT_TRUE(analysis.pmt_pid);
    ASSERT_EQ(analysis.video_streams.size(), 1u);
    ASSERT_EQ(analysis.audio_streams.size(), 2u);
    const std::uint16_t video = analysis.video_streams[0].pid, a1 = analysis.audio_streams[0].pid,
                        a2 = analysis.audio_streams[1].pid;

    // Audio 2 is named twice to show that a repeated track does not repeat its packets.
    auto out = filter_ts_segment(ts, filter("v1a2a2"));
    ASSERT_TRUE(out);
    // PID 0 (the PAT) and the PMT must stay, since a demuxer finds the streams through them.
    const std::set<std::uint16_t> keep = {0, *analysis.pmt_pid, video, a2};
    Bytes expected;
    for (std::size_t off = 0; off + 188 <= ts.size(); off += 188)
        if (ts[off] == 0x47 && keep.contains(pid_of(&ts[off]))) expected.insert(expected.end(), &ts[off], &ts[off] + 188);
    EXPECT_EQ(*out, expected);  // same packets, same order, each once
    auto got = pids(*out);
    EXPECT_EQ(std::count(got.begin(), got.end(), a1), 0);
    EXPECT_GT(std::count(got.begin(), got.end(), a2), 0);
    // Tables are copied unchanged: the map still names both audio streams.
    EXPECT_EQ(media::analyze_ts_segment(*out).audio_streams.size(), 2u);

    auto path = std::filesystem::temp_directory_path() / ("pelorin-filter-" + std::to_string(::getpid()) + ".ts");
    {
        // The inner scope closes the stream, so all bytes are flushed before ffprobe opens the
        // file.
        std::ofstream o(path, std::ios::binary);
        o.write(reinterpret_cast<const char*>(out->data()), static_cast<std::streamsize>(out->size()));
    }
    auto probe = test::ffprobe(path.string());
    // Removed before the assertions below, which can leave the test early.
    std::filesystem::remove(path);
    auto videos = test::probe_streams(probe, "video");
    ASSERT_EQ(videos.size(), 1u);
    EXPECT_EQ(videos[0]["codec_name"], "h264");
    // The kept audio track is decodable (its parameters were found); the dropped one has no packets.
    bool kept_audio_ok = false;
    for (const auto& a : test::probe_streams(probe, "audio")) {
        // ffprobe reports the PID as a hex string, so 258 is matched as "0x102".
        if (a.value("id", "") == fmt::format("0x{:x}", a2)) kept_audio_ok = a.value("sample_rate", "0") == "48000";
    }
    EXPECT_TRUE(kept_audio_ok) << probe.dump();
}

Bytes packet(std::uint16_t pid, std::uint8_t fill, std::uint8_t sync = 0x47) {
    Bytes p(188, fill);
    p[0] = sync;
    p[1] = static_cast<std::uint8_t>(pid >> 8);
    p[2] = static_cast<std::uint8_t>(pid & 0xFF);
    return p;
}

TEST(TrackFilter, PacketWalkEdgeCases) {
    // No tables at all: only PID 0 would be kept, the audio track is not found.
    Bytes noise;
    for (auto pid : {0x100, 0x101, 0x0}) {
        auto p = packet(static_cast<std::uint16_t>(pid), 0xFF);
        noise.insert(noise.end(), p.begin(), p.end());
    }
    auto bad = packet(0x0, 0xFF, 0x00);  // bad sync byte, skipped
    noise.insert(noise.end(), bad.begin(), bad.end());
    // Every byte here equals the sync byte, so only the length can rule this tail out.
    noise.insert(noise.end(), 60, 0x47);  // trailing partial packet, dropped
    auto out = filter_ts_segment(noise, filter("a1"));
    ASSERT_TRUE(out);
    EXPECT_EQ(pids(*out), std::vector<std::uint16_t>{0});
    EXPECT_EQ(out->size(), 188u);

    EXPECT_TRUE(filter_ts_segment(Bytes(100, 0x47), filter("v1"))->empty());
    EXPECT_TRUE(filter_ts_segment({}, filter("v3"))->empty());
}

TEST(TrackFilter, SegmentBodySharesCachedBytesUnlessCut) {
    auto src = test::make_media({.duration_seconds = 2.0, .audio_languages = {"eng", "fra"}});
    config::Segment seg{.name = "ch1/s1.ts", .data = config::Bytes(read_file(src))};

    auto plain = segment_body(seg, nullptr);
    EXPECT_TRUE(plain.bytes.shares_with(seg.data));
    EXPECT_FALSE(plain.filter_given);

    auto empty_filter = filter("");
    auto unfiltered = segment_body(seg, &empty_filter);
    EXPECT_TRUE(unfiltered.bytes.shares_with(seg.data));
    EXPECT_TRUE(unfiltered.filter_given);

    auto v1 = filter("v1");
    auto cut = segment_body(seg, &v1);
    // Dropping the audio packets needs a new, smaller buffer; the cached segment stays whole for
    // other viewers.
    EXPECT_FALSE(cut.bytes.shares_with(seg.data));
    EXPECT_LT(cut.bytes.size(), seg.data.size());
    EXPECT_EQ(cut.bytes.size() % 188, 0u);
}

}  // namespace
}  // namespace pelorin::viewer
