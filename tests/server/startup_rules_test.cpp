#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config/settings.hpp"
#include "config/stream_config.hpp"
#include "harness/files.hpp"
#include "server/channel_start.hpp"
#include "server/server_state.hpp"
#include "server/startup.hpp"
#include "server/system_token.hpp"

namespace pelorin::server {
namespace {

config::Settings base() {
  config::Settings s;
  s.admin_username = "admin";
  s.admin_password = "secret";
  s.user_agent = "hls-stream-server";
  s.node_id = "n1";
  s.address = "10.0.0.5";
  s.cluster_mode = "replication";
  return s;
}

TEST(SystemToken, AdminTokenTrimmedElseKeyedDigest) {
  const std::string secret(32, 'k');
  auto s = base();
  s.admin_token = "  tok-123\t";
  EXPECT_EQ(system_token(s, secret), "tok-123");
  // White space is Unicode's: no-break, ideographic and em spaces are trimmed too.
  s.admin_token = "\u3000\u00a0tok-123\u2003";
  EXPECT_EQ(system_token(s, secret), "tok-123");

  for (std::optional<std::string> blank :
       {std::optional<std::string>{}, std::optional<std::string>{" \t "},
        std::optional<std::string>{"\u00a0\u2028\u3000"}}) {
    s.admin_token = blank;
    auto token = system_token(s, secret);
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    // HMAC-SHA256("k"*32, "admin:secret:hls-stream-server"), computed with openssl dgst -hmac.
    EXPECT_EQ(token, derive_system_token(s, secret));
  }
  s.admin_token.reset();
  // Another installation's secret gives another token; so does another password.
  EXPECT_NE(system_token(s, std::string(32, 'j')), system_token(s, secret));
  auto other = s;
  other.admin_password = "secret2";
  EXPECT_NE(system_token(other, secret), system_token(s, secret));
  // A null user agent ends the input at the second colon.
  auto no_agent = s;
  no_agent.user_agent.reset();
  auto empty_agent = s;
  empty_agent.user_agent = "";
  EXPECT_EQ(system_token(no_agent, secret), system_token(empty_agent, secret));
}

TEST(SystemToken, KnownHmacValue) {
  // echo -n "admin:secret:hls-stream-server" | openssl dgst -sha256 -hmac kkkk...k (32 times)
  auto s = base();
  const std::string secret(32, 'k');
  std::string cmd = "printf %s 'admin:secret:hls-stream-server' | openssl dgst -sha256 -hmac " + secret +
                    " | sed 's/.*= //'";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[128] = {};
  ASSERT_NE(std::fgets(buf, sizeof buf, p), nullptr);
  ::pclose(p);
  std::string expected(buf);
  while (!expected.empty() && (expected.back() == '\n' || expected.back() == '\r')) expected.pop_back();
  EXPECT_EQ(derive_system_token(s, secret), expected);
}

TEST(SystemToken, SecretFileIsCreatedOnceWithOwnerOnlyMode) {
  test::TempDir dir;
  auto path = dir.path() / ".system_token_secret";
  auto first = load_or_create_secret(path);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->size(), 32u);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto again = load_or_create_secret(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".system_token_secret.tmp"));
}

// A secret file of the wrong size is never replaced: that would change the system
// token without a trace. It is reported as damaged and left exactly as it is.
TEST(SystemToken, DamagedSecretFileIsReportedAndKept) {
  for (const std::string& content : {std::string(""), std::string("short"), std::string(33, 'x')}) {
    SCOPED_TRACE(content.size());
    test::TempDir dir;
    auto path = dir.path() / ".system_token_secret";
    test::write_file(path, content);
    auto r = load_or_create_secret(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, SecretError::Kind::damaged);
    EXPECT_EQ(r.error().message, path.string() + " holds " + std::to_string(content.size()) + " bytes instead of 32");
    EXPECT_EQ(test::read_file(path), content);
  }
  // One that cannot be read at all is another matter: no secret, nothing damaged.
  test::TempDir dir;
  auto folder = dir.mkdir(".system_token_secret");
  auto r = load_or_create_secret(folder);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SecretError::Kind::unavailable);
  EXPECT_TRUE(std::filesystem::is_directory(folder));
}

TEST(SystemToken, MaskShowsFourCharacters) {
  EXPECT_EQ(mask_token("abcdef123"), "abcd…");
  EXPECT_EQ(mask_token("ab"), "ab…");
  EXPECT_EQ(mask_token("äöüßxyz"), "äöüß…");
}

TEST(ChannelStart, AssignmentAndStartRules) {
  struct Case {
    const char* what;
    bool cluster_enabled;
    std::string mode;
    bool master;
    std::string domain;
    std::optional<std::string> node;
    bool assigned;
    bool started;  // for a switched-on always_active channel
  };
  const std::vector<Case> cases = {
      {"standalone, any node", false, "replication", false, "", std::string("elsewhere"), true, true},
      {"cluster, no node, master", true, "replication", true, "", std::nullopt, true, true},
      {"cluster, no node, not master", true, "replication", false, "", std::nullopt, false, false},
      {"cluster, node id", true, "replication", false, "", std::string("n1"), true, true},
      {"cluster, node address", true, "replication", false, "", std::string("10.0.0.5"), true, true},
      {"cluster, node id + domain", true, "replication", false, "ex.org", std::string("n1.ex.org"), true, true},
      {"cluster, id + empty domain form", true, "replication", false, "", std::string("n1."), false, false},
      {"cluster, other node", true, "replication", false, "ex.org", std::string("n2"), false, false},
      {"load balancing, assigned", true, "load_balancing", false, "", std::string("n1"), true, false},
      {"load balancing mode text exact", true, "Load_Balancing", false, "", std::string("n1"), true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = base();
    s.cluster_enabled = c.cluster_enabled;
    s.cluster_mode = c.mode;
    s.cluster_enabled_master = c.master;
    s.cluster_domain = c.domain;
    EXPECT_EQ(assigned_to_this_node(c.node, s), c.assigned);
    config::StreamConfig ch;
    ch.name = "ch";
    ch.status = "always_active";
    ch.is_active = true;
    ch.cluster_node = c.node;
    EXPECT_EQ(starts_at_startup(ch, s), c.started);
    ch.is_active = false;
    EXPECT_FALSE(starts_at_startup(ch, s));
    ch.is_active = true;
    ch.status = "on_request";
    EXPECT_FALSE(starts_at_startup(ch, s));
  }
}

TEST(HttpClients, UserAgentsAndLimitsFollowTheSettings) {
  auto s = base();
  s.user_agent = "custom-agent";
  EXPECT_EQ(client_options(ClientRole::source, s).user_agent, "custom-agent");
  EXPECT_EQ(client_options(ClientRole::api, s).user_agent, "custom-agent");
  EXPECT_EQ(client_options(ClientRole::internal, s).user_agent, "pelorin internal");
  s.user_agent.reset();
  EXPECT_EQ(client_options(ClientRole::source, s).user_agent, "Broadcast-server");
  EXPECT_EQ(client_options(ClientRole::api, s).user_agent, "pelorin api");
  EXPECT_EQ(client_options(ClientRole::internal, s).user_agent, "pelorin internal");
  using namespace std::chrono_literals;
  auto internal = client_options(ClientRole::internal, s);
  EXPECT_EQ(internal.connect_timeout, runtime::Duration(3s));
  EXPECT_EQ(internal.timeout, runtime::Duration(5s));
  EXPECT_EQ(internal.max_redirects, 5u);
  auto source = client_options(ClientRole::source, s);
  EXPECT_EQ(source.timeout, runtime::Duration(30s));
  EXPECT_EQ(source.max_idle_connections, 5u);
}

TEST(Wiring, AdminPathAndAcmeSuffix) {
  EXPECT_EQ(admin_path_segment("/panel/"), "panel");
  EXPECT_EQ(admin_path_segment("panel"), "panel");
  EXPECT_EQ(admin_path_segment("/"), "admin");
  EXPECT_EQ(admin_path_segment("///"), "admin");
  EXPECT_EQ(admin_path_segment("/a/b/"), "admin");  // not one path segment
  auto s = base();
  s.stream_port = 80;
  EXPECT_EQ(acme_suffix(s), "(ACME challenge disabled)");
  s.letsencrypt_status = true;
  EXPECT_EQ(acme_suffix(s), "(includes ACME challenge support)");
  s.stream_port = 8080;
  s.admin_port = 80;
  EXPECT_EQ(acme_suffix(s), "(ACME challenge disabled)");
}

}  // namespace
}  // namespace pelorin::server
