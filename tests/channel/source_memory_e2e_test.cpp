// Sources whose segment never ends, through the real binary (in a memory cgroup where the
// machine has one): each endless fetch holds at most its cap and fails there with an error
// line, together they stay within the process's budget for fetches in flight, and a control
// channel beside them keeps advancing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "harness/child_process.hpp"
#include "harness/fake_http.hpp"
#include "harness/server_process.hpp"
#include "harness/wait.hpp"
#include "switchable_hls.hpp"

namespace pelorin::channel::test {
namespace {

using namespace std::chrono_literals;
using pelorin::test::eventually;
using pelorin::test::Reply;

using pelorin::test::resident_bytes;

std::size_t occurrences(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// A memory cgroup (v2) of its own for one process, removed afterwards; `unavailable` says why not.
class MemoryCgroup {
 public:
  explicit MemoryCgroup(std::uint64_t limit) {
    std::ifstream mounts("/proc/self/mounts");
    std::string dev, dir, type;
    std::string rest;
    std::string root;
    while (mounts >> dev >> dir >> type && std::getline(mounts, rest)) {
      if (type == "cgroup2") {
        root = dir;
        break;
      }
    }
    if (root.empty()) {
      unavailable = "no cgroup v2 hierarchy is mounted";
      return;
    }
    std::ifstream controllers(root + "/cgroup.subtree_control");
    std::string list((std::istreambuf_iterator<char>(controllers)), std::istreambuf_iterator<char>());
    if (list.find("memory") == std::string::npos) {
      unavailable = "the cgroup v2 hierarchy at " + root + " does not hand out the memory controller";
      return;
    }
    path_ = root + "/pelorin-test-" + std::to_string(::getpid());
    std::error_code ec;
    if (!std::filesystem::create_directory(path_, ec) || ec) {
      unavailable = "cannot create " + path_ + ": " + ec.message();
      path_.clear();
      return;
    }
    if (!write("memory.max", std::to_string(limit)) || !write("memory.swap.max", "0")) {
      unavailable = "cannot set the limits of " + path_;
    }
  }
  ~MemoryCgroup() {
    if (!path_.empty()) ::rmdir(path_.c_str());
  }
  bool add(pid_t pid) const { return write("cgroup.procs", std::to_string(pid)); }
  // Processes the kernel killed for want of memory in the group.
  std::uint64_t oom_kills() const {
    std::ifstream in(path_ + "/memory.events");
    std::string key;
    std::uint64_t value = 0;
    while (in >> key >> value)
      if (key == "oom_kill") return value;
    return 0;
  }

  std::optional<std::string> unavailable;

 private:
  bool write(const std::string& file, const std::string& value) const {
    std::ofstream out(path_ + "/" + file);
    out << value;
    out.flush();
    return static_cast<bool>(out);
  }
  std::string path_;
};

// 192 KiB of MPEG-TS null packets.
std::string ts_block() {
  std::string packet(188, '\xff');
  packet[0] = '\x47';
  packet[1] = '\x1f';
  packet[2] = '\xff';
  packet[3] = '\x10';
  std::string out;
  for (int i = 0; i < 1024; ++i) out += packet;
  return out;
}

TEST(SourceMemoryE2e, EndlessSegmentsCostTheirCapOnceAndTheControlChannelGoesOn) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  SwitchableHls control;
  ASSERT_TRUE(control.wait_ready()) << control.log();

  // One upstream of endless segments: a live playlist naming one segment whose body, once the
  // test says so, is valid TS sent as fast as the loopback takes it, without end.
  auto feed = std::make_shared<pelorin::test::ByteFeed>(64);
  std::atomic<bool> endless{false};
  std::atomic<bool> pumping{true};
  std::thread pump([&] {
    const std::string block = ts_block();
    while (pumping) {
      if (endless) feed->publish(block);
      else std::this_thread::sleep_for(5ms);
    }
    feed->close();
  });
  struct Join {
    std::atomic<bool>& flag;
    std::thread& t;
    ~Join() {
      flag = false;
      t.join();
    }
  } join{pumping, pump};
  pelorin::test::FakeHttpServer upstream;
  upstream.on("GET", "/endless/index.m3u8",
              Reply::text(200, "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:1\n#EXTINF:2.0,\nseg.ts\n",
                          "application/vnd.apple.mpegurl"));
  upstream.on("GET", "/endless/seg.ts", [&](const pelorin::test::RecordedRequest&) {
    if (!endless) return Reply::text(404, "not yet");
    Reply r;
    r.content_type = "video/mp2t";
    r.stream = feed;
    return r;
  });
  const std::string endless_url = pelorin::test::with_scheme(upstream.url("/endless/index.m3u8"), "hls");

  // A 1 GB host.
  MemoryCgroup cgroup(1ull << 30);
  if (cgroup.unavailable) std::cout << "Not in a memory cgroup (" << *cgroup.unavailable << "); resident memory is watched instead\n";

  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  // Freed memory held back by the sanitizer would count as resident here.
  asan += std::string(asan.empty() ? "" : ":") + "quarantine_size_mb=8";
  pelorin::test::ServerProcess server({.env = {{"ASAN_OPTIONS", asan}}});
  server.write_settings(server.base_settings());
  auto channels = nlohmann::json::array({pelorin::test::channel_definition("control", {control.channel_url()})});
  for (int i = 0; i < 3; ++i) channels.push_back(pelorin::test::channel_definition(fmt::format("endless{}", i), {endless_url}));
  server.write_channels(channels);
  server.start();
  const pid_t pid = server.process().pid();
  if (!cgroup.unavailable) {
    ASSERT_TRUE(cgroup.add(pid));
  }
  ASSERT_TRUE(server.wait_for_stream_port()) << server.output();
  ASSERT_TRUE(eventually([&] { return control.segment_requests() >= 3; }, 60s)) << server.log_text();
  ASSERT_TRUE(eventually([&] { return upstream.requests_to("/endless/seg.ts").size() >= 3; }, 30s));
  const std::uint64_t baseline = resident_bytes(pid);
  ASSERT_GT(baseline, 0u);

  // Three channels at their cap of 64 MiB at once, with room for the sanitizer's shadow of it.
  constexpr std::uint64_t kBound = 320ull << 20;
  endless = true;
  std::uint64_t peak = baseline;
  auto control_seen = control.segment_requests();
  auto control_at = std::chrono::steady_clock::now();
  const auto deadline = std::chrono::steady_clock::now() + 150s;
  const auto failures = [&] { return occurrences(server.log_text(), "Failed to read segment bytes"); };
  while (failures() < 6 && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(server.running()) << "the server died: " << server.output();
    const auto now_resident = resident_bytes(pid);
    peak = std::max(peak, now_resident);
    ASSERT_LE(now_resident, baseline + kBound) << "resident memory grew by " << ((now_resident - baseline) >> 20) << " MiB";
    // The control channel goes on meanwhile: a new segment of it at least every 15 s.
    if (control.segment_requests() > control_seen) {
      control_seen = control.segment_requests();
      control_at = std::chrono::steady_clock::now();
    }
    ASSERT_LT(std::chrono::steady_clock::now() - control_at, 15s) << "the control channel stalled";
    std::this_thread::sleep_for(100ms);
  }
  std::cout << "Resident memory: " << (baseline >> 20) << " MiB before, at most " << (peak >> 20)
            << " MiB with the endless segments\n";
  ASSERT_GE(failures(), 6u) << "each endless segment fails at its cap";
  EXPECT_GE(occurrences(server.log_text(), "body larger than 67108864 bytes"), 6u);
  if (!cgroup.unavailable) {
    EXPECT_EQ(cgroup.oom_kills(), 0u);
  }

  // The bytes a failed fetch held come back once the sources stop.
  endless = false;
  EXPECT_TRUE(eventually([&] { return resident_bytes(pid) <= baseline + (96ull << 20); }, 30s))
      << (resident_bytes(pid) >> 20) << " MiB resident against " << (baseline >> 20) << " MiB before";
  const auto control_now = control.segment_requests();
  EXPECT_TRUE(eventually([&] { return control.segment_requests() > control_now; }, 20s));
  server.stop();
}

}  // namespace
}  // namespace pelorin::channel::test
