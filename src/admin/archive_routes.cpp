/*
 * Answers two session-guarded GET requests about one channel's archive: the chunks of a chosen
 * period, and the archive map. Both look the channel up by name and work through its archive
 * manager under that manager's lock, but hold it differently: the chunk query keeps it for the
 * whole lookup, the map request first only while it copies two shared pointers. Failures become
 * rejections with a text, and results are serialized to JSON.
 */
#include "admin/archive_routes.hpp"

#include <chrono>

#include <spdlog/spdlog.h>

#include "archive/archive_map.hpp"
#include "channel/stream_handle.hpp"
#include "runtime/time_text.hpp"

namespace pelorin::admin {

namespace {

http::Rejection stream_not_found() { return http::Rejection::custom("Stream not found"); }

// The query's `period`; the last one counts when it is given twice.
std::expected<std::string, http::Rejection> period_of(const http::Request& req) {
  auto pairs = http::parse_form(req.query);
  if (!pairs) return std::unexpected(http::Rejection::of(http::RejectionKind::invalid_query, "Invalid query string"));
  // Stands when the query names no period. The value is not checked here, so an unknown text goes
  // on to chunk_window as it is.
  std::string period = "1hour";
  for (auto& [key, value] : *pairs)
    if (key == "period") period = std::move(value);
  return period;
}

http::Task<http::Outcome> archive_chunks(ApiContext ctx, std::string stream, std::string period) {
  // One clock reading serves both the window and the lookup, so the two cannot disagree when the
  // second changes in between.
  const std::int64_t now = runtime::unix_seconds(std::chrono::system_clock::now());
  const archive::ChunkWindow window = archive::chunk_window(period, now);
  spdlog::debug("Fetching archive chunks for stream: {}, period: {}, start_time: {}, duration: {}", stream, period,
                window.start, window.duration);
  auto found = ctx.state->streams->get(stream);
  if (!found) co_return http::reject(stream_not_found());
  // This reference keeps the archive and its lock alive across the awaits, even if the channel
  // leaves the table meanwhile.
  const std::shared_ptr<channel::LockedArchive> locked = (*found)->archive_manager;
  auto guard = co_await locked->lock.lock();
  auto chunks = co_await archive::get_archive_chunks(locked->manager, window, now);
  // Serializing needs only `chunks`, so the lock is given back before it.
  guard.unlock();
  if (!chunks) co_return http::reject(http::Rejection::custom("Failed to get chunks: " + chunks.error()));
  co_return json_reply(200, archive::serialize_archive_chunks(*chunks));
}

http::Task<http::Outcome> archive_map(ApiContext ctx, std::string stream) {
  spdlog::debug("Building archive map for stream: {}", stream);
  auto found = ctx.state->streams->get(stream);
  if (!found) co_return http::reject(stream_not_found());
  const std::shared_ptr<channel::LockedArchive> locked = (*found)->archive_manager;
  auto guard = co_await locked->lock.lock();
  std::shared_ptr<const archive::ArchiveSetup> setup = locked->manager.setup();
  std::shared_ptr<archive::WriterState> writer = locked->manager.writer();
  guard.unlock();
  // The lock is taken again around each hour, so recording goes on between them.
  auto map = co_await archive::build_chunk_index(std::move(setup), locked->lock, std::move(writer));
  if (!map) co_return http::reject(http::Rejection::custom("Failed to build archive map: " + map.error()));
  co_return json_reply(200, archive::serialize_archive_map(*map));
}

}  // namespace

http::Route archive_routes(const ApiContext& ctx) {
  return http::first_of({
      guarded_route(ctx, "GET", "/api/archive_chunks/{}",
                    [ctx](const http::Request& req, Params params) -> http::Task<http::Outcome> {
                      // Copied because the parameters are views into the request's path, while the
                      // task keeps the name across its awaits.
                      std::string stream(params.at(0));
                      auto period = period_of(req);
                      if (!period) co_return http::reject(std::move(period.error()));
                      co_return co_await archive_chunks(ctx, std::move(stream), std::move(*period));
                    }),
      guarded_route(ctx, "GET", "/api/archive_map/{}",
                    [ctx](const http::Request&, Params params) {
                      return archive_map(ctx, std::string(params.at(0)));
                    }),
  });
}

}  // namespace pelorin::admin
