// 100 HLS channels at 5 Mbit/s run through the whole channel runner (fetcher,
// stream manager, pipeline, statistics loop) against a loopback source: the
// process's CPU time per channel and per segment, and its memory.
//
// The source is a small static server in a child process (python3, so its CPU is
// not counted here) that serves one pre-made set of ffmpeg segments as a live
// playlist under 100 paths: /cN/live.m3u8 lists the newest five 2-second segments
// by the clock, /cN/segK.ts is pre-made segment K modulo the set.
// PELORIN_BENCH_CHANNELS and PELORIN_BENCH_SECONDS change the size and the window.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "channel/runner.hpp"
#include "channel/stream_handle.hpp"
#include "db/database.hpp"
#include "http/client.hpp"
#include "runtime/runtime.hpp"
#include "server/state.hpp"

namespace {

using namespace pelorin;
using namespace std::chrono_literals;

// Together these give 20 seconds of source material. Both values are also passed to the Python
// server, for its modulus and its clock. Changing them means changing the seg9.ts check and the
// fixed two-second values in the ffmpeg command as well.
constexpr int kSegmentFiles = 10;
constexpr int kSegmentSeconds = 2;

// A variable that is set but empty counts as unset. Text that does not start with a number gives
// 0, not the fallback.
int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// User plus system time of all threads in this process. RUSAGE_SELF leaves out child processes,
// which keeps the Python source out of the figure.
double cpu_seconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// kB of a "Name:   123 kB" line of /proc/self/status.
double status_kb(const std::string& key) {
  // The colon is part of the match, so a key cannot match a longer name that starts with it. atof
  // skips the padding and stops at the unit: "VmRSS:   20480 kB" gives 20480. An unreadable file
  // or an absent key gives 0.
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + ":")) return std::atof(line.c_str() + key.size() + 1);
  return 0;
}

// Ten 2-second segments of a constant 5 Mbit/s stream (720p, one audio track).
bool make_segments(const std::filesystem::path& dir) {
  // At 25 frames a second, -g 50 puts a keyframe every two seconds, which is where -hls_time 2 can
  // cut, so 20 seconds become seg0.ts to seg9.ts. Video at 4800k plus audio at 128k is 4.928
  // Mbit/s before container overhead.
  const std::string cmd =
      "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1280x720:rate=25 -f lavfi -i "
      "sine=frequency=440 -t " +
      std::to_string(kSegmentFiles * kSegmentSeconds) +
      " -c:v libx264 -preset ultrafast -b:v 4800k -minrate 4800k -maxrate 4800k -bufsize 4800k "
      "-x264-params nal-hrd=cbr -g 50 -c:a aac -b:a 128k -f hls -hls_time 2 -hls_list_size 0 "
      "-hls_segment_filename '" +
      (dir / "seg%d.ts").string() + "' '" + (dir / "vod.m3u8").string() + "'";
  return std::system(cmd.c_str()) == 0;
}

// t0 lies five segments in the past, so the first playlist already has a full window: now is 5 and
// it lists seg1 to seg5. Two seconds later it lists seg2 to seg6. Numbers keep growing while files
// repeat, so seg12.ts is read from seg2.ts. The server binds to port 0 and prints the port it was
// given, which the parent reads.
const char* kServer = R"PY(
import os, sys, time, threading
from http.server import ThreadingHTTPServer, BaseHTTPRequestHandler
root, files, seg = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
t0 = time.time() - 5 * seg
class H(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def do_GET(self):
        parts = self.path.split("?")[0].split("/")
        if len(parts) == 3 and parts[2] == "live.m3u8":
            now = int((time.time() - t0) // seg)
            first = now - 4
            body = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:%d\n#EXT-X-MEDIA-SEQUENCE:%d\n" % (seg, first)
            for k in range(first, now + 1):
                body += "#EXTINF:%d.0,\nseg%d.ts\n" % (seg, k)
            data = body.encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/vnd.apple.mpegurl")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            return
        if len(parts) == 3 and parts[2].startswith("seg") and parts[2].endswith(".ts"):
            k = int(parts[2][3:-3]) % files
            path = os.path.join(root, "seg%d.ts" % k)
            size = os.path.getsize(path)
            self.send_response(200)
            self.send_header("Content-Type", "video/mp2t")
            self.send_header("Content-Length", str(size))
            self.end_headers()
            with open(path, "rb") as f:
                self.connection.sendfile(f)
            return
        self.send_response(404)
        self.send_header("Content-Length", "0")
        self.end_headers()
ThreadingHTTPServer.daemon_threads = True
ThreadingHTTPServer.request_queue_size = 1024
srv = ThreadingHTTPServer(("127.0.0.1", 0), H)
print(srv.server_address[1], flush=True)
srv.serve_forever()
)PY";

// Runs the Python source as a child for as long as the object lives. The constructor waits for the
// child to print its port. If the pipe, the fork or Python fails, port stays 0, and the caller has
// to check for that.
struct SourceServer {
  pid_t pid = -1;
  int port = 0;
  SourceServer(const std::filesystem::path& root) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid = ::fork();
    // The child's stdout becomes the pipe, which is how the printed port reaches the parent. If
    // python3 cannot be started, _exit leaves without running the exit handlers or flushing the
    // buffers copied from the parent.
    if (pid == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::execlp("python3", "python3", "-c", kServer, root.c_str(), std::to_string(kSegmentFiles).c_str(),
               std::to_string(kSegmentSeconds).c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    char buf[32] = {};
    // The parent has closed its write end by now, so a child that dies early gives end of file
    // here and not an endless wait. The byte held back keeps the zeroed buffer terminated for
    // atoi.
    const auto n = ::read(fds[0], buf, sizeof buf - 1);
    ::close(fds[0]);
    if (n > 0) port = std::atoi(buf);
  }
  ~SourceServer() {
    // The check matters after a failed fork: kill with pid -1 would signal every process this user
    // may signal.
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// Takes the place of a database writer by discarding records, so that the bounded log channel does
// not fill up during the run. It ends when recv gives nothing, or by the abort at the end of the
// benchmark.
runtime::Task<void> drain_log(std::shared_ptr<runtime::Receiver<db::LogRecord>> rx) {
  for (;;) {
    auto r = co_await rx->recv();
    if (!r) break;
  }
}

// Gives -1 for an empty cache, which the measuring loop uses to leave out channels that had
// nothing at the start.
runtime::Task<std::int64_t> newest_order(std::shared_ptr<channel::StreamHandle> h) {
  auto segs = co_await h->processed_cache->get_segments();
  co_return segs.empty() ? -1 : segs.back().order;
}

void BM_LoopbackHlsChannels(benchmark::State& st) {
  spdlog::set_level(spdlog::level::warn);
  const int channels = env_int("PELORIN_BENCH_CHANNELS", 100);
  const int seconds = env_int("PELORIN_BENCH_SECONDS", 60);
  const auto dir = std::filesystem::temp_directory_path() / "pelorin-loopback-bench";
  std::filesystem::create_directories(dir);
  // The segments are kept in the temporary directory for later runs, and only the last one is
  // looked for. After a change to the encoding options, the directory must be deleted or the old
  // files are used again.
  if (!std::filesystem::exists(dir / "seg9.ts") && !make_segments(dir)) {
    st.SkipWithError("ffmpeg could not make the segments");
    return;
  }
  // The fork happens before the runtime starts its threads. Being declared before the runtime, the
  // source also outlives it when the function returns.
  SourceServer source(dir);
  if (source.port == 0) {
    st.SkipWithError("the loopback source did not start");
    return;
  }

  auto settings = std::make_shared<config::Settings>();
  settings->buffer_size = 30;
  channel::set_settings_source([settings] { return config::SettingsPtr(settings); });
  runtime::Runtime rt;
  rt.start();
  auto state = std::make_shared<server::ServerState>();
  state->streams = std::make_shared<server::StreamMap>();
  state->stream_cache =
      std::make_shared<server::RwLocked<std::map<std::string, std::shared_ptr<channel::StreamCacheEntry>>>>();
  state->settings = settings;
  state->stats_tx = std::make_shared<runtime::Broadcast<channel::StatsMessage>>(100);
  // The sending half goes to the database object and the receiving half to drain_log, so no real
  // database is involved.
  auto log = runtime::make_channel<db::LogRecord>(10'000);
  auto db = std::make_shared<db::Database>();
  db->log_tx = std::move(log.first);
  db->pending = std::make_shared<std::atomic<std::uint64_t>>(0);
  state->db = db;
  state->total_incoming_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
  state->http_clients = std::make_shared<server::HttpClients>(server::HttpClients{
      http::Client::create(rt.executor(), {.user_agent = "hls-stream-server"}).value(),
      http::Client::create(rt.executor(), {.user_agent = "pelorin api"}).value(),
      http::Client::create(rt.executor(), {.user_agent = "pelorin internal"}).value()});
  auto log_rx = std::make_shared<runtime::Receiver<db::LogRecord>>(std::move(log.second));
  auto drain = runtime::spawn(rt.executor(), drain_log(log_rx), "log drain");
  auto stats = runtime::spawn(rt.executor(), channel::stats_loop(state), "stats_loop");

  std::vector<std::shared_ptr<channel::StreamHandle>> handles;
  for (int i = 0; i < channels; ++i) {
    config::StreamConfig c;
    c.name = "c" + std::to_string(i);
    c.title = c.name;
    // Each channel has its own path, such as /c7/live.m3u8, but the source looks only at the last
    // part, so all channels get the same media.
    c.source_urls = {"hls://127.0.0.1:" + std::to_string(source.port) + "/" + c.name + "/live.m3u8"};
    c.is_active = true;
    c.status = "always_active";
    auto h = rt.block_on(channel::StreamHandle::create(c, archive::ArchiveLayout{}));
    // The handle must be in the map before the runner is spawned, because the runner is given only
    // the state and the name.
    state->streams->insert(c.name, h);
    handles.push_back(h);
    channel::spawn_run_stream(rt.executor(), state, c.name);
  }
  // Results are in the order of handles, so two snapshots can be compared index by index.
  auto newest = [&] {
    std::vector<std::int64_t> out;
    for (const auto& h : handles) out.push_back(rt.block_on(newest_order(h)));
    return out;
  };

  // Warm-up: every channel has taken in the playlist window and runs at the live rate.
  std::this_thread::sleep_for(20s);
  for (auto _ : st) {
    // The orders are read before the CPU clock starts and again after it stops, so the cost of
    // reading every cache stays out of the result.
    const auto orders0 = newest();
    const auto bytes0 = state->total_incoming_bytes->load();
    const auto cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const auto cpu = cpu_seconds() - cpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const auto bytes = state->total_incoming_bytes->load() - bytes0;
    const auto orders1 = newest();
    std::int64_t segments = 0;
    int live = 0;
    for (std::size_t i = 0; i < handles.size(); ++i) {
      // Counts only channels that had a segment at the start and moved on since. Going from order
      // 12 to 42 adds 30 segments, which is the live rate for 60 seconds. A start of -1 is no real
      // order and would distort the difference.
      if (orders1[i] > orders0[i] && orders0[i] >= 0) {
        segments += orders1[i] - orders0[i];
        ++live;
      }
    }
    st.counters["channels_live"] = live;
    st.counters["segments"] = static_cast<double>(segments);
    st.counters["cpu_cores"] = cpu / wall;
    // With 30 CPU seconds over a 60-second window and 100 channels, this is 5 ms and cpu_cores is
    // 0.5. It divides by the configured channels, so stalled ones pull it down; compare it with
    // channels_live.
    st.counters["cpu_ms_per_channel_s"] = cpu * 1000.0 / wall / channels;
    st.counters["cpu_ms_per_segment"] = segments > 0 ? cpu * 1000.0 / static_cast<double>(segments) : 0;
    st.counters["ingest_MBps"] = static_cast<double>(bytes) / 1e6 / wall;
    st.counters["rss_MB"] = status_kb("VmRSS") / 1024.0;
    // The peak covers the whole life of the process, warm-up included, not just the window.
    st.counters["rss_peak_MB"] = status_kb("VmHWM") / 1024.0;
    st.SetIterationTime(wall);
  }

  // The channels stop first, while the log drain and the statistics loop still run, so records
  // sent during shutdown are still taken. Only then are those tasks aborted and the runtime
  // stopped.
  for (const auto& h : handles) rt.block_on(channel::stop_and_wait(h, 20s));
  stats.abort();
  drain.abort();
  rt.stop();
  rt.join();
  channel::set_settings_source({});
}
// One iteration already lasts the whole window, so the library must not choose its own count.
// Manual time reports the window alone, without the snapshots around it.
BENCHMARK(BM_LoopbackHlsChannels)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
