/*
 * Drives the segment analysis from bare packet timestamps up to real media. VideoTimeline is fed
 * DTS and PTS pairs through add, and finish turns them into one timing result, so the limits can
 * be tested without any media. The fixture's tests run analyze_segment_timing,
 * analyze_audio_streams and SegmentInput on small clips that ffmpeg writes once into a shared
 * temporary directory, mostly reading a clip both from disk and from memory and expecting the same
 * answer. The last tests damage a clip or put a playlist in its place and expect a refusal, which
 * callers see as an empty result.
 */
#include "media/segment_analysis.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <tuple>

#include "media/ffmpeg_input.hpp"
#include "media/media_fixtures.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

namespace pelorin::media {
namespace {

using test::LogCapture;
using test::TempDir;

// One row for DtsSteps: the DTS values to feed and the timeline they must give, in 90 kHz ticks. A
// nullopt in dts is a packet without a DTS. An empty warnings list demands that nothing is warned
// about, which differs from leaving the check out.
struct TimelineCase {
    std::string name;
    std::vector<std::optional<std::int64_t>> dts;
    bool has_gaps;
    bool corruption;
    std::int64_t first_dts, last_dts;
    std::uint32_t duration;
    std::optional<std::vector<std::string>> warnings;  // nullopt: not checked
};

// The given DTS values followed by 3600-tick steps up to ten packets.
std::vector<std::optional<std::int64_t>> padded(std::vector<std::optional<std::int64_t>> dts) {
    while (dts.size() < 10) dts.push_back(*dts.back() + 3600);
    // The list passed in must end in a real DTS, because back() is dereferenced. For {0, 950000}
    // eight steps are added, so the last value is 950000 + 8 * 3600 = 978800.
    return dts;
}

// The rows enclose two limits: a step of 900000 ticks (10 s) is accepted and 950000 is large,
// while 1800000 (20 s) is merely large and 1900000 is corruption by itself. Duration is last minus
// first DTS, except that a timeline running backwards or holding no DTS gets 450000 ticks, which
// is 5 s.
TEST(VideoTimelineTest, DtsSteps) {
    std::vector<std::optional<std::int64_t>> twenty_with_three_jumps, thirty_with_three_jumps;
    // The step is added before the value is stored, so the first DTS is 3600 and not 0. Twenty
    // packets take 17 normal and three large steps and end at 17 * 3600 + 3 * 950000 = 2911200,
    // which makes the duration 2907600.
    auto step = [](std::int64_t i) -> std::int64_t { return i == 5 || i == 11 || i == 17 ? 950000 : 3600; };
    for (std::int64_t i = 0, t = 0; i < 20; ++i) twenty_with_three_jumps.push_back(t += step(i));
    for (std::int64_t i = 0, t = 0; i < 30; ++i) thirty_with_three_jumps.push_back(t += step(i));

    // The two long lists both have three large steps and differ in packet count alone: 3 of 20 is
    // 15% and counts as corruption, 3 of 30 is 10% and does not, just like the 1 of 10 in the
    // "large gap" row.
    const std::vector<TimelineCase> cases = {
        {"equal steps are fine", {0, 3600, 3600}, false, false, 0, 3600, 3600, std::vector<std::string>{}},
        {"backwards", {1000, 500}, true, true, 1000, 500, 450000,
         std::vector<std::string>{"VIDEO stream DTS corruption detected in s: 500 < 1000 (gap: -500)"}},
        // Ten or more packets, so one large step stays under the gap ratio.
        {"large gap", padded({0, 950000}), true, false, 0, 950000 + 8 * 3600, 950000 + 8 * 3600,
         std::vector<std::string>{"Large VIDEO DTS gap in s: 0 -> 950000 (gap: 950000, 10.56s)"}},
        {"too large gap", padded({0, 1900000}), true, true, 0, 1900000 + 8 * 3600, 1900000 + 8 * 3600,
         std::vector<std::string>{"Large VIDEO DTS gap in s: 0 -> 1900000 (gap: 1900000, 21.11s)",
                                  "VIDEO stream corruption: gap too large in s"}},
        {"a 10 s step is not large", padded({0, 900000}), false, false, 0, 900000 + 8 * 3600, 900000 + 8 * 3600,
         std::vector<std::string>{}},
        {"a 20 s step is large but not corrupt", padded({0, 1800000}), true, false, 0, 1800000 + 8 * 3600,
         1800000 + 8 * 3600, std::vector<std::string>{"Large VIDEO DTS gap in s: 0 -> 1800000 (gap: 1800000, 20.00s)"}},
        {"one large step in two packets is a high ratio", {0, 950000}, true, true, 0, 950000, 950000,
         std::vector<std::string>{"Large VIDEO DTS gap in s: 0 -> 950000 (gap: 950000, 10.56s)",
                                  "High gap ratio in s: 1/2 packets have large gaps"}},
        {"no DTS at all", {std::nullopt, std::nullopt}, false, false, 0, 0, 450000, std::vector<std::string>{}},
        {"five seconds", {900000, std::nullopt, 1350000}, false, false, 900000, 1350000, 450000, std::vector<std::string>{}},
        {"20 packets, 3 large steps", twenty_with_three_jumps, true, true, 3600, twenty_with_three_jumps.back().value(),
         static_cast<std::uint32_t>(*twenty_with_three_jumps.back() - 3600), std::nullopt},
        {"30 packets, 3 large steps", thirty_with_three_jumps, true, false, 3600, thirty_with_three_jumps.back().value(),
         static_cast<std::uint32_t>(*thirty_with_three_jumps.back() - 3600), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        VideoTimeline timeline("s");
        // The PTS runs 3000 ticks ahead of the DTS, so a DTS field filled from the PTS by mistake
        // would miss its expected value.
        for (const auto& d : c.dts) timeline.add(d, d ? std::optional(*d + 3000) : std::nullopt);
        const auto t = timeline.finish();
        ASSERT_TRUE(t);
        EXPECT_EQ(t->has_gaps, c.has_gaps);
        EXPECT_EQ(t->corruption, c.corruption);
        EXPECT_EQ(t->first_dts, c.first_dts);
        EXPECT_EQ(t->first_packet_dts, c.first_dts);
        EXPECT_EQ(t->dts_base, c.first_dts);
        EXPECT_EQ(t->last_dts, c.last_dts);
        EXPECT_EQ(t->duration, c.duration);
        // The whole list is compared, so an extra or reordered warning fails the row just as a
        // missing one does.
        if (c.warnings) {
            EXPECT_EQ(logs.warnings(), *c.warnings);
        }
    }
}

TEST(VideoTimelineTest, PtsAndLimits) {
    {
        LogCapture logs;
        VideoTimeline t("seg");
        t.add(900000, 903600);
        t.add(1350000, std::nullopt);
        auto info = t.finish();
        ASSERT_TRUE(info);
        EXPECT_EQ(info->first_pts, 903600);
        EXPECT_EQ(info->last_pts, 903600);  // the last packet had no PTS
        // 1350000 - 900000 = 450000 ticks, which the log line gives as 5000ms.
        EXPECT_EQ(info->duration, 450000u);
        EXPECT_TRUE(logs.contains("duration=5000ms, packets=2, corruption=false"));
        EXPECT_TRUE(logs.contains("Captured original DTS base for seg: 900000 (10.000000s)"));
    }
    {
        // The 100th packet is still stored although add returns false for it. The 150 calls after
        // it leave the count and the last DTS alone, so the timeline ends at index 99, at 99 *
        // 3600 = 356400.
        VideoTimeline t("seg");
        int accepted = 0;
        for (int i = 0; i < 250; ++i)
            if (t.add(i * 3600, i * 3600)) ++accepted;
        EXPECT_EQ(t.packets(), 100u);
        EXPECT_EQ(accepted, 99);  // the 100th packet reports that reading may stop
        EXPECT_EQ(t.finish()->last_dts, 99 * 3600);
    }
    // No packet at all gives no result, whereas packets that merely lack a DTS still give a
    // timeline with the 5 s duration.
    EXPECT_FALSE(VideoTimeline("empty").finish());
    {
        // Timestamps at the ends of the 64-bit range must not overflow the step.
        VideoTimeline t("wild");
        t.add(std::numeric_limits<std::int64_t>::max(), std::nullopt);
        // The step from the maximum down to this value is nearly -2^64, which std::int64_t cannot
        // hold, yet it must still be reported as corruption.
        t.add(std::numeric_limits<std::int64_t>::min() + 1, std::nullopt);
        EXPECT_TRUE(t.finish()->corruption);
    }
}

// Shares one set of generated clips between the tests, since encoding them is the slow part. Tests
// may add files of their own beside the clips but must not change the clips themselves, because
// other tests read them too.
class SegmentAnalysisTest : public ::testing::Test {
protected:
    // The clips differ in what they exercise: long.ts has 250 frames, more than the analysis
    // reads, audio.ts has no video, frag.mp4 describes its samples in the trun boxes of its
    // fragments, and clip.mp4 does so in the stsz, stts, stsc and stco tables. A failed ASSERT
    // leaves this function at once, so the clips after it are not written.
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        // 2 s of 25 fps video starting at 10 s, an English track and an untagged one.
        ASSERT_TRUE(test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=2", "-f", "lavfi", "-i",
                                      "sine=frequency=440:duration=2", "-f", "lavfi", "-i", "sine=frequency=880:duration=2",
                                      "-map", "0", "-map", "1", "-map", "2", "-c:v", "libx264", "-preset", "ultrafast",
                                      "-bf", "0", "-c:a", "aac", "-metadata:s:a:0", "language=eng", "-output_ts_offset",
                                      "10", "-f", "mpegts", (*dir_ / "av.ts").string()}));
        ASSERT_TRUE(test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=10", "-c:v", "libx264",
                                      "-preset", "ultrafast", "-f", "mpegts", (*dir_ / "long.ts").string()}));
        ASSERT_TRUE(test::run_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-c:a", "aac", "-f", "mpegts",
                                      (*dir_ / "audio.ts").string()}));
        ASSERT_TRUE(test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=1", "-f", "lavfi", "-i",
                                      "sine=frequency=440:duration=1", "-c:v", "libx264", "-preset", "ultrafast", "-c:a",
                                      "aac", "-metadata:s:a:0", "language=fra", "-movflags", "frag_keyframe+empty_moov",
                                      "-f", "mp4", (*dir_ / "frag.mp4").string()}));
        ASSERT_TRUE(test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=1", "-c:v", "libx264",
                                      "-preset", "ultrafast", "-f", "matroska", (*dir_ / "clip.mkv").string()}));
        ASSERT_TRUE(test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=1", "-c:v", "libx264",
                                      "-preset", "ultrafast", "-f", "mp4", (*dir_ / "clip.mp4").string()}));
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    // Valid only between set-up and tear-down, as dir_ is dereferenced unchecked. It just builds a
    // path, so the file need not exist yet.
    static std::filesystem::path file(const std::string& name) { return *dir_ / name; }
    static TempDir* dir_;
};
TempDir* SegmentAnalysisTest::dir_ = nullptr;

TEST_F(SegmentAnalysisTest, TimingOfARealSegmentFromFileAndMemory) {
    const auto bytes = test::read_file(file("av.ts"));
    const auto from_file = analyze_segment_timing(file("av.ts"), "av");
    // Both calls pass the same name because it ends up in segment_name, which is part of the
    // result being compared.
    const auto from_memory = analyze_segment_timing(bytes, "av");
    ASSERT_TRUE(from_file);
    ASSERT_TRUE(from_memory);
    EXPECT_EQ(*from_file, *from_memory);
    // 50 frames 3600 ticks apart, from about 10 s on.
    EXPECT_EQ(from_file->duration, 49u * 3600u);
    // The start is checked as a range, from 900000 to below 1080000 ticks, because the MPEG-TS
    // muxer may add a delay of its own to the 10 s offset.
    EXPECT_GE(from_file->first_dts, 10 * 90000);
    EXPECT_LT(from_file->first_dts, 12 * 90000);
    EXPECT_EQ(from_file->last_dts - from_file->first_dts, 49 * 3600);
    EXPECT_FALSE(from_file->has_gaps);
    EXPECT_FALSE(from_file->corruption);
    EXPECT_EQ(from_file->segment_name, "av");
}

TEST_F(SegmentAnalysisTest, TimingReadsAtMostOneHundredVideoPackets) {
    const auto t = analyze_segment_timing(file("long.ts"), "long");
    ASSERT_TRUE(t);
    // 100 packets have 99 steps between them, so the result is 356400 ticks, about 4 s of a 10 s
    // clip.
    EXPECT_EQ(t->duration, 99u * 3600u);
}

TEST_F(SegmentAnalysisTest, AudioStreams) {
    LogCapture logs;
    const auto a = analyze_audio_streams(file("av.ts"), "av");
    EXPECT_EQ(a.video_count, 1u);
    EXPECT_EQ(a.audio_count, 2u);
    // A track with a language tag is named by it, and the untagged one gets a numbered name
    // instead of an empty one.
    EXPECT_EQ(a.names, (std::vector<std::string>{"eng", "audio_2"}));
    EXPECT_TRUE(logs.contains(R"(Stream analysis for av: 1 video, 2 audio tracks: ["eng", "audio_2"])"));
    const auto m = analyze_audio_streams(test::read_file(file("av.ts")), "av");
    EXPECT_EQ(m.names, a.names);
}

// 25 frames give 24 * 3600 = 86400 ticks. The tolerance of 3000 stays below one frame step, so a
// result that is a whole frame short still fails.
TEST_F(SegmentAnalysisTest, OtherContainerFormats) {
    for (const std::string name : {"frag.mp4", "clip.mkv"}) {
        SCOPED_TRACE(name);
        const auto bytes = test::read_file(file(name));
        const auto from_memory = analyze_segment_timing(bytes, name);
        // Stopping here also keeps the comparison at the end of the loop meaningful, as two empty
        // results would be equal.
        ASSERT_TRUE(from_memory);
        // 24 frame steps of about 3600 ticks once rescaled to 90 kHz
        EXPECT_NEAR(from_memory->duration, 24 * 3600, 3000);
        EXPECT_EQ(analyze_segment_timing(file(name), name), from_memory);
    }
    EXPECT_EQ(analyze_audio_streams(test::read_file(file("frag.mp4")), "f").names, std::vector<std::string>{"fra"});
}

// The lighter stream information read (no deblocking) must find what FFmpeg's defaults find.
TEST_F(SegmentAnalysisTest, UnfilteredReadFindsTheSameStreamParameters) {
    struct Params {
        int type, codec, width, height, format, profile, sample_rate;
        std::int64_t bit_rate;
        AVRational avg, real;
        // AVRational has no operator== in C++, so its parts are compared. That is stricter than
        // comparing ratios: 25/1 and 50/2 would differ.
        bool operator==(const Params& o) const {
            return std::tie(type, codec, width, height, format, profile, sample_rate, bit_rate) ==
                       std::tie(o.type, o.codec, o.width, o.height, o.format, o.profile, o.sample_rate, o.bit_rate) &&
                   std::tie(avg.num, avg.den, real.num, real.den) == std::tie(o.avg.num, o.avg.den, o.real.num, o.real.den);
        }
    };
    // Uses EXPECT because the ASSERT macros need a function that returns void. If opening fails,
    // the failure is recorded and the list comes back empty. The values are copied out because the
    // input is closed before the caller looks at them.
    auto read = [](const std::filesystem::path& path, ProbeDecode decode) {
        std::vector<Params> out;
        auto in = SegmentInput::open_file(path, decode);
        EXPECT_TRUE(in) << (in ? "" : in.error());
        if (!in) return out;
        const AVFormatContext* fc = in->context();
        for (unsigned i = 0; i < fc->nb_streams; ++i) {
            const AVStream* st = fc->streams[i];
            const AVCodecParameters* p = st->codecpar;
            out.push_back({p->codec_type, p->codec_id, p->width, p->height, p->format, p->profile, p->sample_rate,
                           p->bit_rate, st->avg_frame_rate, st->r_frame_rate});
        }
        return out;
    };
    for (const std::string name : {"av.ts", "audio.ts", "frag.mp4", "clip.mkv"}) {
        SCOPED_TRACE(name);
        const auto full = read(file(name), ProbeDecode::full);
        // Two failed reads would compare equal as empty lists, so the full read must have found at
        // least one stream.
        ASSERT_FALSE(full.empty());
        // Two reads that both missed the picture size would agree with each other, hence the
        // separate check on the width. When the first stream is not video, as in audio.ts, the
        // stand-alone 1 lets the line pass.
        EXPECT_GT(full.front().type == AVMEDIA_TYPE_VIDEO ? full.front().width : 1, 0) << "a decoded video format";
        EXPECT_TRUE(read(file(name), ProbeDecode::unfiltered) == full);
    }
}

// The timing answer is an empty optional, the audio answer one with zero counts and no names.
// audio.ts is the mixed case: it opens, so only the timing fails and its one audio stream is still
// counted.
TEST_F(SegmentAnalysisTest, FailuresGiveEmptyAnswers) {
    {
        LogCapture logs;
        EXPECT_FALSE(analyze_segment_timing(file("audio.ts"), "audio"));
        EXPECT_TRUE(logs.contains("No video stream found in segment audio for timing analysis"));
        const auto a = analyze_audio_streams(file("audio.ts"), "audio");
        EXPECT_EQ(a.video_count, 0u);
        EXPECT_EQ(a.audio_count, 1u);
    }
    const std::vector<std::uint8_t> garbage(5000, 0x5A);
    // An empty buffer and 5000 equal bytes must both fail at opening. The expected log text stops
    // before the reason, which is free to differ between the two.
    for (const auto& data : {std::vector<std::uint8_t>{}, garbage}) {
        LogCapture logs;
        EXPECT_FALSE(analyze_segment_timing(data, "junk"));
        EXPECT_TRUE(logs.contains("Failed to open segment for timing analysis junk: "));
        const auto a = analyze_audio_streams(data, "junk");
        EXPECT_EQ(a.audio_count, 0u);
        EXPECT_TRUE(a.names.empty());
        EXPECT_TRUE(logs.contains("Failed to analyze streams for junk: "));
    }
    LogCapture logs;
    EXPECT_FALSE(analyze_segment_timing(file("missing.ts"), "missing"));
    EXPECT_TRUE(logs.contains("Failed to open segment for timing analysis missing: No such file or directory"));
}

// Reads a big-endian value, the byte order of MP4 boxes. Each byte is widened to 32 unsigned bits
// first, since shifting a byte of 0x80 or more by 24 as an int would reach the sign bit. The
// caller must make sure that four bytes exist at this offset.
std::uint32_t be32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// The shifts run 24, 16, 8, 0, so 0x05000000 is stored as 05 00 00 00. It overwrites in place and
// never grows the buffer, so box sizes stay true.
void put_be32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// Offset of the payload of the first box of this type (just past its type).
std::size_t box_payload(const std::vector<std::uint8_t>& b, std::string_view type) {
    // A plain byte search, not a walk through the boxes: the first place where the four characters
    // occur wins. If they occur nowhere, the test is marked as failed and 0 is returned.
    const auto it = std::search(b.begin(), b.end(), type.begin(), type.end());
    EXPECT_NE(it, b.end()) << type;
    return it == b.end() ? 0 : static_cast<std::size_t>(it - b.begin()) + 4;
}

// Sample tables that declare far more entries than a segment holds: the demuxer would size
// its allocations by them (gigabytes from a few kilobytes), so the reader refuses them.
TEST_F(SegmentAnalysisTest, SampleTablesBeyondTheSegmentAreRefused) {
    struct Case {
        std::string name, file, expected;
        std::function<void(std::vector<std::uint8_t>&)> patch;
    };
    // Each of these payloads opens with 4 bytes of version and flags. In trun, stts, stsc and stco
    // the count follows at + 4, while stsz has its common sample size there and the count at + 8.
    // The value 0x05000000 is the 83886080 of the first expected message.
    const std::vector<Case> cases = {
        {"trun entries past its box", "frag.mp4", "trun table declares 83886080 entries",
         [](auto& b) { put_be32(b, box_payload(b, "trun") + 4, 0x05000000); }},
        {"trun of default-sized samples", "frag.mp4", "more than 1048576 samples",
         [](auto& b) {
             const auto at = box_payload(b, "trun");
             // A failed ASSERT returns from this lambda only. The bytes then stay unpatched, and
             // the test fails further down when they open normally.
             ASSERT_TRUE(be32_at(b, at) & 0x1) << "a data offset";
             // With only the data offset flag left, the samples have no fields of their own and
             // take no bytes in the box. The box size then cannot bound their number, so the cap
             // on samples has to.
             put_be32(b, at, 0x000001);
             put_be32(b, at + 4, 0x05000000);
         }},
        {"stsz of one size for all", "clip.mp4", "more than 1048576 samples",
         [](auto& b) {
             const auto at = box_payload(b, "stsz");
             // A size other than zero holds for every sample and no list of sizes follows, so here
             // too only the cap applies.
             put_be32(b, at + 4, 1000);
             put_be32(b, at + 8, 0x05000000);
         }},
        {"stsz entries", "clip.mp4", "stsz table declares", [](auto& b) { put_be32(b, box_payload(b, "stsz") + 8, 0x0F000000); }},
        {"stts entries", "clip.mp4", "stts table declares", [](auto& b) { put_be32(b, box_payload(b, "stts") + 4, 0x0F000000); }},
        {"stsc entries", "clip.mp4", "stsc table declares", [](auto& b) { put_be32(b, box_payload(b, "stsc") + 4, 0x0F000000); }},
        {"stco entries", "clip.mp4", "stco table declares", [](auto& b) { put_be32(b, box_payload(b, "stco") + 4, 0x0F000000); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = test::read_file(file(c.file));
        // Opening the clip before the patch shows that the refusal afterwards is due to the patch.
        ASSERT_TRUE(SegmentInput::open_memory(bytes)) << "the sound file opens";
        c.patch(bytes);
        const auto from_memory = SegmentInput::open_memory(bytes);
        ASSERT_FALSE(from_memory);
        EXPECT_NE(from_memory.error().find(c.expected), std::string::npos) << from_memory.error();
        const auto path = file("patched.mp4");
        test::write_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        const auto from_file = SegmentInput::open_file(path);
        ASSERT_FALSE(from_file);
        EXPECT_EQ(from_file.error(), from_memory.error());
        LogCapture logs;
        EXPECT_FALSE(analyze_segment_timing(bytes, "big"));
        EXPECT_TRUE(logs.contains("Failed to open segment for timing analysis big: " + from_memory.error()));
    }
    // The sound files of every format still open from both places.
    for (const std::string name : {"av.ts", "frag.mp4", "clip.mp4", "clip.mkv"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(SegmentInput::open_file(file(name)));
        EXPECT_TRUE(SegmentInput::open_memory(test::read_file(file(name))));
    }
}

// A "segment" that is really a playlist or another reference format must not lead FFmpeg to other files.
TEST_F(SegmentAnalysisTest, ReferenceFormatsAreRefused) {
    // The target is a good segment with video and two audio tracks, so if a reference were
    // followed, the analysis would find them and the checks below would fail.
    const std::string target = file("av.ts").string();
    const std::vector<std::pair<std::string, std::string>> fakes = {
        {"hls", "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\n" + target + "\n#EXT-X-ENDLIST\n"},
        {"hls with file url", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\nfile://" + target + "\n#EXT-X-ENDLIST\n"},
        {"concat", "ffconcat version 1.0\nfile '" + target + "'\n"},
    };
    for (const auto& [name, text] : fakes) {
        SCOPED_TRACE(name);
        const auto path = file("fake.ts");
        test::write_file(path, text);
        EXPECT_FALSE(analyze_segment_timing(path, name));
        EXPECT_EQ(analyze_audio_streams(path, name).audio_count, 0u);
        const std::vector<std::uint8_t> bytes(text.begin(), text.end());
        EXPECT_FALSE(analyze_segment_timing(bytes, name));
        EXPECT_EQ(analyze_audio_streams(bytes, name).audio_count, 0u);
    }
}

}  // namespace
}  // namespace pelorin::media
