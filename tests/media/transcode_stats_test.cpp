/*
 * Records made-up transcode outcomes in a TranscodeStreamStates and checks the per-stream counters
 * and the log lines that result. Two builders supply the input: one makes a timing, the other
 * wraps it in an outcome for stream "chan". State builds up call by call, so the order of record()
 * calls decides the segment numbers, the success rate and the corruption streak that the tests
 * expect.
 */
#include "media/transcode_stats.hpp"

#include <gtest/gtest.h>

#include "media/media_fixtures.hpp"

namespace pelorin::media {
namespace {

using test::LogCapture;

// DTS values are in 90 kHz ticks: 900000 is 10 s and the default duration of 450000 is 5 s, so
// last_dts is 1350000, or 15 s.
TimingInfo timing(bool corruption, std::uint32_t duration = 450000) {
    TimingInfo t;
    t.segment_name = "seg";
    t.first_dts = 900000;
    t.last_dts = 900000 + duration;
    t.duration = duration;
    t.corruption = corruption;
    return t;
}

TranscodeOutcome outcome(std::optional<TimingInfo> t, bool success = true) {
    return {.timing = std::move(t),
            .stream_name = "chan",
            .segment_name = "seg",
            .strategy = success ? "original_dts_preserved" : "ffmpeg_exit_failed",
            .processing_time_ms = 1234,
            .cpu_percent = 87.25,
            .memory_kb = 512000,
            .success = success,
            .original_dts_preserved = true};
}

TEST(TranscodeStatsTest, FirstOutcomeWithTiming) {
    TranscodeStreamStates states;
    LogCapture logs;
    states.record(outcome(timing(false)));
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "Recorded original timeline base for chan: 900000 (10.000000s) - PRESERVING as-is");
    EXPECT_EQ(lines[1], "PRESERVING original DTS for seg (segment #1): first_dts=900000 (10.000000s), "
                        "last_dts=1350000 (15.000000s), duration=5000ms");
    EXPECT_EQ(lines[2], "Stats for seg (segment #1): strategy=original_dts_preserved, original_dts_preserved=true, "
                        "corruption=false, consecutive_corruptions=0");
    // 512000 KB / 1024 gives 500.00MB. 87.25 is exact in binary, so printing one digit is a tie
    // and goes to the even 87.2.
    EXPECT_EQ(lines[3], "Stream 'chan' segment 'seg' stats: 1234ms, CPU=87.2%, Memory=500.00MB, success_rate=100.0%, "
                        "original_DTS_preserved=true");
    EXPECT_EQ(states.get("chan"), (TranscodeStreamState{1, 0, 100.0, 0}));
}

// The first outcome takes segment #1 though it has no timing, and the base is logged for that
// first segment alone, so the second outcome does not log it either.
TEST(TranscodeStatsTest, FirstOutcomeWithoutTimingNeverLogsTheBase) {
    TranscodeStreamStates states;
    LogCapture logs;
    states.record(outcome(std::nullopt));
    // 449999 / 90 is 4999.99, and the milliseconds are cut off rather than rounded, giving 4999.
    states.record(outcome(timing(false, 449999)));
    EXPECT_FALSE(logs.contains("Recorded original timeline base"));
    EXPECT_TRUE(logs.contains("(segment #2)"));
    EXPECT_TRUE(logs.contains("duration=4999ms"));
}

TEST(TranscodeStatsTest, Counters) {
    struct Step {
        std::optional<bool> corruption;  // nullopt: no timing
        bool success;
        std::uint32_t streak;
        double rate;
    };
    // Three successes and one failure make 3 / 4 = 75%. An outcome without timing leaves the
    // streak at 2, neither adding to it nor clearing it; an intact one sets it to 0.
    const std::vector<std::pair<std::string, std::vector<Step>>> cases = {
        {"failure first", {{false, false, 0, 0.0}}},
        {"three then a failure",
         {{false, true, 0, 100.0}, {false, true, 0, 100.0}, {false, true, 0, 100.0}, {false, false, 0, 75.0}}},
        {"corruption streak",
         {{true, true, 1, 100.0}, {true, true, 2, 100.0}, {std::nullopt, true, 2, 100.0}, {true, true, 3, 100.0},
          {false, true, 0, 100.0}}},
    };
    for (const auto& [name, steps] : cases) {
        SCOPED_TRACE(name);
        TranscodeStreamStates states;
        std::uint64_t failed = 0;
        for (std::size_t i = 0; i < steps.size(); ++i) {
            const auto& s = steps[i];
            std::optional<TimingInfo> t;
            if (s.corruption) t = timing(*s.corruption);
            states.record(outcome(t, s.success));
            if (!s.success) ++failed;
            const auto st = states.get("chan");
            ASSERT_TRUE(st);
            EXPECT_EQ(st->segment_count, i + 1);
            EXPECT_EQ(st->failed_segments, failed);
            EXPECT_EQ(st->consecutive_corruptions, s.streak);
            EXPECT_DOUBLE_EQ(st->success_rate, s.rate);
        }
    }
}

TEST(TranscodeStatsTest, RemovalStartsAfresh) {
    TranscodeStreamStates states;
    states.record(outcome(timing(false)));
    states.record(outcome(timing(false)));
    auto other = outcome(timing(false));
    other.stream_name = "other";
    states.record(other);
    states.remove("chan");
    EXPECT_FALSE(states.get("chan"));
    // Capture starts only after the removal, since the first outcome above logged the same two
    // texts.
    LogCapture logs;
    states.record(outcome(timing(false)));
    EXPECT_TRUE(logs.contains("(segment #1)"));
    EXPECT_TRUE(logs.contains("Recorded original timeline base for chan"));
    states.retain({"chan"});
    EXPECT_EQ(states.size(), 1u);
    EXPECT_FALSE(states.get("other"));
}

}  // namespace
}  // namespace pelorin::media
