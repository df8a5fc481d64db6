// The real binary started on temporary folders bound over its fixed ones.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <regex>
#include <thread>

#include "harness/files.hpp"
#include "harness/http_client.hpp"
#include "harness/server_process.hpp"
#include "harness/sqlite_reader.hpp"
#include "harness/wait.hpp"

namespace pelorin::test {
namespace {

using namespace std::chrono_literals;

bool contains(const std::string& haystack, std::string_view needle) {
  return haystack.find(needle) != std::string::npos;
}

std::vector<std::string> system_log_rows(const ServerProcess& server) {
  SqliteReader db(server.db_path());
  std::vector<std::string> rows;
  for (const auto& row : db.query("SELECT level || ' ' || message AS r FROM system_logs ORDER BY id")) {
    rows.push_back(row.at("r").value_or(""));
  }
  return rows;
}

// Waits until the server has written its start-up rows (the writer batches them).
bool wait_for_row(const ServerProcess& server, const std::string& row, std::chrono::seconds limit = 15s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    try {
      auto rows = system_log_rows(server);
      if (std::find(rows.begin(), rows.end(), row) != rows.end()) return true;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

TEST(StartupE2e, FreshStartOnEmptyFoldersServesBothPorts) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  ServerProcess server;
  auto settings = server.base_settings();
  settings["log_level"] = "info";
  server.write_settings(settings);
  server.start();
  ASSERT_TRUE(server.wait_for_admin_port());
  ASSERT_TRUE(server.wait_for_output("HTTP Stream server successfully bound to port"));
  ASSERT_TRUE(server.wait_for_stream_port());

  const auto out = server.out();
  EXPECT_TRUE(contains(out, "Logger initialized with level 'info', writing to /var/log/pelorin/log-server.log"));
  EXPECT_TRUE(contains(out, "Clustering disabled, running in standalone mode"));
  EXPECT_TRUE(contains(out, "Using admin path: /admin/"));
  EXPECT_TRUE(contains(out, "⚠️  SSL/TLS disabled - no certificates found"));
  EXPECT_TRUE(contains(out, "Resolved address 127.0.0.1 to IP: 127.0.0.1"));
  EXPECT_TRUE(contains(out, fmt::format("Admin server starting on http://127.0.0.1:{}/", server.ports().admin)));
  EXPECT_TRUE(contains(out, fmt::format("HTTP Stream server starting on http://127.0.0.1:{} (ACME challenge disabled)",
                                        server.ports().stream)));
  EXPECT_TRUE(contains(out, "HTTPS Stream server skipped (no certificates found)"));
  EXPECT_TRUE(contains(out, fmt::format("✓ HTTP Stream server successfully bound to port {}", server.ports().stream)));
  EXPECT_FALSE(contains(out, "All servers completed successfully"));
  EXPECT_TRUE(contains(server.log_text(), "Logger initialized with level 'info'"));

  // Both ports answer over HTTP/1.1 and HTTP/2 with prior knowledge.
  for (const auto& url : {server.admin_url("/nothing-here"), server.stream_url("/nothing-here")}) {
    for (bool h2 : {false, true}) {
      auto r = http_request({.url = url, .http2 = h2});
      ASSERT_TRUE(r.ok()) << url << ": " << r.error;
      EXPECT_EQ(r.status, 404) << url;
      EXPECT_EQ(r.http_version, h2 ? 2 : 11) << url;
    }
  }

  // The database: ten tables, write-ahead log, and the start-up rows.
  ASSERT_TRUE(wait_for_row(server, "INFO Stream cache update task started"));
  {
    SqliteReader db(server.db_path());
    auto tables = db.tables();
    EXPECT_EQ(std::count_if(tables.begin(), tables.end(), [](const std::string& t) { return !t.starts_with("sqlite_"); }),
              10);
    EXPECT_EQ(db.scalar("PRAGMA journal_mode"), "wal");
  }
  EXPECT_TRUE(std::filesystem::exists(server.work_dir() / ".env"));
  auto rows = system_log_rows(server);
  // The session update task writes its own row when it starts, at a moment of its choosing.
  auto own = std::find(rows.begin(), rows.end(), "INFO Started session update task");
  EXPECT_NE(own, rows.end());
  if (own != rows.end()) rows.erase(own);
  auto expected = std::vector<std::string>{
      "INFO Server state initialized",
      "INFO Server state initialized",
      "INFO API notification worker started",
      "INFO Let's Encrypt DISABLED - manual SSL certificates only",
      "INFO Clustering disabled, running in standalone mode",
      "INFO Let's Encrypt disabled - no ACME processing",
      fmt::format("INFO Admin server on port {} - ACME challenge disabled", server.ports().admin),
      fmt::format("INFO Stream server on port {} - ACME challenge disabled", server.ports().stream),
      "WARN SSL/TLS disabled - no certificates found",
      "INFO Resolved address 127.0.0.1 to IP: 127.0.0.1",
      fmt::format("INFO Admin server starting on http://127.0.0.1:{}/", server.ports().admin),
      "INFO Streams loaded from file successfully",
      "INFO Session cleanup task started",
      "INFO Session update task started",
      "INFO Stream cache update task started",
  };
  // allow_no_token is true: no token validation task.
  EXPECT_EQ(std::vector<std::string>(rows.begin(), rows.begin() + std::min(rows.size(), expected.size())), expected);
  EXPECT_TRUE(wait_for_row(server, "INFO HTTPS Stream server skipped (no certificates found)"));
  EXPECT_FALSE(contains(out, "Started token validation task"));

  // The system token secret is private to the owner.
  struct stat st {};
  ASSERT_EQ(::stat((server.data_dir() / ".system_token_secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(server.running());
}

TEST(StartupE2e, CertificateFilesEnableHttpsWithH2ByAlpn) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  ServerProcess server;
  server.write_settings(server.base_settings());
  server.write_tls_certificate();
  // The same files under managed certificates: only the TLS line and row differ.
  ServerProcess managed;
  auto managed_settings = managed.base_settings();
  managed_settings["letsencrypt_status"] = true;
  managed_settings["letsencrypt_domain"] = "stream.example.org";
  managed_settings["letsencrypt_email"] = "ops@example.org";
  managed.write_settings(managed_settings);
  managed.write_tls_certificate();
  server.start();
  managed.start();
  ASSERT_TRUE(server.wait_for_output(
      fmt::format("✓ HTTPS Stream server successfully bound to port {}", server.ports().stream_ssl)));
  const auto out = server.out();
  EXPECT_TRUE(contains(out, "🔒 SSL/TLS enabled with manual certificates"));
  EXPECT_TRUE(contains(out, fmt::format("Admin server starting on https://127.0.0.1:{}/", server.ports().admin)));
  EXPECT_TRUE(contains(out, fmt::format("HTTPS Stream server starting on https://127.0.0.1:{} (ACME challenge disabled)",
                                        server.ports().stream_ssl)));
  auto r = http_request({.url = server.stream_ssl_url("/x"), .http2 = true});
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.http_version, 2);
  auto admin = http_request({.url = fmt::format("https://127.0.0.1:{}/x", server.ports().admin), .http2 = true});
  ASSERT_TRUE(admin.ok()) << admin.error;
  EXPECT_EQ(admin.http_version, 2);
  auto plain = http_request({.url = server.stream_url("/x")});
  ASSERT_TRUE(plain.ok()) << plain.error;
  EXPECT_TRUE(wait_for_row(server, "INFO SSL/TLS enabled with manual certificates"));

  // The row carries no emoji; the log line does.
  EXPECT_TRUE(wait_for_row(managed, "INFO SSL/TLS enabled with Let's Encrypt managed certificates")) << managed.output();
  EXPECT_TRUE(contains(managed.out(), "🔒 SSL/TLS enabled with Let's Encrypt managed certificates"));
}

// The process ends with status 1 and "Server startup failed: {}", the message
// beginning with one of `message_starts` (several when two servers can fail first).
void expect_startup_failure(ServerProcess& server, const std::vector<std::string>& message_starts) {
  auto st = server.wait(40s);
  ASSERT_TRUE(st) << "still running";
  EXPECT_EQ(st->code, 1) << st->describe();
  const auto out = server.out();
  auto line = std::regex("Server startup failed: (.*)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, line)) << out;
  const auto message = m[1].str();
  EXPECT_TRUE(std::any_of(message_starts.begin(), message_starts.end(),
                          [&](const std::string& start) { return message.starts_with(start); }))
      << message;
  for (const char* hint : {"Common solutions:", "1. Stop conflicting services: sudo systemctl stop nginx apache2",
                           "2. Check if pelorin is already running: sudo systemctl status pelorin",
                           "3. Kill existing process: sudo pkill pelorin",
                           "4. Check port configuration in settings.json"}) {
    EXPECT_TRUE(contains(out, hint)) << hint;
  }
  auto rows = system_log_rows(server);
  EXPECT_TRUE(std::any_of(rows.begin(), rows.end(),
                          [](const std::string& r) { return r.starts_with("ERROR Server startup failed: "); }));
}

// Holds a listening socket on 127.0.0.1:port.
struct PortHolder {
  int fd = -1;
  explicit PortHolder(std::uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~PortHolder() {
    if (fd >= 0) ::close(fd);
  }
};

TEST(StartupE2e, FailuresEndTheProcessWithTheirMessages) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  {
    SCOPED_TRACE("admin port taken");
    ServerProcess server;
    server.write_settings(server.base_settings());
    PortHolder holder(server.ports().admin);
    ASSERT_GE(holder.fd, 0);
    server.start();
    expect_startup_failure(server, {fmt::format("Admin server failed: error binding to 127.0.0.1:{}", server.ports().admin)});
  }
  {
    SCOPED_TRACE("stream port taken");
    ServerProcess server;
    server.write_settings(server.base_settings());
    PortHolder holder(server.ports().stream);
    ASSERT_GE(holder.fd, 0);
    server.start();
    expect_startup_failure(server, {fmt::format("error binding to 127.0.0.1:{}", server.ports().stream)});
    EXPECT_FALSE(contains(server.out(), "✓ HTTP Stream server successfully bound"));
  }
  {
    SCOPED_TRACE("broken key file");
    ServerProcess server;
    server.write_settings(server.base_settings());
    server.write_tls_certificate();
    server.write_config_file("ssl/key.pem", "-----BEGIN PRIVATE KEY-----\nbroken\n-----END PRIVATE KEY-----\n");
    server.start();
    // Whichever TLS server reports first (admin or viewer HTTPS) ends the process.
    const auto key_cause = [&](std::uint16_t port) {
      return fmt::format("error binding to 127.0.0.1:{}: private key /etc/pelorin/ssl/key.pem: ", port);
    };
    expect_startup_failure(server, {"Admin server failed: " + key_cause(server.ports().admin),
                                    key_cause(server.ports().stream_ssl)});
  }
}

TEST(StartupE2e, UnusableDatabaseEndsBeforeAnyServer) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  ServerProcess server;
  server.write_settings(server.base_settings());
  std::filesystem::create_directories(server.data_dir() / "data.db");  // a folder where the file belongs
  server.start();
  auto st = server.wait(30s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->code && *st->code != 0) << st->describe();
  EXPECT_TRUE(contains(server.out(), "Failed to initialize database: ")) << server.out();
  EXPECT_TRUE(contains(server.err(), "Failed to initialize database: ")) << server.err();
  EXPECT_FALSE(contains(server.out(), "Admin server starting"));
}

nlohmann::json channel(std::string name, std::string status, bool active, std::string url) {
  return {{"name", name},           {"title", name},          {"source_urls", {url}},
          {"active_source_index", 0}, {"is_active", active},    {"status", status},
          {"enable_archive", false}, {"archive_duration_hours", 1}, {"transcode", false}};
}

std::vector<std::string> stream_log_rows(const ServerProcess& server, const std::string& name) {
  SqliteReader db(server.db_path());
  std::vector<std::string> rows;
  for (const auto& row :
       db.query("SELECT level || ' ' || message AS r FROM stream_logs WHERE stream_name = ?1 ORDER BY id", {name})) {
    rows.push_back(row.at("r").value_or(""));
  }
  return rows;
}

TEST(StartupE2e, ChannelsAreRegisteredAndAlwaysActiveOnesStarted) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  ServerProcess server;
  server.write_settings(server.base_settings());
  // Sources point at the discard port: the runner starts and retries, which is all this needs.
  server.write_channels(nlohmann::json::array({
      channel("always", "always_active", true, "hls://127.0.0.1:9/a/index.m3u8"),
      channel("ondemand", "on_request", true, "hls://127.0.0.1:9/b/index.m3u8"),
      channel("Bad Name!", "always_active", true, "hls://127.0.0.1:9/c/index.m3u8"),
      channel("later", "always_active", true, "hls://127.0.0.1:9/d/index.m3u8"),
  }));
  server.start();
  ASSERT_TRUE(server.wait_for_output("Failed to load streams: Validation failed for stream Bad Name!: "));
  const auto out = server.out();
  EXPECT_TRUE(contains(out, "Starting always_active stream always at server startup (assigned to this node)"));
  EXPECT_FALSE(contains(out, "Starting always_active stream ondemand"));
  EXPECT_FALSE(contains(out, "Starting always_active stream later"));
  ASSERT_TRUE(wait_for_row(server, "WARN Failed to load streams: Validation failed for stream Bad Name!: " +
                                       out.substr(out.find("Bad Name!: ") + 11,
                                                  out.find('\n', out.find("Bad Name!: ")) - out.find("Bad Name!: ") - 11)));
  auto always = stream_log_rows(server, "always");
  ASSERT_FALSE(always.empty());
  EXPECT_EQ(always.front(), "INFO Stream registered");
  EXPECT_NE(std::find(always.begin(), always.end(), "INFO Started always_active stream"), always.end());
  EXPECT_EQ(stream_log_rows(server, "ondemand"), (std::vector<std::string>{"INFO Stream registered"}));
  auto bad = stream_log_rows(server, "Bad Name!");
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_TRUE(bad[0].starts_with("ERROR Validation failed: ")) << bad[0];
  EXPECT_TRUE(stream_log_rows(server, "later").empty());
  EXPECT_TRUE(server.wait_for_stream_port());
}

}  // namespace
}  // namespace pelorin::test

namespace pelorin::test {
namespace {

// Only a channels.json that does not exist means "no channels"; one that exists but
// cannot be examined or read is a failure with the operating system's reason.
TEST(StartupE2e, ChannelsFileThatCannotBeReadIsAFailure) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  struct Case {
    const char* what;
    std::function<void(const ServerProcess&)> prepare;
    std::string row;
  };
  const std::vector<Case> cases = {
      {"missing", [](const ServerProcess&) {}, "INFO Streams loaded from file successfully"},
      {"a link to itself",
       [](const ServerProcess& s) { std::filesystem::create_symlink("channels.json", s.config_dir() / "channels.json"); },
       "WARN Failed to load streams: Failed to read channels.json: Too many levels of symbolic links (os error 40)"},
      {"a folder", [](const ServerProcess& s) { std::filesystem::create_directory(s.config_dir() / "channels.json"); },
       "WARN Failed to load streams: Failed to read channels.json: Is a directory (os error 21)"},
      {"not UTF-8", [](const ServerProcess& s) { s.write_config_file("channels.json", "[\"\xff\"]"); },
       "WARN Failed to load streams: Failed to read channels.json: stream did not contain valid UTF-8"},
  };
  // All servers at once: each start waits on its own fixed pauses.
  std::vector<std::unique_ptr<ServerProcess>> servers;
  for (const auto& c : cases) {
    auto& server = *servers.emplace_back(std::make_unique<ServerProcess>());
    server.write_settings(server.base_settings());
    c.prepare(server);
    server.start();
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    auto& server = *servers[i];
    EXPECT_TRUE(wait_for_row(server, cases[i].row)) << server.output();
    auto rows = system_log_rows(server);
    EXPECT_EQ(std::count_if(rows.begin(), rows.end(),
                            [](const std::string& r) { return r.find("Streams loaded from file") != std::string::npos ||
                                                              r.find("Failed to load streams") != std::string::npos; }),
              1);
    if (cases[i].row.starts_with("WARN ")) {
      EXPECT_TRUE(contains(server.out(), cases[i].row.substr(5))) << "the log line carries the same text";
    }
    EXPECT_TRUE(server.running());
  }
}

// A routine stop (SIGTERM) of a server under load: it stops taking requests, writes
// every record already queued, says so in one line and ends with status 0. Every
// request that got its answer has its request and response rows.
TEST(StartupE2e, SigtermUnderLoadWritesTheQueuedRowsAndEndsWithSuccess) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  ServerProcess server;
  auto settings = server.base_settings();
  settings["admin_token"] = "load-test-system-token";  // accepted without the token API
  server.write_settings(settings);
  server.write_channels(nlohmann::json::array({channel("news", "on_request", true, "hls://127.0.0.1:9/a/index.m3u8")}));
  server.start();
  ASSERT_TRUE(server.wait_for_stream_port());
  const auto url = server.stream_url("/news/missing_1.ts?token=load-test-system-token");
  auto probe = http_get(url);
  ASSERT_TRUE(probe.ok()) << probe.error;
  ASSERT_EQ(probe.status, 404) << probe.body;

  std::atomic<bool> go{true};
  std::atomic<std::int64_t> answered{1};  // the probe
  std::vector<std::thread> clients;
  for (int i = 0; i < 6; ++i) {
    clients.emplace_back([&] {
      while (go) {
        auto r = http_get(url, 5s);
        if (r.ok() && r.status == 404) ++answered;
      }
    });
  }
  // Well past one write period of the log writer: many rows are queued at any moment.
  const bool loaded = eventually([&] { return answered >= 300; }, 30s);
  server.signal(SIGTERM);
  auto st = server.wait(30s);
  go = false;
  for (auto& t : clients) t.join();
  ASSERT_TRUE(loaded) << "only " << answered << " requests answered";
  ASSERT_TRUE(st) << "still running after SIGTERM";
  EXPECT_EQ(st->code, 0) << st->describe();
  const auto out = server.out();
  const std::string line = "Received SIGTERM: stopped taking requests and wrote the queued log records; exiting";
  std::size_t lines = 0;
  for (auto at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++lines;
  EXPECT_EQ(lines, 1u) << out;
  EXPECT_FALSE(contains(out, "records unwritten"));
  EXPECT_FALSE(contains(out, "did not finish within"));

  SqliteReader db(server.db_path());
  EXPECT_GE(db.count("client_requests", "stream_name = 'news'"), answered.load());
  EXPECT_GE(db.count("client_responses", "stream_name = 'news' AND response_code = 404"), answered.load());
}

// A system token secret of the wrong size stops the start with its reason and stays
// as it is; with `admin_token` set no secret is needed and the server starts.
TEST(StartupE2e, DamagedSystemTokenSecretIsKeptAndStopsTheStart) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  ServerProcess damaged;
  damaged.write_settings(damaged.base_settings());
  std::filesystem::create_directories(damaged.data_dir());
  write_file(damaged.data_dir() / ".system_token_secret", "short");
  ServerProcess with_token;
  auto settings = with_token.base_settings();
  settings["admin_token"] = "operator-chosen-token";
  with_token.write_settings(settings);
  std::filesystem::create_directories(with_token.data_dir());
  write_file(with_token.data_dir() / ".system_token_secret", "short");
  damaged.start();
  with_token.start();

  auto st = damaged.wait(30s);
  ASSERT_TRUE(st) << "started despite the damaged secret";
  EXPECT_EQ(st->code, 1) << st->describe();
  const std::string reason =
      "System token secret /var/lib/pelorin/data/.system_token_secret holds 5 bytes instead of 32; refusing to start.";
  EXPECT_TRUE(contains(damaged.err(), reason)) << damaged.output();
  EXPECT_TRUE(contains(damaged.log_text(), reason));
  EXPECT_EQ(read_file(damaged.data_dir() / ".system_token_secret"), "short");
  EXPECT_FALSE(contains(damaged.out(), "Admin server starting"));

  ASSERT_TRUE(with_token.wait_for_stream_port()) << with_token.output();
  EXPECT_EQ(read_file(with_token.data_dir() / ".system_token_secret"), "short");
}

TEST(StartupE2e, SecondDefinitionOfANameStopsTheFirstRunBeforeReplacingIt) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  ServerProcess server;
  server.write_settings(server.base_settings());
  server.write_channels(nlohmann::json::array({
      channel("dup", "always_active", true, "hls://127.0.0.1:9/a/index.m3u8"),
      channel("dup", "always_active", true, "hls://127.0.0.1:9/b/index.m3u8"),
  }));
  server.start();
  ASSERT_TRUE(server.wait_for_stream_port());
  ASSERT_TRUE(wait_for_row(server, "INFO Streams loaded from file successfully"));
  const auto out = server.out();
  EXPECT_TRUE(contains(out, "Stream dup is defined more than once in channels.json; stopping the earlier definition"));
  EXPECT_FALSE(contains(out, "the earlier definition did not stop in time"));
  auto rows = stream_log_rows(server, "dup");
  EXPECT_EQ(std::count(rows.begin(), rows.end(), "INFO Stream registered"), 2);
  EXPECT_EQ(std::count(rows.begin(), rows.end(), "INFO Started always_active stream"), 2);
  EXPECT_TRUE(server.running());
}

}  // namespace
}  // namespace pelorin::test
