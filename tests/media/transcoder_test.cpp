/*
 * Runs transcode_segment() against shell scripts that take the place of ffmpeg, then against the
 * real program, and checks the result, the log lines and the clean-up of temporary files. A test
 * installs a script, passes its path in TranscoderOptions with a job built around a shared sample
 * segment, and blocks on the runtime for the result. When ffmpeg fails or cannot be started there
 * is still a result, with the reason in strategy and no data; when the input file cannot be
 * created there is no result at all.
 */
#include "media/transcoder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <sstream>

#include "media/live_transcode.hpp"
#include "harness/log_capture.hpp"
#include "media/media_fixtures.hpp"
#include "runtime/runtime.hpp"

namespace pelorin::media {
namespace {

using test::LogCapture;
using test::TempDir;

// Stand-in ffmpeg programs: each records what it saw, then behaves as its case says.
// The output file is the last argument and the input follows "-i".
constexpr std::string_view kPrologue = R"SH(#!/bin/sh
log="$(dirname "$0")/seen"
out=""; in=""; prev=""
for a in "$@"; do
  if [ "$prev" = "-i" ]; then in="$a"; fi
  prev="$a"; out="$a"
done
{
  echo "args: $*"
  echo "stdin: $(readlink /proc/self/fd/0)"
  echo "input mode: $(stat -c %a "$in")"
  echo "output mode: $(stat -c %a "$out")"
} > "$log"
)SH";

// One script and what it must lead to. body is appended to kPrologue, so it can use the shell
// variables in and out set there.
struct StandIn {
    std::string name;
    std::string body;
    std::string strategy;  // expected outcome
    std::string log_line;  // expected in the log
};

// The sample segment is made once for the suite because it costs an ffmpeg run and is only read;
// the tool and temp directories are new for each test, so a leftover file is that test's own.
class TranscoderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        media_ = new TempDir;
        // 2 s of 25 fps video starting at 10 s with two audio tracks.
        ASSERT_TRUE(test::run_ffmpeg(
            {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=2", "-f", "lavfi", "-i",
             "sine=frequency=440:duration=2", "-f", "lavfi", "-i", "sine=frequency=660:duration=2", "-map", "0",
             "-map", "1", "-map", "2", "-vf", "noise=alls=30:allf=t", "-c:v", "libx264", "-preset", "ultrafast",
             "-qp", "5", "-c:a", "aac", "-metadata:s:a:0", "language=eng", "-metadata:s:a:1", "language=deu",
             "-output_ts_offset", "10", "-f", "mpegts", (*media_ / "seg.ts").string()}));
        segment_ = new config::Bytes(test::read_file(*media_ / "seg.ts"));
    }
    static void TearDownTestSuite() {
        delete segment_;
        delete media_;
    }

    // Replaces the previous script, so one path serves all cases of a loop. The mode must include
    // execute permission, or the spawn itself would fail and the script's behaviour would not be
    // tested.
    std::string install(const std::string& body) {
        const auto path = tools_ / "ffmpeg";
        test::write_file(path, std::string(kPrologue) + body);
        ::chmod(path.c_str(), 0700);
        return path.string();
    }
    // The prologue opens the file with >, so this shows only the latest run. It gives an empty
    // string if no script has run yet.
    std::string seen() const {
        std::ifstream in(tools_ / "seen");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // original_dts and duration_ms are small on purpose: 100 and 2000 cannot be confused with the
    // segment's real timestamps near 10 s, or 900000 ticks.
    TranscodeJob job(config::Bytes data = *segment_) const {
        TranscodeJob j;
        j.segment_name = "chan_1.ts";
        j.stream_name = "chan";
        j.data = std::move(data);
        j.duration_ms = 2000;
        j.original_dts = 100;
        j.settings.resolution = "160x120";
        return j;
    }
    // The 1 s limit serves scripts that hang; a test raises it where its program needs longer.
    // temp_ is separate from tools_, so its entries are only what the transcoder left.
    TranscoderOptions options(std::string ffmpeg) const {
        TranscoderOptions o;
        o.ffmpeg_path = std::move(ffmpeg);
        o.temp_dir = temp_.path();
        o.time_limit = std::chrono::seconds(1);
        o.monitor.period = std::chrono::milliseconds(100);
        return o;
    }

    static TempDir* media_;
    static config::Bytes* segment_;
    TempDir tools_, temp_;
    runtime::Runtime rt_{2};
};
TempDir* TranscoderTest::media_ = nullptr;
config::Bytes* TranscoderTest::segment_ = nullptr;

TEST_F(TranscoderTest, FailedRunsGiveNoData) {
    const std::vector<StandIn> cases = {
        {"non-zero exit", "echo 'Unknown encoder' >&2\nexit 3\n", "ffmpeg_exit_failed",
         "FFmpeg failed for chan_1.ts: Unknown encoder"},
        {"hang past the limit", "exec sleep 30\n", "ffmpeg_failed", "FFmpeg timeout for chan_1.ts after 1s, killing process"},
        {"empty output", "exit 0\n", "empty_output", "Empty output file generated for chan_1.ts"},
        {"death by a signal", "kill -9 $$\n", "ffmpeg_exit_failed", "FFmpeg failed for chan_1.ts"},
        // Far more than a pipe holds on both outputs: drained while it runs, so it ends at once.
        {"floods its outputs", "head -c 8000000 /dev/zero | tr '\\0' e >&2\nhead -c 8000000 /dev/zero\nexit 1\n",
         "ffmpeg_exit_failed", "more bytes]"},
        {"very large output file", "head -c 3000000 /dev/zero > \"$out\"\nexit 0\n", "read_error",
         "Failed to read output file for chan_1.ts: too large: 3000000 bytes"},
        {"output file removed", "rm -f \"$out\"\nexit 0\n", "read_error", "Failed to read output file for chan_1.ts"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto o = options(install(c.body));
        o.max_output_bytes = 1u << 20;
        // Only the hanging child needs the short limit; the others must not meet it on a busy machine.
        if (c.strategy != "ffmpeg_failed") o.time_limit = std::chrono::seconds(30);
        LogCapture logs;
        const auto start = std::chrono::steady_clock::now();
        const auto r = rt_.block_on(transcode_segment(job(), o));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->strategy, c.strategy);
        EXPECT_FALSE(r->data);
        EXPECT_GT(r->ffmpeg_pid, 0u);
        EXPECT_TRUE(logs.contains(c.log_line)) << c.log_line;
        // Shows that the sleeping script was really stopped: left alone, it would take 30 s.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        EXPECT_TRUE(temp_.entries().empty());
        // What every run was given.
        const auto s = seen();
        EXPECT_NE(s.find("stdin: /dev/null"), std::string::npos) << s;
        EXPECT_NE(s.find("input mode: 600"), std::string::npos) << s;
        // The prologue looked before the body ran, so the output file already existed with
        // owner-only access when the child started.
        EXPECT_NE(s.find("output mode: 600"), std::string::npos) << s;
        // ffmpeg applies options to the next input, so the whitelists must stand before -i. The
        // match runs on into the path to show that the input is a temporary file in temp_dir.
        EXPECT_NE(s.find("-protocol_whitelist file -format_whitelist mpegts,mov,mp4,m4a,3gp,3g2,mj2,matroska,webm -i " +
                         temp_.path().string() + "/.tmp"),
                  std::string::npos)
            << s;
    }
}

// "Started FFmpeg with PID" is written while the child runs, and the time-out line before
// the child is killed, not after it has been reaped.
TEST_F(TranscoderTest, ChildLinesComeWhileTheChildRuns) {
    const auto ended = tools_.path() / "ended";
    // Ends by itself after a pause, leaving a mark just before it exits.
    auto o = options(install("sleep 0.5\ntouch \"$(dirname \"$0\")/ended\"\nexit 3\n"));
    o.time_limit = std::chrono::seconds(30);
    // -1 means that the callback saw no start line, so the final check for 1 fails in that case as
    // well as when the mark was already there.
    std::atomic<int> started_while_running{-1};
    {
        // The callback looks at the file system as the line arrives; comparing lines afterwards
        // could not show whether the child was still running.
        pelorin::test::CapturedLogs logs([&](const pelorin::test::CapturedLogs::Line& l) {
            if (l.text.starts_with("Started FFmpeg with PID: "))
                started_while_running = std::filesystem::exists(ended) ? 0 : 1;
        });
        const auto r = rt_.block_on(transcode_segment(job(), o));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->strategy, "ffmpeg_exit_failed");
        EXPECT_EQ(logs.count(fmt::format("Started FFmpeg with PID: {} for chan_1.ts", r->ffmpeg_pid)), 1u);
    }
    EXPECT_EQ(started_while_running.load(), 1) << "the start line came after the child had ended";

    // Hangs: the time-out line is written while the child is still alive (not yet killed).
    auto hang = options(install("exec sleep 30\n"));
    std::atomic<int> alive_at_timeout{-1};
    {
        pelorin::test::CapturedLogs logs([&](const pelorin::test::CapturedLogs::Line& l) {
            if (!l.text.starts_with("FFmpeg timeout for chan_1.ts after 1s, killing process ")) return;
            const auto pid = l.text.substr(l.text.rfind(' ') + 1);
            std::ifstream stat("/proc/" + pid + "/stat");
            std::string line;
            std::getline(stat, line);
            // The name in parentheses may itself hold spaces or ')', so the last ')' is the one to
            // count from: in "42 (sleep) S 1" the state is two places after it. A process already
            // gone gives an empty line, no ')' and so 0.
            const auto close = line.rfind(')');
            // State letter after "pid (comm) ": a killed child waits to be reaped as 'Z'.
            alive_at_timeout = (close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z') ? 1 : 0;
        });
        const auto r = rt_.block_on(transcode_segment(job(), hang));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->strategy, "ffmpeg_failed");
        const auto timeout = logs.index_of("FFmpeg timeout for chan_1.ts");
        const auto failed = logs.index_of("FFmpeg failed for chan_1.ts: FFmpeg process timed out");
        ASSERT_GE(timeout, 0);
        EXPECT_LT(timeout, failed);
        EXPECT_LT(logs.index_of("Started FFmpeg with PID"), timeout);
    }
    EXPECT_EQ(alive_at_timeout.load(), 1) << "the time-out line came after the kill";
}

TEST_F(TranscoderTest, FailuresBeforeTheChildRuns) {
    {
        LogCapture logs;
        // Whatever was created before the failed spawn must be gone afterwards, so temp_ is
        // checked on this path too. No child existed, hence PID 0.
        const auto r = rt_.block_on(transcode_segment(job(), options((tools_ / "no-such-ffmpeg").string())));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->strategy, "ffmpeg_spawn_failed");
        EXPECT_FALSE(r->data);
        EXPECT_EQ(r->ffmpeg_pid, 0u);
        EXPECT_TRUE(logs.contains("Failed to spawn FFmpeg for chan_1.ts"));
        EXPECT_TRUE(temp_.entries().empty());
    }
    {
        auto o = options(install("exit 0\n"));
        // The directory does not exist, so no input file can be made and the call gives no result,
        // unlike the failed spawn above.
        o.temp_dir = temp_.path() / "missing";
        LogCapture logs;
        EXPECT_FALSE(rt_.block_on(transcode_segment(job(), o)));
        EXPECT_TRUE(logs.contains("Failed to create input temp file for chan_1.ts: No such file or directory"));
    }
}

TEST_F(TranscoderTest, StandInSuccessKeepsTiming) {
    // Copies its input: the job must hand back exactly what the program wrote.
    const auto ffmpeg = install("cat \"$in\" > \"$out\"\n");
    LogCapture logs;
    const auto r = rt_.block_on(transcode_segment(job(), options(ffmpeg)));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->strategy, "original_dts_preserved");
    ASSERT_TRUE(r->data);
    EXPECT_EQ(r->data->view(), segment_->view());
    ASSERT_TRUE(r->timing);
    EXPECT_EQ(r->final_dts, r->timing->last_dts);
    EXPECT_TRUE(r->original_dts_preserved);
    EXPECT_TRUE(logs.contains("Live transcoded chan_1.ts: "));
    EXPECT_TRUE(logs.contains("(+0.0%)"));
    EXPECT_TRUE(temp_.entries().empty());

    // Without timing (no video found) the final DTS is the order plus the duration.
    const config::Bytes junk(std::vector<std::uint8_t>(1000, 0x47));
    // 1000 bytes of 0x47 hold five packets with a valid sync byte, but their PID is 0x747, so
    // there is no PAT and no video to time. The run still succeeds, since the script only copies.
    const auto j = rt_.block_on(transcode_segment(job(junk), options(ffmpeg)));
    ASSERT_TRUE(j && j->data);
    EXPECT_FALSE(j->timing);
    // original_dts 100 + duration_ms 2000, added as they stand without converting units.
    EXPECT_EQ(j->final_dts, 2100);
}

TEST_F(TranscoderTest, RealFfmpegChangesResolutionAndBitrateAndKeepsTimestamps) {
    // Stream values, one line per stream (TS files list their streams once more under the program first).
    auto ffprobe = [](const std::filesystem::path& file, const std::string& stream, const std::string& entries) {
        const auto out = test::run_program("ffprobe", {"-v", "error", "-select_streams", stream, "-show_entries",
                                                       entries, "-of", "csv=p=0", file.string()})
                             .second;
        const auto blank = out.rfind("\n\n");
        return blank == std::string::npos ? out : out.substr(blank + 2);
    };
    // Sums packet sizes, so container overhead is left out: 150000 bytes give 150000 * 8 / 1000 /
    // 2 = 600.
    auto video_kbps = [&](const std::filesystem::path& file) {
        std::istringstream sizes(ffprobe(file, "v:0", "packet=size"));
        double bytes = 0, v = 0;
        while (sizes >> v) bytes += v;
        return bytes * 8 / 1000 / 2.0;  // 2 s of video
    };

    auto j = job();
    j.settings.resolution = "640x360";
    j.settings.video_bitrate = 300;
    auto o = options("ffmpeg");
    o.time_limit = std::chrono::seconds(60);
    const auto r = rt_.block_on(transcode_segment(j, o));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->strategy, "original_dts_preserved");
    ASSERT_TRUE(r->data);
    EXPECT_TRUE(temp_.entries().empty());

    // Written beside the sample, not in temp_, which must stay empty for the checks on leftover
    // files.
    const auto out_file = *media_ / "out.ts";
    {
        std::ofstream out(out_file, std::ios::binary);
        out.write(r->data->view().data(), static_cast<std::streamsize>(r->data->size()));
    }
    const auto in_file = *media_ / "seg.ts";
    EXPECT_EQ(ffprobe(out_file, "v:0", "stream=width,height"), "640,360\n");
    EXPECT_EQ(ffprobe(in_file, "v:0", "stream=width,height"), "320,240\n");
    // Both audio tracks are carried over with their languages.
    EXPECT_EQ(ffprobe(out_file, "a", "stream_tags=language"), "eng\ndeu\n");

    const double before = video_kbps(in_file), after = video_kbps(out_file);
    // The lower bound on the source keeps the next check meaningful; 450 leaves the encoder some
    // room above the 300 asked for.
    EXPECT_GT(before, 600);
    EXPECT_LT(after, 450);

    const double in_start = std::stod(ffprobe(in_file, "v:0", "stream=start_time"));
    const double out_start = std::stod(ffprobe(out_file, "v:0", "stream=start_time"));
    EXPECT_NEAR(out_start, in_start, 0.05);
    // A source starting at 0 would hide an output whose timestamps had been reset.
    EXPECT_GT(in_start, 10.0);

    // Re-encoded audio keeps its timestamps too (no padding from timestamp 0).
    j.settings.audio_bitrate = 96;
    const auto a = rt_.block_on(transcode_segment(j, o));
    ASSERT_TRUE(a && a->data);
    {
        std::ofstream out(out_file, std::ios::binary | std::ios::trunc);
        out.write(a->data->view().data(), static_cast<std::streamsize>(a->data->size()));
    }
    const double in_audio = std::stod(ffprobe(in_file, "a:0", "stream=start_time"));
    const double out_audio = std::stod(ffprobe(out_file, "a:0", "stream=start_time"));
    // Padding from 0 would put the audio start about 10 s too early, far outside the 0.1 s
    // allowed.
    EXPECT_NEAR(out_audio, in_audio, 0.1);
    EXPECT_EQ(ffprobe(out_file, "v:0", "stream=width,height"), "640,360\n");
    EXPECT_TRUE(temp_.entries().empty());
}

}  // namespace
}  // namespace pelorin::media
