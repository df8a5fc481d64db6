#pragma once
// One channel's archive record: which archive root it records on, whether its
// directories exist, and the writer's open files. Built together with the
// channel's handle; used only under the handle's archive lock.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/layout.hpp"
#include "config/segment.hpp"
#include "config/stream_config.hpp"
#include "runtime/task.hpp"

namespace pelorin::archive {

struct PtsMapping {
  double base_pts = 0.0;
  double offset_pts = 0.0;
  double last_continuous_pts = 0.0;
};

// The file system figures of an archive root, in bytes.
struct DiskFigures {
  std::uint64_t available = 0;  // free to unprivileged users
  std::uint64_t total = 0;
};

// What the recorder takes from outside; an empty member means the real thing.
struct ArchiveServices {
  std::function<std::chrono::system_clock::time_point()> clock;  // the system clock
  std::function<std::uint8_t()> disk_limit;                      // disk_limit of the current settings
  std::function<std::expected<DiskFigures, std::string>(const std::filesystem::path&)> disk_figures;  // statvfs
};

// statvfs of `root`; the error is the system's text.
std::expected<DiskFigures, std::string> statvfs_figures(const std::filesystem::path& root);

// What a manager is built with and never changes: shared with the pool jobs
// that do its file work.
struct ArchiveSetup {
  std::string stream_name;
  std::vector<std::string> archive_paths;  // a copy of archive_path taken at construction
  std::size_t path_index = 0;              // the root this channel records on
  std::filesystem::path index_root;
  std::int64_t archive_duration_hours = 0;  // retention; 0 is no age limit
  ArchiveServices services;

  std::chrono::system_clock::time_point now() const;
  std::uint8_t disk_limit() const;
  std::expected<DiskFigures, std::string> disk_figures(const std::filesystem::path& root) const;
};

struct WriterState;  // archive/recorder.hpp

class ArchiveManager {
 public:
  // Takes the next archive root in turn; with archiving off it deletes the
  // channel's existing archive on every root. Never fails.
  static runtime::Task<ArchiveManager> create(config::StreamConfig config, ArchiveLayout layout,
                                              ArchiveServices services = {});
  // The same with the archive roots of the current settings snapshot.
  static runtime::Task<ArchiveManager> create(config::StreamConfig config);

  runtime::Task<std::expected<void, std::string>> ensure_directories_initialized();
  // Switching closes the writer's files and forgets what it knew of the disk, so
  // recording after a switch back on starts new files in recreated folders.
  runtime::Task<std::expected<void, std::string>> update_state(bool enabled);
  runtime::Task<void> remove_all_directories();

  const std::string& stream_name() const { return setup_->stream_name; }
  bool enabled() const { return enabled_; }
  bool directories_initialized() const { return directories_initialized_; }
  std::int64_t archive_duration_hours() const { return setup_->archive_duration_hours; }
  const std::vector<std::string>& archive_paths() const { return setup_->archive_paths; }
  std::size_t path_index() const { return setup_->path_index; }
  const std::filesystem::path& index_root() const { return setup_->index_root; }

  // The recorder's shares of the manager.
  const std::shared_ptr<const ArchiveSetup>& setup() const { return setup_; }
  const std::shared_ptr<WriterState>& writer() const { return writer_; }

  // The data file the writer has open, and where its next segment starts.
  std::optional<std::filesystem::path> current_file() const;
  std::uint64_t current_offset() const;

 private:
  ArchiveManager() = default;
  static runtime::Task<std::expected<void, std::string>> update_state_impl(ArchiveManager* self, bool enabled);

  std::shared_ptr<const ArchiveSetup> setup_;
  std::shared_ptr<WriterState> writer_;
  bool enabled_ = false;
  bool directories_initialized_ = false;
};

// Creates both directories of a channel (with parents); true when both exist afterwards.
runtime::Task<bool> create_archive_directories(std::string root, std::filesystem::path index_root, std::string name);

// Removes a tree without following symbolic links: a link is removed as a link,
// whatever it points at. The error is the system's text.
std::expected<void, std::string> remove_tree_nofollow(const std::filesystem::path& path);

// ARCHIVE_PTS_MAPPINGS: read access for tests and the channel delete operation.
std::optional<PtsMapping> pts_mapping(const std::string& stream_name);
void remove_pts_mapping(const std::string& stream_name);

// Records one processed segment into the channel's archive: appends it to the
// hour's .dvr, adds its .segidx line and .cidx entry, rewrites the .idx, keeps
// the disk limit and removes what is older than the channel's retention. The
// caller holds the manager's lock. The segment is recorded under the second of
// `start` (the place the clock rule of archive/segment_clock.hpp gave it; never
// ahead of the clock), else under the clock's. `discontinuity` marks the entry for
// the timeshift playlist; so does a start behind the last second recorded, which
// is then recorded under the clock's second.
runtime::Task<std::expected<void, std::string>> archive_segment(
    ArchiveManager& manager, config::Bytes data, std::string name, double duration_seconds,
    std::optional<std::chrono::system_clock::time_point> start = std::nullopt, bool discontinuity = false);

}  // namespace pelorin::archive
