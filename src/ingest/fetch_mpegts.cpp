/*
 * Pulls a continuous MPEG-TS stream over HTTP, cuts it into segments and hands them to the raw
 * cache. The outer loop races one attempt at a time against the two stop receivers. An attempt
 * picks the active URL, spawns a chunk task that owns the connection, and feeds what arrives
 * through a queue to the cutter. The chunk task reconnects by itself, so one attempt can span many
 * connections, and a shared flag tells the attempt that the task gave the source up. Failure
 * counts, backoff and PID statistics outlive an attempt; cutter, segment maker and queue do not.
 */
#include "ingest/fetch_mpegts.hpp"

#include <atomic>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "ingest/source_url.hpp"
#include "ingest/ts_segment.hpp"
#include "runtime/channel.hpp"
#include "runtime/select.hpp"

namespace pelorin::ingest {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// The chunk task and its watcher get their inputs through one heap record each, built in plain
// functions: g++ 12 handed a coroutine that was called from another coroutine with that one's
// parameters as arguments a frame of garbage (the watcher crashed on its first line).
struct WatcherArgs {
  std::string name;
  runtime::WatchReceiver<bool> fetch_stop;
  StreamLog log;
};

// Holds its members by value or shared pointer, so the chunk task needs nothing from the frame of
// the attempt that spawned it.
struct ChunkTaskArgs {
  std::string name;
  std::string url;
  runtime::WatchReceiver<bool> fetch_stop;
  http::Client client;
  // The attempt moves its sender in here and keeps none, so the end of the chunk task is what ends
  // the attempt's receive loop.
  runtime::Sender<std::string> chunks;
  SourceStatusSender status_tx;
  std::size_t index = 0;
  StreamLog log;
  // Unit of the wait between connections: after n failures in a row the task sleeps n of these.
  runtime::Duration reconnect_step;
  // Set when the task gives the source up: the attempt then ends as a failure.
  std::shared_ptr<std::atomic<bool>> gave_up = std::make_shared<std::atomic<bool>>(false);
};

// Logs when the supervisor asks the fetch to stop; it stops nothing itself.
runtime::Task<void> fetch_stop_watcher(std::shared_ptr<WatcherArgs> args) {
  auto a = args;
  for (;;) {
    // The current value is read before waiting for a change, so a stop raised before this task
    // first ran is still seen.
    if (a->fetch_stop.borrow()) {
      spdlog::info("Received fetch stop signal 4 for {}", a->name);
      a->log.info("Stopped MPEG-TS stream fetch due to fetch stop");
      co_return;
    }
    const bool alive = co_await a->fetch_stop.changed();
    if (!alive) {
      spdlog::debug("Fetch stop channel closed for {}", a->name);
      co_return;
    }
  }
}

// Gives the watcher copies of the name, receiver and log instead of the chunk record itself. That
// record holds the queue's sender, and a watcher sharing it could keep the queue open after the
// chunk task has ended.
runtime::TaskHandle<void> start_fetch_stop_watcher(const runtime::Executor& executor, const ChunkTaskArgs& chunk) {
  auto args = std::make_shared<WatcherArgs>(WatcherArgs{chunk.name, chunk.fetch_stop, chunk.log});
  return runtime::spawn(executor, fetch_stop_watcher(std::move(args)), "fetch_stop_watcher " + chunk.name);
}

// Connects, passes body pieces to the queue and connects again when the body ends, until a stop, a
// cancellation, a closed queue or 15 failures in a row. `errors` counts those failures: a refused
// connection, a bad HTTP status, or a connection that brought no data.
runtime::Task<void> mpegts_chunk_fetch_task(std::shared_ptr<ChunkTaskArgs> args) {
  const auto a = args;
  const std::string& name = a->name;
  const std::string& url = a->url;
  auto& fetch_stop = a->fetch_stop;
  auto& chunks = a->chunks;
  auto& status_tx = a->status_tx;
  const std::size_t index = a->index;
  const StreamLog& log = a->log;
  std::uint64_t errors = 0;
  auto executor = co_await boost::asio::this_coro::executor;
  auto watcher = start_fetch_stop_watcher(executor, *a);
  const auto shown = mask_url_passwords(url);
  for (;;) {
    // Tested before each connection, so a stop raised during the wait at the bottom of the loop
    // prevents another request.
    if (fetch_stop.borrow()) {
      spdlog::info("Received fetch stop signal 2 for {}", name);
      log.info("Stopped MPEG-TS stream fetch due to fetch stop");
      co_return;
    }
    auto request = http::ClientRequest::get(url);
    // A source that keeps the connection open but sends nothing is reconnected.
    request.idle_timeout = std::chrono::seconds(30);
    auto reply = co_await a->client.stream(std::move(request));
    // Aborted with the attempt: not a failure of the source, so no status and no log line.
    if (!reply && reply.error().kind == http::ClientErrorKind::cancelled) co_return;
    if (!reply) {
      spdlog::error("Failed to connect to {}: {}", name, mask_url_passwords(reply.error().message));
      errors += 1;
      send_status(status_tx, index, false);
    } else if (!reply->head.ok()) {
      reply->body.abort();
      spdlog::error("HTTP status error for {}: {}", name, reply->head.status_text());
      errors += 1;
      send_status(status_tx, index, false);
    } else {
      spdlog::debug("Connected to {} with status: {}", shown, reply->head.status_text());
      log.info("Successfully connected to MPEG-TS source");
      // Stays false until a piece with bytes arrives; it decides below whether this connection
      // counts as a failure.
      bool delivered = false;
      for (;;) {
        auto piece = co_await reply->body.next();
        if (!piece && piece.error().kind == http::ClientErrorKind::cancelled) co_return;
        if (!piece) {
          spdlog::warn("Stream error for {}: {}", name, mask_url_passwords(piece.error().message));
          break;
        }
        // An empty optional is the normal end of the body. Like a stream error it only leaves the
        // read loop, and the outer loop then reconnects.
        if (!*piece) break;
        if (fetch_stop.borrow()) {
          spdlog::info("Received fetch stop signal 3 for {} during streaming", name);
          log.info("Stopped MPEG-TS stream fetch due to fetch stop");
          co_return;
        }
        std::string data = std::move(**piece);
        // Skipped before `delivered` is set, so a source sending only empty pieces still counts as
        // one that brought no data.
        if (data.empty()) {
          spdlog::debug("Received empty chunk for {}, continuing", name);
          continue;
        }
        if (!delivered) {
          // Only a connection that brought data clears the failure count.
          delivered = true;
          errors = 0;
        }
        bool sent = true;
        if (data.size() <= ts_max_chunk) {
          sent = co_await chunks.send(std::move(data));
        } else {
          spdlog::debug("Large chunk received for {}: {} bytes, splitting", name, data.size());
          // A chunk one byte over the limit (15,728,641 bytes) goes out as 837 pieces: 836 full
          // ones and a last one of 11,841 bytes. The loop ends early when a send fails, and the
          // stop is tested before each piece because the 1 ms pauses add up.
          for (std::size_t pos = 0; pos < data.size() && sent; pos += ts_split_piece) {
            if (fetch_stop.borrow()) co_return;
            sent = co_await chunks.send(data.substr(pos, ts_split_piece));
            if (sent) co_await runtime::sleep_for(1ms);
          }
        }
        // The attempt no longer receives, so there is nobody to fetch for. The source is not at
        // fault: no failure is counted and no status sent.
        if (!sent) {
          spdlog::warn("Chunk receiver closed for {}", name);
          watcher.abort();
          co_return;
        }
      }
      if (!delivered) {
        // A connection that ends before any data is a failure, and waits like one.
        errors += 1;
        send_status(status_tx, index, false);
      }
    }
    // True at the 15th failure in a row. The waits before it are 1, 2, ... 14 steps, 105 reconnect
    // steps together.
    if (errors > 14) {
      spdlog::error("Too many {} errors for {}, aborting fetch task", 15, name);
      log.error(fmt::format("Too many errors for {}, aborting fetch task", name));
      // Must be set before the task returns: the return closes the queue, and the attempt reads
      // the flag once its receive loop has ended.
      a->gave_up->store(true);
      watcher.abort();
      spdlog::debug("Fetch task for {} fully terminated", name);
      co_return;
    }
    // The wait grows by one step per failure. After a connection that delivered data the count is
    // 0 and the task reconnects at once.
    if (errors > 0) co_await runtime::sleep_for(a->reconnect_step * static_cast<std::int64_t>(errors));
  }
}

// `gave_up` is shared with the caller, which keeps its own pointer and can still read the flag
// when the task and its record are gone.
runtime::TaskHandle<void> start_chunk_task(const runtime::Executor& executor, const std::string& url,
                                           const FetchInputs& in, const std::string& name,
                                           runtime::Sender<std::string> chunks, std::size_t index,
                                           std::shared_ptr<std::atomic<bool>> gave_up) {
  auto args = std::make_shared<ChunkTaskArgs>(ChunkTaskArgs{name, url, in.fetch_stop_rx, in.client, std::move(chunks),
                                                            in.source_status_tx, index, in.stream_log,
                                                            in.reconnect_step, std::move(gave_up)});
  return runtime::spawn(executor, mpegts_chunk_fetch_task(std::move(args)), "mpegts_chunk_fetch_task " + name);
}

// Segment-making state of one attempt. `in` and `name` are references, so both must outlive it;
// `index` stays fixed, so statuses name the source this attempt began with.
struct Attempt {
  FetchInputs& in;
  const std::string& name;
  std::size_t index;
  TsSegmentMaker maker;

  // Hands one cut segment to the raw cache; false when the status send finds no receiver.
  runtime::Task<bool> create(CutSegment cut) {
    // Takes the counter's value from before the increment. Cuts are awaited one after another, so
    // within an attempt order numbers rise in stream order.
    const auto order = static_cast<std::int64_t>(in.order_counter->fetch_add(1));
    auto rec = maker.make(std::move(cut), order, std::chrono::system_clock::now());
    config::Segment segment;
    segment.name = std::move(rec.name);
    segment.data = config::Bytes(std::move(rec.data));
    segment.order = rec.order;
    segment.duration_ms = rec.duration_ms;
    segment.has_iframe = rec.has_iframe;
    segment.pdt = rec.pdt;
    co_await in.add_segment(std::move(segment));
    // The good status goes out after the segment was added, once per segment.
    co_return send_status(in.source_status_tx, index, true);
  }
};

}  // namespace

// Runs one attempt on an already normalized URL. Stop and end of data return success; a wrong
// protocol, a failed status send or a source given up return an error. `pid_stats` belongs to the
// caller and keeps growing over attempts.
runtime::Task<FetchResult> process_mpegts_stream(const std::string& url, FetchInputs& in, const std::string& name,
                                                 PidStatsMap& pid_stats, std::size_t index) {
  spdlog::info("Starting MPEG-TS stream processing for {}", name);
  in.stream_log.info("Starting MPEG-TS stream processing");
  if (in.fetch_stop_rx.borrow()) {
    spdlog::info("Received fetch stop signal for {}", name);
    in.stream_log.info("Stopped MPEG-TS stream fetch due to fetch stop");
    co_return FetchResult{};
  }
  if (url.size() >= 6 && url.starts_with("hls://")) {
    spdlog::error("Protocol mismatch: URL {} is HLS protocol, but MPEGTS handler was called for {}",
                  mask_url_passwords(url), name);
    in.stream_log.error(
        fmt::format("Protocol mismatch: URL {} is HLS protocol in MPEGTS handler", mask_url_passwords(url)));
    if (!send_status(in.source_status_tx, index, false)) co_return std::unexpected(std::string(status_send_failure));
    co_return std::unexpected(std::string("Protocol mismatch: HLS URL in MPEGTS handler"));
  }

  // (No structured bindings here: g++ 12 mishandles them in coroutine frames.)
  auto channel = runtime::make_channel<std::string>(ts_chunk_queue);
  // The pair is taken apart by moves, so the only sender left is the one handed to the chunk task
  // below.
  auto tx = std::move(channel.first);
  auto rx = std::move(channel.second);
  auto executor = co_await boost::asio::this_coro::executor;
  auto gave_up = std::make_shared<std::atomic<bool>>(false);
  auto chunk_task = start_chunk_task(executor, url, in, name, std::move(tx), index, gave_up);
  // The chunk task goes with the attempt, however the attempt ends.
  struct AbortOnExit {
    runtime::TaskHandle<void>& task;
    ~AbortOnExit() { task.abort(); }
  } abort_on_exit{chunk_task};

  const auto start = SteadyClock::now();
  // The cutter works directly on the caller's `pid_stats` and on the process-wide PTS mappings, so
  // what it learns there carries over to the next attempt.
  TsCutter cutter(name, pid_stats, PtsMappings::instance(), start);
  Attempt attempt{in, name, index, TsSegmentMaker(name, in.stream_log)};
  auto last_segment_time = start;
  auto stats_time = start;
  std::vector<CutSegment> cuts;

  for (;;) {
    auto chunk = co_await rx.recv();
    // No chunk means the chunk task has ended, by a stop or by giving up; the code after the loop
    // tells these apart.
    if (!chunk) break;
    // Looked at when a chunk arrives. That chunk is dropped and the cutter is not finished, so the
    // segment being built is not handed on.
    if (in.stop_rx.borrow()) {
      spdlog::info("Received stop signal for {}", name);
      in.stream_log.info("Stopped MPEG-TS stream processing");
      co_return FetchResult{};
    }
    const auto last_chunk_time = SteadyClock::now();
    if (last_chunk_time - stats_time > 60s) {
      in.stream_log.info(fmt::format("MPEG-TS stream stats: {} packets processed, {} segments created",
                                     cutter.packets_processed(), attempt.maker.segments_created()));
      stats_time = last_chunk_time;
      for (const auto& entry : pid_stats) {
        const auto pid = entry.first;
        const auto& s = entry.second;
        const auto codec = s.kind == PidKind::video   ? to_string(s.video_codec)
                           : s.kind == PidKind::audio ? to_string(s.audio_codec)
                                                      : std::string_view("N/A");
        spdlog::info("PID {}: Type={}, Codec={}, Packets={}, Has I-frames={}", pid, to_string(s.kind), codec,
                     s.packets, s.has_keyframes);
      }
    }
    cuts.clear();
    // The span borrows the chunk's bytes for this call, without copying them. One chunk may
    // complete no segment, one or several.
    cutter.feed(std::span(reinterpret_cast<const std::uint8_t*>(chunk->data()), chunk->size()), cuts,
                last_chunk_time);
    for (auto& cut : cuts) {
      if (!co_await attempt.create(std::move(cut))) co_return std::unexpected(std::string(status_send_failure));
      last_segment_time = SteadyClock::now();
    }
    const auto now = SteadyClock::now();
    // Catches a source that sends bytes but yields no segments. It reports a bad status and
    // carries on; resetting the time limits the report to once per 60 seconds.
    if (now - last_segment_time > 60s) {
      spdlog::error("No new segments created for {} in over {} seconds, signaling source error", name, 60);
      in.stream_log.error(fmt::format("No new segments created in over {} seconds", 60));
      if (!send_status(in.source_status_tx, index, false)) co_return std::unexpected(std::string(status_send_failure));
      last_segment_time = now;
    }
    if (now - last_chunk_time > 30s) {
      spdlog::warn("Inactivity timeout for {}, attempting reconnection", name);
      in.stream_log.warn("Inactivity timeout detected");
      break;
    }
  }
  chunk_task.abort();
  // Hands on what the cutter still holds at the end of the stream. This comes before the give-up
  // test, so even a source that died delivers its last segment.
  if (auto last = cutter.finish(SteadyClock::now())) {
    if (!co_await attempt.create(std::move(*last))) co_return std::unexpected(std::string(status_send_failure));
  }
  // The chunk task gave the source up after its failed connections: a dead source is a
  // failed attempt, counted and backed off by the fetch task, never a completed one.
  if (gave_up->load()) co_return std::unexpected(fmt::format("Source unreachable: {} connections failed in a row", 15));
  co_return FetchResult{};
}

namespace {

// State kept over the attempts of one task. With these values a source that keeps failing gets
// waits of 2, 4, 8 and 16 seconds, and the fifth failure ends the task.
struct MpegTaskState {
  std::string name;
  std::int32_t failures = 0;
  std::int32_t max_failures = 5;
  std::uint64_t backoff = 2;
  std::string current_url;
  std::int32_t attempts = 0;
  PidStatsMap pid_stats;
};

// Reads the configuration afresh and runs one attempt on the active source. An ordinary failure is
// counted and waited out here and returned as success, so the caller simply loops; an error result
// means the task should end.
runtime::Task<FetchResult> one_attempt(FetchInputs& in, MpegTaskState& st) {
  const auto& name = st.name;
  const auto config = in.config_rx.borrow();
  if (config.source_urls.empty()) {
    spdlog::error("No source URLs configured for stream {}", name);
    in.stream_log.error(fmt::format("No source URLs configured for {}", name));
    send_status(in.source_status_tx, 0, false);
    // The sleep keeps the caller's loop from spinning while no URL is configured. Success is
    // returned, so a URL added later is picked up by the next attempt.
    co_await runtime::sleep_for(std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(st.backoff, 32))));
    co_return FetchResult{};
  }
  const auto index = active_index(config);
  const auto& url = config.source_urls[index];
  // A new URL starts with a clean failure count and the shortest wait. The comparison uses the
  // configured text, before normalization.
  if (url != st.current_url) {
    spdlog::debug("URL changed for {} from {} to {}", name, mask_url_passwords(st.current_url),
                  mask_url_passwords(url));
    st.current_url = url;
    st.failures = 0;
    st.backoff = 2;
  }
  if (url.size() > 5 && url.starts_with("hls://")) {
    spdlog::error("Protocol mismatch: URL {} is HLS, but MPEGTS handler was called for {}", mask_url_passwords(url),
                  name);
    in.stream_log.error(fmt::format("Protocol mismatch: HLS URL in MPEGTS handler for {}", name));
    send_status(in.source_status_tx, index, false);
    co_return std::unexpected(std::string("Protocol mismatch: HLS URL in MPEGTS handler"));
  }
  const auto mapped = normalize_source_url(url);
  spdlog::debug("Fetching MPEG-TS stream from {} (index: {}) for {}", mask_url_passwords(mapped), index, name);
  in.stream_log.info(
      fmt::format("Connecting to MPEG-TS source index {} url: {} for {}", index, mask_url_passwords(mapped), name));

  auto result = co_await process_mpegts_stream(mapped, in, name, st.pid_stats, index);
  if (result) {
    spdlog::info("MPEG-TS stream processing completed for {}", name);
    st.failures = 0;
    st.backoff = 2;
  } else {
    const auto e = mask_url_passwords(result.error());
    spdlog::error("MPEG-TS stream processing failed for {}: {}", name, e);
    in.stream_log.error(fmt::format("MPEG-TS stream processing failed: {}", e));
    st.failures += 1;
    send_status(in.source_status_tx, index, false);
    if (st.failures >= st.max_failures) {
      spdlog::error("Too many stream failures for {}, terminating fetch task", name);
      in.stream_log.error("Too many stream failures, terminating fetch task");
      co_return std::unexpected(std::string("Too many stream failures, terminating fetch task"));
    }
    const auto wait = std::min<std::uint64_t>(st.backoff, 32);
    spdlog::debug("Backing off for {} seconds due to failure {}", wait, st.failures);
    co_await runtime::sleep_for(std::chrono::seconds(static_cast<std::int64_t>(wait)));
    // Stops doubling above 2^62: 2^62 still becomes 2^63, which fits in 64 bits, and the next
    // doubling would wrap to 0.
    st.backoff = st.backoff > (1ull << 62) ? st.backoff : st.backoff * 2;
  }

  st.attempts += 1;
  // Every 100th attempt that gets this far does the housekeeping; failed attempts count too, after
  // their wait.
  if (st.attempts > 99) {
    st.attempts = 0;
    // Entries are erased here because the attempt has returned and its cutter, which held a
    // reference to this map, is gone.
    if (st.pid_stats.size() > 50) {
      const auto removed = std::erase_if(st.pid_stats, [](const auto& kv) {
        return kv.second.packets == 0 || kv.second.kind == PidKind::unknown;
      });
      spdlog::debug("Cleaned up {} unused PIDs from pid_stats", removed);
    }
    PtsMappings::instance().trim();
  }
  co_return FetchResult{};
}

}  // namespace

// Owns the inputs and the task state in its own frame and lends both to each attempt by reference.
runtime::Task<FetchResult> fetch_mpeg_segments_from_source(FetchInputs in) {
  MpegTaskState st;
  st.name = in.config_rx.borrow().name;
  const auto& name = st.name;
  spdlog::info("Starting fetch_mpeg_segments_from_source for {}", name);
  in.stream_log.info(fmt::format("Starting MPEG-TS stream fetch for {}", name));
  if (in.fetch_stop_rx.borrow()) {
    spdlog::info("Received fetch stop signal 0 for {}", name);
    in.stream_log.info(fmt::format("Stopped MPEG-TS stream fetch due to fetch stop for {}", name));
    co_return FetchResult{};
  }
  for (;;) {
    // Tested before each attempt, since an attempt that ended because of a stop returns plain
    // success and would otherwise be followed by another.
    auto stop = pending_stop(in);
    if (!stop) {
      // Index 0 of the outcome is the stop side, index 1 the finished attempt.
      auto outcome = co_await runtime::first_of(
          runtime::first_of(next_value(in.stop_rx), next_value(in.fetch_stop_rx)), one_attempt(in, st));
      if (outcome.index() == 1) {
        auto& result = std::get<1>(outcome);
        if (!result) {
          // The error texts serve as codes: these two endings come from `one_attempt` and are
          // turned into success. Rewording them there without changing this test would make the
          // task return an error.
          if (result.error().find("Protocol mismatch") != std::string::npos ||
              result.error().find("Too many stream failures") != std::string::npos) {
            spdlog::info("Terminating MPEGTS handler for {}: {}", name, result.error());
            co_return FetchResult{};
          }
          co_return result;
        }
        continue;
      }
      stop = stop_signal(std::get<0>(outcome));
      // The receiver changed but not to a stop, so a new attempt starts with the same counts.
      if (!stop) continue;
    }
    if (*stop == StopSignal::global) {
      spdlog::info("Received stop signal for {}", name);
      in.stream_log.info(fmt::format("Stopped MPEG-TS stream fetch {}", name));
    } else {
      spdlog::info("Received fetch stop signal 1 for {}", name);
      in.stream_log.info(fmt::format("Stopped MPEG-TS stream fetch due to fetch stop for {}", name));
    }
    co_return FetchResult{};
  }
}

}  // namespace pelorin::ingest
