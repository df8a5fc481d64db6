#pragma once
// Readings of the host below a root folder ("/" on a real host): /proc, /sys and
// /dev. Every function here blocks; the sampler calls them on the blocking pool.
#include <cstdint>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stats/state.hpp"

namespace pelorin::stats {

using Path = std::filesystem::path;

// The first line of /proc/stat text; errors "Empty /proc/stat", "Invalid /proc/stat
// format", "Insufficient CPU data in /proc/stat".
std::expected<CpuTimes, std::string> parse_cpu_times(std::string_view text);
// Reads root/proc/stat; a read failure gives the system's error text.
std::expected<CpuTimes, std::string> read_cpu_times(const Path& root);

// The DMI product name, then /proc/cpuinfo, then a steal counter above 0.
bool is_virtual_machine(const Path& root);
// The same with the first two already read (`virtual_hardware`): what the hardware says
// stays put while the process runs, the steal counter is read each time.
bool is_virtual_machine(bool hardware_says_virtual, const Path& root);
bool virtual_hardware(const Path& root);

// One-minute load ÷ processors × 100, at most 100; nullopt when /proc/loadavg has
// no usable first field.
std::optional<float> load_estimate(const Path& root);

// Usage in percent between two readings of the same counters; 0 without progress.
float usage_between(const CpuTimes& earlier, const CpuTimes& later);

// The virtual-machine CPU usage from /proc/stat against the previous reading kept
// in `sampler` (locks its blocking lock).
float virtual_machine_cpu_usage(SystemSampler& sampler, std::chrono::steady_clock::time_point now);

struct MemoryFigures {
  std::uint64_t total = 0;
  std::uint64_t available = 0;
};
MemoryFigures read_memory(const Path& root);

// Cumulative byte counters per interface from /proc/net/dev: (received, sent).
std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> read_interface_counters(const Path& root);

// Takes fresh counters into the table: interfaces that went are dropped; for the
// others `received`/`sent` become the bytes since the previous refresh (0 for a
// new interface, and for a counter that went back).
void refresh_network_table(NetworkSampler& table,
                           const std::map<std::string, std::pair<std::uint64_t, std::uint64_t>>& counters);

// Whether an interface's traffic since the last refresh counts towards the rates.
bool interface_counted(std::string_view name, std::uint64_t received, std::uint64_t sent);

struct DiskSpace {
  std::uint64_t total = 0;
  std::uint64_t used = 0;  // total minus the space available
};
// Summed over the mounted local file systems: network and pseudo file systems are
// left out (their statvfs may hang or means nothing), and each file system is
// counted once however often it is mounted.
DiskSpace read_disk_space(const Path& root);

// Keeps one disk space reading in flight at a time. statvfs on a mount that hangs (a
// dead NFS server, a fuse mount) does not return, and a reading per sample would
// strand one pool thread each: while a reading is out, samples use the last figures,
// the first of them says so once, and the next reading starts when it has returned.
class DiskSpaceFlight {
 public:
  using Reader = std::function<DiskSpace(const Path&)>;
  explicit DiskSpaceFlight(Reader reader = read_disk_space) : shared_(std::make_shared<Shared>(std::move(reader))) {}

  // The job to run for a fresh reading, or nullopt while the last one is still out.
  std::optional<std::function<DiskSpace()>> start(const Path& root);
  // The figures of the last reading that returned.
  DiskSpace last() const;

 private:
  struct Shared {
    explicit Shared(Reader r) : reader(std::move(r)) {}
    Reader reader;
    mutable std::mutex mu;
    bool out = false;
    bool reported = false;
    std::chrono::steady_clock::time_point since;
    DiskSpace last;
  };
  std::shared_ptr<Shared> shared_;  // the job holds it too, so a late return lands
};

// One line of /proc/mounts: device, mount point and type, as written.
struct MountEntry {
  std::string device;
  std::string mount_point;
  std::string fs_type;
};
std::vector<MountEntry> parse_mounts(std::string_view text);

// True when `prefix` is a leading part of `path`, compared component by component;
// both must be absolute.
bool is_path_prefix(std::string_view prefix, std::string_view path);

// Mount point -> device (without "/dev/") of the mounts holding the archive paths.
std::map<std::string, std::string> archive_devices(const std::vector<MountEntry>& mounts,
                                                   const std::vector<std::string>& archive_paths);

// "mapper/<name>" -> the last component of each symbolic link's target in root/dev/mapper.
std::map<std::string, std::string> read_mapper_links(const Path& root);

struct DiskWrites {
  std::string name;
  std::uint64_t writes = 0;
};
std::vector<DiskWrites> parse_diskstats(std::string_view text);

// What the archive write rates need from the host, read in one go.
struct ArchiveDiskReading {
  std::map<std::string, std::string> devices;  // mount point -> device
  std::map<std::string, std::string> mapper;   // "mapper/x" -> "dm-N"
  std::optional<std::vector<DiskWrites>> diskstats;  // nullopt when unreadable or not needed
};
ArchiveDiskReading read_archive_disks(const Path& root, const std::vector<std::string>& archive_paths);

// Writes per second per archive device against `baseline` (updated in place) at `now_s`.
std::map<std::string, double> archive_write_rates(const ArchiveDiskReading& reading, DiskWriteBaseline& baseline,
                                                  std::int64_t now_s);

}  // namespace pelorin::stats
