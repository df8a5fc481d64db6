#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "harness/child_process.hpp"
#include "harness/files.hpp"

namespace pelorin::test {

// Why a private mount namespace with bind mounts cannot be made here, or
// nullopt when it can. Checked once per process.
std::optional<std::string> mount_namespace_unavailable_reason();

#define PELORIN_REQUIRE_MOUNT_NAMESPACE()                                                     \
  do {                                                                                        \
    if (auto why_ = ::pelorin::test::mount_namespace_unavailable_reason())                    \
      GTEST_SKIP() << "needs a private mount namespace (unshare --mount), unavailable here: " \
                   << *why_;                                                                  \
  } while (0)

// Writes a self-signed certificate (PEM, for 127.0.0.1 and localhost) and its
// unencrypted key, valid until `days` days from now; `days` < 0 gives an expired one.
void make_self_signed_certificate(const std::filesystem::path& cert, const std::filesystem::path& key,
                                  std::string_view common_name = "127.0.0.1", int days = 30);

// One channels.json entry: a channel without archive or transcoding, its first source active.
nlohmann::json channel_definition(const std::string& name, const std::vector<std::string>& source_urls,
                                  const std::string& status = "always_active");

// Ports for one server run, free on this machine when picked.
struct ServerPorts {
  std::uint16_t admin;
  std::uint16_t stream;
  std::uint16_t stream_ssl;
  static ServerPorts pick();
};

struct ServerOptions {
  std::string binary;             // default: the built `pelorin`
  std::vector<std::string> args;  // the service takes none; for stand-in programs
  std::map<std::string, std::optional<std::string>> env;  // on top of NO_COLOR=1
  std::optional<std::string> netns;  // run inside this network namespace (TestNetwork::ns)
  // Shell commands run inside the private mount namespace after the bind mounts,
  // before the server starts (a small file system mounted for the run, say).
  std::string namespace_setup;
  std::string name = "pelorin";      // label for failure dumps
  // This object listens on the three ports itself and hands the sockets to every
  // start (LISTEN_PID/LISTEN_FDS), as a service manager's socket unit does: the ports
  // then queue connections while the server is down, through a restart too.
  bool hold_ports = false;
  // This object stands in for the service manager's file-descriptor store, as the
  // installed unit has it (NOTIFY_SOCKET, FDSTORE=1, FDSTOREREMOVE=1): what the server
  // gives it to keep is handed to the next start (LISTEN_FDS, LISTEN_FDNAMES), after
  // the held ports of `hold_ports`, as systemd orders them.
  bool store_ports = false;
};

// The production binary run as a black box. Its fixed folders are temporary
// folders of this object, bound over the real ones in a private mount namespace:
//   /etc/pelorin          <- config_dir()
//   /var/lib/pelorin      <- var_lib_dir()   (data_dir() = var_lib_dir()/data)
//   /var/log/pelorin      <- log_dir()
//   /usr/lib/pelorin/bin  <- tools_dir()
// It runs in work_dir() with NO_COLOR=1; both output streams are captured.
// On a failed test the destructor prints the tail of its output.
class ServerProcess {
 public:
  explicit ServerProcess(ServerOptions options = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Settings with the required keys filled for a test run on `ports()`: bound to
  // 127.0.0.1, no token needed, archive under /var/lib/pelorin/archive. Tests
  // change what they need and pass the result to write_settings().
  nlohmann::json base_settings() const;
  const ServerPorts& ports() const { return ports_; }
  void set_ports(const ServerPorts& ports) { ports_ = ports; }

  void write_settings(const nlohmann::json& settings) const;  // pretty, as an operator would
  void write_channels(const nlohmann::json& channels) const;
  void write_config_file(std::string_view name, std::string_view text) const;  // raw text below config_dir()
  std::string read_config_file(std::string_view name) const;
  // A self-signed certificate and key as ssl/cert.pem and ssl/key.pem, valid for
  // `days` days from now (negative: expired that many days ago), for the HTTPS listener.
  void write_tls_certificate(std::string_view common_name = "127.0.0.1", int days = 30) const;

  // Starts the server; again after it ended, on the same folders (output of the
  // earlier run is then dropped). Throws when the launcher itself cannot start.
  void start();
  bool started() const { return child_ != nullptr; }

  // `absolute` as the running server sees it, through its mount namespace
  // (/proc/<pid>/root/...): mounts made by namespace_setup show only there.
  std::filesystem::path namespace_path(std::string_view absolute) const;

  const std::filesystem::path& root() const { return root_.path(); }
  std::filesystem::path config_dir() const { return root() / "etc"; }
  std::filesystem::path var_lib_dir() const { return root() / "var-lib"; }
  std::filesystem::path data_dir() const { return var_lib_dir() / "data"; }
  std::filesystem::path db_path() const { return data_dir() / "data.db"; }
  std::filesystem::path log_dir() const { return root() / "var-log"; }
  std::filesystem::path log_file() const { return log_dir() / "log-server.log"; }
  std::filesystem::path tools_dir() const { return root() / "tools"; }
  std::filesystem::path work_dir() const { return root() / "work"; }

  // URLs on loopback for the three listeners.
  std::string admin_url(std::string_view path = "/") const;
  std::string stream_url(std::string_view path = "/") const;
  std::string stream_ssl_url(std::string_view path = "/") const;

  std::string out() const;
  std::string err() const;
  std::string output() const;
  std::size_t output_mark() const;
  bool wait_for_output(std::string_view needle, Duration timeout = std::chrono::seconds(20),
                       std::size_t from = 0) const;
  std::optional<std::string> wait_for_line(const std::regex& pattern, Duration timeout = std::chrono::seconds(20),
                                           std::size_t from = 0) const;
  std::string log_text() const;  // the log file
  bool wait_for_log(std::string_view needle, Duration timeout = std::chrono::seconds(20)) const;
  // Waits until the admin or stream port accepts connections on 127.0.0.1 (inside
  // the network namespace when the server runs in one); false at once when it ended.
  bool wait_for_admin_port(Duration timeout = std::chrono::seconds(30)) const;
  bool wait_for_stream_port(Duration timeout = std::chrono::seconds(30)) const;

  // store_ports: the names of what the store keeps now, in the order given
  // ("listener-<port>"), once every message the server has sent is read.
  std::vector<std::string> stored_names();

  bool running();
  std::optional<ExitStatus> wait(Duration timeout);
  ExitStatus stop(Duration grace = std::chrono::seconds(5));  // SIGTERM, then SIGKILL
  void signal(int sig);
  ChildProcess& process();

 private:
  bool wait_for_port_of(std::uint16_t port, Duration timeout) const;

  ServerOptions options_;
  TempDir root_;
  ServerPorts ports_;
  void read_store_messages();

  std::vector<int> held_;  // hold_ports: the listening sockets, admin, stream, stream_ssl
  // store_ports: the socket the server's messages come to, read at once as the
  // manager reads it (a port given back must be free before the server binds it).
  int notify_fd_ = -1;
  std::mutex store_mu_;
  std::vector<std::pair<std::string, int>> stored_;  // name, descriptor
  std::jthread store_reader_;
  std::unique_ptr<ChildProcess> child_;
};

}  // namespace pelorin::test
