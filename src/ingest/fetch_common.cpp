/*
 * Supplies the steps a source fetcher builds its loop from: choosing the source, building requests
 * whose bodies are charged to the pool, taking those bodies whole, and interpreting the two stop
 * signals. The budget travels inside the request, so a fetch without a share still counts against
 * the pool, through one common share. The body readers come in two kinds: one passes on the
 * client's error, the other only its message.
 */
#include "ingest/fetch_common.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace pelorin::ingest {

bool send_status(SourceStatusSender& tx, std::size_t index, bool ok) { return tx.send({index, ok}) > 0; }

std::size_t active_index(const config::StreamConfig& config) {
  // Tested first because size() - 1 would wrap on an empty list. Otherwise an index past the end
  // picks the last source: 7 with three URLs gives 2.
  if (config.source_urls.empty()) return 0;
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(config.active_source_index, config.source_urls.size() - 1));
}

const std::shared_ptr<FetchPool>& fetch_body_pool() {
  static const auto pool = std::make_shared<FetchPool>(default_fetch_pool_limits);
  return pool;
}

std::shared_ptr<FetchShare> open_fetch_share() { return fetch_body_pool()->open_share(); }

const std::shared_ptr<FetchShare>& fetch_body_budget() {
  // Opened at the first use and then kept for the life of the process, so it counts as one more
  // open share when the floor is worked out: eight channels and this one divide the reserve by
  // nine.
  static const auto share = open_fetch_share();
  return share;
}

runtime::Duration segment_deadline(std::uint64_t target_duration_seconds) {
  // Capped at an hour before the cast and the multiplication, so a huge value from a source cannot
  // overflow. The result is three target durations within the bounds: 1 s gives 6 s, 10 s gives 30
  // s, 30 s gives 60 s.
  const auto target = std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(target_duration_seconds, 3600)));
  return std::clamp<runtime::Duration>(3 * target, min_segment_deadline, max_segment_deadline);
}

namespace {
http::ClientRequest gathered_fetch(std::string url, std::optional<runtime::Duration> head_limit, std::size_t cap,
                                   std::shared_ptr<http::BodyBudget> share) {
  auto request = http::ClientRequest::get(std::move(url));
  request.finite = true;
  // The client's own timer, not a race against a sleep: a request that answers in time
  // costs no cancelled wait.
  request.head_timeout = head_limit;
  request.gather = true;
  request.max_body_size = cap;
  request.budget = share ? std::move(share) : fetch_body_budget();
  return request;
}
}  // namespace

http::ClientRequest whole_fetch(std::string url, std::optional<runtime::Duration> head_limit,
                                std::shared_ptr<http::BodyBudget> share) {
  return gathered_fetch(std::move(url), head_limit, max_playlist_bytes, std::move(share));
}

http::ClientRequest media_fetch(std::string url, std::optional<runtime::Duration> head_limit,
                                std::shared_ptr<http::BodyBudget> share) {
  return gathered_fetch(std::move(url), head_limit, max_segment_bytes, std::move(share));
}

runtime::Task<http::ClientResult<std::string>> gather_body(http::ClientBodyStream& body, std::size_t cap) {
  auto bytes = co_await body.rest_bytes(cap);
  // The whole error is handed on, so the caller can still ask budget_refused() about it;
  // read_body() keeps just the text.
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  co_return std::string(bytes->begin(), bytes->end());
}

runtime::Task<http::ClientResult<std::vector<std::uint8_t>>> gather_body_bytes(http::ClientBodyStream& body,
                                                                             std::size_t cap) {
  co_return co_await body.rest_bytes(cap);
}

runtime::Task<std::expected<std::string, std::string>> read_body(http::ClientBodyStream& body, std::size_t cap) {
  auto bytes = co_await body.rest_bytes(cap);
  if (!bytes) co_return std::unexpected(bytes.error().message);
  co_return std::string(bytes->begin(), bytes->end());
}

runtime::Task<std::expected<std::vector<std::uint8_t>, std::string>> read_body_bytes(http::ClientBodyStream& body,
                                                                                   std::size_t cap) {
  // Gathered by the client into one buffer as the bytes arrive: no piece is copied twice and
  // the reader wakes once per body.
  auto bytes = co_await body.rest_bytes(cap);
  if (!bytes) co_return std::unexpected(bytes.error().message);
  co_return std::move(*bytes);
}

runtime::Task<std::optional<bool>> next_value(runtime::WatchReceiver<bool>& rx) {
  std::optional<bool> out;
  const bool changed = co_await rx.changed();
  if (changed) out = rx.borrow();
  co_return out;
}

std::optional<StopSignal> stop_signal(const StopSignalWait& signal) {
  const bool global = signal.index() == 0;
  // Both alternatives have the same type, so they can be told apart by index but not by type.
  const auto value = global ? std::get<0>(signal) : std::get<1>(signal);
  // An empty value means the sender is gone and counts as a stop; only an explicit false yields
  // nullopt.
  if (!value.value_or(true)) return std::nullopt;
  return global ? StopSignal::global : StopSignal::fetch;
}

std::optional<StopSignal> pending_stop(const FetchInputs& in) {
  // The channel's stop is looked at first, so it is the one reported when both are set.
  if (in.stop_rx.borrow()) return StopSignal::global;
  if (in.fetch_stop_rx.borrow()) return StopSignal::fetch;
  return std::nullopt;
}

void log_stop(StopSignal signal, const std::string& name, const StreamLog& stream_log, std::string_view kind) {
  if (signal == StopSignal::global) {
    spdlog::info("Received global stop signal for {}", name);
    stream_log.info(fmt::format("Stopped {} stream fetch due to global stop", kind));
  } else {
    spdlog::info("Received fetch stop signal for {}", name);
    stream_log.info(fmt::format("Stopped {} stream fetch due to fetch stop", kind));
  }
}

}  // namespace pelorin::ingest
