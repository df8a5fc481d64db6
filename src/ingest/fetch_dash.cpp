/*
 * Follows the DASH manifest of the active source and hands its new segments, one at a time and
 * numbered in order, to the channel's sink. The outer task races one manifest pass at a time
 * against the stop signals and a configuration change, then decides whether to go round again. A
 * pass that returns success, even after a failed request it has already waited out, leads to
 * another pass; an error ends the task. Failure counters and the record of segments already taken
 * live in DashTaskState, outside the pass, so they carry over from one pass to the next.
 */
#include "ingest/fetch_dash.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "ingest/segment_sniff.hpp"
#include "ingest/source_url.hpp"
#include "runtime/select.hpp"

namespace pelorin::ingest {
namespace {

using namespace std::chrono_literals;

std::string masked(std::string_view url) { return mask_url_passwords(url); }

std::string trim_ws(std::string_view s) {
  // Text made only of whitespace, or empty, has no first character to keep and gives an empty
  // string.
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

FetchResult send_failed() { return std::unexpected(std::string(status_send_failure)); }

// No room in the channel's share of the body pool: not the source's fault, so nothing counts
// against it; the manifest is fetched again after a short wait.
runtime::Task<FetchResult> defer_for_room(std::string what, std::string_view why, FetchInputs& in,
                                          const std::string& name) {
  spdlog::warn("No room to fetch {} for {} ({}); trying again", what, name, why);
  in.stream_log.warn(fmt::format("No room to fetch {} ({}); trying again", what, why));
  co_await runtime::sleep_for(budget_retry_wait);
  // Success, so the task's loop starts a new pass. Segments already handed over are on record and
  // skipped there; the refused one is not, so it is tried again if still listed. `why` may be a
  // view because the caller's frame holds the error while it awaits this.
  co_return FetchResult{};
}

}  // namespace

// Makes a single pass: fetch the manifest, take the segments that are due, sleep until the next
// refresh. The waits are part of the pass, so the race in the caller covers them as well. `url`,
// `in` and `st` are references into the caller's frame and must outlive the pass.
runtime::Task<FetchResult> fetch_mpd_loop(const std::string& url, std::size_t index, FetchInputs& in,
                                          DashTaskState& st) {
  const auto& name = st.name;
  spdlog::debug("Fetching DASH MPD from {} (index: {}) for {}", masked(url), index, name);
  in.stream_log.info(fmt::format("Connecting to DASH source index {} url: {}", index, masked(url)));

  auto head = co_await in.client.stream(whole_fetch(url, playlist_head_limit, in.share));
  std::optional<std::string> failure;
  // Must come before the other tests: the plain !head branch below would count a refusal as a
  // failure of the source.
  if (!head && budget_refused(head.error()))
    co_return co_await defer_for_room(fmt::format("MPD {}", masked(url)), head.error().message, in, name);
  // Only the lapse of the limit on the response head lands here; other timeouts are reported as
  // ordinary fetch errors.
  if (!head && head_limit_lapsed(head.error())) {
    spdlog::error("Timeout fetching MPD for {}", name);
    in.stream_log.error("Timeout fetching MPD");
    failure = "Too many MPD fetch timeouts";
  } else if (!head) {
    const auto e = masked(head.error().message);
    spdlog::error("Failed to fetch MPD for {}: {}", name, e);
    in.stream_log.error(fmt::format("Failed to fetch MPD: {}", e));
    failure = "Too many MPD fetch errors";
  } else if (!head->head.ok()) {
    head->body.abort();
    const auto status = head->head.status_text();
    spdlog::error("Failed to fetch MPD for {}: HTTP status {}", name, status);
    in.stream_log.error(fmt::format("Failed to fetch MPD: HTTP status {}", status));
    failure = "Too many MPD fetch errors";
  }
  if (failure) {
    st.fetch_errors += 1;
    // Reported before the limit is tested, so listeners also hear of the failure that ends the
    // task.
    if (!send_status(in.source_status_tx, index, false)) co_return send_failed();
    if (st.fetch_errors >= st.max_fetch_errors) co_return std::unexpected(*failure);
    // The wait doubles with each failure in a row and stops growing at the fifth: 2, 4, 8, 16,
    // then 32 seconds.
    co_await runtime::sleep_for(std::chrono::seconds(1LL << std::min(st.fetch_errors, 5)));
    co_return FetchResult{};
  }
  auto& reply = *head;
  const auto status = reply.head.status_text();
  // After a redirect, the address that really answered becomes the base for resolving the segment
  // URLs in parse_mpd().
  const std::string final_url = reply.head.url.empty() ? url : reply.head.url;
  if (final_url != url)
    spdlog::debug("MPD redirect for {}: requested={}, final={}", name, masked(url), masked(final_url));

  // Only a whole body is a delivered manifest; one that trickles or breaks off is a failure.
  auto text = co_await gather_body(reply.body, max_playlist_bytes);
  if (!text && budget_refused(text.error()))
    co_return co_await defer_for_room(fmt::format("MPD {}", masked(url)), text.error().message, in, name);
  if (!text) {
    // Backed off like a failed request: a source that keeps failing this way is not polled flat out.
    const auto e = masked(text.error().message);
    spdlog::error("Failed to read MPD for {}: {}", name, e);
    in.stream_log.error(fmt::format("Failed to read MPD: {}", e));
    // The same counter as for failed requests: two failed requests and then a broken body make
    // three in a row, and the wait is 8 seconds.
    st.fetch_errors += 1;
    if (!send_status(in.source_status_tx, index, false)) co_return send_failed();
    if (st.fetch_errors >= st.max_fetch_errors) co_return std::unexpected(std::string("Too many MPD fetch errors"));
    co_await runtime::sleep_for(std::chrono::seconds(1LL << std::min(st.fetch_errors, 5)));
    co_return FetchResult{};
  }
  // Cleared only once the whole body has arrived; a good response head alone does not end a row of
  // failures.
  st.fetch_errors = 0;
  spdlog::info("Successfully fetched MPD for {}: HTTP status {}", name, status);
  in.stream_log.info(fmt::format("Successfully fetched MPD: HTTP status {}", status));
  spdlog::debug("Received MPD text: {} bytes for {}", text->size(), name);
  if (text->size() < 2000) spdlog::debug("MPD content for {}: {}", name, trim_ws(*text));

  const auto info = parse_mpd(*text, mpd_base_url(final_url));
  if (info.dropped_references > 0)
    spdlog::warn("MPD for {} lists {} more segments than the {} kept", name, info.dropped_references,
                 max_mpd_references);
  if (info.segments.empty()) {
    spdlog::warn("Received empty MPD (no segments) for {}", name);
    in.stream_log.warn("Received empty MPD manifest");
    // Empty manifests have their own counter and never end the task from here. The first two only
    // warn; the third also logs an error and restarts the count, so a source that stays empty
    // repeats that error at every third manifest.
    st.empty_mpds += 1;
    if (!send_status(in.source_status_tx, index, false)) co_return send_failed();
    if (st.empty_mpds > 2) {
      spdlog::error("Received {} consecutive empty MPDs for {}. Waiting for monitor to switch source.", st.empty_mpds,
                    name);
      in.stream_log.error("Stream source may be unavailable - receiving empty MPDs");
      st.empty_mpds = 0;
    }
    co_await runtime::sleep_for(5s);
    co_return FetchResult{};
  }

  st.empty_mpds = 0;
  const auto refresh = dash_refresh_interval(info);
  const double refresh_s = std::chrono::duration<double>(refresh).count();
  spdlog::debug("MPD parsed for {}: {} segments, live={}, refresh={}s", name, info.segments.size(), info.is_dynamic,
                refresh_s);
  // Local to the pass, so each new manifest starts from zero.
  std::int32_t segment_failures = 0;
  const std::int32_t max_segment_failures = 10;

  // As for HLS: the pass reports through its segments, the manifest alone only when nothing was due.
  bool any_due = false;
  for (const auto& ref : info.segments) {
    const auto shown = masked(ref.url);
    // The history matches on both the URL and the stream name and reaches back a limited number of
    // orders; processed_uris below matches on the URL alone and reaches further back.
    const bool in_history = std::any_of(st.segment_history.begin(), st.segment_history.end(),
                                        [&](const HistoryEntry& h) { return h.uri == ref.url && h.stream == name; });
    if (in_history) {
      spdlog::debug("Skipping duplicate DASH segment from recent history: {} for {}", shown, name);
      continue;
    }
    if (st.processed_uris.contains(ref.url)) {
      spdlog::debug("Skipping already processed DASH segment: {} for {}", shown, name);
      continue;
    }
    // Set before the fetch, not after it: a pass whose due segments all failed must not end by
    // reporting the source as good.
    any_due = true;
    spdlog::debug("Fetching DASH segment: {} for {}", shown, name);
    auto seg_head = co_await in.client.stream(media_fetch(ref.url, segment_head_limit, in.share));
    // Stays true on the timeout, error, bad status and text page paths; only a body that passes
    // the checks clears it.
    bool failed = true;
    std::optional<std::vector<std::uint8_t>> body;
    // A refusal ends the whole pass, not just this segment, so later segments are not taken ahead
    // of it.
    if (!seg_head && budget_refused(seg_head.error()))
      co_return co_await defer_for_room(fmt::format("DASH segment {}", shown), seg_head.error().message, in, name);
    if (!seg_head && head_limit_lapsed(seg_head.error())) {
      spdlog::error("Timeout fetching DASH segment {} for {}", shown, name);
      in.stream_log.error(fmt::format("Timeout fetching DASH segment {}", shown));
    } else if (!seg_head) {
      const auto e = masked(seg_head.error().message);
      spdlog::error("Failed to fetch DASH segment {} for {}: {}", shown, name, e);
      in.stream_log.error(fmt::format("Failed to fetch DASH segment {}: {}", shown, e));
    } else if (!seg_head->head.ok()) {
      seg_head->body.abort();
      const auto st_text = seg_head->head.status_text();
      spdlog::error("Failed to fetch DASH segment {} for {}: HTTP status {}", shown, name, st_text);
      in.stream_log.error(fmt::format("Failed to fetch DASH segment {}: HTTP status {}", shown, st_text));
    } else {
      auto bytes = co_await gather_body_bytes(seg_head->body, max_segment_bytes);
      if (!bytes && budget_refused(bytes.error()))
        co_return co_await defer_for_room(fmt::format("DASH segment {}", shown), bytes.error().message, in, name);
      if (!bytes) {
        const auto e = masked(bytes.error().message);
        spdlog::error("Failed to read DASH segment bytes {} for {}: {}", shown, name, e);
        in.stream_log.error(fmt::format("Failed to read DASH segment bytes {}: {}", shown, e));
      } else if (bytes->size() < 100) {
        spdlog::warn("DASH segment too small: {} bytes for {}", bytes->size(), name);
        segment_failures += 1;
        continue;
      } else if (is_text_page(*bytes)) {
        // An error page or a playlist served with a success status is no segment.
        spdlog::warn("Invalid DASH segment format for {}: {} bytes from {}", name, bytes->size(), shown);
        in.stream_log.warn(fmt::format("Invalid DASH segment format: {} bytes from {}", bytes->size(), shown));
      } else {
        failed = false;
        body = std::move(*bytes);
      }
    }
    if (failed) {
      segment_failures += 1;
      // A failed segment is not entered in the history or processed_uris, so a later manifest that
      // still lists it gets it another try. Meanwhile the pass moves on to the next entry.
      if (!send_status(in.source_status_tx, index, false)) co_return send_failed();
      if (segment_failures >= max_segment_failures) {
        in.stream_log.error("Too many DASH segment fetch failures");
        co_return std::unexpected(std::string("Too many DASH segment fetch failures"));
      }
      continue;
    }

    // The limit is on failures in a row: nine failures, one good segment and nine more do not
    // reach it.
    segment_failures = 0;
    if (!send_status(in.source_status_tx, index, true)) co_return send_failed();
    // The number is drawn only after a good body is in hand and the status was sent, so failed
    // fetches leave no gaps in the order. fetch_add() returns the value before the increment.
    const auto order = static_cast<std::int64_t>(in.order_counter->fetch_add(1));
    config::Segment segment;
    segment.name = dash_segment_name(name, ref.url);
    // Moves the bytes out; `body` must not be read after this.
    segment.data = config::Bytes(std::move(*body));
    segment.order = order;
    segment.duration_ms = ref.duration_ms;
    segment.has_iframe = true;
    // The time of the hand-off by this host's clock, not a time taken from the manifest.
    segment.pdt = std::chrono::system_clock::now();
    // Awaited, so the next segment is not requested until the sink has finished with this one. The
    // URL is put on record only after that.
    co_await in.add_segment(std::move(segment));
    spdlog::debug("DASH segment {} sent to cache for {} with order {}", shown, name, order);
    st.processed_uris.insert(ref.url);
    st.segment_history.push_back({ref.url, name, order});
    const auto current = static_cast<std::int64_t>(in.order_counter->load());
    // Keeps the entries less than 20 orders behind the counter: with the counter at 30, order 10
    // is dropped and order 11 stays.
    std::erase_if(st.segment_history, [&](const HistoryEntry& h) { return current - h.order >= 20; });
    // Bounds the set for a long-running task: past 1000 URLs it is rebuilt from those the history
    // still holds, so the most recent segments remain known.
    if (st.processed_uris.size() > 1000) {
      st.processed_uris.clear();
      for (const auto& h : st.segment_history) st.processed_uris.insert(h.uri);
    }
    co_await runtime::sleep_for(100ms);
  }

  // With nothing due, no segment has spoken for the source, so a manifest that arrived whole and
  // lists segments counts as good data.
  if (!any_due && !send_status(in.source_status_tx, index, true)) co_return send_failed();
  spdlog::debug("Waiting {}s before next MPD fetch for {}", refresh_s, name);
  co_await runtime::sleep_for(refresh);
  co_return FetchResult{};
}

// Owns everything the passes refer to: the inputs, taken by value, and the state both live in this
// coroutine's frame. The stream name is read once at the start, so a later configuration change
// does not alter the name used for logs, history and segment names.
runtime::Task<FetchResult> fetch_dash_segments_from_source(FetchInputs in) {
  DashTaskState st;
  st.name = in.config_rx.borrow().name;
  const auto& name = st.name;
  // Opened once for the task, so all its passes draw on the same share, which is released when the
  // inputs go.
  if (!in.share) in.share = open_fetch_share();
  spdlog::info("Starting fetch_dash_segments_from_source for {}", name);
  in.stream_log.info(fmt::format("Starting DASH stream fetch for {}", name));

  for (;;) {
    if (const auto stop = pending_stop(in)) {
      log_stop(*stop, name, in.stream_log, "DASH");
      co_return FetchResult{};
    }
    // Read afresh on each turn, so a newly chosen source or URL list takes effect with the next
    // pass.
    const auto config = in.config_rx.borrow_and_update();
    const auto index = active_index(config);
    // active_index() gives 0 for an empty list, so this test has to come before the URL is
    // indexed.
    if (config.source_urls.empty()) {
      spdlog::error("No source URLs configured for stream {}", name);
      in.stream_log.error(fmt::format("No source URLs configured for stream {}", name));
      if (!send_status(in.source_status_tx, 0, false)) co_return send_failed();
      co_return std::unexpected(std::string("No source URLs configured"));
    }
    const auto url = normalize_source_url(config.source_urls[index]);
    // The outer index tells a signal (0) from the rest (1); within the rest, 0 is a configuration
    // change and 1 a finished pass.
    auto outcome =
        co_await runtime::first_of(runtime::first_of(next_value(in.stop_rx), next_value(in.fetch_stop_rx)),
                                   runtime::first_of(in.config_rx.changed(), fetch_mpd_loop(url, index, in, st)));
    if (outcome.index() == 0) {
      const auto stop = stop_signal(std::get<0>(outcome));
      if (stop) {
        log_stop(*stop, name, in.stream_log, "DASH");
        co_return FetchResult{};
      }
      // The signal only went back to false, so the loop starts a fresh pass.
      continue;
    }
    auto& rest = std::get<1>(outcome);
    if (rest.index() == 0) {
      // False means no further configuration can come, and the task ends without an error.
      if (!std::get<0>(rest)) co_return FetchResult{};
      spdlog::debug("Configuration changed for stream {}", name);
      continue;
    }
    auto& pass = std::get<1>(rest);
    // Only an error leaves the loop here; after a success the next turn checks the stop signals
    // again.
    if (!pass) co_return pass;
  }
}

}  // namespace pelorin::ingest
