/*
 * Checks the order and size of each incoming segment of a channel, queues it, and commits what is
 * next in sequence: an optional transcode, then a place in time, a name, the cache, the run state,
 * the archive and the notices. process_segments awaits one commit at a time, and commit answers by
 * moving last_segment_order, which the queue loop reads again. The run's state has no lock, so
 * calls for one channel must not overlap. The transcoder override and the hold on commits are
 * shared by the whole process; at a stop, hold_commits comes first and commits_under_way is then
 * watched until it is 0.
 */
#include "channel/pipeline.hpp"

#include <atomic>

#include <boost/asio/this_coro.hpp>
#include <fmt/chrono.h>
#include <spdlog/spdlog.h>

#include "archive/archive_manager.hpp"
#include "channel/run_state.hpp"
#include "channel/stream_info.hpp"
#include "config/paths.hpp"
#include "db/database.hpp"
#include "media/live_transcode.hpp"
#include "runtime/blocking.hpp"
#include "runtime/text.hpp"

namespace pelorin::channel {

namespace {

std::int64_t unix_seconds(SysTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

void channel_log(const server::ServerState& st, const std::string& name, std::string level, std::string message) {
  if (st.db) db::log_stream(*st.db, name, std::move(level), std::move(message));
}

// failure_text needs two placeholders, the channel and the reason; being chosen at run time, it
// has to go through fmt::runtime. A missing sender is logged like a send that reached no receiver.
void send_stats(const server::ServerState& st, const SegmentPipelineState& ps, std::optional<StreamInfo> info,
                std::string_view failure_text) {
  const auto& name = ps.config.name;
  if (!st.stats_tx || st.stats_tx->send(StatsMessage{ps.stats, name, std::move(info)}) == 0) {
    spdlog::debug(fmt::runtime(failure_text), name, "channel closed");
  }
}

// Built outside the coroutines (lambdas there must not capture their parameters).
media::ChannelLog make_channel_log(std::shared_ptr<db::Database> db, std::string name) {
  return [db = std::move(db), name = std::move(name)](std::string_view level, std::string_view message) {
    if (db) db::log_stream(*db, name, std::string(level), std::string(message));
  };
}

// Null stands for the defaults. Readers copy the shared_ptr, so storing another set does not
// disturb one being read.
std::atomic<std::shared_ptr<const media::TranscoderOptions>>& transcoder_override() {
  static std::atomic<std::shared_ptr<const media::TranscoderOptions>> options;
  return options;
}

// The defaults are worked out once, at the first call without an override, and kept: later changes
// to the config paths do not reach them.
media::TranscoderOptions transcoder_opts() {
  if (auto o = transcoder_override().load()) return *o;
  static const media::TranscoderOptions opts = media::transcoder_options(config::config_paths());
  return opts;
}

std::atomic<bool> commits_held{false};
std::atomic<std::size_t> commits_running{0};

// Counts a commit for as long as it runs.
struct CommitUnderWay {
  CommitUnderWay() { commits_running.fetch_add(1, std::memory_order_acq_rel); }
  ~CommitUnderWay() { commits_running.fetch_sub(1, std::memory_order_acq_rel); }
  CommitUnderWay(const CommitUnderWay&) = delete;
  CommitUnderWay& operator=(const CommitUnderWay&) = delete;
};

struct Committed {
  config::Bytes data;
  std::uint32_t duration_ms = 0;
};

// Takes its arguments by value because the task may outlive the commit that started it. The
// deadline here bounds only the wait for a slot; the limit on the whole transcode is the join_for
// in commit.
runtime::Task<Committed> transcode_with_timeout(std::string segment_name, std::string channel, config::Bytes data,
                                                std::uint32_t duration_ms, std::int64_t order,
                                                config::StreamConfig cfg, media::ChannelLog log,
                                                std::chrono::steady_clock::time_point deadline) {
  media::LiveTranscodeRequest req;
  req.segment_name = segment_name;
  req.data = data;
  req.duration_ms = duration_ms;
  req.original_dts = order;
  req.config = std::move(cfg);
  req.log_stream = std::move(log);
  // The wait for a transcoding slot ends with the commit's own deadline.
  req.permit_deadline = deadline;
  auto options = transcoder_opts();
  auto job = media::live_transcode(std::move(req), std::move(options));
  auto out = co_await std::move(job);
  // Empty output means failure: the source bytes go out with their own duration, so the viewers
  // still get the segment.
  if (out.data.empty()) {
    spdlog::error("Transcoding failed for segment {} in {}", runtime::mask_url_passwords(segment_name), channel);
    co_return Committed{data, duration_ms};
  }
  co_return Committed{out.data, out.duration_ms};
}

// Built outside the coroutines: initializer lists and capturing lambdas do not
// belong in coroutine frames (g++ 12).
runtime::Task<std::optional<StreamInfo>> probe_stream_info(config::Segment processed) {
  std::vector<config::Segment> one;
  one.push_back(std::move(processed));
  return runtime::spawn_blocking_for(kStreamInfoLimit, [one = std::move(one)] { return extract_stream_info(one); });
}

// Built outside the coroutine, as above.
runtime::Task<std::expected<void, std::string>> save_run_state_on_pool(std::filesystem::path path, RunState rs) {
  return runtime::spawn_blocking([path = std::move(path), rs = std::move(rs)] { return save_run_state(path, rs); });
}

// Keeps the source's name, date and sequence, not the processed ones, because the next run has to
// find its place in the source. The end is that of the processed segment on the server's timeline.
// Order 41 gives next_order 42; a negative result becomes 0.
RunState run_state_after(const config::Segment& p, SysTime end, std::uint32_t duration_ms) {
  RunState rs;
  rs.last_duration_ms = duration_ms;
  rs.next_order = static_cast<std::uint64_t>(std::max<std::int64_t>(p.order + 1, 0));
  rs.last = ingest::ResumePoint{p.name, p.pdt, p.source_sequence};
  rs.last_end = end;
  return rs;
}

// Expects the segment that follows last_segment_order and moves that number only near the end,
// after the cache, the run state and the archive. An early return leaves it as it was. now is the
// time of arrival, shared by all commits of one process_segments call.
runtime::Task<void> commit(config::Segment p, std::shared_ptr<SegmentPipelineState> ps,
                           std::shared_ptr<StreamHandle> handle, server::StatePtr state, SysTime now) {
  // Dropped without moving last_segment_order, so the next arrival looks like a gap of one
  // segment, which process_segments closes as a small gap.
  if (!p.has_iframe) co_return;
  // Counted before the hold is looked at: whoever holds commits and then sees none
  // under way knows no later one will begin.
  CommitUnderWay under_way;
  if (commits_held.load(std::memory_order_acquire)) co_return;
  const std::string channel = ps->config.name;
  const config::StreamConfig cfg = handle->config_rx.borrow();

  // Starts out as the source segment, so a timeout, a cancelled task or a failed one below falls
  // back to it without further code.
  Committed committed{p.data, p.duration_ms};
  if (cfg.transcode) {
    const auto deadline = std::chrono::steady_clock::now() + kTranscodeLimit;
    auto ex = co_await boost::asio::this_coro::executor;
    auto task = runtime::spawn(ex,
                               transcode_with_timeout(p.name, channel, p.data, p.duration_ms, p.order, cfg,
                                                      make_channel_log(state->db, channel), deadline),
                               "transcode " + runtime::mask_url_passwords(p.name));
    auto left = deadline - std::chrono::steady_clock::now();
    // The time left may already be negative here, so it is raised to zero.
    auto joined = co_await task.join_for(std::max(left, runtime::Duration::zero()));
    if (!joined) {
      spdlog::error("Transcoding timed out for {}", channel);
    } else if (joined->status != runtime::JoinStatus::returned || !joined->value) {
      spdlog::error("Transcoding task panicked for {}: {}", channel,
                    joined->status == runtime::JoinStatus::cancelled ? "task was cancelled"
                                                                     : "task failed: " + joined->error);
    } else {
      committed = std::move(*joined->value);
    }
  }

  // Statistics.
  const auto size = static_cast<std::uint64_t>(committed.data.size());
  ps->stats.incoming_traffic += size;
  ps->stats.last_update_time = unix_seconds(now);
  ps->bitrate_samples.emplace_back(size, committed.duration_ms / 1000.0);
  // Bytes over media time, not over wall time: 1,000,000 bytes in 4 s of media give 8,000,000 / 4
  // / 1000 = 2000 kbps. With no duration at all the rate is cleared instead of dividing by zero.
  double bytes = 0, seconds = 0;
  for (const auto& [b, s] : ps->bitrate_samples) {
    bytes += static_cast<double>(b);
    seconds += s;
  }
  if (seconds > 0) {
    ps->stats.bitrate_kbps = bytes * 8.0 / seconds / 1000.0;
  } else {
    ps->stats.bitrate_kbps.reset();
  }
  // Drops the oldest 50 at 101 samples, leaving 51, so the average follows the recent rate and the
  // list stays bounded.
  if (ps->bitrate_samples.size() >= 101) ps->bitrate_samples.erase(ps->bitrate_samples.begin(), ps->bitrate_samples.begin() + 50);

  // One rule places the segment for its name, its live date, the archive and DASH:
  // the server's clock, the source's dates only spacing what arrives together.
  const auto placed = ps->timeline.place(now, p.pdt, std::chrono::milliseconds(p.duration_ms),
                                         std::chrono::milliseconds(p.backlog_ms));
  if (placed.jump) {
    spdlog::warn("Source dates of {} jumped by {:.3f}s at segment {}; following the server clock", channel,
                 static_cast<double>(placed.step.count()) / 1000.0, runtime::mask_url_passwords(p.name));
  } else if (placed.dates_unusable) {
    spdlog::warn("Source dates of {} do not step with the media at segment {}; following the server clock until they do",
                 channel, runtime::mask_url_passwords(p.name));
  }
  const SysTime t = placed.start;
  config::Segment processed;
  // Named with the committed duration, which a transcode may have changed, and from the placed
  // start, so the name agrees with the segment's date.
  processed.name = ps->names.next(channel, placed.start, committed.duration_ms);
  processed.data = committed.data;
  processed.order = p.order;
  processed.duration_ms = committed.duration_ms;
  processed.has_iframe = true;
  processed.pdt = t;
  processed.start = placed.start;
  const std::string processed_name = processed.name;
  spdlog::debug("Adding processed segment {} to cache with order {}", processed_name, p.order);
  co_await handle->processed_cache->add_segment(processed);

  ps->recent_segments.push_back(RecentSegment{p.name, p.order, now});
  while (ps->recent_segments.size() > 20) ps->recent_segments.pop_front();

  // Served now, and recorded next (a recording under way finishes even when the run is
  // stopped meanwhile): a later run goes on after it.
  if (ps->run_state_file) {
    auto saved = co_await save_run_state_on_pool(
        *ps->run_state_file, run_state_after(p, placed.start + std::chrono::milliseconds(committed.duration_ms), committed.duration_ms));
    // Warns at the first failure of a row only; a save that works rearms the warning. A failure
    // does not stop the commit.
    if (!saved && !ps->run_state_failing) spdlog::warn("Failed to save run state of {}: {}", channel, saved.error());
    ps->run_state_failing = !saved;
  }

  if (cfg.enable_archive) {
    auto archive = handle->archive_manager;
    // Held across the write, so that uses of the manager under this lock take turns, and released
    // before the logging.
    auto guard = co_await archive->lock.lock();
    auto r = co_await archive::archive_segment(archive->manager, committed.data, processed_name, p.duration_ms / 1000.0,
                                              placed.start, placed.jump);
    guard.unlock();
    if (r) {
      spdlog::debug("Segment {} archived successfully for {}", processed_name, channel);
    } else {
      spdlog::error("Failed to archive segment {} for {}: {}", processed_name, channel, r.error());
    }
  }

  send_stats(*state, *ps, std::nullopt, "Failed to send stats for {}: {}");
  if (handle->segment_tx.send(SegmentNotice{size, committed.duration_ms / 1000.0}) == 0) {
    spdlog::debug("Failed to send segment data for {}: {}", channel, "channel closed");
  }
  // From here the segment counts as done: the queue loop takes order + 1 next and discards
  // anything at or below it.
  ps->last_segment_time = t;
  ps->last_segment_order = p.order;

  // queued_count counts arrivals, not commits. At 10, 20 and so on, each commit made during that
  // call is probed, and in the calls between none is.
  if (ps->queued_count % 10 == 0) {
    auto info = co_await probe_stream_info(processed);
    if (!info) {
      spdlog::warn("Stream information probe for {} took longer than {}s; skipped", channel,
                   std::chrono::duration_cast<std::chrono::seconds>(kStreamInfoLimit).count());
      co_return;
    }
    handle->stream_info_tx.send(*info);
    if (handle->stream_info_broadcast.send(*info) == 0) {
      spdlog::warn("Failed to send stream info for {}: {}", channel, "channel closed");
    }
    send_stats(*state, *ps, *info, "Failed to send stats update with stream info for {}: {}");
  }
}

}  // namespace

// Nothing clears the flag, so the hold lasts until the process ends. A commit already past its
// check runs on and stays counted in commits_under_way.
void hold_commits() { commits_held.store(true, std::memory_order_release); }

std::size_t commits_under_way() { return commits_running.load(std::memory_order_acquire); }

void set_transcoder_options(std::optional<media::TranscoderOptions> options) {
  if (options) {
    transcoder_override().store(std::make_shared<const media::TranscoderOptions>(std::move(*options)));
  } else {
    transcoder_override().store(nullptr);
  }
}

// Rounds down to the whole second, so all starts within one second share a base name. On channel
// "c", a start at 2024-03-05 06:07:08.900 with 4000 ms gives "c/2024/03/05/06/07/08-04000.ts".
std::string processed_segment_name(const std::string& channel, SysTime t, std::uint32_t duration_ms) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  return fmt::format("{}/{:%Y/%m/%d/%H/%M/%S}-{:05}.ts", channel, secs, duration_ms);
}

// Three calls with the same second and duration give "08-04000.ts", "08-04000-1.ts" and
// "08-04000-2.ts". A suffix is not reused while any name with that base is in the window, even
// after the earlier ones have left it.
std::string ProcessedNames::next(const std::string& channel, SysTime t, std::uint32_t duration_ms) {
  std::string plain = processed_segment_name(channel, t, duration_ms);
  auto& u = uses_[plain];
  const std::uint64_t suffix = u.next_suffix++;
  ++u.live;
  std::string name = plain;
  if (suffix > 0) name.insert(name.size() - 3, fmt::format("-{}", suffix));  // before ".ts"
  order_.push_back(std::move(plain));
  // Lets the oldest names go. A base is forgotten when its last live name leaves, and only then
  // does it start again from the plain name. The name just added stays, since window_ is at least
  // 1.
  while (order_.size() > window_) {
    auto it = uses_.find(order_.front());
    if (it != uses_.end() && --it->second.live == 0) uses_.erase(it);
    order_.pop_front();
  }
  return name;
}

// t and duration_ms must be those the name was made from, or the base differs and the name is
// ignored. For "08-04000-2.ts" the suffix is 2 and next gives "-3"; for the plain name it is 0 and
// next gives "-1".
void ProcessedNames::taken(const std::string& channel, SysTime t, std::uint32_t duration_ms, std::string_view name) {
  std::string plain = processed_segment_name(channel, t, duration_ms);
  std::uint64_t suffix = 0;
  // "<plain without .ts>-<n>.ts"
  if (name.size() > plain.size() && name.substr(0, plain.size() - 3) == std::string_view(plain).substr(0, plain.size() - 3)) {
    // The base without ".ts" is followed by "-", so the digits begin at plain.size() - 2 and end
    // before the name's own ".ts".
    const auto digits = name.substr(plain.size() - 2, name.size() - plain.size() - 1);
    if (name[plain.size() - 3] != '-' || !name.ends_with(".ts") || digits.empty()) return;
    for (char c : digits) {
      if (c < '0' || c > '9') return;  // not a name of this form: nothing to keep apart
      suffix = suffix * 10 + static_cast<std::uint64_t>(c - '0');
    }
  } else if (name != plain) {
    return;
  }
  auto& u = uses_[plain];
  // Takes the larger value, so names may be reported in any order without lowering the count.
  u.next_suffix = std::max(u.next_suffix, suffix + 1);
  ++u.live;
  order_.push_back(std::move(plain));
  while (order_.size() > window_) {
    auto it = uses_.find(order_.front());
    if (it != uses_.end() && --it->second.live == 0) uses_.erase(it);
    order_.pop_front();
  }
}

std::shared_ptr<SegmentPipelineState> make_pipeline_state(const std::shared_ptr<StreamHandle>& handle,
                                                         config::StreamConfig config) {
  auto ps = std::make_shared<SegmentPipelineState>();
  ps->config = std::move(config);
  ps->events_rx = handle->events_tx.subscribe();
  ps->segment_rx = handle->segment_tx.subscribe();
  ps->stream_info_rx = handle->stream_info_broadcast.subscribe();
  ps->stop_rx = handle->stop_tx.subscribe();
  // Both times begin at the run's start, so the first idle time is measured from there and not
  // from the epoch.
  const auto now = ps->clock();
  ps->last_receive_time = now;
  ps->last_segment_time = now;
  return ps;
}

// Runs the checks first, then queues the segment, then works the queue until it is empty or has to
// wait. L is the last order as it stood on arrival, and the checks may move last_segment_order
// before the queue is worked.
runtime::Task<void> process_segments(config::Segment s, std::shared_ptr<SegmentPipelineState> ps,
                                     std::shared_ptr<StreamHandle> handle, server::StatePtr state,
                                     std::uint64_t buffer_size, std::size_t trim_target) {
  const std::string channel = ps->config.name;
  const std::int64_t L = ps->last_segment_order;
  const auto size = s.data.size();
  if (state->total_incoming_bytes) state->total_incoming_bytes->fetch_add(size, std::memory_order_relaxed);
  spdlog::debug("Received segment from channel for {}: name={}, bytes={}, order={}", channel,
                runtime::mask_url_passwords(s.name), size, s.order);
  const SysTime now = ps->clock();

  if (L > 0 && s.order > L + 1) {
    const std::int64_t missing = s.order - L - 1;
    spdlog::warn("Detected gap in segment sequence for {}: {} segments missing between orders {} and {}", channel,
                 missing, L, s.order);
    channel_log(*state, channel, "WARNING", fmt::format("Detected gap in segment sequence: {} segments missing", missing));
    // Up to three missing segments are given up at once. After 10, order 13 moves the last order
    // to 12, so 13 is committed in this call; order 15 has four missing and waits in the queue.
    if (missing < 4) {
      spdlog::debug("Small gap detected in {} sequence, advancing last_segment_order from {} to {}", channel,
                    ps->last_segment_order, s.order - 1);
      ps->last_segment_order = s.order - 1;
    }
  }
  if (L > 0 && s.order <= L) {
    spdlog::debug("Received out-of-order segment for {}: current order {} <= previous order {}", channel, s.order, L);
    // A step back of 101 or more is taken as a new numbering. From 500 to 3 the queue is emptied
    // and the last order becomes 2, so 3 is next. A step from 500 to 450 changes nothing here, and
    // the queue loop discards the segment as late.
    if (L - s.order >= 101) {
      spdlog::warn("Large sequence discontinuity detected for {}: order reset from {} to {}. Possible source change.",
                   channel, L, s.order);
      ps->segment_queue.clear();
      ps->recent_segments.clear();
      ps->last_segment_order = s.order - 1;
    }
  }

  if (size < 100) {
    spdlog::warn("Received suspiciously small segment for {}: only {} bytes", channel, size);
    // Counts small segments in a row, since a normal one resets it. With a limit of 5, the sixth
    // raises the error and the count starts again. Small ones are not queued and do not count as a
    // receipt for the idle time.
    if (++ps->small_segment_count > ps->max_small_segments) {
      spdlog::error("Too many empty segments received for {}. Possible source problem.", channel);
      std::size_t i = 0;
      for (const auto& r : ps->recent_segments) {
        spdlog::debug("Segment history [{}]: name={}, order={}, time={:%Y-%m-%d %H:%M:%S} UTC", i++, runtime::mask_url_passwords(r.name), r.order,
                      r.time);
      }
      channel_log(*state, channel, "ERROR", "Stream source appears to be sending empty data");
      ps->small_segment_count = 0;
    }
    ps->stats.last_update_time = unix_seconds(now);
    send_stats(*state, *ps, std::nullopt, "Failed to send stats for {}: {}");
    co_return;
  }
  ps->small_segment_count = 0;
  const auto idle = std::chrono::duration_cast<std::chrono::seconds>(now - ps->last_receive_time).count();
  if (idle > 5) spdlog::debug("Detected downtime of {} seconds for {}", idle, channel);
  ps->last_receive_time = now;

  // Widened before any commit of this call can name a segment, so that names are remembered for as
  // long as the cache may hold them.
  ps->names.widen(buffer_size);
  ps->segment_queue.push_back(std::move(s));
  ++ps->queued_count;
  if (ps->segment_queue.size() > buffer_size) {
    spdlog::warn("Segment queue for {} exceeded buffer size ({}), dropping oldest segments", channel, buffer_size);
    // Drops by arrival, oldest first. With a buffer of 2 and a target of 1, a third entry leaves
    // only the one that just came.
    while (ps->segment_queue.size() > trim_target) {
      spdlog::debug("Dropped old segment {} with order {} from queue",
                    runtime::mask_url_passwords(ps->segment_queue.front().name),
                    ps->segment_queue.front().order);
      ps->segment_queue.pop_front();
    }
  }

  // Only the front entry is looked at. last_segment_order is read afresh on each pass because both
  // a commit and a skip move it.
  while (!ps->segment_queue.empty()) {
    const std::int64_t n = ps->last_segment_order;
    const auto& f = ps->segment_queue.front();
    if (f.order <= n) {
      spdlog::debug("Removing segment {} with order {} from queue (already processed or out of order)",
                    runtime::mask_url_passwords(f.name), f.order);
      ps->segment_queue.pop_front();
    } else if (f.order == n + 1) {
      // Moved out and popped before the await, so the queue holds no emptied entry while the
      // commit is suspended.
      config::Segment p = std::move(ps->segment_queue.front());
      ps->segment_queue.pop_front();
      co_await commit(std::move(p), ps, handle, state, now);
    } else {
      spdlog::debug("Waiting for segment with order {} (current: {}, last processed: {})", n + 1, f.order, n);
      // One or two waiting segments give the missing one time to come; the third ends the wait.
      // With 10 done and 15, 16 and 17 queued, the last order becomes 14 and all three are
      // committed in turn.
      if (ps->segment_queue.size() <= 2) co_return;
      spdlog::warn("Queue backup for {}: {} segments waiting, skipping missing segment {}", channel,
                   ps->segment_queue.size(), n + 1);
      ps->last_segment_order = f.order - 1;
    }
  }
}

}  // namespace pelorin::channel
