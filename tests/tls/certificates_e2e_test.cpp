// Certificate management on the real binary: the challenge route on all three
// listeners (port 80 inside a network namespace of the test's own) and a manual upload
// that the HTTPS listener serves after the restart. The webroot and certbot's folders
// are the test's, put in place in the server's private mount namespace.
#include <fstream>

#include <gtest/gtest.h>

#include "harness/http_client.hpp"
#include "harness/netns.hpp"
#include "harness/server_process.hpp"
#include "harness/sqlite_reader.hpp"

namespace pelorin::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

HttpResponse admin_call(const ServerProcess& server, std::string method, std::string_view path,
                        std::optional<std::string> body = std::nullopt, Headers headers = {}) {
  HttpRequest req;
  req.method = std::move(method);
  req.url = server.admin_url(path);
  req.body = std::move(body);
  req.headers = std::move(headers);
  if (req.body) req.headers.emplace_back("Content-Type", "application/json");
  return http_request(req);
}

std::string login_cookie(const ServerProcess& server) {
  auto r = admin_call(server, "POST", "/api/auth", R"({"username":"admin","password":"test-password"})");
  if (r.status != 200 || !r.header("set-cookie")) return {};
  auto set = *r.header("set-cookie");
  return set.substr(0, set.find(';'));
}

std::int64_t rows_of(const ServerProcess& server, const std::string& level, const std::string& message) {
  SqliteReader db(server.db_path());
  return db.count("system_logs", "level = ?1 AND message = ?2", {level, message});
}

// PATH for the server: what the launcher needs, and stand-in systemctl and certbot that
// record their argument lists in `record_dir` (a folder the host sees). systemctl's
// reload exits 1, as it does for a unit without a reload action.
fs::path stand_in_bin(const TempDir& dir, const fs::path& record_dir) {
  const auto bin = dir.path() / "bin";
  fs::create_directories(bin);
  for (const char* tool : {"mkdir", "mount", "sh", "cat", "cp"}) fs::create_symlink(std::string("/bin/") + tool, bin / tool);
  write_file(bin / "systemctl", "#!/bin/sh\necho \"$*\" >> '" + (record_dir / "systemctl-record").string() +
                                    "'\n[ \"$1\" = reload ] && exit 1\nexit 0\n");
  write_file(bin / "certbot", "#!/bin/sh\necho \"$*\" >> '" + (record_dir / "certbot-record").string() +
                                  "'\n[ \"$1\" = --version ] && echo certbot 2.1.0\nexit 0\n");
  for (const char* tool : {"systemctl", "certbot"}) fs::permissions(bin / tool, fs::perms::owner_all);
  return bin;
}

std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The subject of the certificate a TLS listener presents.
std::string served_subject(std::uint16_t port) {
  auto r = run_command({"sh", "-c",
                        "openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                            " </dev/null 2>/dev/null | openssl x509 -noout -subject"},
                       30s);
  return r.out;
}

TEST(CertificatesE2e, ChallengeServedOnAllThreeListeners) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  PELORIN_REQUIRE_NETNS();
  TestNetwork net(1);
  TempDir webroot("pelorin-webroot");
  TempDir records("pelorin-records");
  TempDir tools("pelorin-tools");
  ServerProcess server(ServerOptions{
      .env = {{"PATH", stand_in_bin(tools, records.path()).string()}},
      .netns = net.ns(0),
      .folders = {"/tmp/acme-challenge=" + webroot.path().string()},
  });
  auto settings = server.base_settings();
  settings["stream_port"] = 80;
  settings["letsencrypt_status"] = true;
  settings["letsencrypt_domain"] = "example.test";
  settings["letsencrypt_email"] = "ops@example.test";
  ServerPorts ports = server.ports();
  ports.stream = 80;
  server.set_ports(ports);
  server.write_settings(settings);
  server.write_tls_certificate();
  server.start();
  ASSERT_TRUE(server.wait_for_admin_port()) << server.output();
  ASSERT_TRUE(server.wait_for_stream_port()) << server.output();

  // The start-up made the challenge folder in the webroot (mode 0755).
  const auto dir = webroot.path() / ".well-known" / "acme-challenge";
  ASSERT_TRUE(eventually([&] { return fs::is_directory(dir); }, 10s)) << server.output();
  EXPECT_EQ(fs::status(dir).permissions(), fs::perms(0755));
  EXPECT_TRUE(server.wait_for_log("Let's Encrypt ENABLED and properly configured!"));
  const std::string token(43, 'T');
  write_file(dir / token, "token.thumbprint");

  const std::vector<std::string> urls = {"http://127.0.0.1:" + std::to_string(server.ports().admin),
                                         "http://127.0.0.1:80",
                                         "https://127.0.0.1:" + std::to_string(server.ports().stream_ssl)};
  auto fetch_all = [&](const std::string& name) {
    return run_in_netns(net.ns(0), [&] {
      std::vector<HttpResponse> out;
      for (const auto& base : urls) out.push_back(http_get(base + "/.well-known/acme-challenge/" + name));
      return out;
    });
  };
  for (const auto& r : fetch_all(token)) {
    EXPECT_EQ(r.status, 200) << r.effective_url << " " << r.error;
    EXPECT_EQ(r.body, "token.thumbprint") << r.effective_url;
    EXPECT_EQ(r.header("x-acme-challenge").value_or(""), "served") << r.effective_url;
  }

  // A link in place of the file, and a name with a dot: declined everywhere.
  write_file(webroot.path() / "elsewhere", "secret");
  fs::create_symlink(webroot.path() / "elsewhere", dir / "linked");
  for (const char* name : {"linked", "token.txt"})
    for (const auto& r : fetch_all(name)) EXPECT_EQ(r.status, 404) << r.effective_url << " " << name;

  // The webroot opened to everybody is refused until it is ours alone again.
  fs::permissions(dir, fs::perms(0777));
  for (const auto& r : fetch_all(token)) EXPECT_EQ(r.status, 404) << r.effective_url;
  EXPECT_TRUE(server.wait_for_log("is writable by group or others"));
  fs::permissions(dir, fs::perms(0755));
  for (const auto& r : fetch_all(token)) EXPECT_EQ(r.status, 200) << r.effective_url;
}

TEST(CertificatesE2e, UploadedPairIsServedAfterTheRestart) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  TempDir records("pelorin-records");
  TempDir tools("pelorin-tools");
  TempDir pairs("pelorin-pairs");
  ServerProcess server(ServerOptions{.env = {{"PATH", stand_in_bin(tools, records.path()).string()}}});
  server.write_settings(server.base_settings());
  server.write_tls_certificate("first.test");
  server.start();
  ASSERT_TRUE(server.wait_for_admin_port()) << server.output();
  ASSERT_TRUE(server.wait_for_output("HTTPS Stream server successfully bound")) << server.output();
  EXPECT_NE(served_subject(server.ports().stream_ssl).find("first.test"), std::string::npos);
  const std::string cookie = login_cookie(server);
  ASSERT_FALSE(cookie.empty());

  make_self_signed_certificate(pairs / "new.pem", pairs / "new.key", "uploaded.test", 90);
  make_self_signed_certificate(pairs / "other.pem", pairs / "other.key", "other.test", 90);
  const std::string before_cert = read_file(server.config_dir() / "ssl" / "cert.pem");

  // A mismatched pair: refused, nothing changed, no reload.
  nlohmann::json mismatched = {{"certificate", read_file(pairs / "new.pem")}, {"private_key", read_file(pairs / "other.key")}};
  auto refused = admin_call(server, "POST", "/api/ssl/upload-manual", mismatched.dump(), {{"Cookie", cookie}});
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.json()["message"],
            "Internal Server Error: Certificate and private key do not match: Certificate and private key do not match");
  EXPECT_EQ(read_file(server.config_dir() / "ssl" / "cert.pem"), before_cert);
  EXPECT_TRUE(lines_of(records.path() / "systemctl-record").empty());

  nlohmann::json upload = {{"certificate", read_file(pairs / "new.pem")}, {"private_key", read_file(pairs / "new.key")}};
  auto r = admin_call(server, "POST", "/api/ssl/upload-manual", upload.dump(), {{"Cookie", cookie}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["cert_path"], "/etc/pelorin/ssl/cert.pem");
  EXPECT_EQ(r.json()["key_path"], "/etc/pelorin/ssl/key.pem");
  EXPECT_EQ(fs::status(server.config_dir() / "ssl" / "key.pem").permissions(), fs::perms(0600));
  EXPECT_EQ(fs::status(server.config_dir() / "ssl" / "cert.pem").permissions(), fs::perms(0644));
  // The unit has no reload action: the restart follows.
  ASSERT_TRUE(eventually([&] { return lines_of(records.path() / "systemctl-record").size() == 2; }, 10s));
  EXPECT_EQ(lines_of(records.path() / "systemctl-record"),
            (std::vector<std::string>{"reload pelorin", "restart pelorin"}));
  EXPECT_EQ(rows_of(server, "INFO", "Server restart initiated for SSL reload"), 1);

  // What the service manager's restart would do: the next start serves the new pair.
  server.stop();
  server.start();
  ASSERT_TRUE(server.wait_for_output("HTTPS Stream server successfully bound")) << server.output();
  EXPECT_NE(served_subject(server.ports().stream_ssl).find("uploaded.test"), std::string::npos);
}

}  // namespace
}  // namespace pelorin::test
