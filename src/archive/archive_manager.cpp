/*
 * Creates, switches and removes the directories behind a channel's archive, and keeps a
 * process-wide table of PTS mappings by channel name. create picks the archive root once, then
 * either makes the archive and index directories or, with archiving off, deletes what is left on
 * all roots. update_state repeats one of those two paths on a later switch, after making the
 * writer forget its files. Directory creation and deletion run as pool jobs that report back as
 * strings or expected values, so failures end up in the log or in a returned error. The mapping
 * table has its own mutex.
 */
#include "archive/archive_manager.hpp"

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <sys/statvfs.h>
#include <system_error>

#include <spdlog/spdlog.h>

#include "archive/recorder.hpp"
#include "config/file_io.hpp"
#include "config/settings_store.hpp"
#include "runtime/blocking.hpp"

namespace pelorin::archive {

namespace fs = std::filesystem;

namespace {

// Shared by all managers, so successive create calls take successive tickets, also for channels
// whose archiving is off.
std::atomic<std::uint64_t>& path_counter() {
  static std::atomic<std::uint64_t> counter{0};  // ARCHIVE_PATH_COUNTER
  return counter;
}

struct PtsMappings {
  std::mutex mu;
  std::map<std::string, PtsMapping> items;
};
// A function-local static is built on first use, and the language makes that construction
// thread-safe. Users of items must hold mu.
PtsMappings& pts_mappings() {
  static PtsMappings m;  // ARCHIVE_PTS_MAPPINGS
  return m;
}

// With replace false an existing mapping is kept, so enabling again does not reset a channel that
// already has one; create passes true and starts from zeros.
void put_zero_mapping(const std::string& name, bool replace) {
  auto& m = pts_mappings();
  std::lock_guard lock(m.mu);
  if (!replace && m.items.contains(name)) return;
  m.items[name] = PtsMapping{};
  spdlog::debug("Initialized PTSMapping for stream {}: base_pts=0.0, offset_pts=0.0, last_continuous_pts=0.0", name);
}

// Returns an empty string on success and the reason otherwise. is_directory follows links, so a
// link to a directory is accepted as the channel's directory.
std::string make_dir(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return ec.message();
  if (!fs::is_directory(p, ec)) return "not a directory";
  return {};
}

// Pool jobs are built here, outside the coroutines: g++ 12 mishandles lambdas
// inside coroutine bodies.
runtime::Task<std::string> make_dir_on_pool(fs::path p) {
  return runtime::spawn_blocking([p = std::move(p)] { return make_dir(p); });
}
runtime::Task<std::expected<void, std::string>> remove_on_pool(fs::path p) {
  return runtime::spawn_blocking([p = std::move(p)] { return remove_tree_nofollow(p); });
}

// Removes one channel directory (archive or index) as the disabled-archive clean-up does.
runtime::Task<void> remove_channel_dir(fs::path dir, std::string name, bool is_index) {
  const char* kind = is_index ? "index" : "archive";
  std::error_code ec;
  // The status of the link itself is examined, so a dangling link still counts as present and gets
  // removed.
  const bool present = fs::exists(fs::symlink_status(dir, ec));
  if (!present) {
    spdlog::debug("{} directory {} does not exist for stream {}", is_index ? "Index" : "Archive", dir.string(), name);
    co_return;
  }
  spdlog::debug("Removing {} directory: {} for disabled stream {}", kind, dir.string(), name);
  // A failure is logged and goes no further, which lets removal_steps carry on with the remaining
  // directories.
  auto r = co_await remove_on_pool(dir);
  if (r) {
    spdlog::info("Successfully removed {} directory: {} for disabled stream {}", kind, dir.string(), name);
  } else {
    spdlog::error("Failed to remove {} directory {} for stream {}: {}", kind, dir.string(), name, r.error());
  }
}

// Takes its arguments by value because they must outlive the suspensions in the loop. It goes
// through all roots, not just the assigned one, since the root is dealt out by a counter and an
// earlier run may have recorded elsewhere.
runtime::Task<void> removal_steps(std::vector<std::string> roots, fs::path index_root, std::string name) {
  for (const auto& root : roots) {
    auto dir = channel_dir(root, name);
    if (!dir) {
      spdlog::error("Failed to remove archive directory {}/{} for stream {}: invalid channel name", root, name, name);
      continue;
    }
    co_await remove_channel_dir(*dir, name, false);
  }
  auto idx = channel_dir(index_root, name);
  if (idx) {
    co_await remove_channel_dir(*idx, name, true);
  } else {
    spdlog::error("Failed to remove index directory {}/{} for stream {}: invalid channel name", index_root.string(),
                  name, name);
  }
  bool had = false;
  {
    // The mutex is held in a block without co_await, so the coroutine cannot suspend while owning
    // it.
    auto& m = pts_mappings();
    std::lock_guard lock(m.mu);
    had = m.items.erase(name) > 0;
  }
  if (had) spdlog::debug("Removed PTSMapping for disabled stream: {}", name);
}

// Does nothing, successfully, when archiving is off or the directories are already made. Both
// pointers refer into the manager, which must stay in place until the task has finished.
runtime::Task<std::expected<void, std::string>> ensure_dirs(ArchiveManager* m, bool* initialized) {
  if (!m->enabled() || *initialized) co_return std::expected<void, std::string>{};
  const std::string name = m->stream_name();
  spdlog::debug("Directories not initialized for stream {}, initializing now", name);
  // path_index is a remainder of the number of roots, so it is in range whenever the list is not
  // empty. An empty list gives an empty root, which skips the creation and ends in the error
  // below.
  std::string root = m->archive_paths().empty() ? std::string() : m->archive_paths()[m->path_index()];
  bool ok = !root.empty() && co_await create_archive_directories(root, m->index_root(), name);
  *initialized = ok;
  if (!ok) co_return std::unexpected(fmt::format("Failed to initialize directories for stream {}", name));
  put_zero_mapping(name, false);
  spdlog::info("Successfully initialized directories for stream {} after dynamic enabling", name);
  co_return std::expected<void, std::string>{};
}

}  // namespace

// Works depth first, because a directory can be removed only once it is empty. A path that does
// not exist counts as success, and the first failure stops the walk, leaving the rest of the tree
// in place.
std::expected<void, std::string> remove_tree_nofollow(const fs::path& path) {
  std::error_code ec;
  auto st = fs::symlink_status(path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return std::unexpected(ec.message());
  }
  if (fs::is_directory(st)) {  // a real directory, never a link to one
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
      auto r = remove_tree_nofollow(it->path());
      if (!r) return r;
    }
    // An error from opening or advancing the iterator ends the loop without a result, so it has to
    // be picked up here before the directory itself is removed.
    if (ec) return std::unexpected(ec.message());
  }
  fs::remove(path, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

// Both names are checked before anything is made. If the index directory fails, the archive
// directory made just before it stays on disk.
runtime::Task<bool> create_archive_directories(std::string root, fs::path index_root, std::string name) {
  auto dir = channel_dir(root, name);
  auto idx = channel_dir(index_root, name);
  if (!dir || !idx) {
    spdlog::error("Failed to create archive directory {}/{}: invalid channel name", root, name);
    co_return false;
  }
  spdlog::debug("Attempting to create archive directory: {}", dir->string());
  auto err = co_await make_dir_on_pool(*dir);
  if (!err.empty()) {
    spdlog::error("Failed to create archive directory {}: {}", dir->string(), err);
    co_return false;
  }
  spdlog::debug("Created archive directory: {}", dir->string());
  err = co_await make_dir_on_pool(*idx);
  if (!err.empty()) {
    spdlog::error("Failed to create index directory {}: {}", idx->string(), err);
    co_return false;
  }
  spdlog::debug("Created index directory: {}", idx->string());
  co_return true;
}

// Directory failures do not reach the caller: the manager is returned with
// directories_initialized_ false, and ensure_directories_initialized can try again later.
runtime::Task<ArchiveManager> ArchiveManager::create(config::StreamConfig config, ArchiveLayout layout,
                                                     ArchiveServices services) {
  ArchiveManager m;
  auto setup = std::make_shared<ArchiveSetup>();
  setup->stream_name = config.name;
  setup->archive_duration_hours = config.archive_duration_hours.value_or(0);
  setup->archive_paths = std::move(layout.archive_paths);
  setup->index_root = std::move(layout.index_root);
  setup->services = std::move(services);
  m.enabled_ = config.enable_archive;
  const std::string name = setup->stream_name;
  spdlog::debug("Initializing ArchiveManager for stream {} with enabled={}", name, m.enabled_);
  const auto ticket = path_counter().fetch_add(1);
  const auto roots = setup->archive_paths.size();
  // Deals the roots out in turn: with 3 roots, tickets 0, 1, 2, 3, 4 give indexes 0, 1, 2, 0, 1.
  // Without roots the modulo would divide by zero, so the index is simply 0.
  setup->path_index = roots == 0 ? 0 : static_cast<std::size_t>(ticket % roots);
  spdlog::debug("Assigned path_index {} for stream {}", setup->path_index, name);
  // From here on the setup is reachable through the manager as const; path_index had to be settled
  // before this.
  m.setup_ = setup;
  if (m.enabled_) {
    bool ok = false;
    if (roots > 0) {
      ok = co_await create_archive_directories(setup->archive_paths[setup->path_index], setup->index_root, name);
    } else {
      spdlog::error("Failed to create archive directory for stream {}: no archive path configured", name);
    }
    m.directories_initialized_ = ok;
    // Happens even when the directories could not be made, and replaces a mapping left by an
    // earlier manager of the same name.
    put_zero_mapping(name, true);
  } else {
    spdlog::debug("Archiving disabled for stream {}, checking for existing directories to remove", name);
    co_await removal_steps(setup->archive_paths, setup->index_root, name);
  }
  // update_state, current_file and current_offset use writer_ without a null check, so it must be
  // set before the manager is handed out.
  m.writer_ = std::make_shared<WriterState>();
  m.writer_->last_dir_cleanup = setup->now();
  co_return m;
}

runtime::Task<ArchiveManager> ArchiveManager::create(config::StreamConfig config) {
  auto roots = config::get_settings()->archive_path;
  return create(std::move(config), ArchiveLayout{.archive_paths = std::move(roots)});
}

runtime::Task<std::expected<void, std::string>> ArchiveManager::ensure_directories_initialized() {
  return ensure_dirs(this, &directories_initialized_);
}

namespace {
runtime::Task<void> remove_all(ArchiveManager* m) {
  const std::string name = m->stream_name();
  if (m->enabled()) {
    spdlog::debug("Archive is enabled for stream {}, skipping directory removal", name);
    co_return;
  }
  spdlog::info("Removing all directories for disabled stream: {}", name);
  co_await removal_steps(m->archive_paths(), m->index_root(), name);
  spdlog::info("Completed removal of all directories for disabled stream: {}", name);
}
}  // namespace

runtime::Task<void> ArchiveManager::remove_all_directories() { return remove_all(this); }

runtime::Task<std::expected<void, std::string>> ArchiveManager::update_state(bool enabled) {
  return update_state_impl(this, enabled);
}

// Static with an explicit self, which must neither move nor be destroyed until the task ends. An
// unchanged state returns before the writer is touched, so a repeated call does not interrupt
// recording.
runtime::Task<std::expected<void, std::string>> ArchiveManager::update_state_impl(ArchiveManager* self,
                                                                                  bool enabled) {
  const std::string name = self->stream_name();
  if (enabled == self->enabled_) {
    spdlog::debug("Archive state unchanged for stream {}: enabled={}", name, enabled);
    co_return std::expected<void, std::string>{};
  }
  spdlog::debug("Updating archive state for stream {} from {} to {}", name, self->enabled_, enabled);
  {
    // The files go with the folders when archiving goes off; either way the
    // writer starts over from the disk as it is.
    std::lock_guard lock(self->writer_->busy);
    // Done before any directory is removed or made, and in its own block so that busy is released
    // before the first co_await.
    self->writer_->forget();
  }
  if (enabled) {
    // ensure_dirs returns early unless the channel is enabled and not yet initialized, so both
    // flags are set first. If it fails, the channel stays enabled and a later
    // ensure_directories_initialized tries again.
    self->enabled_ = true;
    self->directories_initialized_ = false;
    auto r = co_await ensure_dirs(self, &self->directories_initialized_);
    if (!r) co_return r;
    spdlog::info("Archive enabled for stream {}", name);
    co_return std::expected<void, std::string>{};
  }
  // Cleared before remove_all, which refuses to delete anything while the channel is enabled.
  self->enabled_ = false;
  self->directories_initialized_ = false;
  co_await remove_all(self);
  spdlog::info("Archive disabled for stream {}", name);
  co_return std::expected<void, std::string>{};
}

// Returns a copy, so the caller holds no reference into the map once the mutex is released.
std::optional<PtsMapping> pts_mapping(const std::string& stream_name) {
  auto& m = pts_mappings();
  std::lock_guard lock(m.mu);
  auto it = m.items.find(stream_name);
  if (it == m.items.end()) return std::nullopt;
  return it->second;
}

// An unknown name is simply ignored.
void remove_pts_mapping(const std::string& stream_name) {
  auto& m = pts_mappings();
  std::lock_guard lock(m.mu);
  m.items.erase(stream_name);
}

// Copies the path under the writer's mutex, so the call can wait for a pool job that holds busy.
std::optional<fs::path> ArchiveManager::current_file() const {
  std::lock_guard lock(writer_->busy);
  return writer_->current_file;
}

std::uint64_t ArchiveManager::current_offset() const {
  std::lock_guard lock(writer_->busy);
  return writer_->current_offset;
}

std::expected<DiskFigures, std::string> statvfs_figures(const fs::path& root) {
  struct statvfs st {};
  if (::statvfs(root.c_str(), &st) != 0) return std::unexpected(config::os_error_text(errno));
  // Widened before multiplying, so the product is computed in 64 bits: 1000 blocks of 4096 bytes
  // give 4096000.
  return DiskFigures{static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize,
                     static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize};
}

std::uint8_t ArchiveSetup::disk_limit() const {
  // Asked anew on each call, so a changed setting applies without rebuilding the manager.
  return services.disk_limit ? services.disk_limit() : config::get_settings()->disk_limit;
}

std::expected<DiskFigures, std::string> ArchiveSetup::disk_figures(const fs::path& root) const {
  return services.disk_figures ? services.disk_figures(root) : statvfs_figures(root);
}

}  // namespace pelorin::archive
