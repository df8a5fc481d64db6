// Segment transcoding throughput with the real ffmpeg: segments per second, and the CPU
// one channel needs (child CPU time per second of media).
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "media/live_transcode.hpp"
#include "media/transcoder.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace pelorin;

// Measures segment transcoding with the real ffmpeg, first one job at a time through
// transcode_segment, then in batches through a TranscodeGate. Each benchmark makes a temporary
// folder, lets ffmpeg write an input segment there, reads it into memory and gives the same bytes
// to its jobs. CPU use is the difference between two readings of children_cpu_seconds. getrusage
// counts a child only once it has ended and been waited for, so both readings are taken while no
// job is running.
double children_cpu_seconds() {
    rusage ru{};
    ::getrusage(RUSAGE_CHILDREN, &ru);
    // Joins whole seconds and microseconds: 2 s and 500,000 us become 2.5.
    auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
    return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// A small segment: `seconds` of 640x360 25 fps video with one audio track.
std::vector<std::uint8_t> make_segment(const std::filesystem::path& dir, int seconds) {
    const auto out = dir / "bench.ts";
    // Both generated inputs get the same duration, so picture and sound end together.
    const std::string cmd = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=640x360:rate=25:duration=" +
                            std::to_string(seconds) + " -f lavfi -i sine=duration=" + std::to_string(seconds) +
                            " -c:v libx264 -preset ultrafast -c:a aac -f mpegts '" + out.string() + "'";
    // system returns non-zero when ffmpeg is missing or fails; callers read the empty vector as
    // that failure.
    if (std::system(cmd.c_str()) != 0) return {};
    std::ifstream in(out, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void BM_TranscodeSegment(benchmark::State& state) {
    spdlog::set_level(spdlog::level::err);
    const int seconds = static_cast<int>(state.range(0));
    // mkdtemp writes the chosen name over the six X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/pelorin-bench-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(tmpl);
    const auto bytes = make_segment(dir, seconds);
    if (bytes.empty()) {
        state.SkipWithError("ffmpeg could not make the input segment");
        return;
    }
    const config::Bytes data(bytes);
    runtime::Runtime rt(2);
    media::TranscoderOptions options;
    options.temp_dir = dir;
    options.time_limit = std::chrono::seconds(60);
    config::TranscodeSettings settings;
    settings.resolution = "480p";
    settings.video_bitrate = 800;

    // Read after the input segment was made, since that ffmpeg run is a child too and would
    // otherwise be charged to the transcodes.
    const double cpu_before = children_cpu_seconds();
    std::int64_t done = 0;
    for (auto _ : state) {
        // Built afresh each time, because the job is moved into the call.
        media::TranscodeJob job;
        job.segment_name = "bench.ts";
        job.stream_name = "bench";
        job.data = data;
        job.duration_ms = static_cast<std::uint32_t>(seconds * 1000);
        job.settings = settings;
        job.stream_state = media::TranscodeStreamState{10, 0, 100.0, 0};
        auto r = rt.block_on(media::transcode_segment(std::move(job), options));
        // Success needs both a result and data inside it; a result without data ends the run as
        // well.
        if (!r || !r->data) {
            state.SkipWithError("transcode failed");
            break;
        }
        ++done;
    }
    const double cpu = children_cpu_seconds() - cpu_before;
    state.counters["segments_per_s"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
    // Avoids dividing by zero when the first transcode failed. As an example, 1.2 s of child CPU
    // for 3 segments of 4 s is 0.4 s per segment, and 0.4 / 4 * 100 gives 10 percent of a core.
    if (done > 0) {
        state.counters["child_cpu_s_per_segment"] = cpu / static_cast<double>(done);
        // CPU a live channel of such segments keeps busy, in percent of one core.
        state.counters["cpu_percent_per_channel"] = cpu / static_cast<double>(done) / seconds * 100.0;
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_TranscodeSegment)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// Runs one request through the gate and counts it in ok if the output is new data. The input is
// kept before the request is moved away, as the comparison afterwards needs it. gate and ok are
// plain pointers, so the caller must keep both alive until this task has been joined.
runtime::Task<void> one_through_gate(media::TranscodeGate* gate, media::LiveTranscodeRequest req,
                                     media::TranscoderOptions options, std::atomic<int>* ok) {
    const config::Bytes input = req.data;
    auto job = gate->run(std::move(req), std::move(options));
    auto out = co_await std::move(job);
    // A failed job hands back the input itself.
    if (!out.data.empty() && !out.data.shares_with(input)) ok->fetch_add(1);
}

// Many channels' segments at once through the transcode gate with this machine's
// permit count (half the usable CPUs): the segments per second the process can
// transcode when every slot is busy.
void BM_TranscodeGateSaturated(benchmark::State& state) {
    spdlog::set_level(spdlog::level::err);
    const int seconds = static_cast<int>(state.range(0));
    char tmpl[] = "/tmp/pelorin-bench-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(tmpl);
    const auto bytes = make_segment(dir, seconds);
    if (bytes.empty()) {
        state.SkipWithError("ffmpeg could not make the input segment");
        return;
    }
    const config::Bytes data(bytes);
    const std::size_t permits = media::transcode_permits(runtime::usable_cpu_count());
    runtime::Runtime rt(4);
    rt.start();
    // Declared before the gate that is given it, so it is destroyed after the gate.
    media::TranscodeStreamStates states;
    media::TranscodeGate gate(permits, states);
    media::TranscoderOptions options;
    options.temp_dir = dir;
    options.time_limit = std::chrono::seconds(120);
    // Four jobs per permit keep a queue waiting behind the busy slots: with 4 permits, 16 jobs are
    // spawned for 4 slots.
    const int batch = static_cast<int>(permits) * 4;

    const double cpu_before = children_cpu_seconds();
    std::int64_t done = 0;
    int round = 0;
    for (auto _ : state) {
        // Fresh for each round. The tasks hold its address, so it must not go out of scope before
        // the joins below.
        std::atomic<int> ok{0};
        std::vector<runtime::TaskHandle<void>> tasks;
        for (int i = 0; i < batch; ++i) {
            media::LiveTranscodeRequest req;
            req.segment_name = "r" + std::to_string(round) + "-" + std::to_string(i) + ".ts";  // no cache hits
            req.data = data;
            req.duration_ms = static_cast<std::uint32_t>(seconds * 1000);
            req.original_dts = 1;
            // Each job of a batch belongs to its own channel; the same channel names come back in
            // the next round.
            req.config.name = "ch" + std::to_string(i);
            req.config.transcode = true;
            req.config.transcode_settings.resolution = "480p";
            req.config.transcode_settings.video_bitrate = 800;
            tasks.push_back(runtime::spawn(rt.executor(), one_through_gate(&gate, std::move(req), options, &ok), "t"));
        }
        // Waits for the whole batch, which makes the count final before it is compared.
        for (auto& t : tasks) rt.block_on(t.join());
        ++round;
        if (ok.load() != batch) {
            state.SkipWithError("a transcode failed");
            break;
        }
        done += batch;
    }
    const double cpu = children_cpu_seconds() - cpu_before;
    state.counters["permits"] = static_cast<double>(permits);
    state.counters["segments_per_s"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
    // Seconds of media per second of real time: 16 segments of 2 s finished in 4 s give 8.
    state.counters["media_s_per_s"] =
        benchmark::Counter(static_cast<double>(done * seconds), benchmark::Counter::kIsRate);
    if (done > 0) state.counters["cpu_percent_per_channel"] = cpu / static_cast<double>(done) / seconds * 100.0;
    // The runtime is shut down before the folder the jobs work in is removed.
    rt.stop();
    rt.join();
    std::filesystem::remove_all(dir);
}
// Two rounds are enough, as one already holds four jobs per permit; with 4 permits that is 32
// transcodes.
BENCHMARK(BM_TranscodeGateSaturated)->Arg(2)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
