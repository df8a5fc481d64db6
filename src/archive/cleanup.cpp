// Keeping a channel's archive within the disk limit and its retention period.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <spdlog/spdlog.h>

#include "archive/recorder.hpp"

namespace pelorin::archive {

namespace fs = std::filesystem;

namespace {

std::string errno_message(int err) { return std::error_code(err, std::generic_category()).message(); }

// Removes `path` when it exists; missing files are passed over without a word.
void remove_index_file(const fs::path& path, const char* kind, const std::string& stream) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) spdlog::error("Failed to remove {} {} for stream {}: {}", kind, path.string(), stream, ec.message());
}

struct Oldest {
  fs::path path;
  timespec mtime{};
  std::string stream;  // the channel whose file it is
};

bool digit_name(const fs::path& p, std::size_t width) {
  const std::string n = p.filename().string();
  return n.size() == width && std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A recorded hour's data file of another channel: "HH.dvr" in a YYYY/MM/DD folder.
bool hour_data_file(const fs::path& p) {
  const fs::path day = p.parent_path(), month = day.parent_path(), year = month.parent_path();
  struct stat st {};
  return p.extension() == ".dvr" && digit_name(p.stem(), 2) && digit_name(day, 2) && digit_name(month, 2) &&
         digit_name(year, 4) && ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The archive roots of this manager that lie on the file system of `root`.
std::vector<fs::path> roots_sharing(const ArchiveSetup& setup, const fs::path& root) {
  std::vector<fs::path> out{root};
  struct stat own {};
  if (::stat(root.c_str(), &own) != 0) return out;
  for (const auto& r : setup.archive_paths) {
    struct stat st {};
    if (fs::path(r) != root && ::stat(r.c_str(), &st) == 0 && st.st_dev == own.st_dev) out.emplace_back(r);
  }
  return out;
}

// The oldest recorded file on the file system of `root`, of this channel or of any
// other channel recording on it, so the disk limit takes hours in time order
// whichever channel's segment asked for room. Passed over: this channel's open
// file, each other channel's newest hour (its writer may hold it open), and the
// entries this call could not remove.
std::expected<std::optional<Oldest>, std::string> find_oldest(const ArchiveSetup& setup, const WriterState& state,
                                                               const fs::path& root, const std::set<fs::path>& skip) {
  std::optional<Oldest> oldest;
  auto consider = [&](const fs::path& path, const timespec& mtime, const std::string& stream) {
    if (skip.contains(path)) return;
    // Equal times: the earlier hour by its path, so the choice never depends on listing order.
    const bool tie = oldest && !earlier(mtime, oldest->mtime) && !earlier(oldest->mtime, mtime);
    if (!oldest || earlier(mtime, oldest->mtime) || (tie && path < oldest->path)) oldest = Oldest{path, mtime, stream};
  };
  if (auto dir = channel_dir(root, setup.stream_name)) {
    auto r = walk_day_entries(*dir, setup.stream_name, [&](const DayEntry& e) {
      if (state.current_file && e.path == *state.current_file) return;
      consider(e.path, e.mtime, setup.stream_name);
    });
    if (!r) return std::unexpected(r.error());
  }
  std::error_code ec;
  const fs::path index_root = fs::weakly_canonical(setup.index_root, ec);
  for (const auto& shared : roots_sharing(setup, root)) {
    std::error_code lec;
    for (fs::directory_iterator it(shared, lec), end; !lec && it != end; it.increment(lec)) {
      std::error_code sec;
      if (!fs::is_directory(it->symlink_status(sec)) || sec) continue;
      const std::string other = it->path().filename().string();
      if (other == setup.stream_name || !channel_dir(shared, other)) continue;
      std::error_code cec;
      if (!index_root.empty() && fs::weakly_canonical(it->path(), cec) == index_root) continue;
      std::vector<DayEntry> files;
      // Another channel's unreadable tree costs only its own files.
      (void)walk_day_entries(it->path(), other, [&](const DayEntry& e) {
        if (hour_data_file(e.path)) files.push_back(e);
      });
      if (files.size() < 2) continue;  // its newest hour always stays
      auto newest = std::max_element(files.begin(), files.end(), [](const DayEntry& a, const DayEntry& b) {
        return earlier(a.mtime, b.mtime) || (!earlier(b.mtime, a.mtime) && a.path < b.path);
      });
      for (auto f = files.begin(); f != files.end(); ++f)
        if (f != newest) consider(f->path, f->mtime, other);
    }
  }
  return oldest;
}

// Emptiness test of one directory: removes it when it holds nothing. A directory
// that cannot be opened is left; a failed read of its first entry is an error.
std::expected<void, std::string> remove_if_empty(const fs::path& dir, const char* level, const std::string& stream) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return {};
  bool empty = true;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) {
      const int err = errno;
      ::closedir(d);
      if (err != 0)
        return std::unexpected(
            fmt::format("Error checking {} directory for stream {}: {}", level, stream, errno_message(err)));
      break;
    }
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    empty = false;
    ::closedir(d);
    break;
  }
  if (!empty) return {};
  spdlog::debug("Removing empty {} directory: {} for stream {}", level, dir.string(), stream);
  if (::rmdir(dir.c_str()) != 0) {
    spdlog::error("Failed to remove empty {} directory {} for stream {}: {}", level, dir.string(), stream,
                  errno_message(errno));
  }
  return {};
}

// Sub-directories of `dir` (real ones, not links) in listing order; a directory
// that cannot be listed has none.
std::expected<std::vector<fs::path>, std::string> sub_directories(const fs::path& dir, const char* level,
                                                                   const std::string& stream) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (const fs::directory_iterator end; it != end;) {
    std::error_code sec;
    if (fs::is_directory(it->symlink_status(sec)) && !sec) out.push_back(it->path());
    it.increment(ec);
    if (ec) return std::unexpected(fmt::format("Error reading {} for stream {}: {}", level, stream, ec.message()));
  }
  return out;
}

}  // namespace

bool remove_with_index_files(const ArchiveSetup& setup, const fs::path& data_file, const WriterState* state) {
  const std::string& stream = setup.stream_name;
  std::error_code ec;
  fs::remove(data_file, ec);
  if (ec) spdlog::error("Failed to remove {} for stream {}: {}", data_file.string(), stream, ec.message());
  const auto companions = index_companions(setup.index_root, stream, data_file);
  const bool open_hour = state && state->current_segidx && *state->current_segidx == companions.segidx;
  const fs::path sibling = with_extension(data_file, "dvr");
  struct stat st {};
  const bool sibling_kept = sibling != data_file && ::stat(sibling.c_str(), &st) == 0;
  if (open_hour || sibling_kept) {
    spdlog::debug("Kept the index files of {} for stream {}: they belong to {}", data_file.string(), stream,
                  open_hour ? "the open hour" : sibling.string());
    return !ec;
  }
  remove_index_file(companions.idx, "index", stream);
  remove_index_file(companions.segidx, "segidx", stream);
  remove_index_file(companions.cidx, "cidx", stream);
  remove_index_file(companions.parts, "parts", stream);
  return !ec;
}

namespace {

constexpr auto kLimitWarningGap = std::chrono::seconds(60);

bool warning_due(const ArchiveSetup& setup, std::optional<std::chrono::system_clock::time_point>& last) {
  const auto now = setup.now();
  if (last && now >= *last && now - *last < kLimitWarningGap) return false;
  last = now;
  return true;
}

}  // namespace

std::expected<void, std::string> free_disk_space(const ArchiveSetup& setup, WriterState& state,
                                                 const fs::path& root, std::uint64_t needed) {
  const std::string& stream = setup.stream_name;
  const double limit = static_cast<double>(setup.disk_limit());
  std::uint32_t removed = 0;
  bool extra_taken = false;  // the one file beyond what the segment needs
  std::set<fs::path> failed;  // removals that failed in this call are not chosen again
  auto report = [&](double usage) {
    state.limit_removed_unreported += removed;
    if (state.limit_removed_unreported > 0 && warning_due(setup, state.limit_removed_warned)) {
      spdlog::warn("Removed {} old archive files of stream {} for the disk limit of {}% on {}: {:.2f}% used",
                   state.limit_removed_unreported, stream, setup.disk_limit(), root.string(), usage);
      state.limit_removed_unreported = 0;
    }
    spdlog::debug("Removed {} old files to free space for stream {}", removed, stream);
  };
  for (;;) {
    auto fig = setup.disk_figures(root);
    if (!fig) {
      report(0.0);
      return std::unexpected(fmt::format("Failed to check space for stream {}: {}", stream, fig.error()));
    }
    if (fig->total == 0) {
      spdlog::debug("No capacity reported for {} of stream {}; nothing removed", root.string(), stream);
      report(0.0);
      return {};
    }
    const std::uint64_t used = fig->total - std::min(fig->available, fig->total);
    // The share with the segment counted, as the writer's check measures it.
    const double usage = static_cast<double>(used + std::min(needed, fig->available)) * 100.0 /
                         static_cast<double>(fig->total);
    const bool fits = fig->available >= needed;
    const bool over = usage > limit;
    if (fits && (!over || extra_taken)) {
      spdlog::debug("Freed enough space for stream {}: {}% usage, {} bytes available", stream, usage, fig->available);
      report(usage);
      return {};
    }
    auto oldest = find_oldest(setup, state, root, failed);
    if (!oldest) {
      report(usage);
      return std::unexpected(oldest.error());
    }
    if (!*oldest) {
      report(usage);
      if (fits) {
        // Only the open hour is left: something else fills the disk.
        if (warning_due(setup, state.limit_stuck_warned))
          spdlog::warn("Disk of stream {} stays above its limit of {}% with only the open hour of its archive left "
                       "on {}: {:.2f}% used",
                       stream, setup.disk_limit(), root.string(), usage);
        return {};
      }
      spdlog::error("No files to remove for stream {}, disk still full", stream);
      return std::unexpected(fmt::format("No files to remove to free space for stream {}", stream));
    }
    const fs::path victim = (*oldest)->path;
    spdlog::debug("Removing oldest file: {} to free space for stream {}", victim.string(), stream);
    bool gone = false;
    if ((*oldest)->stream == stream) {
      gone = remove_with_index_files(setup, victim, &state);
    } else {
      ArchiveSetup owner = setup;
      owner.stream_name = (*oldest)->stream;
      gone = remove_with_index_files(owner, victim);
    }
    if (gone) {
      ++removed;
      if (fits) extra_taken = true;
    } else {
      failed.insert(victim);
    }
  }
}

std::expected<void, std::string> cleanup_old_archives(const ArchiveSetup& setup, WriterState& state, bool enabled,
                                                      std::int64_t time) {
  const std::string& stream = setup.stream_name;
  if (!enabled) {
    spdlog::debug("Archiving disabled for stream {}, skipping cleanup", stream);
    return {};
  }
  // No retention period is no age limit.
  if (setup.archive_duration_hours > 0) {
    const std::int64_t cutoff = time - setup.archive_duration_hours * 3600;
    spdlog::debug("Cleaning up archive for {}: cutoff time {}", stream, utc_seconds_text(cutoff));
    if (!state.oldest_seen || state.oldest_seen->tv_sec < cutoff) {
      std::optional<timespec> oldest_kept;
      for (const auto& root : setup.archive_paths) {
        auto dir = channel_dir(root, stream);
        if (!dir) continue;
        auto r = walk_day_entries(*dir, stream, [&](const DayEntry& e) {
          const bool open = state.current_file && e.path == *state.current_file;
          // Strictly earlier than the cut-off: the second of the cut-off itself is kept.
          if (!open && e.mtime.tv_sec < cutoff) {
            spdlog::debug("Removing old archive file: {} for stream {}", e.path.string(), stream);
            remove_with_index_files(setup, e.path, &state);
            return;
          }
          if (!oldest_kept || earlier(e.mtime, *oldest_kept)) oldest_kept = e.mtime;
        });
        if (!r) return std::unexpected(r.error());
      }
      // Nothing kept: whatever comes later is written from now on.
      state.oldest_seen = oldest_kept.value_or(timespec{.tv_sec = cutoff, .tv_nsec = 0});
    }
  }

  const auto now = setup.now();
  const auto elapsed = now > state.last_dir_cleanup
                           ? std::chrono::duration_cast<std::chrono::seconds>(now - state.last_dir_cleanup)
                           : std::chrono::seconds(0);
  if (elapsed >= std::chrono::seconds(3600)) {
    spdlog::debug("Starting cleanup of empty directories for stream {}", stream);
    for (const auto& root : setup.archive_paths) {
      auto r = cleanup_empty_directories(setup, root);
      if (!r) return r;
    }
    auto r = cleanup_empty_directories(setup, setup.index_root);
    if (!r) return r;
    spdlog::debug("Completed cleanup of empty directories for stream {}", stream);
    state.last_dir_cleanup = now;
  }
  return {};
}

std::expected<void, std::string> cleanup_empty_directories(const ArchiveSetup& setup, const fs::path& base) {
  const std::string& stream = setup.stream_name;
  auto top = channel_dir(base, stream);
  if (!top) return {};
  struct stat st {};
  if (::stat(top->c_str(), &st) != 0) return {};
  auto years = sub_directories(*top, "years", stream);
  if (!years) return std::unexpected(years.error());
  for (const auto& year : *years) {
    auto months = sub_directories(year, "months", stream);
    if (!months) return std::unexpected(months.error());
    for (const auto& month : *months) {
      auto days = sub_directories(month, "days", stream);
      if (!days) return std::unexpected(days.error());
      for (const auto& day : *days) {
        auto r = remove_if_empty(day, "day", stream);
        if (!r) return r;
      }
      auto r = remove_if_empty(month, "month", stream);
      if (!r) return r;
    }
    auto r = remove_if_empty(year, "year", stream);
    if (!r) return r;
  }
  return remove_if_empty(*top, "stream", stream);
}

}  // namespace pelorin::archive
