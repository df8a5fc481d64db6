// The statistics sampler against host trees of /proc, /sys and /dev files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/statvfs.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cmath>
#include <thread>

#include "harness/wait.hpp"
#include "runtime/time_text.hpp"
#include "stats/host.hpp"
#include "stats/sampler.hpp"
#include "stats_test_support.hpp"

namespace pelorin::stats {
namespace {

using namespace std::chrono_literals;
using testing::diskstats_line;
using testing::HostTree;
using testing::net_dev;
using testing::proc_stat;
using testing::StatsTest;

TEST(CpuTimes, FirstLineReadsIntoTheEightCounters) {
  struct Case {
    std::string text;
    std::optional<CpuTimes> times;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", {}, "Empty /proc/stat"},
      {"intr 1 2 3 4\n", {}, "Invalid /proc/stat format"},
      {"cpu0 1 2 3 4\n", {}, "Invalid /proc/stat format"},
      {"\ncpu 1 2 3 4\n", {}, "Invalid /proc/stat format"},
      {"cpu 1 2 3\n", {}, "Insufficient CPU data in /proc/stat"},
      {"cpu 1 x 2 y\n", {}, "Insufficient CPU data in /proc/stat"},
      {"cpu 1 x 2 3 4\n", CpuTimes{1, 2, 3, 4, 0, 0, 0, 0}, ""},
      {"cpu  10 20 30 40 50 60 70 80 90 100\n", CpuTimes{10, 20, 30, 40, 50, 60, 70, 80}, ""},
      // Only the eight fields after the name count; "+" is a sign, an overflow is dropped.
      {"cpu 1 2 3 4 5 6 7 99999999999999999999 8\r\n", CpuTimes{1, 2, 3, 4, 5, 6, 7, 0}, ""},
      {"cpu +1 2 3 4 -5\n", CpuTimes{1, 2, 3, 4, 0, 0, 0, 0}, ""},
      {"cpu 1 2 3 4\r\ncpu0 9 9 9 9\n", CpuTimes{1, 2, 3, 4, 0, 0, 0, 0}, ""},
  };
  for (const auto& c : cases) {
    auto got = parse_cpu_times(c.text);
    if (c.times) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
      EXPECT_EQ(*got, *c.times) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error(), c.error) << c.text;
    }
  }
}

TEST(CpuTimes, UnreadableFileGivesTheSystemsErrorText) {
  HostTree host;
  auto got = read_cpu_times(host.root());
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().find("No such file or directory"), std::string::npos) << got.error();
}

TEST(VirtualMachine, ProductNameThenCpuFlagsThenStealCounter) {
  struct Case {
    std::string name;
    std::optional<std::string> product;
    std::optional<std::string> cpuinfo;
    std::optional<std::string> stat;
    bool vm;
  };
  const std::vector<Case> cases = {
      {"nothing readable", {}, {}, {}, false},
      {"KVM with spaces", "  KVM  \n", {}, {}, true},
      {"VMware in mixed case", "VMware Virtual Platform\n", {}, {}, true},
      {"Hyper-V", "Virtual Machine (Hyper-V)\n", {}, {}, true},
      {"bare metal name", "PowerEdge R740\n", "processor : 0\nflags : fpu vme\n", proc_stat(1, 0, 1, 10), false},
      {"hypervisor flag", "PowerEdge R740\n", "processor : 0\nflags : fpu hypervisor vme\n", {}, true},
      {"flag case matters", {}, "flags : HYPERVISOR\n", proc_stat(1, 0, 1, 10), false},
      {"steal counter", {}, {}, proc_stat(1, 0, 1, 10, 0, 1), true},
  };
  for (const auto& c : cases) {
    HostTree host;
    if (c.product) host.write("sys/class/dmi/id/product_name", *c.product);
    if (c.cpuinfo) host.write("proc/cpuinfo", *c.cpuinfo);
    if (c.stat) host.write("proc/stat", *c.stat);
    EXPECT_EQ(is_virtual_machine(host.root()), c.vm) << c.name;
  }
}

TEST(LoadEstimate, LoadOverProcessorsCappedAtOneHundred) {
  struct Case {
    std::optional<std::string> loadavg;
    std::optional<std::string> cpuinfo;
    std::optional<float> estimate;
  };
  const std::string four = "processor\t: 0\nprocessor\t: 1\nprocessor\t: 2\nprocessor\t: 3\n";
  const std::vector<Case> cases = {
      {"2.50 1.00 0.50 1/100 1234\n", four, 62.5f},
      {"8.0 1.00 0.50 1/100 1234\n", four, 100.0f},
      {"0.5 0 0\n", std::nullopt, 50.0f},  // no cpuinfo: one processor
      {"0.5 0 0\n", "model name : x\n", 50.0f},
      {"nan 0 0\n", four, 100.0f},
      {std::nullopt, four, std::nullopt},
      {"", four, std::nullopt},
      {"busy 1 2\n", four, std::nullopt},
  };
  for (const auto& c : cases) {
    HostTree host;
    if (c.loadavg) host.write("proc/loadavg", *c.loadavg);
    if (c.cpuinfo) host.write("proc/cpuinfo", *c.cpuinfo);
    auto got = load_estimate(host.root());
    EXPECT_EQ(got.has_value(), c.estimate.has_value()) << c.loadavg.value_or("(none)");
    if (got && c.estimate) {
      EXPECT_FLOAT_EQ(*got, *c.estimate) << c.loadavg.value_or("(none)");
    }
  }
}

TEST(VirtualMachineCpu, ReadingsHalfASecondApartGiveTheBusyShare) {
  HostTree host;
  host.write("proc/loadavg", "2.5 0 0\n");
  host.write("proc/cpuinfo", "processor : 0\nprocessor : 1\nprocessor : 2\nprocessor : 3\nflags : hypervisor\n");
  host.write("proc/stat", proc_stat(100, 0, 100, 800));
  SystemSampler sampler;
  sampler.root = host.root();
  auto t0 = std::chrono::steady_clock::now();

  // The first reading has nothing to compare with: the load estimate.
  EXPECT_FLOAT_EQ(virtual_machine_cpu_usage(sampler, t0), 62.5f);
  // 300 ms later: the last usage worked out, still 0.
  host.write("proc/stat", proc_stat(200, 0, 200, 900));
  EXPECT_FLOAT_EQ(virtual_machine_cpu_usage(sampler, t0 + 300ms), 0.0f);
  // 600 ms later: 200 busy of 300 ticks (idle and iowait count as idle).
  host.write("proc/stat", proc_stat(200, 0, 200, 850, 50));
  EXPECT_NEAR(virtual_machine_cpu_usage(sampler, t0 + 600ms), 200.0f / 300.0f * 100.0f, 1e-3);
  EXPECT_NEAR(sampler.prev_cpu.last_usage, 66.667f, 1e-2);
  // 300 ms after that: the stored usage again.
  EXPECT_NEAR(virtual_machine_cpu_usage(sampler, t0 + 900ms), 66.667f, 1e-2);
  // Counters that did not move: the estimate, and the reading is stored.
  EXPECT_FLOAT_EQ(virtual_machine_cpu_usage(sampler, t0 + 1200ms), 62.5f);
  EXPECT_EQ(sampler.prev_cpu.taken_at, t0 + 1200ms);
  // Without a load average, the estimate is the last usage.
  host.remove("proc/loadavg");
  EXPECT_NEAR(virtual_machine_cpu_usage(sampler, t0 + 1800ms), 66.667f, 1e-2);
  // /proc/stat unreadable: the estimate, taken from the record without deadlocking on it.
  host.remove("proc/stat");
  EXPECT_NEAR(virtual_machine_cpu_usage(sampler, t0 + 2400ms), 66.667f, 1e-2);
}

TEST(NetworkInterfaces, WhichInterfacesCount) {
  struct Case {
    std::string name;
    std::uint64_t received, sent;
    bool counted;
  };
  const std::vector<Case> cases = {
      {"tun0", 100, 100, false}, {"tun0", 101, 0, true},     {"tun0", 0, 101, true},
      {"eth0", 1, 0, true},      {"eth0", 0, 0, false},      {"enp3s0", 0, 1, true},
      {"wlan0", 1, 0, true},     {"wlp2s0", 1, 0, true},     {"wifi0", 0, 1, true},
      {"docker0", 1'000'000'000, 1'000'000'000, false}, {"veth1a2b", 1'000'000'000, 1'000'000'000, false}, {"br-1234", 1'000'000'000, 1'000'000'000, false},
      {"lo", 1'000'000'000, 1'000'000'000, false},   {"127.0.0.1", 1'000'000'000, 1'000'000'000, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(interface_counted(c.name, c.received, c.sent), c.counted) << c.name << " " << c.received << "/" << c.sent;
}

TEST(NetworkInterfaces, RefreshGivesBytesSinceThePreviousRefresh) {
  NetworkSampler table;
  refresh_network_table(table, {{"eth0", {1000, 500}}, {"gone0", {5, 5}}});
  EXPECT_EQ(table.interfaces["eth0"].received, 0u);  // nothing to compare with yet
  refresh_network_table(table, {{"eth0", {1600, 400}}, {"new0", {70, 80}}});
  EXPECT_EQ(table.interfaces.count("gone0"), 0u);
  EXPECT_EQ(table.interfaces["eth0"].received, 600u);
  EXPECT_EQ(table.interfaces["eth0"].sent, 0u);  // a counter that went back
  EXPECT_EQ(table.interfaces["new0"].received, 0u);
}

TEST(NetworkRates, SmoothedHistoryOfTenPairs) {
  NetworkRateHistory history;
  std::int64_t baseline = 0;
  // Closer than half a second with an empty history: zeros, nothing stored.
  EXPECT_EQ(next_network_rates(baseline, history, 499, 1'000'000, 1'000'000), std::make_pair(0.0, 0.0));
  EXPECT_EQ(baseline, 0);
  EXPECT_TRUE(history.entries.empty());

  // 1,000,000 bytes in 1 s = 8 Mbit/s; the first pair is kept as it is.
  auto first = next_network_rates(baseline, history, 1000, 1'000'000, 500'000);
  EXPECT_DOUBLE_EQ(first.first, 8.0);
  EXPECT_DOUBLE_EQ(first.second, 4.0);
  EXPECT_EQ(baseline, 1000);
  // The second becomes 0.3 × new + 0.7 × first.
  auto second = next_network_rates(baseline, history, 2000, 2'000'000, 0);
  EXPECT_DOUBLE_EQ(second.first, 0.3 * 16.0 + 0.7 * 8.0);
  EXPECT_DOUBLE_EQ(second.second, 0.3 * 0.0 + 0.7 * 4.0);
  // Within half a second: the mean of the history, which stays as it was.
  auto mean = next_network_rates(baseline, history, 2400, 9'999'999, 9'999'999);
  EXPECT_DOUBLE_EQ(mean.first, (8.0 + second.first) / 2);
  EXPECT_EQ(history.entries.size(), 2u);
  EXPECT_EQ(baseline, 2000);

  for (int i = 3; i <= 11; ++i) next_network_rates(baseline, history, 1000 * i, 0, 0);
  ASSERT_EQ(history.entries.size(), 10u);
  EXPECT_DOUBLE_EQ(history.entries.front().first, second.first);  // the first pair was pushed out
}

TEST(ArchiveDisks, MountPointsCompareByComponent) {
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"/", "/srv/archive", true},       {"/srv", "/srv/archive", true},   {"/srv", "/srvdata", false},
      {"/srv/", "/srv//archive/", true}, {"/srv/./a", "/srv/a/b", true},   {"srv", "srv/archive", false},
      {"/srv/archive", "/srv", false},   {"/srv", "relative/srv", false},
  };
  for (const auto& [prefix, path, expected] : cases) EXPECT_EQ(is_path_prefix(prefix, path), expected) << prefix << " " << path;

  std::vector<MountEntry> mounts = {
      {"/dev/sda1", "/", "ext4"}, {"/dev/sdb1", "/srv", "xfs"}, {"/dev/sdc1", "/srvdata", "xfs"}};
  EXPECT_EQ(archive_devices(mounts, {"/srv/archive"}), (std::map<std::string, std::string>{{"/srv", "sdb1"}}));
  EXPECT_EQ(archive_devices({mounts[0], mounts[2]}, {"/srv/archive"}),
            (std::map<std::string, std::string>{{"/", "sda1"}}));
  // Two archives on one mount give one entry; a relative path matches nothing.
  EXPECT_EQ(archive_devices(mounts, {"/srv/a", "/srv/b", "archive"}),
            (std::map<std::string, std::string>{{"/srv", "sdb1"}}));
  // A later line for the same mount point replaces the earlier one.
  mounts.push_back({"/dev/mapper/vg0-archive", "/srv", "ext4"});
  EXPECT_EQ(archive_devices(mounts, {"/srv/archive"}),
            (std::map<std::string, std::string>{{"/srv", "mapper/vg0-archive"}}));
}

TEST(ArchiveDisks, MapperLinksNameTheirDmDevice) {
  HostTree host;
  host.symlink("dev/mapper/vg0-archive", "../dm-0");
  host.symlink("dev/mapper/odd", "/");
  host.symlink("dev/mapper/bad\xff", "../dm-3");
  host.write("dev/mapper/control", "");
  auto links = read_mapper_links(host.root());
  EXPECT_EQ(links, (std::map<std::string, std::string>{
                       {"mapper/vg0-archive", "dm-0"}, {"mapper/odd", ""}, {"mapper/bad\xEF\xBF\xBD", "dm-3"}}));
  HostTree empty;
  EXPECT_TRUE(read_mapper_links(empty.root()).empty());
}

TEST(ArchiveDisks, WriteRatesAgainstTheBaseline) {
  ArchiveDiskReading reading;
  reading.devices = {{"/srv", "sdb1"}, {"/data", "mapper/vg0-archive"}, {"/gone", "sdz9"}};
  reading.mapper = {{"mapper/vg0-archive", "dm-0"}};
  DiskWriteBaseline baseline;

  auto stats_with = [&](std::uint64_t sdb1, std::uint64_t dm0) {
    reading.diskstats = parse_diskstats(diskstats_line(17, "sdb1", sdb1) + diskstats_line(0, "dm-0", dm0) +
                                        diskstats_line(1, "sda", 999) + "   8 2 short 1 2\n");
  };
  stats_with(1000, 50);
  // First sight of a device: 0; only the devices found appear.
  EXPECT_EQ(archive_write_rates(reading, baseline, 100),
            (std::map<std::string, double>{{"sdb1", 0.0}, {"mapper/vg0-archive", 0.0}}));
  // Within the same second: 0.
  stats_with(1500, 60);
  EXPECT_EQ(archive_write_rates(reading, baseline, 100),
            (std::map<std::string, double>{{"sdb1", 0.0}, {"mapper/vg0-archive", 0.0}}));
  // Four seconds on: (2300 − 1500) ÷ 4; a counter that went down gives 0.
  stats_with(2300, 10);
  EXPECT_EQ(archive_write_rates(reading, baseline, 104),
            (std::map<std::string, double>{{"sdb1", 200.0}, {"mapper/vg0-archive", 0.0}}));
  EXPECT_EQ(baseline["dm-0"], std::make_pair(std::uint64_t{10}, std::int64_t{104}));

  // Nothing found, or no diskstats at all: every archive device with 0.
  reading.diskstats = parse_diskstats(diskstats_line(1, "sda", 5));
  const std::map<std::string, double> zeros{{"sdb1", 0.0}, {"mapper/vg0-archive", 0.0}, {"sdz9", 0.0}};
  EXPECT_EQ(archive_write_rates(reading, baseline, 110), zeros);
  reading.diskstats.reset();
  EXPECT_EQ(archive_write_rates(reading, baseline, 110), zeros);
  reading.devices.clear();
  EXPECT_TRUE(archive_write_rates(reading, baseline, 110).empty());
}

// A folder on another file system than the temporary folders, for mounts that must
// not be counted; nullopt when this machine has none.
std::optional<std::filesystem::path> other_file_system(const std::filesystem::path& here) {
  struct stat own{};
  if (::stat(here.c_str(), &own) != 0) return std::nullopt;
  for (const char* candidate : {"/dev/shm", "/run", "/dev"}) {
    struct stat st{};
    struct statvfs vfs{};
    if (::stat(candidate, &st) == 0 && st.st_dev != own.st_dev && ::statvfs(candidate, &vfs) == 0 && vfs.f_blocks > 0)
      return candidate;
  }
  return std::nullopt;
}

TEST(DiskSpace, LocalFileSystemsCountedOnceNetworkAndMemoryOnesLeftOut) {
  HostTree host;
  auto other = other_file_system(host.root());
  if (!other) GTEST_SKIP() << "needs a second file system besides the temporary folder's (/dev/shm, /run or /dev)";
  host.mkdir("again");
  host.mkdir("with space");
  host.symlink("mnt/nfs", *other);
  host.symlink("run", *other);
  host.symlink("home/user/remote", *other);
  host.write("proc/mounts",
             "/dev/sda1 / ext4 rw 0 0\n"
             "srv:/export /mnt/nfs nfs4 rw 0 0\n"
             "tmpfs /run tmpfs rw 0 0\n"
             "user@host: /home/user/remote fuse.sshfs rw 0 0\n"
             "/dev/sda1 /again ext4 rw 0 0\n"
             "/dev/sda1 /with\\040space ext4 rw 0 0\n"
             "/dev/sdb1 /missing ext4 rw 0 0\n");
  struct statvfs vfs{};
  ASSERT_EQ(::statvfs(host.root().c_str(), &vfs), 0);
  auto space = read_disk_space(host.root());
  std::uint64_t total = std::uint64_t{vfs.f_blocks} * vfs.f_frsize;
  // The temporary folder's file system, once; free space may move between the two readings.
  EXPECT_EQ(space.total, total);
  EXPECT_NEAR(static_cast<double>(space.used), static_cast<double>(total - std::uint64_t{vfs.f_bavail} * vfs.f_frsize),
              64.0 * 1024 * 1024);

  // Mounted for real, the same file system counts.
  host.write("proc/mounts", "/dev/sda1 / ext4 rw 0 0\n/dev/sdb1 /mnt/nfs ext4 rw 0 0\n");
  struct statvfs other_vfs{};
  ASSERT_EQ(::statvfs(other->c_str(), &other_vfs), 0);
  EXPECT_EQ(read_disk_space(host.root()).total, total + std::uint64_t{other_vfs.f_blocks} * other_vfs.f_frsize);
}

class SamplerTest : public StatsTest {};

TEST_F(SamplerTest, OneSampleOfAHostTree) {
  host_.write("proc/stat", proc_stat(100, 0, 100, 800));
  host_.write("proc/meminfo", "MemTotal:       16000000 kB\nMemFree:  1000 kB\nMemAvailable:    4000000 kB\n");
  host_.write("proc/net/dev", net_dev({{"eth0", 1000, 1000}, {"lo", 1000, 1000}, {"docker0", 0, 0}}));
  host_.mkdir("srv/archive");
  host_.write("proc/mounts", "/dev/sda1 / ext4 rw 0 0\n/dev/mapper/vg0-archive /srv ext4 rw 0 0\n");
  host_.symlink("dev/mapper/vg0-archive", "../dm-0");
  host_.write("proc/diskstats", diskstats_line(0, "dm-0", 5000) + diskstats_line(1, "sda1", 7));

  auto built_at = runtime::unix_millis(std::chrono::system_clock::now()) - 2000;
  auto stats = make_state(built_at);
  SampleContext ctx{std::chrono::system_clock::now() - 90s, {"/srv/archive"}};
  auto first = run(collect_system_stats(stats, ctx));

  EXPECT_EQ(first.memory_total, 16'000'000ull * 1024);
  EXPECT_EQ(first.memory_used, 12'000'000ull * 1024);
  EXPECT_GT(first.disk_total, 0u);
  EXPECT_EQ(first.uptime, 90);
  EXPECT_NEAR(static_cast<double>(first.timestamp), runtime::unix_millis(std::chrono::system_clock::now()), 5000);
  EXPECT_EQ(first.cpu_usage, 0.0f);  // counters frozen in the tree
  EXPECT_EQ(first.disk_archive_ops, (std::map<std::string, double>{{"mapper/vg0-archive", 0.0}}));
  EXPECT_EQ(first.network_in, 0.0);  // nothing moved since the state was built

  // Two seconds and 2 MB later on eth0 (loopback traffic never counts).
  host_.write("proc/net/dev", net_dev({{"eth0", 2'001'000, 501'000}, {"lo", 9'000'000, 9'000'000}}));
  host_.write("proc/diskstats", diskstats_line(0, "dm-0", 5600) + diskstats_line(1, "sda1", 7));
  std::this_thread::sleep_for(2s);
  auto second = run(collect_system_stats(stats, ctx));
  double elapsed = static_cast<double>(second.timestamp - first.timestamp) / 1000.0;
  // Smoothed against the first (zero) pair.
  EXPECT_NEAR(second.network_in, 0.3 * (2'000'000 / elapsed * 8 / 1e6), 1e-9);
  EXPECT_NEAR(second.network_out, 0.3 * (500'000 / elapsed * 8 / 1e6), 1e-9);
  ASSERT_EQ(second.disk_archive_ops.size(), 1u);
  EXPECT_GT(second.disk_archive_ops.at("mapper/vg0-archive"), 0.0);
  EXPECT_LE(second.disk_archive_ops.at("mapper/vg0-archive"), 600.0);
  EXPECT_EQ(lines_with("debug|Stats collected: CPU=0.00%, Memory=11.4GB/15.3GB").size(), 2u);
}

TEST_F(SamplerTest, UsageAboveOneHundredIsCappedWithAWarning) {
  // An ordinary host whose idle counter goes back between the two readings (iowait
  // can). The counters change right after the first reading, inside it, so nothing
  // rests on the 100 ms between the readings being long enough for a test thread.
  host_.write("proc/stat", proc_stat(100, 0, 100, 800));
  auto stats = make_state();
  int readings = 0;
  stats->system.read_cpu_times = [&](const Path& root) {
    auto times = read_cpu_times(root);
    if (++readings == 1) host_.write("proc/stat", proc_stat(200, 0, 200, 700));
    return times;
  };
  auto sample = run(collect_system_stats(stats, SampleContext{}));
  EXPECT_EQ(readings, 2);
  EXPECT_EQ(sample.cpu_usage, 100.0f);
  EXPECT_EQ(lines_with("warning|CPU usage capped at 100% (was 200.00%)").size(), 1u);
  EXPECT_EQ(lines_with("Stats collected").size(), 0u);
}

}  // namespace
}  // namespace pelorin::stats

namespace pelorin::stats {
namespace {

// A disk space reading that hangs (statvfs on a dead mount) is the only one out until it
// returns: samples meanwhile neither wait for it nor start another, say so once, and
// use the last figures; once it is back the next sample reads again.
TEST_F(SamplerTest, AHungDiskReadingIsSkippedUntilItReturns) {
  host_.write("proc/stat", proc_stat(100, 0, 100, 800));
  host_.write("proc/meminfo", "MemTotal:       16000000 kB\nMemAvailable:    4000000 kB\n");
  host_.write("proc/net/dev", net_dev({{"eth0", 1000, 1000}}));
  auto stats = make_state();
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> readings{0};
  stats->system.disk_space = std::make_shared<DiskSpaceFlight>([&](const Path&) {
    ++readings;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return released; });
    return DiskSpace{1000, 10};
  });
  const std::string warned = "warning|Disk space reading has not returned for ";

  // The first sample's reading hangs; that sample waits for it, the next ones must not
  // (nor for anything that sample holds).
  auto hung = runtime::spawn(rt_.executor(), collect_system_stats(stats, SampleContext{}), "hung sample");
  ASSERT_TRUE(test::eventually([&] { return readings.load() == 1; }, 10s));
  for (int i = 0; i < 3; ++i) {
    auto next = runtime::spawn(rt_.executor(), collect_system_stats(stats, SampleContext{}), "sample");
    auto joined = run(next.join_for(std::chrono::seconds(10)));
    ASSERT_TRUE(joined && joined->value) << "sample " << i << " waited for the hung reading";
    EXPECT_EQ(joined->value->disk_total, 0u) << "no reading has returned yet";
    EXPECT_EQ(readings.load(), 1) << "sample " << i << " started a second reading";
    EXPECT_EQ(lines_with(warned).size(), 1u) << "sample " << i;
  }
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  auto first = run(hung.join());
  ASSERT_TRUE(first.value);
  EXPECT_EQ(first.value->disk_total, 1000u) << "the hung sample has its own reading";
  EXPECT_EQ(readings.load(), 1);
  EXPECT_EQ(lines_with("info|Disk space reading returned after ").size(), 1u);
  auto sample = run(collect_system_stats(stats, SampleContext{}));
  EXPECT_EQ(readings.load(), 2);
  EXPECT_EQ(sample.disk_total, 1000u);
  EXPECT_EQ(sample.disk_used, 10u);
  EXPECT_EQ(lines_with(warned).size(), 1u);
}

}  // namespace
}  // namespace pelorin::stats
