#include "media/live_transcode.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "media/media_fixtures.hpp"
#include "runtime/runtime.hpp"

namespace pelorin::media {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using test::TempDir;
using SysTime = std::chrono::system_clock::time_point;

TEST(TranscodePermitsTest, HalfTheCpusAtLeastOne) {
    for (auto [cpus, permits] : std::vector<std::pair<std::size_t, std::size_t>>{
             {0, 1}, {1, 1}, {2, 1}, {3, 1}, {8, 4}, {16, 8}})
        EXPECT_EQ(transcode_permits(cpus), permits) << cpus;
}

TEST(TranscodedSegmentCacheTest, AgeAndSize) {
    const SysTime t0{std::chrono::seconds(1'800'000'000)};
    const std::vector<std::uint8_t> bytes{1, 2, 3};
    {
        TranscodedSegmentCache cache;
        cache.insert("c:a", bytes, t0);
        EXPECT_TRUE(cache.lookup("c:a", t0 + 59900ms));
        EXPECT_FALSE(cache.lookup("c:a", t0 + 60s));
        EXPECT_TRUE(cache.lookup("c:a", t0 - 3600s));  // the clock went back
        EXPECT_FALSE(cache.lookup("c:b", t0));
        auto hit = cache.lookup("c:a", t0);
        ASSERT_TRUE(hit);
        EXPECT_EQ(std::vector<std::uint8_t>(hit->span().begin(), hit->span().end()), bytes);
        // A stale entry is not removed by a lookup, only by the next insert.
        EXPECT_EQ(cache.size(), 1u);
        cache.insert("c:b", bytes, t0 + 60s);
        EXPECT_EQ(cache.size(), 1u);
    }
    for (auto [live, after] : std::vector<std::pair<int, std::size_t>>{{48, 49}, {49, 50}, {50, 41}}) {
        SCOPED_TRACE(live);
        TranscodedSegmentCache cache;
        for (int i = 0; i < live; ++i) cache.insert(fmt::format("c:{}", i), bytes, t0 + std::chrono::seconds(i % 50));
        cache.insert("c:new", bytes, t0 + 50s);
        EXPECT_EQ(cache.size(), after);
        EXPECT_TRUE(cache.lookup("c:new", t0 + 50s));
        if (live >= 50) {
            // The oldest went first.
            EXPECT_FALSE(cache.lookup("c:0", t0 + 50s));
            EXPECT_TRUE(cache.lookup("c:49", t0 + 50s));
        }
    }
}

class LiveTranscodeTest : public ::testing::Test {
protected:
    void SetUp() override {
        runs_ = tools_ / "runs";
        // Writes a fixed output; notes each run with its start and end.
        install("echo start >> \"" + runs_.string() + "\"\n" + "sleep ${STANDIN_SLEEP:-0}\n" +
                "printf TRANSCODED > \"$out\"\n" + "echo end >> \"" + runs_.string() + "\"\n" + "exit ${STANDIN_EXIT:-0}\n");
    }
    void install(const std::string& body) {
        const auto path = tools_ / "ffmpeg";
        test::write_file(path, "#!/bin/sh\nfor a in \"$@\"; do out=\"$a\"; done\n" + body);
        ::chmod(path.c_str(), 0700);
    }
    LiveTranscodeRequest request(std::string segment = "seg_1.ts") {
        LiveTranscodeRequest r;
        r.segment_name = std::move(segment);
        r.data = input_;
        r.duration_ms = 6000;
        r.original_dts = 100;
        r.config.name = "chan";
        r.config.transcode = true;
        r.config.transcode_settings.video_bitrate = 500;
        r.log_stream = [this](std::string_view level, std::string_view message) {
            std::lock_guard lock(rows_mutex_);
            rows_.emplace_back(level, message);
        };
        return r;
    }
    TranscoderOptions options() {
        TranscoderOptions o;
        o.ffmpeg_path = (tools_ / "ffmpeg").string();
        o.temp_dir = temp_.path();
        o.monitor.period = 50ms;
        return o;
    }
    std::vector<std::string> runs() const {
        std::vector<std::string> out;
        std::ifstream in(runs_);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    TranscodeGate make_gate(std::size_t permits) {
        return TranscodeGate(permits, states_, [this] { return now_.load(); });
    }

    TempDir tools_, temp_;
    std::filesystem::path runs_;
    runtime::Runtime rt_{4};
    TranscodeStreamStates states_;
    std::atomic<SysTime> now_{SysTime{std::chrono::seconds(1'800'000'000)}};
    // Not a real segment: the analysis finds no video, so the final DTS is order + duration.
    config::Bytes input_{std::vector<std::uint8_t>(2048, 0x47)};
    std::mutex rows_mutex_;
    std::vector<std::pair<std::string, std::string>> rows_;
};

TEST_F(LiveTranscodeTest, NothingToDoReturnsTheInput) {
    auto gate = make_gate(1);
    struct Case {
        std::string name;
        std::function<void(config::StreamConfig&)> edit;
        std::string warning;
    };
    const std::vector<Case> cases = {
        {"transcode off", [](auto& c) { c.transcode = false; }, ""},
        {"only settings that start nothing",
         [](auto& c) {
             c.transcode_settings = {};
             c.transcode_settings.frame_rate = 25;
             c.transcode_settings.preset = "fast";
             c.transcode_settings.custom_options = "-x";
             c.transcode_settings.gop_size = 50;
             c.transcode_settings.audio_bitrate = 64;
             c.transcode_settings.transcode_video_only = true;
             c.transcode_settings.transcode_audio_only = true;
         },
         "No transcoding settings configured for stream chan, returning original with preserved multi-audio"},
        {"empty track list",
         [](auto& c) {
             c.transcode_settings = {};
             c.transcode_settings.audio_tracks = std::vector<config::AudioTrack>{};
         },
         "No transcoding settings configured for stream chan, returning original with preserved multi-audio"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto req = request();
        c.edit(req.config);
        LogCapture logs;
        const auto out = rt_.block_on(gate.run(req, options()));
        EXPECT_TRUE(out.data.shares_with(input_));
        EXPECT_EQ(out.duration_ms, 6000u);
        EXPECT_EQ(out.dts, 100);
        EXPECT_EQ(logs.warnings(), c.warning.empty() ? std::vector<std::string>{} : std::vector{c.warning});
    }
    EXPECT_TRUE(runs().empty());
    EXPECT_EQ(gate.cache().size(), 0u);
    EXPECT_EQ(states_.size(), 0u);
    EXPECT_TRUE(rows_.empty());
}

TEST_F(LiveTranscodeTest, SuccessIsCachedForAMinute) {
    auto gate = make_gate(1);
    const auto first = rt_.block_on(gate.run(request(), options()));
    EXPECT_EQ(first.data.view(), "TRANSCODED");
    EXPECT_EQ(first.dts, 100 + 6000);
    EXPECT_EQ(first.duration_ms, 6000u);
    EXPECT_EQ(states_.get("chan")->segment_count, 1u);
    EXPECT_EQ(gate.cache().size(), 1u);
    EXPECT_TRUE(temp_.entries().empty());

    // Within the minute: the cached copy, the input DTS, no job and no permit.
    now_ = now_.load() + 59900ms;
    LogCapture logs;
    const auto cached = rt_.block_on(gate.run(request(), options()));
    EXPECT_EQ(cached.data.view(), "TRANSCODED");
    EXPECT_FALSE(cached.data.shares_with(first.data));
    EXPECT_EQ(cached.dts, 100);
    EXPECT_TRUE(logs.contains("Using cached transcoded segment for seg_1.ts"));
    EXPECT_EQ(runs().size(), 2u);

    // Other channels and segments have their own keys.
    auto other = request();
    other.config.name = "other";
    rt_.block_on(gate.run(other, options()));
    EXPECT_EQ(runs().size(), 4u);

    now_ = now_.load() + 100ms;  // 60 s after the first insert
    rt_.block_on(gate.run(request(), options()));
    EXPECT_EQ(runs().size(), 6u);
    EXPECT_EQ(states_.get("chan")->segment_count, 2u);
    EXPECT_TRUE(rows_.empty());
}

TEST_F(LiveTranscodeTest, FailedJobsReturnTheOriginal) {
    auto gate = make_gate(1);
    ::setenv("STANDIN_EXIT", "1", 1);
    LogCapture logs;
    const auto out = rt_.block_on(gate.run(request(), options()));
    ::unsetenv("STANDIN_EXIT");
    EXPECT_TRUE(out.data.shares_with(input_));
    EXPECT_EQ(out.dts, 100);
    EXPECT_EQ(gate.cache().size(), 0u);
    const auto st = states_.get("chan");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->failed_segments, 1u);
    EXPECT_EQ(st->success_rate, 0.0);
    EXPECT_TRUE(logs.contains("Live transcoding failed for seg_1.ts, returning original segment"));
    EXPECT_FALSE(logs.contains("Live transcoded seg_1.ts"));
    ASSERT_EQ(rows_.size(), 1u);
    EXPECT_EQ(rows_[0], (std::pair<std::string, std::string>{"ERROR", "Live transcoding failed - returning original"}));
    // The next attempt is not served from a cache.
    rt_.block_on(gate.run(request(), options()));
    EXPECT_EQ(gate.cache().size(), 1u);

    // No job result at all: counted nowhere.
    rows_.clear();
    auto o = options();
    o.temp_dir = temp_.path() / "missing";
    const auto none = rt_.block_on(gate.run(request("seg_2.ts"), o));
    EXPECT_TRUE(none.data.shares_with(input_));
    ASSERT_EQ(rows_.size(), 1u);
    EXPECT_EQ(rows_[0].second, "Live transcoding returned None");
    EXPECT_EQ(states_.get("chan")->segment_count, 2u);
}

// A segment's name is its upstream URI, which may carry credentials: no log line of the
// gate or of the transcoder under it shows them, whatever the outcome.
TEST_F(LiveTranscodeTest, SegmentUrisAreLoggedMasked) {
    auto gate = make_gate(1);
    for (const std::string exit_code : {"0", "1"}) {
        SCOPED_TRACE(exit_code);
        const std::string uri = "https://viewer:s3cret-pw@upstream.example/live/seg_9.ts?try=" + exit_code;
        ::setenv("STANDIN_EXIT", exit_code.c_str(), 1);
        LogCapture logs;
        rt_.block_on(gate.run(request(uri), options()));
        ::unsetenv("STANDIN_EXIT");
        ASSERT_FALSE(logs.lines().empty());
        bool named = false;
        for (const auto& l : logs.lines()) {
            EXPECT_EQ(l.find("s3cret-pw"), std::string::npos) << l;
            named = named || l.find("https://viewer:***@upstream.example/live/seg_9.ts") != std::string::npos;
        }
        EXPECT_TRUE(named) << "the masked URI names the segment";
    }
    for (const auto& [level, message] : rows_) EXPECT_EQ(message.find("s3cret-pw"), std::string::npos) << message;
}

TEST_F(LiveTranscodeTest, OnePermitRunsOneJobAtATime) {
    auto gate = make_gate(1);
    ::setenv("STANDIN_SLEEP", "0.3", 1);
    rt_.block_on([&]() -> runtime::Task<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto a = runtime::spawn(ex, gate.run(request("a.ts"), options()), "a");
        auto b = runtime::spawn(ex, gate.run(request("b.ts"), options()), "b");
        auto c = runtime::spawn(ex, gate.run(request("c.ts"), options()), "c");
        co_await a.join();
        co_await b.join();
        co_await c.join();
    }());
    ::unsetenv("STANDIN_SLEEP");
    EXPECT_EQ(runs(), (std::vector<std::string>{"start", "end", "start", "end", "start", "end"}));
    EXPECT_EQ(gate.available_permits(), 1u);
}

TEST_F(LiveTranscodeTest, PermitWaitEndsAtTheDeadline) {
    auto gate = make_gate(1);
    ::setenv("STANDIN_SLEEP", "1", 1);
    LogCapture logs;
    std::optional<TranscodeOutput> late;
    std::chrono::steady_clock::duration waited{};
    rt_.block_on([&]() -> runtime::Task<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto busy = runtime::spawn(ex, gate.run(request("a.ts"), options()), "busy");
        co_await runtime::sleep_for(200ms);  // the first job holds the only permit
        auto req = request("b.ts");
        const auto start = std::chrono::steady_clock::now();
        req.permit_deadline = start + 200ms;
        late = co_await gate.run(req, options());
        waited = std::chrono::steady_clock::now() - start;
        co_await busy.join();
    }());
    ::unsetenv("STANDIN_SLEEP");
    ASSERT_TRUE(late);
    EXPECT_TRUE(late->data.shares_with(input_));
    EXPECT_LT(waited, 800ms);
    EXPECT_TRUE(logs.contains("No transcoding slot for b.ts before its deadline, returning original segment"));
    EXPECT_EQ(runs().size(), 2u);  // only the first job ran
    EXPECT_EQ(states_.get("chan")->segment_count, 1u);
}

}  // namespace
}  // namespace pelorin::media
