/*
 * Runs small shell commands in place of the real server to check how the harness starts, observes,
 * stops and restarts a process. Settings, channels and tools are written into the test's own
 * folders before start(), the process sees them at the fixed paths, and the test reads back its
 * output, database and log. Further tests cover the generated certificates and the base settings,
 * and these need no running process.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include "harness/files.hpp"
#include "harness/server_process.hpp"

namespace pelorin::test {
namespace {

// A stand-in for the server that shows what it sees of the fixed folders.
constexpr const char* kInspect = R"SH(
echo "settings: $(cat /etc/pelorin/settings.json | tr -d ' \n')"
echo "channels: $(cat /etc/pelorin/channels.json | tr -d ' \n')"
echo "cwd: $(pwd)"
echo "no_color: $NO_COLOR"
echo "extra: $HARNESS_EXTRA"
mkdir -p /var/lib/pelorin/data && echo db > /var/lib/pelorin/data/data.db
echo "line one" >> /var/log/pelorin/log-server.log
ls /usr/lib/pelorin/bin
echo "error text" >&2
)SH";

TEST(ServerProcess, BindsTemporaryFoldersOverTheFixedOnes) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  ServerProcess server({.binary = "/bin/sh", .args = {"-c", kInspect}, .env = {{"HARNESS_EXTRA", "yes"}}});
  server.write_settings({{"k", 1}});
  server.write_channels(nlohmann::json::array());
  // The file is never run; the script's listing of /usr/lib/pelorin/bin has to show its name,
  // which proves that the tools folder is bound there too.
  write_file(server.tools_dir() / "ffmpeg", "#!/bin/sh\n");
  server.start();
  auto st = server.wait(20s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->success()) << server.output();
  const auto out = server.out();
  // The script strips spaces and newlines with tr, so the comparison holds however the settings
  // file is indented.
  EXPECT_NE(out.find("settings: {\"k\":1}"), std::string::npos) << out;
  EXPECT_NE(out.find("channels: []"), std::string::npos) << out;
  EXPECT_NE(out.find("cwd: " + server.work_dir().string()), std::string::npos) << out;
  EXPECT_NE(out.find("no_color: 1"), std::string::npos) << out;
  EXPECT_NE(out.find("extra: yes"), std::string::npos) << out;
  EXPECT_NE(out.find("ffmpeg"), std::string::npos) << out;
  EXPECT_EQ(server.err(), "error text\n");
  // What the program wrote landed in this test's folders, not in the host's.
  EXPECT_EQ(read_file(server.db_path()), "db\n");
  EXPECT_EQ(server.log_text(), "line one\n");
  // The host may have a log of its own at this path, so existence alone is no failure; only a file
  // holding exactly the script's line would show that the write escaped.
  EXPECT_FALSE(std::filesystem::exists("/var/log/pelorin/log-server.log") &&
               read_file("/var/log/pelorin/log-server.log") == "line one\n");
}

TEST(ServerProcess, StopSendsSigtermAndReportsHowItEnded) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  // With exec, sleep takes over the shell's process, so the signal reaches it directly and the
  // recorded end is that of sleep. Waiting for "started" first makes sure the shell is already
  // running when stop() is called.
  ServerProcess server({.binary = "/bin/sh", .args = {"-c", "echo started; exec sleep 60"}});
  server.start();
  ASSERT_TRUE(server.wait_for_output("started", 10s));
  EXPECT_TRUE(server.running());
  auto st = server.stop();
  EXPECT_EQ(st.signal, SIGTERM) << st.describe();
  EXPECT_FALSE(server.running());
}

TEST(ServerProcess, RestartsOnTheSameFolders) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  ServerProcess server({.binary = "/bin/sh", .args = {"-c", "echo run >> /var/log/pelorin/log-server.log"}});
  server.start();
  ASSERT_TRUE(server.wait(20s));
  server.start();
  ASSERT_TRUE(server.wait(20s));
  // Two lines mean the second run appended to the first run's log; fresh folders on restart would
  // leave only one.
  EXPECT_EQ(server.log_text(), "run\nrun\n");
}

TEST(ServerProcess, WaitForPortGivesUpWhenTheServerEnds) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  ServerProcess server({.binary = "/bin/false"});
  server.start();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(server.wait_for_admin_port(20s));
  // /bin/false exits at once with code 1, so the wait has to notice the end of the process.
  // Finishing under 10 s, half of the time allowed, shows that it did not just run out its 20 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(server.wait(5s)->code, 1);
}

TEST(Certificates, SelfSignedCertificatesHaveTheAskedValidity) {
  TempDir dir;
  auto end_date = [&](const char* name) {
    auto r = run_command({"openssl", "x509", "-in", (dir / name).string(), "-noout", "-checkend", "0"}, 20s);
    return r.status.code;  // 0: still valid, 1: expired
  };
  make_self_signed_certificate(dir / "good.pem", dir / "good.key", "127.0.0.1", 10);
  // The negative validity puts the end date in the past, so checkend exits with 1, while the 10
  // above leaves it ahead and gives 0.
  make_self_signed_certificate(dir / "old.pem", dir / "old.key", "127.0.0.1", -3);
  EXPECT_EQ(end_date("good.pem"), 0);
  EXPECT_EQ(end_date("old.pem"), 1);
  // The key belongs to the certificate.
  auto cert_key = run_command({"openssl", "x509", "-in", (dir / "good.pem").string(), "-noout", "-pubkey"}, 20s);
  auto key_pub = run_command({"openssl", "pkey", "-in", (dir / "good.key").string(), "-pubout"}, 20s);
  EXPECT_EQ(cert_key.out, key_pub.out);

  ServerProcess server;
  server.write_tls_certificate();
  EXPECT_TRUE(std::filesystem::exists(server.config_dir() / "ssl" / "cert.pem"));
  EXPECT_TRUE(std::filesystem::exists(server.config_dir() / "ssl" / "key.pem"));
}

TEST(ServerProcess, BaseSettingsCarryTheRequiredKeysAndDistinctPorts) {
  ServerProcess server;
  auto s = server.base_settings();
  for (const char* key : {"address", "admin_path", "admin_port", "stream_port", "stream_port_ssl", "log_rotation_days",
                          "log_rotation_stats", "admin_username", "admin_password", "token_api_url", "allow_no_token",
                          "disk_limit", "archive_path"}) {
    EXPECT_TRUE(s.contains(key)) << key;
  }
  // Inequality is not transitive, so all three pairs are compared.
  EXPECT_NE(s["admin_port"], s["stream_port"]);
  EXPECT_NE(s["stream_port"], s["stream_port_ssl"]);
  EXPECT_NE(s["admin_port"], s["stream_port_ssl"]);
  EXPECT_EQ(server.admin_url("/api/x"), "http://127.0.0.1:" + std::to_string(server.ports().admin) + "/api/x");
}

}  // namespace
}  // namespace pelorin::test
