// How this node reaches and recognises members: the scheme of a member request
// across broken handshakes and restarts, against a listener on loopback that breaks
// the handshake and answers plain http; what a failed name look-up does to a
// member's addresses; and the one membership rule for the master's fallback host.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <filesystem>
#include <fstream>

#include "cluster/node_address.hpp"
#include "harness/files.hpp"
#include "http/client.hpp"
#include "runtime/runtime.hpp"
#include "support/process_config.hpp"

namespace pelorin::cluster {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using boost::asio::ip::make_address;

constexpr const char* kPath = "/api/cluster/internal/node-info";

// Whoever sits at a member's address and breaks the handshake: a TLS hello is cut
// off at once, a plain http request is answered and counted.
class HandshakeBreaker {
 public:
  HandshakeBreaker() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("listener");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~HandshakeBreaker() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  int plain_requests() const { return plain_; }
  int tls_hellos() const { return hellos_; }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string got;
      char buf[4096];
      for (int i = 0; i < 100 && got.find("\r\n\r\n") == std::string::npos; ++i) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 50) <= 0) continue;
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
        if (static_cast<unsigned char>(got[0]) == 0x16) break;
      }
      if (!got.empty() && static_cast<unsigned char>(got[0]) == 0x16) {
        ++hellos_;
      } else if (got.find("\r\n\r\n") != std::string::npos) {
        ++plain_;
        const std::string body = R"({"node_id":"n2"})";
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> plain_{0}, hellos_{0};
  std::thread thread_;
};

class MemberSchemeTest : public ::testing::Test {
 protected:
  MemberSchemeTest() : paths_(test::install_process_config()), rt_(2), dir_("pelorin-schemes") {
    rt_.start();
    client_ = http::Client::create(rt_.executor(), {.user_agent = "pelorin internal"}).value();
    set_own_certificate(false);
  }
  ~MemberSchemeTest() override {
    set_own_certificate(false);
    rt_.stop();
    rt_.join();
  }
  void set_own_certificate(bool present) {
    fs::create_directories(paths_.ssl_dir);
    for (const char* name : {"cert.pem", "key.pem"}) {
      if (present) {
        std::ofstream(paths_.ssl_dir / name) << "x";
      } else {
        fs::remove(paths_.ssl_dir / name);
      }
    }
  }
  http::ClientResult<http::ClientResponse> ask(MemberSchemes& schemes) {
    http::ClientRequest req;
    req.method = "GET";
    req.timeout = 2s;
    return rt_.block_on(member_request(*client_, req, "127.0.0.1", member_.port(), kPath, schemes));
  }
  int plain_requests() const { return member_.plain_requests(); }
  fs::path record() const { return dir_.path() / "cluster_https_members"; }

  const config::ConfigPaths& paths_;
  runtime::Runtime rt_;
  test::TempDir dir_;
  HandshakeBreaker member_;  // a member's address, taken by whoever breaks the handshake
  std::optional<http::Client> client_;
};

// With a certificate of its own, a node whose first handshake is broken (here by a
// listener that speaks plain http) never sends the request in the clear: not on the
// first try, not on later ones.
TEST_F(MemberSchemeTest, ABrokenHandshakeNeverMovesANodeWithACertificateToHttp) {
  set_own_certificate(true);
  MemberSchemes schemes(record());
  for (int i = 0; i < 3; ++i) {
    auto reply = ask(schemes);
    EXPECT_FALSE(reply) << "attempt " << i << " got an answer";
    EXPECT_EQ(member_.tls_hellos(), i + 1);
    EXPECT_EQ(plain_requests(), 0) << "attempt " << i << " went over plain http";
  }
  EXPECT_FALSE(fs::exists(record()));
}

// A node without a certificate in a cluster where no member has spoken https talks
// plain http, and that is never recorded. Once a member has answered over https, the
// record survives a restart (a new record read from the same file) and no request
// goes over plain http again, however the handshake fails.
TEST_F(MemberSchemeTest, OnceAMemberAnsweredOverHttpsNoRequestGoesOverHttpAcrossARestart) {
  {
    MemberSchemes schemes(record());
    auto reply = ask(schemes);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(plain_requests(), 1);
    EXPECT_EQ(member_.tls_hellos(), 0);
    EXPECT_FALSE(schemes.https_answered());
    EXPECT_FALSE(fs::exists(record()));  // a plain answer leaves nothing behind
    EXPECT_EQ(schemes.first_scheme(false), "http");
    EXPECT_EQ(schemes.first_scheme(true), "https");

    // Another member answers over https.
    EXPECT_TRUE(schemes.answered("node3.example", "https"));
    EXPECT_FALSE(schemes.answered("node3.example", "https"));
    EXPECT_FALSE(schemes.answered("node4.example", "http"));
    ASSERT_TRUE(schemes.save());
    EXPECT_EQ(schemes.first_scheme(false), "https");
    for (int i = 0; i < 3; ++i) {
      EXPECT_FALSE(ask(schemes)) << i;
      EXPECT_EQ(member_.tls_hellos(), i + 1);
      EXPECT_EQ(plain_requests(), 1) << "attempt " << i << " went over plain http";
    }
  }
  // The restart.
  MemberSchemes after(record());
  EXPECT_TRUE(after.https_answered());
  EXPECT_EQ(after.first_scheme(false), "https");
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(ask(after)) << i;
    EXPECT_EQ(member_.tls_hellos(), 4 + i);
    EXPECT_EQ(plain_requests(), 1) << "attempt " << i << " after the restart went over plain http";
  }

  // A record that cannot be read counts as https having answered.
  fs::remove(record());
  fs::create_directory(record());
  MemberSchemes unreadable(record());
  EXPECT_EQ(unreadable.first_scheme(false), "https");
}

TEST(MemberSchemeRule, RetryFollowsWhatIsKnown) {
  using http::ClientErrorKind;
  http::ClientError broken{ClientErrorKind::tls, "x"};
  http::ClientError dropped{ClientErrorKind::transport, "x"};
  EXPECT_FALSE(may_try_other_scheme(broken, "https", true));   // certificates known: never down
  EXPECT_TRUE(may_try_other_scheme(broken, "https", false));   // a cluster without any
  EXPECT_TRUE(may_try_other_scheme(dropped, "http", true));    // up to https always
}

// ---- name look-ups ----

TEST(MemberLookup, ResultCodes) {
  EXPECT_EQ(lookup_kind(0), NameLookup::Kind::answered);
  EXPECT_EQ(lookup_kind(EAI_NONAME), NameLookup::Kind::no_such_name);
#ifdef EAI_NODATA
  EXPECT_EQ(lookup_kind(EAI_NODATA), NameLookup::Kind::no_such_name);
#endif
  for (int rc : {EAI_AGAIN, EAI_FAIL, EAI_MEMORY, EAI_SYSTEM}) EXPECT_EQ(lookup_kind(rc), NameLookup::Kind::failed) << rc;
}

class MemberLookupTest : public ::testing::Test {
 protected:
  MemberLookupTest() : rt_(2) {
    rt_.start();
    MemberAddresses::instance().clear();
    MemberAddresses::instance().set_resolver([this](const std::string& host) {
      std::lock_guard lock(mu_);
      ++asked_[host];
      return next_;
    });
    auto s = std::make_shared<config::Settings>();
    s->cluster_servers = {{"node2", "member.example", true}};
    settings_ = s;
  }
  ~MemberLookupTest() override {
    MemberAddresses::instance().set_resolver({});
    MemberAddresses::instance().clear();
    rt_.stop();
    rt_.join();
  }
  void answer(NameLookup next) {
    {
      std::lock_guard lock(mu_);
      next_ = std::move(next);
    }
    rt_.block_on(MemberAddresses::instance().refresh(settings_));
  }
  bool admits(const char* ip) const { return is_cluster_peer(*settings_, make_address(ip)); }

  runtime::Runtime rt_;
  std::mutex mu_;
  NameLookup next_;
  std::map<std::string, int> asked_;
  config::SettingsPtr settings_;
};

TEST_F(MemberLookupTest, NoSuchNameDropsTheAddressesAndAFailureKeepsThemForABoundedTime) {
  using Kind = NameLookup::Kind;
  auto& dir = MemberAddresses::instance();
  answer({Kind::answered, {make_address("10.0.0.5")}});
  EXPECT_TRUE(admits("10.0.0.5"));

  // A look-up that fails keeps the last answer, but not past the bound.
  answer({Kind::failed, {}});
  EXPECT_TRUE(admits("10.0.0.5"));
  const auto now = MemberAddresses::Clock::now();
  EXPECT_EQ(dir.addresses_of("member.example", now + MemberAddresses::kKeepWithoutAnswer - 1s).size(), 1u);
  EXPECT_TRUE(dir.addresses_of("member.example", now + MemberAddresses::kKeepWithoutAnswer).empty());

  // "No such name": gone at once.
  answer({Kind::answered, {make_address("10.0.0.5")}});
  EXPECT_TRUE(admits("10.0.0.5"));
  answer({Kind::no_such_name, {}});
  EXPECT_FALSE(admits("10.0.0.5"));
  EXPECT_TRUE(dir.addresses_of("member.example").empty());
  // A failure after it brings nothing back.
  answer({Kind::failed, {}});
  EXPECT_FALSE(admits("10.0.0.5"));
  // A new answer admits again.
  answer({Kind::answered, {make_address("10.0.0.6")}});
  EXPECT_TRUE(admits("10.0.0.6"));
  EXPECT_FALSE(admits("10.0.0.5"));
  EXPECT_EQ(asked_["member.example"], 6);
}

// ---- the master's fallback host ----

TEST_F(MemberLookupTest, TheMastersFallbackHostIsOneRuleForLookUpsAndAdmission) {
  using Kind = NameLookup::Kind;
  struct Case {
    const char* name;
    bool master;
    std::vector<config::SlaveServer> servers;
    std::vector<std::pair<std::string, bool>> hosts;  // looked up, loopback admitted
    bool admits_loopback;
    bool admits_other;
  };
  const std::vector<Case> cases = {
      {"node, master by cluster_domain", false, {}, {{"master.example", false}}, false, true},
      {"node, master listed", false, {{"node9", "master.example", true}}, {{"master.example", true}}, true, true},
      {"master", true, {}, {}, false, false},
      {"master with a member", true, {{"node2", "master.example", true}}, {{"master.example", true}}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = std::make_shared<config::Settings>();
    s->cluster_enabled_master = c.master;
    s->cluster_master_id = "node9";
    s->cluster_domain = "master.example";
    s->cluster_servers = c.servers;
    settings_ = s;
    std::vector<std::pair<std::string, bool>> hosts;
    for (const auto& m : member_hosts(*s)) hosts.emplace_back(m.host, m.loopback_admitted);
    EXPECT_EQ(hosts, c.hosts);
    MemberAddresses::instance().clear();
    answer({Kind::answered, {make_address("127.0.0.9"), make_address("10.0.0.7")}});
    EXPECT_EQ(admits("127.0.0.9"), c.admits_loopback);
    EXPECT_EQ(admits("::ffff:127.0.0.9"), c.admits_loopback);
    EXPECT_EQ(admits("10.0.0.7"), c.admits_other);
  }
}

}  // namespace
}  // namespace pelorin::cluster
