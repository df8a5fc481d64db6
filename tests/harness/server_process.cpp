/*
 * Runs the server as a child process on temporary folders and lets tests configure, start, watch
 * and stop it. The constructor makes the folders and picks ports, so settings can be written
 * before start() builds the launcher command line and the child. A new start() replaces the child,
 * while folders, held ports and stored descriptors carry over to the next run. With store_ports a
 * reader thread collects descriptors the server sends back, and a mutex guards the list it shares
 * with the callers.
 */
#include "harness/server_process.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "harness/net.hpp"
#include "harness/netns.hpp"
#include "harness/paths.hpp"

namespace pelorin::test {

namespace {

// Puts the four temporary folders over the fixed ones in a private mount namespace,
// then becomes the server; nothing of it reaches the host's folders.
std::string private_folders_script() { return std::string(source_dir()) + "/scripts/private-folders"; }

// For a text that ends in a newline, the first newline found is that last one, hence max_lines + 1
// rounds. With max_lines 2 and the lines a, b and c, each ended by a newline, the hits are 5, 3
// and 1, so the result starts at 2 with b. A text with too few newlines comes back whole.
std::string tail_lines(const std::string& text, std::size_t max_lines) {
  std::size_t pos = text.size();
  for (std::size_t n = 0; n <= max_lines && pos > 0; ++n) {
    auto nl = text.rfind('\n', pos - 1);
    if (nl == std::string::npos) return text;
    pos = nl;
  }
  return text.substr(pos == 0 ? 0 : pos + 1);
}

}  // namespace

std::optional<std::string> mount_namespace_unavailable_reason() {
  static const std::optional<std::string> reason = []() -> std::optional<std::string> {
    try {
      auto r = run_command({private_folders_script(), "--check"}, std::chrono::seconds(10));
      if (!r.success()) {
        auto why = r.out.empty() ? r.err : r.out;
        while (!why.empty() && why.back() == '\n') why.pop_back();
        return why.empty() ? std::string("private-folders --check failed") : why;
      }
    } catch (const std::exception& e) {
      return std::string("cannot run private-folders: ") + e.what();
    }
    return std::nullopt;
  }();
  return reason;
}

// free_port() never hands out a port twice in one process, so the three differ.
ServerPorts ServerPorts::pick() { return ServerPorts{free_port(), free_port(), free_port()}; }

ServerProcess::ServerProcess(ServerOptions options)
    : options_(std::move(options)), root_("pelorin-server"), ports_(ServerPorts::pick()) {
  if (options_.binary.empty()) options_.binary = pelorin_binary();
  for (const auto& d : {config_dir(), var_lib_dir(), log_dir(), tools_dir(), work_dir()})
    std::filesystem::create_directories(d);
}

ServerProcess::~ServerProcess() {
  // The reader thread uses the notify socket and the stored list, so it has to end before their
  // descriptors are closed. Its 50 ms poll keeps the join short.
  if (store_reader_.joinable()) {
    store_reader_.request_stop();
    store_reader_.join();
  }
  for (int fd : held_) ::close(fd);
  for (const auto& [name, fd] : stored_) ::close(fd);
  if (notify_fd_ >= 0) ::close(notify_fd_);
  if (!child_) return;
  if (!child_->exit_status()) child_->stop(std::chrono::seconds(5));
  if (::testing::Test::HasFailure()) {
    auto st = child_->exit_status();
    std::fprintf(stderr, "---- %s (%s) output, last lines ----\n%s\n---- end of %s output ----\n",
                 options_.name.c_str(), st ? st->describe().c_str() : "running", tail_lines(child_->output(), 150).c_str(),
                 options_.name.c_str());
  }
}

nlohmann::json channel_definition(const std::string& name, const std::vector<std::string>& source_urls,
                                  const std::string& status) {
  return {{"name", name},
          {"title", name},
          {"source_urls", source_urls},
          {"active_source_index", 0},
          {"is_active", true},
          {"status", status},
          {"enable_archive", false},
          {"archive_duration_hours", 1},
          {"transcode", false}};
}

// Takes the ports as they are at the call, so set_ports() must come first. archive_path is the
// path the server sees; outside its mount namespace that folder lies under var_lib_dir().
nlohmann::json ServerProcess::base_settings() const {
  return nlohmann::json{
      {"address", "127.0.0.1"},
      {"admin_path", "admin"},
      {"admin_port", ports_.admin},
      {"stream_port", ports_.stream},
      {"stream_port_ssl", ports_.stream_ssl},
      {"log_level", "debug"},
      {"log_rotation_days", 7},
      {"log_rotation_stats", 7},
      {"admin_username", "admin"},
      {"admin_password", "test-password"},
      // Nothing listens on the discard port; tests that need tokens set a fake API.
      {"token_api_url", "http://127.0.0.1:9/token"},
      {"allow_no_token", true},
      {"disk_limit", 95},
      {"archive_path", nlohmann::json::array({"/var/lib/pelorin/archive"})},
  };
}

void ServerProcess::write_settings(const nlohmann::json& settings) const {
  write_file(config_dir() / "settings.json", settings.dump(2));
}

void ServerProcess::write_channels(const nlohmann::json& channels) const {
  write_file(config_dir() / "channels.json", channels.dump(2));
}

void ServerProcess::write_config_file(std::string_view name, std::string_view text) const {
  auto p = config_dir() / name;
  std::filesystem::create_directories(p.parent_path());
  write_file(p, text);
}

std::string ServerProcess::read_config_file(std::string_view name) const { return read_file(config_dir() / name); }

// cert and key must be absolute paths: the signing step runs with the temporary CA folder as its
// working directory, because the paths in ca.cnf are relative to it.
void make_self_signed_certificate(const std::filesystem::path& cert, const std::filesystem::path& key,
                                  std::string_view common_name, int days) {
  std::filesystem::create_directories(cert.parent_path());
  std::filesystem::create_directories(key.parent_path());
  // `openssl ca -selfsign` takes explicit validity dates, also ones in the past.
  TempDir ca("pelorin-ca");
  // `openssl ca` needs an existing database and a first serial number. copy_extensions carries the
  // subjectAltName of the request into the certificate; without it the certificate would not name
  // the loopback address and localhost there.
  ca.write("index.txt", "");
  ca.write("serial", "01\n");
  ca.write("ca.cnf",
           "[ca]\ndefault_ca = test\n[test]\ndir = .\ndatabase = ./index.txt\nserial = ./serial\n"
           "new_certs_dir = .\ndefault_md = sha256\npolicy = any\ncopy_extensions = copy\n"
           "[any]\ncommonName = supplied\n");
  auto stamp = [](std::chrono::system_clock::time_point t) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    ::gmtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d%H%M%SZ", &tm);
    return std::string(buf);
  };
  const auto now = std::chrono::system_clock::now();
  const auto not_after = now + std::chrono::hours(24) * days;
  // Counting back from the earlier of now and the end keeps the start before the end for expired
  // certificates too: days = -40 gives day -70 to day -40, days = 30 gives day -30 to day 30.
  const auto not_before = std::min(now, not_after) - std::chrono::hours(24 * 30);
  const auto csr = ca.path() / "req.csr";
  auto req = run_command({"openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", key.string(), "-out",
                          csr.string(), "-subj", "/CN=" + std::string(common_name), "-addext",
                          "subjectAltName=IP:127.0.0.1,DNS:localhost"},
                         std::chrono::seconds(60));
  if (!req.success()) throw std::runtime_error("openssl req failed: " + req.err);
  ChildProcess sign({.argv = {"openssl", "ca", "-selfsign", "-keyfile", key.string(), "-in", csr.string(), "-out",
                              cert.string(), "-notext", "-startdate", stamp(not_before), "-enddate", stamp(not_after),
                              "-batch", "-config", "ca.cnf"},
                     .cwd = ca.path()});
  auto st = sign.wait(std::chrono::seconds(60));
  if (!st || !st->success()) throw std::runtime_error("openssl ca failed: " + sign.err());
}

void ServerProcess::write_tls_certificate(std::string_view common_name, int days) const {
  make_self_signed_certificate(config_dir() / "ssl" / "cert.pem", config_dir() / "ssl" / "key.pem", common_name, days);
}

void ServerProcess::start() {
  if (child_ && !child_->exit_status()) throw std::logic_error("ServerProcess::start while it still runs");
  // The command line is a chain of launchers, outermost first: network namespace, private folders,
  // PATH change, LISTEN_PID shell, server. Each one runs what follows it, so the order in which
  // the parts are appended matters.
  ChildSpec spec;
  if (options_.netns) spec.argv = {"ip", "netns", "exec", *options_.netns};
  spec.argv.push_back(private_folders_script());
  if (!options_.namespace_setup.empty()) spec.argv.insert(spec.argv.end(), {"--setup", options_.namespace_setup});
  spec.argv.insert(spec.argv.end(),
                   {"/etc/pelorin=" + config_dir().string(), "/var/lib/pelorin=" + var_lib_dir().string(),
                    "/var/log/pelorin=" + log_dir().string(), "/usr/lib/pelorin/bin=" + tools_dir().string(), "--"});
  spec.env = options_.env;
  // The launcher needs the usual tools; a PATH the test gives is the server's alone.
  if (auto path = spec.env.find("PATH"); path != spec.env.end()) {
    if (path->second) spec.argv.insert(spec.argv.end(), {"/usr/bin/env", "PATH=" + *path->second});
    else spec.argv.insert(spec.argv.end(), {"/usr/bin/env", "-u", "PATH"});
    spec.env.erase(path);
  }
  std::vector<std::string> names;
  if (options_.hold_ports) {
    // Made once and kept over restarts, so that clients can queue while the server is down. Ports
    // set after the first start do not reach these sockets.
    if (held_.empty())
      for (std::uint16_t port : {ports_.admin, ports_.stream, ports_.stream_ssl}) held_.push_back(listen_on(port));
    spec.pass_fds = held_;
    names.assign(held_.size(), "pelorin.socket");
  }
  // The runner's own service manager, if any, is none of the server's business.
  spec.env.try_emplace("NOTIFY_SOCKET", std::nullopt);
  if (options_.store_ports) {
    // The socket and its reader are made on the first start and outlive each run, so messages sent
    // just before the server ends are still read.
    if (notify_fd_ < 0) {
      const auto path = (root() / "notify").string();
      sockaddr_un at{};
      at.sun_family = AF_UNIX;
      // sun_path must also hold a closing zero byte, so a path that fills it exactly is refused.
      if (path.size() >= sizeof at.sun_path) throw std::runtime_error("notify socket path too long: " + path);
      std::memcpy(at.sun_path, path.c_str(), path.size());
      notify_fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (notify_fd_ < 0 || ::bind(notify_fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0)
        throw std::runtime_error(std::string("cannot make the notify socket: ") + std::strerror(errno));
      store_reader_ = std::jthread([this](std::stop_token stop) {
        while (!stop.stop_requested()) {
          pollfd p{notify_fd_, POLLIN, 0};
          // The time limit lets the thread notice a stop request. Another caller may take the
          // message first; the receive does not block, so it then simply returns.
          if (::poll(&p, 1, 50) > 0) read_store_messages();
        }
      });
    }
    // Takes in what the last run left in the socket, so this start passes on the current list. It
    // locks store_mu_ itself and must therefore come before the lock below.
    read_store_messages();
    std::lock_guard lk(store_mu_);
    for (const auto& [name, fd] : stored_) {
      spec.pass_fds.push_back(fd);
      names.push_back(name);
    }
    spec.env["NOTIFY_SOCKET"] = (root() / "notify").string();
  }
  // Names belong to descriptors by position, so both lists grow in step, held ports first. Three
  // held ports and a stored listener-8080 give LISTEN_FDS=4 and the names
  // pelorin.socket:pelorin.socket:pelorin.socket:listener-8080.
  if (!spec.pass_fds.empty()) {
    spec.env["LISTEN_FDS"] = std::to_string(spec.pass_fds.size());
    std::string joined;
    for (const auto& name : names) joined += (joined.empty() ? "" : ":") + name;
    spec.env["LISTEN_FDNAMES"] = joined;
    // The pid the sockets are meant for is the server's own, known only in the child.
    spec.argv.insert(spec.argv.end(), {"/bin/sh", "-c", "export LISTEN_PID=$$; exec \"$@\"", "sh"});
  }
  // The exec in the shell line keeps the pid, so LISTEN_PID is that of the server. The last sh
  // there fills $0, which leaves the binary and its arguments for $@.
  spec.argv.push_back(options_.binary);
  spec.argv.insert(spec.argv.end(), options_.args.begin(), options_.args.end());
  spec.env.emplace("NO_COLOR", "1");
  spec.cwd = work_dir();
  child_ = std::make_unique<ChildProcess>(std::move(spec));
}

// Reads what the server sent, in order: FDSTORE=1 keeps the descriptors that came
// with it under their FDNAME, FDSTOREREMOVE=1 closes every one of that name.
void ServerProcess::read_store_messages() {
  // Held until the socket is empty, so messages are applied in order even when the reader thread
  // and a caller arrive together.
  std::lock_guard lk(store_mu_);
  for (;;) {
    char text[4096];
    alignas(cmsghdr) char control[CMSG_SPACE(16 * sizeof(int))];
    iovec iov{text, sizeof text - 1};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // MSG_DONTWAIT turns an empty socket into an error, which is the normal way out of the loop.
    // MSG_CMSG_CLOEXEC keeps the received descriptors from leaking into other programs this
    // process starts.
    const auto n = ::recvmsg(notify_fd_, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::vector<int> fds;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
        for (std::size_t i = 0; i < (c->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i) {
          int fd;
          std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
          fds.push_back(fd);
        }
    const std::string message(text, static_cast<std::size_t>(n));
    std::string name = "stored";
    bool store = false, remove = false;
    std::size_t pos = 0;
    // The whole message is parsed before anything is done, so FDNAME may stand on any line. For
    // FDSTORE=1, a newline and FDNAME=a, 18 characters in all, the lines end at 9 and 18, and pos
    // = 19 ends the loop.
    while (pos <= message.size()) {
      const auto end = std::min(message.find('\n', pos), message.size());
      const std::string line = message.substr(pos, end - pos);
      if (line == "FDSTORE=1") store = true;
      else if (line == "FDSTOREREMOVE=1") remove = true;
      else if (line.starts_with("FDNAME=")) name = line.substr(7);
      pos = end + 1;
    }
    // Removal comes first, so a message with both flags replaces what was stored under that name.
    if (remove)
      std::erase_if(stored_, [&](const auto& entry) {
        if (entry.first != name) return false;
        ::close(entry.second);
        return true;
      });
    if (store) {
      for (int fd : fds) stored_.emplace_back(name, fd);
    } else {
      // Descriptors that came without FDSTORE=1 get no owner here, and left open they would keep
      // their ports in use.
      for (int fd : fds) ::close(fd);
    }
  }
}

// Reads pending messages itself instead of waiting for the reader thread. A name stored twice is
// listed twice.
std::vector<std::string> ServerProcess::stored_names() {
  if (notify_fd_ >= 0) read_store_messages();
  std::lock_guard lk(store_mu_);
  std::vector<std::string> names;
  for (const auto& [name, fd] : stored_) names.push_back(name);
  return names;
}

// relative_path() drops the leading slash, since joining with an absolute path would discard the
// /proc part. With pid 4321, /etc/pelorin becomes /proc/4321/root/etc/pelorin.
std::filesystem::path ServerProcess::namespace_path(std::string_view absolute) const {
  if (!child_) throw std::logic_error("ServerProcess not started");
  return std::filesystem::path("/proc") / std::to_string(child_->pid()) / "root" /
         std::filesystem::path(absolute).relative_path();
}

// The reference is good only until the next start(), which replaces the child.
ChildProcess& ServerProcess::process() {
  if (!child_) throw std::logic_error("ServerProcess not started");
  return *child_;
}

std::string ServerProcess::admin_url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(ports_.admin) + std::string(path);
}
std::string ServerProcess::stream_url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(ports_.stream) + std::string(path);
}
std::string ServerProcess::stream_ssl_url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(ports_.stream_ssl) + std::string(path);
}

// Before the first start these calls answer with empty text or 0, while those that go through
// process() throw.
std::string ServerProcess::out() const { return child_ ? child_->out() : std::string(); }
std::string ServerProcess::err() const { return child_ ? child_->err() : std::string(); }
std::string ServerProcess::output() const { return child_ ? child_->output() : std::string(); }
std::size_t ServerProcess::output_mark() const { return child_ ? child_->output_mark() : 0; }

bool ServerProcess::wait_for_output(std::string_view needle, Duration timeout, std::size_t from) const {
  return child_ && child_->wait_for_output(needle, timeout, from);
}

std::optional<std::string> ServerProcess::wait_for_line(const std::regex& pattern, Duration timeout,
                                                        std::size_t from) const {
  if (!child_) return std::nullopt;
  return child_->wait_for_line(pattern, timeout, from);
}

std::string ServerProcess::log_text() const { return read_file(log_file()); }

bool ServerProcess::wait_for_log(std::string_view needle, Duration timeout) const {
  return wait_for_file_text(log_file(), needle, timeout);
}

bool ServerProcess::wait_for_port_of(std::uint16_t port, Duration timeout) const {
  auto open = [&] {
    if (!options_.netns) return port_open("127.0.0.1", port);
    // Loopback is separate in each network namespace, so the probe has to connect from inside the
    // server's own.
    return run_in_netns(*options_.netns, [&] { return port_open("127.0.0.1", port); });
  };
  // Gives up early when the server has already ended.
  // A server that ended (say, its port was taken) is not answering, whoever else is.
  auto ended = [&] { return child_ && child_->exit_status().has_value(); };
  // The wait ends on either condition, so both are asked again: a server that ended fails the call
  // even if the port answers, and after a timeout the last open() decides.
  return eventually([&] { return open() || ended(); }, timeout) && !ended() && open();
}

bool ServerProcess::wait_for_admin_port(Duration timeout) const { return wait_for_port_of(ports_.admin, timeout); }
bool ServerProcess::wait_for_stream_port(Duration timeout) const { return wait_for_port_of(ports_.stream, timeout); }

bool ServerProcess::running() { return child_ && child_->running(); }

// This call and the two below throw logic_error before the first start, where running() just says
// false.
std::optional<ExitStatus> ServerProcess::wait(Duration timeout) { return process().wait(timeout); }

ExitStatus ServerProcess::stop(Duration grace) { return process().stop(grace); }

void ServerProcess::signal(int sig) { process().signal(sig); }

}  // namespace pelorin::test
