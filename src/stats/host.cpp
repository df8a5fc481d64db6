/*
 * Reads CPU, memory, network and disk figures from the proc and sys trees below a given root and
 * turns them into usages and rates. Parsers that take text are kept apart from the readers that
 * open files, so they work on any string. The kernel's counters only accumulate, so CPU usage,
 * interface traffic and archive write rates come from comparing a reading with an earlier one held
 * in a sampler, table or baseline. Sources that cannot be read mostly yield empty or default
 * figures instead of errors. Disk space goes through a flight that allows one reading at a time,
 * because a hung mount can block it indefinitely.
 */
#include "stats/host.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <set>

#include <spdlog/spdlog.h>

#include "config/file_io.hpp"
#include "runtime/saturating.hpp"
#include "runtime/utf8.hpp"

namespace pelorin::stats {

namespace {

using runtime::saturating_add;
using runtime::saturating_sub;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Runs of white space separate fields and produce no empty ones. The results are views into
// `line`, so its text must outlive them.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Calls fn for every line (without its "\n" or "\r\n").
template <class F>
void for_each_line(std::string_view text, F&& fn) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line);
    // Last line without a newline. A text that does end in "\n" stops at the loop condition
    // instead, so no extra empty line is reported.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// Unsigned decimal: an optional "+", then digits only, no overflow.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  // from_chars does not accept a plus sign itself.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Drops the reason for a failure; callers treat an unreadable file as an absent one.
std::optional<std::string> read_text(const Path& path) {
  auto text = config::read_file_bytes(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Leading slashes must go, because joining a path with an absolute one discards the left side and
// would leave `root`.
Path below(const Path& root, std::string_view absolute) {
  while (!absolute.empty() && absolute.front() == '/') absolute.remove_prefix(1);
  return root / std::string(absolute);
}

// These eight fields make up the whole. Guest time is not added, since Linux already includes it
// in user and nice.
std::uint64_t total_of(const CpuTimes& t) {
  std::uint64_t sum = 0;
  for (auto v : {t.user, t.nice, t.system, t.idle, t.iowait, t.irq, t.softirq, t.steal}) sum = saturating_add(sum, v);
  return sum;
}

// Time spent waiting for I/O counts as idle, so a host blocked on its disks does not look busy.
std::uint64_t idle_of(const CpuTimes& t) { return saturating_add(t.idle, t.iowait); }

// Path components as a path library sees them: repeated separators and "." vanish.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    auto slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    auto part = path.substr(i, slash - i);
    // "/a//./b/" gives "a" and "b"; ".." is kept as a component and not resolved.
    if (!part.empty() && part != ".") out.push_back(part);
    i = slash + 1;
  }
  return out;
}

// /proc/mounts writes a space in a mount point as "\040" and so on.
std::string decode_octal_escapes(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      auto d = s.substr(i + 1, 3);
      if (std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        // "\040" gives 0*64 + 4*8 + 0 = 32, a space. A backslash without three octal digits after
        // it is copied unchanged.
        out += static_cast<char>((d[0] - '0') * 64 + (d[1] - '0') * 8 + (d[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// File systems whose sizes mean nothing for the host's disks, or whose statvfs
// can hang on an unreachable server.
bool skipped_file_system(std::string_view type) {
  static constexpr std::array<std::string_view, 41> skipped = {
      // kernel and memory-backed
      "proc", "sysfs", "devtmpfs", "devpts", "tmpfs", "ramfs", "rootfs", "cgroup", "cgroup2", "pstore",
      "securityfs", "debugfs", "tracefs", "mqueue", "hugetlbfs", "bpf", "autofs", "configfs", "fusectl",
      "binfmt_misc", "rpc_pipefs", "nsfs", "efivarfs", "selinuxfs", "squashfs", "iso9660", "nfsd",
      // network
      "nfs", "nfs4", "cifs", "smb3", "smbfs", "ncpfs", "afs", "ceph", "glusterfs", "9p", "davfs", "lustre",
      "sshfs", "coda"};
  if (type.starts_with("fuse.")) return true;  // user-space: sshfs, s3fs, lxcfs, gvfs ...
  return std::find(skipped.begin(), skipped.end(), type) != skipped.end();
}

// The last component of a link target; empty when it has none ("/", "..").
std::string last_component(std::string_view target) {
  auto parts = components(target);
  // A link target such as "../dm-0" gives "dm-0".
  if (parts.empty() || parts.back() == "..") return {};
  return std::string(parts.back());
}

}  // namespace

std::expected<CpuTimes, std::string> parse_cpu_times(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("Empty /proc/stat"));
  std::string_view line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // The space after "cpu" selects the line summed over all processors; "cpu0" and its siblings do
  // not match.
  if (!line.starts_with("cpu ")) return std::unexpected(std::string("Invalid /proc/stat format"));
  auto fields = fields_of(line);
  std::vector<std::uint64_t> numbers;
  // Field 0 is the label. Numbers after the eighth are ignored.
  for (std::size_t i = 1; i < fields.size() && i <= 8; ++i)
    if (auto v = parse_u64(fields[i])) numbers.push_back(*v);
  if (numbers.size() < 4) return std::unexpected(std::string("Insufficient CPU data in /proc/stat"));
  // A kernel that reports fewer columns gets zeros for the rest, so the indexing below stays in
  // range.
  numbers.resize(8, 0);
  return CpuTimes{numbers[0], numbers[1], numbers[2], numbers[3], numbers[4], numbers[5], numbers[6], numbers[7]};
}

std::expected<CpuTimes, std::string> read_cpu_times(const Path& root) {
  auto text = config::read_text_file(root / "proc/stat");
  if (!text) return std::unexpected(text.error().text);
  return parse_cpu_times(*text);
}

// Looks for a known hypervisor name in the product name first, then for the "hypervisor" flag in
// cpuinfo. When neither file can be read the answer is false.
bool virtual_hardware(const Path& root) {
  if (auto name = read_text(root / "sys/class/dmi/id/product_name")) {
    std::string_view v = *name;
    while (!v.empty() && is_space(v.front())) v.remove_prefix(1);
    while (!v.empty() && is_space(v.back())) v.remove_suffix(1);
    std::string lower(v);
    // The product name is lowered to match the list, so "VMware" is found as "vmware".
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (std::string_view vendor : {"kvm", "qemu", "vmware", "virtualbox", "xen", "hyper-v"})
      if (lower.find(vendor) != std::string::npos) return true;
  }
  if (auto cpuinfo = read_text(root / "proc/cpuinfo"))
    if (cpuinfo->find("hypervisor") != std::string::npos) return true;
  return false;
}

// Takes the hardware verdict as an argument, so a caller can determine it once and reuse it. Steal
// time other than zero is the second sign, as it means a hypervisor gave the processor to someone
// else. A failed read counts as no steal.
bool is_virtual_machine(bool hardware_says_virtual, const Path& root) {
  if (hardware_says_virtual) return true;
  auto times = read_cpu_times(root);
  return times && times->steal != 0;
}

bool is_virtual_machine(const Path& root) { return is_virtual_machine(virtual_hardware(root), root); }

// Approximates CPU usage from the one-minute load average divided by the number of processors. A
// load of 2 on 8 processors gives 25; a load of 6 on 4 gives 150 and is capped at 100. Returns
// nothing when the load cannot be read or parsed.
std::optional<float> load_estimate(const Path& root) {
  auto loadavg = read_text(root / "proc/loadavg");
  if (!loadavg) return std::nullopt;
  auto fields = fields_of(*loadavg);
  if (fields.empty()) return std::nullopt;
  std::string_view first = fields.front();
  if (first.starts_with('+')) first.remove_prefix(1);
  float load = 0;
  auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), load);
  if (ec != std::errc{} || end != first.data() + first.size()) return std::nullopt;

  std::uint64_t processors = 0;
  if (auto cpuinfo = read_text(root / "proc/cpuinfo"))
    for_each_line(*cpuinfo, [&](std::string_view line) {
      if (line.starts_with("processor")) ++processors;
    });
  // Avoids a division by zero when cpuinfo is missing or has no "processor" lines.
  if (processors == 0) processors = 1;
  float estimate = load / static_cast<float>(processors) * 100.0f;
  // from_chars accepts "nan", and std::min below would hand a NaN through, since comparisons with
  // it are false.
  if (std::isnan(estimate)) return 100.0f;
  return std::min(estimate, 100.0f);
}

// Busy share of the time between two readings, in percent. If the total goes from 1000 to 1200 and
// idle from 800 to 900, busy time rose by 100 out of 200, giving 50.
float usage_between(const CpuTimes& earlier, const CpuTimes& later) {
  auto total_before = total_of(earlier), total_after = total_of(later);
  // Equal or falling totals leave no interval to divide by.
  if (total_after <= total_before) return 0.0f;
  auto busy_before = saturating_sub(total_before, idle_of(earlier));
  auto busy_after = saturating_sub(total_after, idle_of(later));
  // Busy time can fall while the total rises; comparing first keeps the unsigned subtraction from
  // wrapping.
  double busy = busy_after > busy_before ? static_cast<double>(busy_after - busy_before) : 0.0;
  return static_cast<float>(busy / static_cast<double>(total_after - total_before) * 100.0);
}

// Measures usage against the reading stored in the sampler and falls back on load_estimate when
// the counters give no usable figure. The stored reading, its time and last_usage are used under
// the lock, so concurrent callers share one baseline.
float virtual_machine_cpu_usage(SystemSampler& sampler, std::chrono::steady_clock::time_point now) {
  auto times = read_cpu_times(sampler.root);
  std::lock_guard lock(sampler.prev_cpu_lock);
  auto& prev = sampler.prev_cpu;
  // With the record held, the estimate falls back on its value directly.
  auto estimate = [&] { return load_estimate(sampler.root).value_or(prev.last_usage); };
  if (!times) return estimate();
  // The first call has nothing to compare with: it stores the baseline and answers with the
  // estimate.
  if (!prev.cpu_times || !prev.taken_at) {
    prev.cpu_times = *times;
    prev.taken_at = now;
    return estimate();
  }
  // Calls within 500 ms repeat the last figure and leave the baseline alone, so the measured
  // interval keeps growing until it is long enough. Moving the baseline here would let frequent
  // callers put off a measurement forever.
  if (std::chrono::duration_cast<std::chrono::milliseconds>(now - *prev.taken_at).count() < 500)
    return prev.last_usage;
  auto total_before = total_of(*prev.cpu_times), total_after = total_of(*times);
  // Counters that stood still or went back make the old baseline useless. It is replaced, and the
  // estimate is returned without being stored as last_usage.
  if (total_after <= total_before) {
    prev.cpu_times = *times;
    prev.taken_at = now;
    return estimate();
  }
  auto busy_before = static_cast<std::int64_t>(saturating_sub(total_before, idle_of(*prev.cpu_times)));
  auto busy_after = static_cast<std::int64_t>(saturating_sub(total_after, idle_of(*times)));
  double busy = std::max<std::int64_t>(saturating_sub(busy_after, busy_before), 0);
  auto usage = static_cast<float>(busy / static_cast<double>(total_after - total_before) * 100.0);
  // Guards the stored figure too: whatever is left here becomes last_usage, the fallback for later
  // calls.
  if (!std::isfinite(usage) || usage < 0.0f || usage > 100.0f) usage = estimate();
  prev.cpu_times = *times;
  prev.taken_at = now;
  prev.last_usage = usage;
  return usage;
}

// Sizes in /proc/meminfo are in units of 1024 bytes, so a MemTotal of 16384 becomes 16,777,216
// bytes. Lines whose second field is not a number are skipped, and a missing file leaves the
// default figures.
MemoryFigures read_memory(const Path& root) {
  MemoryFigures m;
  auto text = read_text(root / "proc/meminfo");
  if (!text) return m;
  std::optional<std::uint64_t> available, free_kb;
  for_each_line(*text, [&](std::string_view line) {
    auto f = fields_of(line);
    if (f.size() < 2) return;
    auto kb = parse_u64(f[1]);
    if (!kb) return;
    auto bytes = runtime::saturating_mul<std::uint64_t>(*kb, 1024);
    if (f[0] == "MemTotal:") m.total = bytes;
    else if (f[0] == "MemAvailable:") available = bytes;
    else if (f[0] == "MemFree:") free_kb = bytes;
  });
  // Kernels before 3.14 have no MemAvailable line.
  m.available = available.value_or(free_kb.value_or(0));
  return m;
}

std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> read_interface_counters(const Path& root) {
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> out;
  auto text = read_text(root / "proc/net/dev");
  if (!text) return out;
  for_each_line(*text, [&](std::string_view line) {
    // Splitting at the colon also handles a counter that follows the name without a space, as in
    // "eth0:123".
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return;  // the two heading lines
    auto name = fields_of(line.substr(0, colon));
    auto numbers = fields_of(line.substr(colon + 1));
    if (name.size() != 1 || numbers.size() < 9) return;
    // Eight receive columns come first, beginning with bytes, so the bytes sent are the ninth
    // number.
    auto rx = parse_u64(numbers[0]), tx = parse_u64(numbers[8]);
    if (rx && tx) out[std::string(name[0])] = {*rx, *tx};
  });
  return out;
}

// Builds a new table from the current totals, with the change since the previous table for
// interfaces present in both. A total going from 1000 to 1500 gives 500; one that went back, as
// after a counter reset, gives 0. Interfaces that have disappeared drop out with the old table.
void refresh_network_table(NetworkSampler& table,
                           const std::map<std::string, std::pair<std::uint64_t, std::uint64_t>>& counters) {
  std::map<std::string, InterfaceCounters> next;
  for (const auto& [name, pair] : counters) {
    InterfaceCounters c;
    c.total_received = pair.first;
    c.total_sent = pair.second;
    if (auto it = table.interfaces.find(name); it != table.interfaces.end()) {
      c.received = saturating_sub(c.total_received, it->second.total_received);
      c.sent = saturating_sub(c.total_sent, it->second.total_sent);
    }
    next.emplace(name, c);
  }
  table.interfaces = std::move(next);
}

// The order of the tests matters, as the first matching name decides. Wired and wireless names
// count with any traffic, loopback and container interfaces never, and the rest need more than 100
// in one direction: "tun0" with 101 received counts, with 100 it does not.
bool interface_counted(std::string_view name, std::uint64_t received, std::uint64_t sent) {
  if (name == "lo" || name == "127.0.0.1") return false;
  if (name.starts_with("eth") || name.starts_with("en")) return received > 0 || sent > 0;
  if (name.starts_with("wlan") || name.starts_with("wifi") || name.starts_with("wl")) return received > 0 || sent > 0;
  if (name.starts_with("docker") || name.starts_with("veth") || name.starts_with("br-")) return false;
  return received > 100 || sent > 100;
}

std::vector<MountEntry> parse_mounts(std::string_view text) {
  std::vector<MountEntry> out;
  for_each_line(text, [&](std::string_view line) {
    auto f = fields_of(line);
    if (f.size() < 2) return;
    // Mount points keep their octal escapes here; read_disk_space decodes them before opening the
    // path. A line without a type gets an empty one.
    out.push_back({std::string(f[0]), std::string(f[1]), f.size() > 2 ? std::string(f[2]) : std::string()});
  });
  return out;
}

// Sums the sizes of the mounted file systems, leaving out those that cannot be queried. Calls to
// stat and statvfs may block for long, so DiskSpaceFlight exists to keep readings from piling up.
DiskSpace read_disk_space(const Path& root) {
  DiskSpace space;
  auto text = read_text(root / "proc/mounts");
  if (!text) return space;
  std::set<dev_t> seen;
  for (const auto& m : parse_mounts(*text)) {
    // Must come before stat, which can itself hang on a network mount.
    if (skipped_file_system(m.fs_type)) continue;
    auto where = below(root, decode_octal_escapes(m.mount_point));
    struct stat st{};
    // The device number identifies the file system, so one mounted in several places is added
    // once.
    if (::stat(where.c_str(), &st) != 0 || !seen.insert(st.st_dev).second) continue;
    struct statvfs vfs{};
    if (::statvfs(where.c_str(), &vfs) != 0) continue;
    auto total = runtime::saturating_mul<std::uint64_t>(vfs.f_blocks, vfs.f_frsize);
    // f_bavail leaves out blocks reserved for root, so these count as used. With 1000 blocks of
    // 4096 bytes and 850 available, used is 614,400.
    auto available = runtime::saturating_mul<std::uint64_t>(vfs.f_bavail, vfs.f_frsize);
    space.total = saturating_add(space.total, total);
    space.used = saturating_add(space.used, saturating_sub(total, available));
  }
  return space;
}

// Hands out a reading job, or nothing while an earlier one has not finished. The caller must run
// the returned job: `out` is cleared at its end, and until then later calls get nothing.
std::optional<std::function<DiskSpace()>> DiskSpaceFlight::start(const Path& root) {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->out) {
      // Warns once per outstanding job, however many samples it makes skip.
      if (!shared_->reported) {
        shared_->reported = true;
        spdlog::warn("Disk space reading has not returned for {}s (a hung mount?); samples skip it until it does",
                     std::chrono::duration_cast<std::chrono::seconds>(now - shared_->since).count());
      }
      return std::nullopt;
    }
    // Set before the job is handed over, so a second call is refused even if the first job has not
    // begun.
    shared_->out = true;
    shared_->since = now;
  }
  // Holds its own copy of `root`, since the job may run after the caller's reference is gone.
  return [shared = shared_, root] {
    // Runs without the lock; otherwise a hung mount would also block start and last.
    const DiskSpace space = shared->reader(root);
    std::lock_guard lock(shared->mu);
    if (shared->reported) {
      spdlog::info("Disk space reading returned after {}s",
                   std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - shared->since)
                       .count());
    }
    shared->last = space;
    shared->out = false;
    shared->reported = false;
    return space;
  };
}

// Result of the latest finished job, so while a reading hangs this stays at the older figures.
DiskSpace DiskSpaceFlight::last() const {
  std::lock_guard lock(shared_->mu);
  return shared_->last;
}

// Compares whole components: "/data" is a prefix of "/data/x" but not of "/database". "/" has no
// components and so precedes every absolute path. Relative paths never match.
bool is_path_prefix(std::string_view prefix, std::string_view path) {
  if (!prefix.starts_with('/') || !path.starts_with('/')) return false;
  auto a = components(prefix), b = components(path);
  return a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Maps the mount point holding an archive path to its device, without "/dev/". With "/" on sda1
// and "/data" on sdb1, the path "/data/rec" yields "/data" with "sdb1". Paths on the same mount
// share one entry.
std::map<std::string, std::string> archive_devices(const std::vector<MountEntry>& mounts,
                                                   const std::vector<std::string>& archive_paths) {
  std::map<std::string, std::string> device_of;  // mount point -> device; later lines win
  for (const auto& m : mounts) {
    std::string_view device = m.device;
    if (device.starts_with("/dev/")) device.remove_prefix(5);
    device_of.insert_or_assign(m.mount_point, std::string(device));
  }
  std::map<std::string, std::string> out;
  for (const auto& path : archive_paths) {
    const std::pair<const std::string, std::string>* best = nullptr;
    // The longest matching mount point is the innermost one, which is where the files really lie.
    for (const auto& entry : device_of)
      if (is_path_prefix(entry.first, path) && (!best || entry.first.size() > best->first.size())) best = &entry;
    if (best) out.insert(*best);
  }
  return out;
}

// Device-mapper volumes are mounted under names like "mapper/vg-data", while diskstats lists them
// as "dm-0". The links in dev/mapper connect the two. A missing directory gives an empty map, as
// the error_code overloads do not throw.
std::map<std::string, std::string> read_mapper_links(const Path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(root / "dev/mapper", ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    // Kept apart from `ec`, so one unreadable link is skipped without ending the loop.
    std::error_code link_ec;
    if (!it->is_symlink(link_ec) || link_ec) continue;
    auto target = std::filesystem::read_symlink(it->path(), link_ec);
    if (link_ec) continue;
    out["mapper/" + runtime::to_valid_utf8(it->path().filename().native())] = last_component(target.native());
  }
  return out;
}

std::vector<DiskWrites> parse_diskstats(std::string_view text) {
  std::vector<DiskWrites> out;
  for_each_line(text, [&](std::string_view line) {
    auto f = fields_of(line);
    if (f.size() < 8) return;
    // Field 2 is the device name and field 7 the number of writes completed. A count that cannot
    // be parsed becomes 0.
    out.push_back({std::string(f[2]), parse_u64(f[7]).value_or(0)});
  });
  return out;
}

ArchiveDiskReading read_archive_disks(const Path& root, const std::vector<std::string>& archive_paths) {
  ArchiveDiskReading r;
  if (auto mounts = read_text(root / "proc/mounts")) r.devices = archive_devices(parse_mounts(*mounts), archive_paths);
  // Without a device to look for, the other two sources need not be read.
  if (r.devices.empty()) return r;
  r.mapper = read_mapper_links(root);
  if (auto stats = read_text(root / "proc/diskstats")) r.diskstats = parse_diskstats(*stats);
  return r;
}

// Turns write counters into writes per second, keyed by device, and moves the baseline forward for
// the next call. With 1000 writes at second 100 and 1600 at second 110 the rate is 60. A device
// seen for the first time reports 0 and enters the baseline.
std::map<std::string, double> archive_write_rates(const ArchiveDiskReading& reading, DiskWriteBaseline& baseline,
                                                  std::int64_t now_s) {
  std::map<std::string, double> out;
  if (reading.devices.empty()) return out;
  auto matches = [&](const std::string& device, const std::string& name) {
    // A mapper device matches through its link target, for example "dm-0"; a failed lookup still
    // falls through to the plain comparison.
    if (device.starts_with("mapper/")) {
      auto it = reading.mapper.find(device);
      if (it != reading.mapper.end() && it->second == name) return true;
    }
    return device == name;
  };
  bool any = false;
  if (reading.diskstats) {
    for (const auto& line : *reading.diskstats) {
      // One diskstats line can serve several mounts, so the matches are collected and given the
      // same rate.
      std::vector<const std::string*> hits;
      for (const auto& [mount, device] : reading.devices)
        if (matches(device, line.name)) hits.push_back(&device);
      if (hits.empty()) continue;
      any = true;
      double rate = 0.0;
      if (auto it = baseline.find(line.name); it != baseline.end()) {
        auto seconds = saturating_sub(now_s, it->second.second);
        // Two readings within the same second, or a clock set back, leave the rate at 0 instead of
        // dividing by zero or a negative span.
        if (seconds > 0)
          rate = static_cast<double>(saturating_sub(line.writes, it->second.first)) / static_cast<double>(seconds);
      }
      for (const auto* device : hits) out[*device] = rate;
      baseline[line.name] = {line.writes, now_s};
    }
  }
  // When diskstats is unreadable or names none of the devices, they are still listed with a rate
  // of 0, so the result is not empty.
  if (!any)
    for (const auto& [mount, device] : reading.devices) out[device] = 0.0;
  return out;
}

}  // namespace pelorin::stats
