#pragma once
// What every source fetcher is given, and the small steps they share.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "config/segment.hpp"
#include "config/stream_config.hpp"
#include "http/client.hpp"
#include "ingest/fetch_budget.hpp"
#include "ingest/stream_log.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"

namespace pelorin::ingest {

// (source index, source delivered good data)
using SourceStatus = std::pair<std::size_t, bool>;
using SourceStatusSender = runtime::Broadcast<SourceStatus>;

// The hand-off of one segment: the channel's raw cache insert, awaited.
using SegmentSink = std::function<runtime::Task<void>(config::Segment)>;

// Where a previous run of the channel stopped: the last segment it committed, as its
// source named, dated and numbered it. A new run starts after it.
struct ResumePoint {
  std::string uri;
  std::optional<config::UtcTime> pdt;
  std::optional<std::uint64_t> sequence;
};

// Everything a fetch task takes from its channel and its supervisor.
struct FetchInputs {
  runtime::WatchReceiver<config::StreamConfig> config_rx;  // a clone of the channel's
  runtime::WatchReceiver<bool> stop_rx;        // a fresh subscription to the channel's stop signal
  runtime::WatchReceiver<bool> fetch_stop_rx;  // the supervisor's fetch-stop signal
  http::Client client;                         // the source client
  SourceStatusSender source_status_tx;
  SegmentSink add_segment;
  std::shared_ptr<std::atomic<std::uint64_t>> order_counter;
  StreamLog stream_log;  // the channel's log rows
  // The continuous MPEG-TS source waits n times this after its n-th failed connection in a row.
  runtime::Duration reconnect_step = std::chrono::milliseconds(500);
  // The channel's share of the fetch body pool; a task given none opens its own.
  std::shared_ptr<FetchShare> share;
  // A playlist source's first pass takes at most the newest this many entries (0: all):
  // a run starts near the live edge, not with the source's whole list.
  std::size_t first_pass_segments = 0;
  // Media up to this point was recorded or served by a previous run: not taken again.
  std::optional<ResumePoint> resume;
};

using FetchResult = std::expected<void, std::string>;

// A failed status send (no receiver left) in the fetchers' words.
inline constexpr std::string_view status_send_failure = "Failed to send error: channel closed";

// false when nobody listens any more.
bool send_status(SourceStatusSender& tx, std::size_t index, bool ok);

// min(active_source_index, count - 1), 0 for an empty list.
std::size_t active_index(const config::StreamConfig& config);

// Caps on bodies read whole: playlists and manifests, and media segments. A segment is the most
// one channel's fetch may hold at a time; a longer one fails that fetch.
inline constexpr std::size_t max_playlist_bytes = 16u << 20;
inline constexpr std::size_t max_segment_bytes = 64u << 20;

// What the bodies of all source fetches in flight may hold together, over every channel of the
// process: four segments at their cap, which a host of 1 GB carries beside its segment caches.
// Half of it is set apart as the channels' floors (16 MiB each while there are at most eight,
// then shared equally): a playlist and an ordinary segment of one channel fit in its floor,
// whatever the other channels' sources hold. One channel holds at most a segment and a
// playlist at their caps.
inline constexpr std::size_t default_fetch_body_budget = 256u << 20;
inline constexpr FetchPoolLimits default_fetch_pool_limits{
    .limit = default_fetch_body_budget,
    .reserve = default_fetch_body_budget / 2,
    .floor_cap = 16u << 20,
    .share_limit = max_segment_bytes + max_playlist_bytes,
};

// The process-wide pool of those bodies.
const std::shared_ptr<FetchPool>& fetch_body_pool();

// A new share of it, for one channel's fetch task (or another fetching party).
std::shared_ptr<FetchShare> open_fetch_share();

// The share of fetches that name none (probes of backup sources): one party of its own.
const std::shared_ptr<FetchShare>& fetch_body_budget();

// A fetch error that is this process's lack of room for the body, not the source's fault: it
// is retried after a short wait, counts as no failure and moves no failover.
inline bool budget_refused(const http::ClientError& e) { return e.budget_refused; }

// How long one segment of a live source with this target duration may take, head and body
// together: a segment that cannot arrive within a few target durations is of no use to a live
// channel, and its bytes go back to the pool.
runtime::Duration segment_deadline(std::uint64_t target_duration_seconds);
inline constexpr runtime::Duration min_segment_deadline = std::chrono::seconds(6);
inline constexpr runtime::Duration max_segment_deadline = std::chrono::seconds(60);

// The wait after a refusal by the budget before the fetch is tried again.
inline constexpr runtime::Duration budget_retry_wait = std::chrono::seconds(1);

// A GET of a playlist or manifest: a body that ends, so the source client's total time limit
// covers the head and the whole body, however slowly the bytes come. `head_limit` bounds the
// wait for the response head; its lapse is the error marked `head_limit`. The body is gathered
// by the client as it arrives, within max_playlist_bytes and the fetch body budget.
http::ClientRequest whole_fetch(std::string url, std::optional<runtime::Duration> head_limit = std::nullopt,
                                std::shared_ptr<http::BodyBudget> share = nullptr);

// The same for a media segment, whose body read_body_bytes() takes, within max_segment_bytes.
http::ClientRequest media_fetch(std::string url, std::optional<runtime::Duration> head_limit = std::nullopt,
                                std::shared_ptr<http::BodyBudget> share = nullptr);

// The fetchers' limits up to the response head of a playlist or manifest, and of a segment.
inline constexpr runtime::Duration playlist_head_limit = std::chrono::seconds(15);
inline constexpr runtime::Duration segment_head_limit = std::chrono::seconds(10);

// The fetch error that is the lapse of the fetcher's own head limit (a "Timeout fetching ...").
inline bool head_limit_lapsed(const http::ClientError& e) { return e.kind == http::ClientErrorKind::timeout && e.head_limit; }

// The whole body of a streamed reply, at most `cap` bytes.
runtime::Task<std::expected<std::string, std::string>> read_body(http::ClientBodyStream& body, std::size_t cap);

// The same for media bodies, as bytes.
runtime::Task<std::expected<std::vector<std::uint8_t>, std::string>> read_body_bytes(http::ClientBodyStream& body,
                                                                                   std::size_t cap);

// The same two with the client's error, which tells a refusal by the budget from the source's fault.
runtime::Task<http::ClientResult<std::string>> gather_body(http::ClientBodyStream& body, std::size_t cap);
runtime::Task<http::ClientResult<std::vector<std::uint8_t>>> gather_body_bytes(http::ClientBodyStream& body,
                                                                             std::size_t cap);


// Signal waits for the fetchers' select: the new value, or nullopt when the sender is gone.
runtime::Task<std::optional<bool>> next_value(runtime::WatchReceiver<bool>& rx);

// Which of the two signals (the channel's stop, the supervisor's fetch stop) ended
// a fetcher's wait, as the select over their next_value() waits reports it.
enum class StopSignal { global, fetch };
using StopSignalWait = std::variant<std::optional<bool>, std::optional<bool>>;

// The signal that asks the fetcher to stop: one set to true or whose sender is
// gone; nullopt when it only went back to false.
std::optional<StopSignal> stop_signal(const StopSignalWait& signal);

// A stop signal that already reads true. A fetch loop looks before each attempt: an
// attempt that noticed the stop itself may have won the race against the loop's wait
// for it, and the change is then not reported again.
std::optional<StopSignal> pending_stop(const FetchInputs& in);

// The log lines of a playlist fetcher (`kind` "HLS", "DASH") stopping on `signal`.
void log_stop(StopSignal signal, const std::string& name, const StreamLog& stream_log, std::string_view kind);

}  // namespace pelorin::ingest
