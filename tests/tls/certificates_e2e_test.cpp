// Certificate management on the real binary: the challenge route on all three
// listeners (port 80 inside a network namespace of the test's own) and a manual upload
// that the HTTPS listener serves after the restart.
#include <gtest/gtest.h>

#include "harness/admin_client.hpp"
#include "harness/http_client.hpp"
#include "harness/netns.hpp"
#include "harness/paths.hpp"
#include "harness/server_process.hpp"
#include "harness/sqlite_reader.hpp"

namespace pelorin::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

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
  // The server's /tmp is a memory folder of its own, so the webroot it makes there
  // never reaches the host. A build folder below /tmp is bound back in from a
  // descriptor opened before the cover.
  const std::string build_dir = std::filesystem::path(pelorin_binary()).parent_path().string();
  const std::string private_tmp = "exec 9<'" + build_dir +
                                  "'; mount -t tmpfs -o mode=1777 tmpfs /tmp; case '" + build_dir +
                                  "' in /tmp/*) mkdir -p '" + build_dir + "' && mount --no-canonicalize --bind /proc/self/fd/9 '" +
                                  build_dir + "';; esac; exec 9<&-";
  ServerProcess server(ServerOptions{.netns = net.ns(0), .namespace_setup = private_tmp});
  ServerPorts ports = server.ports();
  ports.stream = 80;
  server.set_ports(ports);
  auto settings = server.base_settings();
  settings["letsencrypt_status"] = true;
  settings["letsencrypt_domain"] = "example.test";
  settings["letsencrypt_email"] = "ops@example.test";
  server.write_settings(settings);
  server.write_tls_certificate();
  server.start();
  ASSERT_TRUE(server.wait_for_admin_port()) << server.output();
  ASSERT_TRUE(server.wait_for_stream_port()) << server.output();
  EXPECT_TRUE(server.wait_for_output("Let's Encrypt ENABLED and properly configured!"));

  // The start-up made the challenge folder (mode 0755).
  const auto dir = server.namespace_path("/tmp/acme-challenge/.well-known/acme-challenge");
  ASSERT_TRUE(eventually([&] { return fs::is_directory(dir); }, 10s)) << server.output();
  EXPECT_EQ(fs::status(dir).permissions(), fs::perms(0755));
  const std::string token(43, 'T');
  write_file(dir / token, "token.thumbprint");

  // With certificate files the admin server speaks TLS as well.
  const std::vector<std::string> urls = {"https://127.0.0.1:" + std::to_string(server.ports().admin),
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

  // A link in place of the file, a name with a dot, and the token with a closing "/": declined everywhere.
  write_file(dir / ".." / "elsewhere", "secret");
  fs::create_symlink("../elsewhere", dir / "linked");
  for (const std::string& name : {std::string("linked"), std::string("token.txt"), token + "/"})
    for (const auto& r : fetch_all(name)) EXPECT_EQ(r.status, 404) << r.effective_url << " " << name;

  // The challenge folder opened to everybody is refused until it is ours alone again.
  fs::permissions(dir, fs::perms(0777));
  for (const auto& r : fetch_all(token)) EXPECT_EQ(r.status, 404) << r.effective_url;
  EXPECT_TRUE(server.wait_for_output("is writable by group or others"));
  fs::permissions(dir, fs::perms(0755));
  for (const auto& r : fetch_all(token)) EXPECT_EQ(r.status, 200) << r.effective_url;
}

TEST(CertificatesE2e, UploadedPairIsServedAfterTheRestart) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  TempDir records("pelorin-records");
  TempDir tools("pelorin-tools");
  TempDir pairs("pelorin-pairs");
  ServerProcess server(ServerOptions{.env = {{"PATH", stand_in_bin(tools, records.path()).string()}}});
  // No certificate yet: no HTTPS listener, the admin server on plain HTTP.
  server.write_settings(server.base_settings());
  server.start();
  ASSERT_TRUE(server.wait_for_admin_port()) << server.output();
  ASSERT_TRUE(server.wait_for_output("HTTPS Stream server skipped (no certificates found)")) << server.output();
  const std::string cookie = login(server);
  ASSERT_FALSE(cookie.empty());

  make_self_signed_certificate(pairs / "new.pem", pairs / "new.key", "uploaded.test", 90);
  make_self_signed_certificate(pairs / "other.pem", pairs / "other.key", "other.test", 90);

  // A mismatched pair: refused, nothing changed, no reload.
  nlohmann::json mismatched = {{"certificate", read_file(pairs / "new.pem")}, {"private_key", read_file(pairs / "other.key")}};
  auto refused = admin_request(server, "POST", "/api/ssl/upload-manual", mismatched.dump(), {{"Cookie", cookie}});
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.json()["message"],
            "Internal Server Error: Certificate and private key do not match: Certificate and private key do not match");
  EXPECT_FALSE(fs::exists(server.config_dir() / "ssl" / "cert.pem"));
  EXPECT_TRUE(read_lines(records.path() / "systemctl-record").empty());

  nlohmann::json upload = {{"certificate", read_file(pairs / "new.pem")}, {"private_key", read_file(pairs / "new.key")}};
  auto r = admin_request(server, "POST", "/api/ssl/upload-manual", upload.dump(), {{"Cookie", cookie}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["cert_path"], "/etc/pelorin/ssl/cert.pem");
  EXPECT_EQ(r.json()["key_path"], "/etc/pelorin/ssl/key.pem");
  EXPECT_EQ(fs::status(server.config_dir() / "ssl" / "key.pem").permissions(), fs::perms(0600));
  EXPECT_EQ(fs::status(server.config_dir() / "ssl" / "cert.pem").permissions(), fs::perms(0644));
  // The unit has no reload action: the restart follows.
  ASSERT_TRUE(eventually([&] { return read_lines(records.path() / "systemctl-record").size() == 2; }, 10s));
  EXPECT_EQ(read_lines(records.path() / "systemctl-record"),
            (std::vector<std::string>{"reload pelorin", "restart pelorin"}));
  EXPECT_TRUE(eventually([&] { return system_rows(server, "INFO", "Server restart initiated for SSL reload") == 1; }, 10s));

  // What the service manager's restart would do: the next start serves the new pair.
  server.stop();
  server.start();
  ASSERT_TRUE(server.wait_for_output("HTTPS Stream server successfully bound")) << server.output();
  EXPECT_NE(served_subject(server.ports().stream_ssl).find("uploaded.test"), std::string::npos);
}

}  // namespace
}  // namespace pelorin::test
