#pragma once
// The archive writer's state and its file work. archive_segment runs the work
// of one segment as one blocking-pool job that owns shares of the setup and the
// state, so a job whose waiter was cancelled still finishes on live objects.
// The functions here are synchronous; tests and benchmarks call them directly.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "archive/archive_manager.hpp"
#include "archive/layout.hpp"

namespace pelorin::archive {

// An open file descriptor, closed with its owner.
class OpenFile {
 public:
  OpenFile() = default;
  explicit OpenFile(int fd) : fd_(fd) {}
  OpenFile(OpenFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  OpenFile& operator=(OpenFile&& o) noexcept;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();
  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct WriterState {
  std::mutex busy;  // held by the job that works on this state

  std::set<std::string> created_dirs;  // day directories made by this manager
  std::optional<std::filesystem::path> current_file;  // the open .dvr
  std::optional<std::filesystem::path> current_segidx;
  std::optional<HourStamp> current_stamp;  // day and hour of the open files
  std::filesystem::path current_root;      // the root holding the open .dvr
  OpenFile dvr_file;                       // opened for appending
  OpenFile segidx_file;                    // opened for appending
  std::uint64_t current_offset = 0;        // length of the open .dvr
  std::uint64_t segidx_length = 0;         // length of the open .segidx
  // The open .dvr's part of the hour (layout.hpp, HourPart): index offsets are file
  // offsets less part_file_offset plus part_hour_offset.
  std::uint64_t part_hour_offset = 0;
  std::uint64_t part_file_offset = 0;
  std::optional<std::int64_t> index_start;
  std::optional<std::int64_t> index_end;
  std::optional<std::int64_t> last_timestamp;  // of the last segment recorded: seconds never go back
  std::chrono::system_clock::time_point last_dir_cleanup;
  // No data file of the channel is older than this (the last age walk saw none):
  // the walk is skipped until the cut-off passes it.
  std::optional<timespec> oldest_seen;
  // The disk limit's warnings, each at most once a minute: files removed since the
  // last "removed" warning, and when each warning was last given.
  std::uint32_t limit_removed_unreported = 0;
  std::optional<std::chrono::system_clock::time_point> limit_removed_warned;
  std::optional<std::chrono::system_clock::time_point> limit_stuck_warned;

  // Closes the files and forgets the open hour, the day directories made and the
  // age walk's bound.
  void forget();
};

// Steps after the directory check of archive_segment, for enabled archiving:
// checks the data, appends it with its index lines, keeps the disk limit and the
// retention. `discontinuity` marks the entry as not continuous with the one before
// (the caller's clock rule saw the source's dates jump). Locks state.busy itself.
std::expected<void, std::string> write_segment(const ArchiveSetup& setup, WriterState& state,
                                               std::span<const std::uint8_t> data, const std::string& name,
                                               double duration_seconds,
                                               std::optional<std::int64_t> start_second = std::nullopt,
                                               bool discontinuity = false);

// Whether the segment holds a packet that starts a video key frame.
bool detect_iframe(std::span<const std::uint8_t> data);

// The disk limit before a segment of `needed` bytes, called when the used share of
// the file system with the segment counted is above disk_limit: deletes the oldest
// recorded files on the file system of `root`, this channel's or those of the other
// channels recording there (never this channel's open file nor another channel's
// newest hour), until the segment fits, then, while the share is still above the
// limit, one more. So hours go oldest first across the channels, whatever their
// segment lengths (a channel of short segments asks more often, never for more). Warns (at most once a minute per channel) when it deleted
// files, and when the share stays above the limit with nothing but the open hour
// left. Fails when the segment does not fit and nothing is left to delete.
std::expected<void, std::string> free_disk_space(const ArchiveSetup& setup, WriterState& state,
                                                 const std::filesystem::path& root, std::uint64_t needed);

// Deletes data files (with their index files) older than the retention before
// `time` on every root, and hourly the empty directories left behind.
std::expected<void, std::string> cleanup_old_archives(const ArchiveSetup& setup, WriterState& state, bool enabled,
                                                      std::int64_t time);

// Removes the empty day, month and year directories below {base}/{name}, then
// {base}/{name} itself when it is empty.
std::expected<void, std::string> cleanup_empty_directories(const ArchiveSetup& setup,
                                                           const std::filesystem::path& base);

// Removes a data file and then its .idx, .segidx and .cidx (missing ones
// silently), logging each failure. True when the data file went. Index files that
// still serve a recording stay: the open hour's (`state`), and those of a .dvr of
// the same stem beside the file (a stray "14.bak" never takes 14.dvr's indexes).
bool remove_with_index_files(const ArchiveSetup& setup, const std::filesystem::path& data_file,
                             const WriterState* state = nullptr);

}  // namespace pelorin::archive
