/*
 * Gives tests a server on a port picked by the system and the means to reach it: raw sockets, or
 * child programs whose output is collected through temporary files. A test usually takes the
 * shared runtime, builds a RunningServer on it, sends requests to the URLs it hands out and polls
 * for effects on other threads. The runtime must already be running on its own threads, because
 * the server is only spawned onto it and the destructor waits for it to finish.
 */
#pragma once
// A real server on loopback, driven by real client programs run as child processes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>

#include "http/server.hpp"
#include "runtime/runtime.hpp"

namespace pelorin::http::test {

inline std::filesystem::path make_temp_dir(const std::string& tag) {
  auto base = std::filesystem::temp_directory_path() /
              ("pelorin-http-" + tag + "-" + std::to_string(::getpid()) + "-" +
               std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(base);
  return base;
}

// exit_code stays empty when a signal ended the child, which includes the kill at the time limit.
struct ToolResult {
  std::optional<int> exit_code;
  std::string out;
  std::string err;
};

// A file that cannot be opened reads as an empty string, not as an error.
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

// Runs a program (fixed argv, stdin /dev/null) to its end, killed at the bound, and returns
// its exit status and output. Blocks the calling test thread only.
inline ToolResult run_tool(runtime::Runtime&, std::string program, std::vector<std::string> args,
                           std::chrono::seconds limit = std::chrono::seconds(30)) {
  static std::atomic<int> counter{0};
  auto dir = std::filesystem::temp_directory_path();
  auto tag = std::to_string(::getpid()) + "-" + std::to_string(counter++);
  auto out_path = dir / ("pelorin-http-tool-" + tag + ".out");
  auto err_path = dir / ("pelorin-http-tool-" + tag + ".err");
  // Output goes to files, not pipes, so a child that writes a lot cannot block on a full pipe
  // while the parent only polls for its end.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The pointers refer to the by-value parameters program and args, which must not be changed
  // before the spawn.
  std::vector<char*> argv;
  argv.push_back(program.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("could not start " + program);
  ToolResult r;
  auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  r.out = slurp(out_path);
  r.err = slurp(err_path);
  std::filesystem::remove(out_path);
  std::filesystem::remove(err_path);
  return r;
}

// A self-signed certificate for localhost made by the openssl program.
struct TestCertificate {
  std::filesystem::path dir;
  std::filesystem::path cert;
  std::filesystem::path key;
};

inline TestCertificate make_certificate(runtime::Runtime& rt) {
  TestCertificate c;
  c.dir = make_temp_dir("tls");
  c.cert = c.dir / "cert.pem";
  c.key = c.dir / "key.pem";
  auto r = run_tool(rt, "openssl",
                    {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                     c.key.string(), "-out", c.cert.string(), "-days", "2", "-subj", "/CN=localhost", "-addext",
                     "subjectAltName=DNS:localhost,IP:127.0.0.1"});
  // An empty exit_code also compares unequal to 0, so a killed openssl throws here too.
  if (r.exit_code != 0) throw std::runtime_error("openssl req failed: " + r.err);
  return c;
}

// Polls `pred` until it holds or the bound passes (for effects that happen on other threads).
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds bound = std::chrono::milliseconds(10'000)) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last try after the bound catches an effect that came during the final sleep, and means
  // pred runs at least once even with a zero bound.
  return pred();
}

// One runtime for all servers of a test program, started on first use and never stopped.
inline runtime::Runtime& shared_runtime() {
  static runtime::Runtime* r = [] {
    runtime::ignore_sigpipe();
    auto* x = new runtime::Runtime(2);
    x->start();
    return x;
  }();
  return *r;
}

// A blocking client socket on loopback with a 10-second receive limit; -1 when the
// connection fails.
inline int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// One bound server running on the runtime until the object goes.
class RunningServer {
 public:
  // Port 0 lets the system pick a free port, which port() reports. A failed bind throws before the
  // coroutine is spawned, so nothing is left referring to server_.
  RunningServer(runtime::Runtime& rt, Service service, ServerOptions options = {},
                std::optional<TlsFiles> tls = std::nullopt)
      : server_(rt.executor(), std::move(service), std::move(options)) {
    auto bound = server_.bind(boost::asio::ip::make_address("127.0.0.1"), 0, std::move(tls));
    if (!bound) throw std::runtime_error(bound.error());
    result_ = std::make_shared<std::atomic<int>>(-1);
    auto result = result_;
    // The lambda takes parameters instead of captures: they are kept in the coroutine frame, while
    // captures would go with the temporary lambda.
    boost::asio::co_spawn(
        rt.executor(),
        [](Server& s, std::shared_ptr<std::atomic<int>> out) -> Task<void> {
          auto r = co_await s.run();
          out->store(r ? 0 : 1);
        }(server_, result),
        boost::asio::detached);
  }
  // The coroutine uses server_ by reference, so the wait for run() to return has to come before
  // the members are destroyed.
  ~RunningServer() {
    server_.stop();
    eventually([&] { return result_->load() != -1; }, std::chrono::milliseconds(5000));
  }
  std::uint16_t port() const { return server_.local_port(); }
  const Server& server() const { return server_; }
  // path is appended right after the port, so it has to begin with a slash.
  std::string url(std::string_view path, bool tls = false) const {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + std::string(path);
  }
  std::string tls_url(std::string_view path) const {
    return "https://localhost:" + std::to_string(port()) + std::string(path);
  }

 private:
  Server server_;
  // -1 while run() is going, then 0 for success or 1 for an error. The coroutine shares ownership,
  // so its final store does not depend on this object.
  std::shared_ptr<std::atomic<int>> result_;
};

}  // namespace pelorin::http::test
