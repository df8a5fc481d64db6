/*
 * Re-encodes one segment by running ffmpeg over temporary files, as a coroutine. The input is
 * written and analysed on the blocking pool, then the child process races a monitor that records
 * its peak CPU and memory, and finally the output is read back on the pool. One TranscodeResult is
 * filled along the way, so a failure after preparation still carries the figures known by then,
 * with a strategy name and no data. Only a failure to prepare the input gives nullopt. Both
 * temporary files belong to the Prepared value in the coroutine frame, so they last until the job
 * ends.
 */
#include "media/transcoder.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "media/temp_file.hpp"
#include "media/transcode_args.hpp"
#include "runtime/blocking.hpp"
#include "runtime/process.hpp"
#include "runtime/select.hpp"
#include "runtime/utf8.hpp"

namespace pelorin::media {
namespace {

using Clock = std::chrono::steady_clock;

// Files and analysis of one job, prepared on the blocking pool. The temporary files
// are owned here, so they go away even when nobody waits for the preparation any more.
struct Prepared {
    // Empty means that preparation failed; transcode_segment tests this before it uses anything
    // else.
    std::optional<TempFile> input;
    std::optional<TimingInfo> timing;
    AudioStreamAnalysis audio;
    // Starts as an error, so an early return never appears to have an output file.
    std::expected<TempFile, std::string> output = std::unexpected(std::string());
};

// On an early return p.input stays empty, and the local TempFile deletes what was written. Errors
// are logged here, so the caller need not log them again.
Prepared prepare(const config::Bytes& data, const std::string& segment_name, const std::filesystem::path& dir) {
    Prepared p;
    auto input = TempFile::create(dir);
    if (!input) {
        spdlog::error("Failed to create input temp file for {}: {}", segment_name, input.error());
        return p;
    }
    if (auto w = input->write_all(data.span()); !w) {
        spdlog::error("Failed to write to input temp file for {}: {}", segment_name, w.error());
        return p;
    }
    input->close();
    p.timing = analyze_segment_timing(input->path(), segment_name);
    p.audio = analyze_audio_streams(input->path(), segment_name);
    // Moving clears the source's path, so this has to come after the last use of input->path().
    p.input = std::move(*input);
    if (p.audio.audio_count == 0) {
        spdlog::warn("No audio streams found in segment {}", segment_name);
    } else if (p.audio.audio_count > 1) {
        spdlog::info("Multiple audio streams detected in {}: {} tracks", segment_name, p.audio.audio_count);
    }
    if (p.timing)
        spdlog::info("ALWAYS preserving original DTS for {}: first_dts={} ({:.6f}s)", segment_name,
                     p.timing->first_dts, static_cast<double>(p.timing->first_dts) / 90000.0);
    // A failure here still returns the input, timing and audio data; the caller reports it with a
    // strategy of its own.
    p.output = TempFile::create(dir, ".ts");
    if (p.output) p.output->close();  // ffmpeg writes it by name
    return p;
}

// Function objects rather than lambdas: g++ 12 miscompiles capturing lambdas in coroutine bodies.
struct PrepareWork {
    // The members are values, not references into the waiting coroutine's frame, which may be gone
    // while the work still runs.
    config::Bytes data;
    std::string segment_name;
    std::filesystem::path dir;
    Prepared operator()() const { return prepare(data, segment_name, dir); }
};

struct ReadOutputWork {
    std::filesystem::path path;
    std::size_t max_bytes;
    std::expected<std::vector<std::uint8_t>, std::string> operator()() const { return read_whole_file(path, max_bytes); }
};

struct ChildByArgument {
    std::string argument;
    std::optional<int> operator()() const { return find_child_with_argument(argument); }
};

// Returns a filled optional, which sets a failed run apart from the nullopt of a failed
// preparation. The fields the caller has already set are kept.
std::optional<TranscodeResult> failed(TranscodeResult r, std::string strategy) {
    r.strategy = std::move(strategy);
    r.data.reset();
    return r;
}

// Uses the steady clock, so changes to the system time do not distort the figure.
std::uint64_t elapsed_ms(Clock::time_point since) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

std::string limit_text(runtime::Duration d) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    // 30000 ms prints as "30s", 1500 ms as "1500ms".
    return ms % 1000 == 0 ? fmt::format("{}s", ms / 1000) : fmt::format("{}ms", ms);
}

// ffmpeg's error output as log text: invalid UTF-8 replaced, and bounded.
std::string message_text(std::string_view raw, bool truncated) {
    constexpr std::size_t kMaxLogged = 8192;
    const std::size_t n = std::min(raw.size(), kMaxLogged);
    // Cutting comes before converting, so a character split at the limit is replaced too and the
    // result stays valid UTF-8. For 10000 complete bytes, 8192 are logged and 1808 are reported as
    // left out.
    std::string out = runtime::to_valid_utf8(raw.substr(0, n));
    if (raw.size() > kMaxLogged || truncated) out += fmt::format(" [... {} more bytes]", raw.size() - n);
    return out;
}

// Samples the child, then idles until cancelled: the child's end, not the monitor's, ends the race.
runtime::Task<void> monitor_until_cancelled(std::string stream_name, std::string output_path, ResourcePeak& peak,
                                            MonitorOptions options) {
    // The output path appears on the ffmpeg command line and is unique to the job, which tells
    // this child apart from those of jobs running at the same time.
    PidLookup lookup = ChildByArgument{std::move(output_path)};
    auto sampling = monitor_ffmpeg_process(std::move(stream_name), std::move(lookup), peak, std::move(options));
    co_await std::move(sampling);
    co_await runtime::sleep_for(std::chrono::hours(24 * 365));
}

}  // namespace

// Sets only the program path; the other options keep their defaults.
TranscoderOptions transcoder_options(const config::ConfigPaths& paths) {
    TranscoderOptions o;
    const std::string path = paths.ffmpeg_path.string();
    o.ffmpeg_path = path.empty() ? std::string("ffmpeg") : path;
    return o;
}

// Job and options are taken by value, because the coroutine goes on using them after the calling
// expression has ended.
runtime::Task<std::optional<TranscodeResult>> transcode_segment(TranscodeJob job, TranscoderOptions options) {
    const std::filesystem::path dir = options.temp_dir.empty() ? system_temp_dir() : options.temp_dir;
    // (Awaited tasks are built as named locals first: g++ 12 mishandles temporaries in co_await expressions.)
    auto prepare_task = runtime::spawn_blocking(PrepareWork{job.data, job.segment_name, dir});
    Prepared prepared = co_await std::move(prepare_task);
    if (!prepared.input) co_return std::nullopt;

    const std::optional<TimingInfo>& timing = prepared.timing;
    // The job's own DTS stands in when the timing analysis gave nothing. input_first and
    // input_last serve the log line only, while output_final becomes final_dts once ffmpeg has
    // succeeded.
    const std::int64_t input_first = timing ? timing->first_dts : job.original_dts;
    const std::int64_t input_last = timing ? timing->last_dts : job.original_dts;
    const std::int64_t output_final = timing ? timing->last_dts : job.original_dts + job.duration_ms;

    TranscodeResult r;
    r.timing = prepared.timing;
    // Results that fail before ffmpeg succeeds keep these two values.
    r.final_dts = job.original_dts;
    r.original_dts_preserved = true;

    if (!prepared.output) {
        spdlog::error("Failed to create output temp file for {}: {}", job.segment_name, prepared.output.error());
        r.processing_time_ms = elapsed_ms(job.started_at);
        co_return failed(std::move(r), "no_output_file");
    }
    const std::string output_path = prepared.output->path().string();

    // Stays absent for a channel without state, which build_ffmpeg_args answers with the
    // discontinuity flag.
    std::optional<std::uint64_t> segment_count;
    if (job.stream_state) segment_count = job.stream_state->segment_count;
    const auto args = build_ffmpeg_args({.segment_name = job.segment_name,
                                         .input_path = prepared.input->path().string(),
                                         .output_path = output_path,
                                         .settings = job.settings,
                                         .transcode = job.transcode,
                                         .audio_streams = prepared.audio.audio_count,
                                         .stream_segment_count = segment_count});
    spdlog::info("PRESERVING exact original DTS for {}: input_first={}, input_last={}, output_final={}",
                 job.segment_name, input_first, input_last, output_final);
    spdlog::debug("FFmpeg command for {}: ffmpeg {}", job.segment_name, fmt::join(args, " "));

    // The monitor writes into this through a reference, so it must outlive the race. What was
    // sampled stays here when the monitor is cancelled.
    ResourcePeak peak;
    runtime::ProcessSpec spec;
    spec.program = options.ffmpeg_path;
    spec.args = args;
    spec.time_limit = options.time_limit;
    spec.output_limit = options.max_message_bytes;
    auto child = runtime::run_process(std::move(spec));
    auto monitor = monitor_until_cancelled(job.stream_name, output_path, peak, options.monitor);
    auto finished = co_await runtime::first_of(std::move(child), std::move(monitor));
    // Measured right after the race, so reading the output is not included; preparation is, if the
    // job's start time lies before it.
    r.processing_time_ms = elapsed_ms(job.started_at);
    // Index 0 is the child and 1 the monitor, in the order they were passed to first_of.
    if (finished.index() != 0) {
        // Unreachable in practice: the monitor idles far beyond any time limit.
        co_return failed(std::move(r), "ffmpeg_failed");
    }
    auto& run = std::get<0>(finished);
    if (!run) {
        spdlog::error("Failed to spawn FFmpeg for {}: {}", job.segment_name, run.error());
        co_return failed(std::move(r), "ffmpeg_spawn_failed");
    }
    spdlog::debug("Started FFmpeg with PID: {} for {}", run->pid, job.segment_name);
    r.ffmpeg_pid = static_cast<std::uint32_t>(run->pid);
    // Both figures stay 0 if the child ended before a sample was taken.
    r.cpu_percent = peak.cpu_percent;
    r.memory_kb = peak.memory_kb;

    // Tested ahead of the exit state, so a child stopped for running too long is reported as a
    // timeout and not as an ordinary failure.
    if (run->timed_out) {
        spdlog::warn("FFmpeg timeout for {} after {}, killing process {}", job.segment_name,
                     limit_text(options.time_limit), run->pid);
        spdlog::error("FFmpeg failed for {}: {}", job.segment_name, "FFmpeg process timed out");
        co_return failed(std::move(r), "ffmpeg_failed");
    }
    if (!run->exit_code && !run->signal) {
        spdlog::error("Error waiting for FFmpeg process {}: {}", run->pid, "exit status unavailable");
        spdlog::error("FFmpeg failed for {}: {}", job.segment_name, "exit status unavailable");
        co_return failed(std::move(r), "ffmpeg_failed");
    }
    // exit_code is an optional, and an empty one also compares unequal to 0.
    if (run->exit_code != 0) {
        // Also a child ended by a signal.
        spdlog::error("FFmpeg failed for {}: {}", job.segment_name, message_text(run->err, run->err_truncated));
        co_return failed(std::move(r), "ffmpeg_exit_failed");
    }

    auto read_task = runtime::spawn_blocking(ReadOutputWork{prepared.output->path(), options.max_output_bytes});
    auto output = co_await std::move(read_task);
    // ffmpeg has succeeded, so final_dts moves to the end of the segment. The preserved flag is
    // lowered until the output is accepted: read_error and empty_output report false, while
    // earlier failures report true.
    r.final_dts = output_final;
    r.original_dts_preserved = false;
    if (!output) {
        spdlog::error("Failed to read output file for {}: {}", job.segment_name, output.error());
        co_return failed(std::move(r), "read_error");
    }
    if (output->empty()) {
        spdlog::error("Empty output file generated for {}", job.segment_name);
        co_return failed(std::move(r), "empty_output");
    }

    const std::size_t in_size = job.data.size();
    const std::size_t out_size = output->size();
    // An output of 1500 bytes from 2000 prints as -25.0%. The test for 0 avoids a division by
    // zero.
    const double change = in_size == 0 ? 0.0
                                       : (static_cast<double>(out_size) - static_cast<double>(in_size)) /
                                             static_cast<double>(in_size) * 100.0;
    spdlog::info("Live transcoded {}: {}KB -> {}KB ({:+.1f}%) in {}ms, CPU={:.1f}%, Memory={:.2f}MB, DTS preserved",
                 job.segment_name, in_size / 1024, out_size / 1024, change, r.processing_time_ms, r.cpu_percent,
                 static_cast<double>(r.memory_kb) / 1024.0);
    r.strategy = "original_dts_preserved";
    // Empties *output, so its size had to be taken beforehand.
    r.data = config::Bytes(std::move(*output));
    r.original_dts_preserved = true;
    co_return std::move(r);
}

}  // namespace pelorin::media
