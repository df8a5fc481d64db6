#pragma once
// One channel's archive record: which archive root it records on, whether its
// directories exist, and the writer's open files. Built together with the
// channel's handle; used only under the handle's archive lock.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/segment.hpp"
#include "config/stream_config.hpp"
#include "runtime/task.hpp"

namespace pelorin::archive {

struct PtsMapping {
  double base_pts = 0.0;
  double offset_pts = 0.0;
  double last_continuous_pts = 0.0;
};

// Where a manager keeps its directories. The index root is relative to the
// working directory in production.
struct ArchiveLayout {
  std::vector<std::string> archive_paths;  // the archive roots (the archive_path setting)
  std::filesystem::path index_root = "indexes";
};

class ArchiveManager {
 public:
  // Takes the next archive root in turn; with archiving off it deletes the
  // channel's existing archive on every root. Never fails.
  static runtime::Task<ArchiveManager> create(config::StreamConfig config, ArchiveLayout layout);
  // The same with the archive roots of the current settings snapshot.
  static runtime::Task<ArchiveManager> create(config::StreamConfig config);

  runtime::Task<std::expected<void, std::string>> ensure_directories_initialized();
  runtime::Task<std::expected<void, std::string>> update_state(bool enabled);
  runtime::Task<void> remove_all_directories();

  const std::string& stream_name() const { return stream_name_; }
  bool enabled() const { return enabled_; }
  bool directories_initialized() const { return directories_initialized_; }
  std::int64_t archive_duration_hours() const { return archive_duration_hours_; }
  const std::vector<std::string>& archive_paths() const { return layout_.archive_paths; }
  std::size_t path_index() const { return path_index_; }
  const std::filesystem::path& index_root() const { return layout_.index_root; }

  // Writer state (used by the archive writer).
  std::set<std::string> created_dirs;
  std::optional<std::filesystem::path> current_file;
  std::optional<std::filesystem::path> current_segidx;
  std::optional<std::uint32_t> current_hour;
  std::uint64_t current_offset = 0;
  std::optional<std::int64_t> index_start;
  std::optional<std::int64_t> index_end;
  std::chrono::system_clock::time_point last_dir_cleanup = std::chrono::system_clock::now();

 private:
  ArchiveManager() = default;
  runtime::Task<void> run_removal_steps();
  static runtime::Task<std::expected<void, std::string>> update_state_impl(ArchiveManager* self, bool enabled);

  std::string stream_name_;
  bool enabled_ = false;
  std::int64_t archive_duration_hours_ = 0;
  ArchiveLayout layout_;
  std::size_t path_index_ = 0;
  bool directories_initialized_ = false;
};

// `{root}/{name}` and `{index_root}/{name}`, only for a name that passes the
// channel-name rule; nullopt otherwise, so no path ever leaves its root.
std::optional<std::filesystem::path> channel_dir(const std::filesystem::path& root, std::string_view name);

// Creates both directories of a channel (with parents); true when both exist afterwards.
runtime::Task<bool> create_archive_directories(std::string root, std::filesystem::path index_root, std::string name);

// Removes a tree without following symbolic links: a link is removed as a link,
// whatever it points at. The error is the system's text.
std::expected<void, std::string> remove_tree_nofollow(const std::filesystem::path& path);

// ARCHIVE_PTS_MAPPINGS: read access for tests and the channel delete operation.
std::optional<PtsMapping> pts_mapping(const std::string& stream_name);
void remove_pts_mapping(const std::string& stream_name);

// Records one processed segment into the channel's archive. The archive writer
// plugs in here; until it lands this records nothing and reports success.
runtime::Task<std::expected<void, std::string>> archive_segment(ArchiveManager& manager, config::Bytes data,
                                                                std::string name, double duration_seconds);

}  // namespace pelorin::archive
