/*
 * Removes one channel from everywhere the server keeps it. The handler holds the channel's turn
 * throughout and changes channels.json first, with the cluster assignment dropped by a hook handed
 * to that change. It then unregisters and stops the channel, clears its transcode state and PTS
 * mapping, and removes its archive folders. Only a failed file change refuses the request;
 * assignment and archive failures are logged and the deletion goes on.
 */
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "admin/channel_admin.hpp"
#include "admin/channel_ops.hpp"
#include "archive/archive_manager.hpp"
#include "archive/layout.hpp"
#include "db/cluster.hpp"
#include "media/transcode_stats.hpp"
#include "runtime/blocking.hpp"

namespace pelorin::admin {

namespace {

using Configs = std::vector<config::StreamConfig>;

// Erases the first entry of that name. A missing entry is no error, so a channel that is
// registered but absent from the file can still be deleted.
config::ChannelsFile::Mutator remove_entry(std::string name) {
  return [name = std::move(name)](Configs& stored) -> std::expected<void, std::string> {
    for (auto it = stored.begin(); it != stored.end(); ++it) {
      if (it->name == name) {
        stored.erase(it);
        // The erase invalidates the iterator, so the loop has to end here.
        break;
      }
    }
    return {};
  };
}

runtime::Task<void> forget_assignment(server::StatePtr state, std::string name) {
  // Starts out as an error, so that a server without a pool also reaches the warning below.
  db::DbResult<void> removed = std::unexpected(db::DbError::pool_closed());
  if (state->pool) removed = co_await db::remove_stream_assignment(state->pool, name);
  if (!removed) spdlog::warn("Failed to remove stream assignment for {}: {}", name, removed.error());
  // The assignment in memory is dropped even when the database removal failed.
  if (state->stream_assignments) {
    auto guard = co_await state->stream_assignments->lock.write();
    state->stream_assignments->value.erase(name);
  }
}

config::ChannelsFile::AfterSave cluster_step(server::StatePtr state, std::string name, bool cluster_enabled) {
  // Captures by value because the hook is called after this function has returned. The lambda is
  // no coroutine itself: it hands copies to forget_assignment, so the returned task does not
  // depend on the closure staying alive.
  return [=](const Configs&) -> runtime::Task<void> {
    if (!cluster_enabled) return no_step();
    return forget_assignment(state, name);
  };
}

runtime::Task<std::expected<void, std::string>> remove_dir(std::filesystem::path dir) {
  // Removing a tree can take long, so it runs off the executor's threads.
  return runtime::spawn_blocking([dir = std::move(dir)] { return archive::remove_tree_nofollow(dir); });
}

// The channel's folder under every archive root; a name outside the channel-name
// rule names no folder of ours and removes nothing.
runtime::Task<void> remove_archive(server::StatePtr state, std::vector<std::string> roots, std::string name) {
  for (const auto& root : roots) {
    auto dir = archive::channel_dir(root, name);
    if (!dir) co_return;
    auto removed = co_await remove_dir(*dir);
    // A root that fails is recorded and the next root is still tried.
    if (!removed)
      stream_log(*state, name, "ERROR",
                 fmt::format("Failed to remove archive directory {}: {}", dir->string(), removed.error()));
  }
}

}  // namespace

runtime::Task<http::Outcome> delete_stream_handler(ChannelAdmin admin, std::string name) {
  const server::StatePtr state = admin.state;
  const std::string stream = name;
  // Without a bound the turn is always obtained, so the result needs no check. The variable holds
  // the turn until the coroutine ends and must stay in scope.
  auto turn = co_await channel_ops().one(stream, std::nullopt);
  stream_log(*state, stream, "INFO", "Deleting stream");
  const auto settings = settings_of(admin);

  // The file step comes first: when it fails, the channel keeps running and the
  // archive stays where it is.
  auto mutate = remove_entry(stream);
  // Whether the hook touches the cluster is decided by the settings read before the change, not by
  // those in force when it runs.
  auto then = cluster_step(state, stream, settings->cluster_enabled);
  auto saved =
      co_await admin.channels->change(std::move(mutate), config::FileWaitBounds::none(), false, std::move(then));
  if (!saved)
    co_return channels_file_refusal(*state, stream, saved.error(), "Failed to write streams after deleting: ");
  // Unregistered before the stop, so a run starting right now sees one or the other.
  if (auto gone = state->streams->remove(stream)) (*gone)->stop_tx.send(true);
  media::transcode_stream_states().remove(stream);
  archive::remove_pts_mapping(stream);

  co_await remove_archive(state, settings->archive_path, stream);
  stream_log(*state, stream, "INFO", "Stream deleted successfully");
  co_return plain_reply(fmt::format("Stream {} deleted", stream));
}

}  // namespace pelorin::admin
