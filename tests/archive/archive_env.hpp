#pragma once
// Archive managers on a real runtime over temporary archive roots, with a clock
// the test sets and, when a test asks for it, a disk whose capacity it chooses.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive_manager.hpp"
#include "archive/chunk_index.hpp"
#include "archive/layout.hpp"
#include "archive/recorder.hpp"
#include "harness/files.hpp"
#include "runtime/runtime.hpp"

namespace pelorin::archive::test {

namespace fs = std::filesystem;
using Result = std::expected<void, std::string>;

// 2024-06-10 07:59:59 UTC and friends, as Unix seconds.
constexpr std::int64_t at(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s) {
  const auto days = std::chrono::sys_days{std::chrono::year{y} / std::chrono::month{mo} / std::chrono::day{d}};
  return days.time_since_epoch().count() * 86400LL + h * 3600LL + mi * 60LL + s;
}

// `n` TS packets: sync byte, then `fill`.
inline std::vector<std::uint8_t> packets(std::size_t n, std::uint8_t fill = 0xAB) {
  std::vector<std::uint8_t> v(n * kTsPacketSize, fill);
  for (std::size_t i = 0; i < n; ++i) v[i * kTsPacketSize] = kTsSyncByte;
  return v;
}

inline void set_mtime(const fs::path& p, std::int64_t secs) {
  const timespec times[2] = {{.tv_sec = secs, .tv_nsec = 0}, {.tv_sec = secs, .tv_nsec = 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

inline std::uint64_t size_of(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// Sum of the regular files below `dir`.
inline std::uint64_t tree_bytes(const fs::path& dir) {
  std::uint64_t n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) n += it->file_size();
  return n;
}

class ArchiveEnv {
 public:
  explicit ArchiveEnv(std::size_t roots = 1) : rt_(2), dir_("pelorin-archive") {
    for (std::size_t i = 0; i < roots; ++i) roots_.push_back(dir_.mkdir("root" + std::to_string(i)).string());
    rt_.start();
  }
  ~ArchiveEnv() {
    rt_.stop();
    rt_.join();
  }

  runtime::Runtime& rt() { return rt_; }
  const fs::path& dir() const { return dir_.path(); }
  fs::path root(std::size_t i = 0) const { return roots_.at(i); }
  fs::path index_root() const { return dir_.path() / "indexes"; }

  void set_time(std::int64_t secs) { clock_->store(secs); }
  std::int64_t time() const { return clock_->load(); }
  void set_disk_limit(std::uint8_t limit) { limit_->store(limit); }
  // A disk of `capacity` bytes on which `base_used` bytes are taken besides the
  // files below the archive roots.
  void set_disk(std::uint64_t capacity, std::uint64_t base_used = 0) {
    disk_->capacity = capacity;
    disk_->base_used = base_used;
    disk_->fixed.reset();
  }
  // Figures that stay as given, whatever is deleted.
  void set_fixed_figures(DiskFigures f) { disk_->fixed = f; }

  ArchiveServices services() const {
    auto clock = clock_;
    auto limit = limit_;
    auto disk = disk_;
    auto roots = roots_;
    ArchiveServices s;
    s.clock = [clock] { return std::chrono::system_clock::time_point(std::chrono::seconds(clock->load())); };
    s.disk_limit = [limit] { return limit->load(); };
    s.disk_figures = [disk, roots](const fs::path& root) -> std::expected<DiskFigures, std::string> {
      if (disk->fixed) return *disk->fixed;
      if (disk->capacity == 0) return statvfs_figures(root);
      std::uint64_t used = disk->base_used;
      for (const auto& r : roots) used += tree_bytes(r);
      return DiskFigures{disk->capacity - std::min(used, disk->capacity), disk->capacity};
    };
    return s;
  }

  ArchiveLayout layout() const { return ArchiveLayout{.archive_paths = roots_, .index_root = index_root()}; }

  ArchiveManager manager(std::string name, bool enabled = true, std::optional<std::uint32_t> hours = std::nullopt) {
    config::StreamConfig c;
    c.name = std::move(name);
    c.enable_archive = enabled;
    c.archive_duration_hours = hours;
    return rt_.block_on(ArchiveManager::create(std::move(c), layout(), services()));
  }
  // A manager built with only these archive roots (the archive_path setting changed).
  ArchiveManager manager_with(std::string name, std::vector<std::string> roots) {
    config::StreamConfig c;
    c.name = std::move(name);
    c.enable_archive = true;
    return rt_.block_on(
        ArchiveManager::create(std::move(c), ArchiveLayout{.archive_paths = std::move(roots), .index_root = index_root()},
                               services()));
  }
  // A manager recording on root `i`: managers are built until the rotation lands there.
  ArchiveManager manager_on(std::size_t i, std::string name, std::optional<std::uint32_t> hours = std::nullopt) {
    for (;;) {
      auto m = manager(name, true, hours);
      if (m.path_index() == i) return m;
    }
  }

  Result write(ArchiveManager& m, const std::vector<std::uint8_t>& data, double duration = 6.0,
               std::string name = "seg") {
    return rt_.block_on(archive_segment(m, config::Bytes(data), std::move(name), duration));
  }
  Result write_at(ArchiveManager& m, std::int64_t secs, const std::vector<std::uint8_t>& data, double duration = 6.0) {
    set_time(secs);
    return write(m, data, duration);
  }

  // Records the first segment of the hour holding `secs`; that hour's files.
  HourFiles start_hour(ArchiveManager& m, std::int64_t secs, const std::vector<std::uint8_t>& data) {
    auto r = write_at(m, secs, data);
    EXPECT_TRUE(r.has_value()) << r.error();
    return *hour_files(root(m.path_index()), index_root(), m.stream_name(), *hour_stamp(secs));
  }

  // The files of the hour holding `secs`, on root `i`.
  HourFiles files(std::string_view name, std::int64_t secs, std::size_t i = 0) const {
    return *hour_files(root(i), index_root(), name, *hour_stamp(secs));
  }

 private:
  struct Disk {
    // A large disk of our own by default: the real one may be nearly full on a
    // busy machine, and the disk-limit control would then clear what a test wrote.
    std::uint64_t capacity = std::uint64_t{1} << 40;  // 0: the real file system
    std::uint64_t base_used = 0;
    std::optional<DiskFigures> fixed;
  };
  runtime::Runtime rt_;
  pelorin::test::TempDir dir_;
  std::vector<std::string> roots_;
  std::shared_ptr<std::atomic<std::int64_t>> clock_ = std::make_shared<std::atomic<std::int64_t>>(at(2024, 6, 10, 12, 0, 0));
  std::shared_ptr<std::atomic<std::uint8_t>> limit_ = std::make_shared<std::atomic<std::uint8_t>>(95);
  std::shared_ptr<Disk> disk_ = std::make_shared<Disk>();
};

}  // namespace pelorin::archive::test
