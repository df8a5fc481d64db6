/*
 * Puts a cache, a limit on concurrent jobs and a fallback in front of transcode_segment. A request
 * passes the configuration checks, then the cache, then the semaphore, and only then becomes a
 * job; a successful result goes into the cache for later requests. Where no transcoded data can be
 * had, the segment comes back as it arrived. Callers of the process-wide entry point share one
 * gate, and so one cache and one pool of permits.
 */
#include "media/live_transcode.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "media/ffmpeg_input.hpp"
#include "runtime/runtime.hpp"
#include "runtime/text.hpp"

namespace pelorin::media {
namespace {

// A present but empty audio track list asks for nothing, so a stream with only that set keeps its
// original segments.
bool asks_for_transcoding(const config::TranscodeSettings& s) {
    return s.video_codec || s.audio_codec || s.resolution || s.video_bitrate ||
           (s.audio_tracks && !s.audio_tracks->empty());
}

TranscodeOutput unchanged(const LiveTranscodeRequest& req) {
    return TranscodeOutput{req.data, req.duration_ms, req.original_dts};
}

void log_row(const ChannelLog& log, std::string_view level, std::string_view message) {
    // The callback may be unset, and calling an empty std::function would throw.
    if (log) log(level, message);
}

}  // namespace

// Integer division gives 0 for a single CPU, hence the floor of 1; 8 CPUs give 4 permits.
std::size_t transcode_permits(std::size_t cpus) { return std::max<std::size_t>(1, cpus / 2); }

// Expired entries are only skipped here, because a shared lock does not allow erasing; insert()
// removes them. An entry exactly 60 seconds old is already a miss.
std::optional<config::Bytes> TranscodedSegmentCache::lookup(const std::string& key, SysTime now) const {
    std::shared_lock lock(mutex_);
    const auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    // An entry stored "later than now" (the clock went back) still counts as fresh.
    if (it->second.stored_at > now || now - it->second.stored_at < kMaxAge)
        return config::Bytes::copy_of(std::span<const std::uint8_t>(it->second.bytes));
    return std::nullopt;
}

void TranscodedSegmentCache::insert(const std::string& key, std::span<const std::uint8_t> bytes, SysTime now) {
    std::unique_lock lock(mutex_);
    std::erase_if(entries_, [&](const auto& e) {
        return e.second.stored_at <= now && now - e.second.stored_at >= kMaxAge;
    });
    // Checked after the sweep, and even when the key is already present. At 50 entries the ten
    // oldest go, leaving 40, and a new key makes 41. The list holds copies of the keys, so erasing
    // from the map cannot invalidate it.
    if (entries_.size() >= kMaxEntries) {
        std::vector<std::pair<std::string, SysTime>> by_age;
        by_age.reserve(entries_.size());
        for (const auto& [k, e] : entries_) by_age.emplace_back(k, e.stored_at);
        std::stable_sort(by_age.begin(), by_age.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
        for (std::size_t i = 0; i < kEvictCount && i < by_age.size(); ++i) entries_.erase(by_age[i].first);
    }
    entries_.insert_or_assign(key, Entry{std::vector<std::uint8_t>(bytes.begin(), bytes.end()), now});
}

std::size_t TranscodedSegmentCache::size() const {
    std::shared_lock lock(mutex_);
    return entries_.size();
}

// With zero permits a request without a deadline would wait forever, so at least one is created.
TranscodeGate::TranscodeGate(std::size_t permits, TranscodeStreamStates& states, WallClock clock)
    : semaphore_(std::max<std::size_t>(1, permits)), states_(states), clock_(std::move(clock)) {}

// Both parameters are taken by value so that they live in the coroutine frame across suspensions;
// the gate itself must outlive the task.
runtime::Task<TranscodeOutput> TranscodeGate::run(LiveTranscodeRequest req, TranscoderOptions options) {
    init_ffmpeg();
    const std::string stream_name = req.config.name;

    spdlog::debug("Live transcode check for stream {}: transcode={}, preserving original DTS", stream_name,
                  req.config.transcode);
    if (!req.config.transcode) {
        spdlog::debug("Transcoding disabled for stream {}, returning original segment with preserved timing",
                      stream_name);
        co_return unchanged(req);
    }
    const config::TranscodeSettings settings = req.config.transcode_settings;
    if (!asks_for_transcoding(settings)) {
        spdlog::warn("No transcoding settings configured for stream {}, returning original with preserved multi-audio",
                     stream_name);
        co_return unchanged(req);
    }

    // Taken before the wait for a slot, so the start time handed to the job covers that wait too.
    const auto started_at = std::chrono::steady_clock::now();
    // Segment names are upstream URIs that may carry credentials: only the masked form is
    // logged, here and by the transcoder, which knows the segment by this name only.
    const std::string shown = runtime::mask_url_passwords(req.segment_name);
    spdlog::info("Starting live transcode for stream {}, segment: {} (original_DTS: {} / {:.6f}s), preserving exact DTS",
                 stream_name, shown, req.original_dts, static_cast<double>(req.original_dts) / 90000.0);

    // Uses the unmasked name, since two URIs differing only in the masked part would otherwise
    // share an entry. For that reason the key must stay out of the logs.
    const std::string key = stream_name + ":" + req.segment_name;
    // Comes before the semaphore so that a hit neither waits nor takes a slot. Entries hold bytes
    // only, so duration and DTS come from the request.
    if (auto cached = cache_.lookup(key, clock_())) {
        spdlog::debug("Using cached transcoded segment for {}", shown);
        co_return TranscodeOutput{std::move(*cached), req.duration_ms, req.original_dts};
    }

    // Declared outside the branches so that the permit lives until the coroutine ends, covering
    // the whole transcode.
    std::optional<runtime::Permit> permit;
    if (req.permit_deadline) {
        const auto left = *req.permit_deadline - std::chrono::steady_clock::now();
        if (left > runtime::Duration::zero()) {
            permit = co_await semaphore_.acquire_for(left);
        } else {
            // Once the deadline has passed, a slot that happens to be free is still used, but
            // there is no waiting for one.
            permit = semaphore_.try_acquire();
        }
        if (!permit) {
            spdlog::warn("No transcoding slot for {} before its deadline, returning original segment",
                         shown);
            co_return unchanged(req);
        }
    } else {
        permit = co_await semaphore_.acquire();
    }

    TranscodeJob job{.segment_name = shown,
                     .stream_name = stream_name,
                     .data = req.data,
                     .duration_ms = req.duration_ms,
                     .original_dts = req.original_dts,
                     .settings = settings,
                     .transcode = req.config.transcode,
                     .stream_state = states_.get(stream_name),
                     .started_at = started_at};

    std::optional<TranscodeResult> result;
    // Only the job is moved from; req stays intact so that unchanged() can still return it after a
    // failure.
    try {
        auto transcode = transcode_segment(std::move(job), std::move(options));
        result = co_await std::move(transcode);
    } catch (const std::exception& e) {
        spdlog::error("Live transcoding task panicked for {}: {}", shown, e.what());
        log_row(req.log_stream, "ERROR", fmt::format("Live transcoding task panicked: {}", e.what()));
        co_return unchanged(req);
    }

    // Without a result there is nothing to record, so this returns before the stream states are
    // touched. A result that lacks data is different: it is recorded below with success set to
    // false.
    if (!result) {
        log_row(req.log_stream, "ERROR", "Live transcoding returned None");
        spdlog::warn("Live transcoding returned None for {}, returning original segment", shown);
        co_return unchanged(req);
    }
    TranscodeOutcome outcome{.timing = result->timing,
                             .stream_name = stream_name,
                             .segment_name = shown,
                             .strategy = result->strategy,
                             .processing_time_ms = result->processing_time_ms,
                             .cpu_percent = result->cpu_percent,
                             .memory_kb = result->memory_kb,
                             .success = result->data.has_value(),
                             .original_dts_preserved = result->original_dts_preserved};
    states_.record(outcome);
    if (!result->data) {
        log_row(req.log_stream, "ERROR", "Live transcoding failed - returning original");
        spdlog::warn("Live transcoding failed for {}, returning original segment", shown);
        co_return unchanged(req);
    }

    const config::Bytes& out = *result->data;
    spdlog::info("Live transcoded {}: {}KB -> {}KB, final_DTS: {} ({:.6f}s), strategy: {}", shown,
                 req.data.size() / 1024, out.size() / 1024, result->final_dts,
                 static_cast<double>(result->final_dts) / 90000.0, result->strategy);
    // Reached only with transcoded data, so originals are never cached. The clock is read again
    // because an entry's age counts from the end of the transcode.
    cache_.insert(key, out.span(), clock_());
    co_return TranscodeOutput{out, req.duration_ms, result->final_dts};
}

TranscodeGate& transcode_gate() {
    // A function-local static is initialised once even when threads race here, and the permit
    // count is fixed from then on.
    static TranscodeGate gate(transcode_permits(runtime::usable_cpu_count()), transcode_stream_states());
    return gate;
}

runtime::Task<TranscodeOutput> live_transcode(LiveTranscodeRequest request, TranscoderOptions options) {
    return transcode_gate().run(std::move(request), std::move(options));
}

}  // namespace pelorin::media
