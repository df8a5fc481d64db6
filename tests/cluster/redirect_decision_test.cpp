// The viewer redirect's decision against a real SQLite database, the shared
// assignment cache and node table: where a request is served, the reply it is
// sent away with, and what the log shows of it.
#include <gtest/gtest.h>

#include "support/process_config.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cluster/redirect.hpp"
#include "db/cluster.hpp"
#include "db/database.hpp"
#include "db/db_test_support.hpp"
#include "harness/files.hpp"
#include "db/pool.hpp"
#include "runtime/runtime.hpp"

namespace pelorin::cluster {
namespace {

using namespace std::chrono_literals;
using Decision = std::expected<std::optional<http::Response>, http::Rejection>;

// std::get throws std::bad_variant_access when the reply carries another kind of body, which fails
// the test instead of comparing wrong text.
std::string body_text(const http::Response& r) { return std::string(std::get<http::SharedBody>(r.body).view()); }

// The decision must hold an error, so callers assert that first. A rejection without a custom
// reason yields a marker text that no expected message equals.
std::string rejection_text(const Decision& d) {
  const auto* reason = d.error().find(http::RejectionKind::custom);
  return reason ? reason->message : std::string("<no custom reason>");
}

// Calls the decision directly, with no listener in between. Tests edit settings_, the cache and
// the node table as plain values without taking locks; that works because the fixture starts no
// task that uses them and decide() returns only when the decision is complete.
class RedirectEnv : public ::testing::Test {
 protected:
  RedirectEnv() : rt_(2), dir_("pelorin-redirect") {
    rt_.start();
    auto db = rt_.block_on(db::init_db(dir_.path() / "data", dir_.path() / ".env"));
    EXPECT_TRUE(db.has_value());
    db_ = std::make_shared<db::Database>(std::move(*db));
    auto st = std::make_shared<server::ServerState>();
    st->streams = std::make_shared<server::StreamMap>();
    st->db = db_;
    st->pool = db_->pool;
    st->stream_assignments = std::make_shared<server::RwLocked<std::map<std::string, db::StreamAssignment>>>();
    st->known_nodes = std::make_shared<server::RwLocked<std::map<std::string, db::ClusterNode>>>();
    state_ = st;

    settings_.cluster_enabled = true;
    settings_.cluster_enabled_master = false;
    settings_.cluster_mode = "load_balancing";
    settings_.node_id = "node1";
    settings_.address = "10.0.0.1";
    settings_.stream_port = 8080;
    settings_.stream_port_ssl = 8443;
    settings_.cluster_servers = {config::SlaveServer{.id = "node2", .address = "10.0.0.2", .cluster_enabled_slave = true}};
    // node2 is live from the start, so a test that only caches an assignment to it gets a
    // redirect.
    live("node2");

    sink_ = std::make_shared<db::testing::CaptureSink>();
    auto logger = std::make_shared<spdlog::logger>("redirect-test", sink_);
    // Debug level lets the sink see the detailed lines of the decision, which several tests count.
    logger->set_level(spdlog::level::debug);
    previous_ = spdlog::default_logger();
    spdlog::set_default_logger(logger);
  }
  ~RedirectEnv() override {
    rt_.block_on(db::close_db(*db_));
    rt_.stop();
    rt_.join();
    // The earlier logger comes back after the runtime has joined, so what shutdown logs still
    // lands in the sink and not in another test's output.
    spdlog::set_default_logger(previous_);
  }

  // Fills the in-memory cache only. store() writes the same assignment to the database only, which
  // lets a test tell which of the two sources was asked.
  void cache(std::string stream, std::string primary) {
    db::StreamAssignment a{.stream_name = stream, .assigned_nodes = {primary}, .primary_node = primary,
                           .home_node = primary, .assignment_mode = "load_balancing"};
    state_->stream_assignments->value[stream] = a;
  }
  void live(std::string id, bool active = true, std::chrono::seconds age = 1s) {
    db::ClusterNode n{.id = id, .address = "x", .is_active = active};
    n.last_heartbeat = std::chrono::system_clock::now() - age;
    state_->known_nodes->value[id] = n;
  }
  void store(std::string stream, std::string primary) {
    db::StreamAssignment a{.stream_name = stream, .assigned_nodes = {primary}, .primary_node = primary,
                           .home_node = primary, .assignment_mode = "load_balancing"};
    // ASSERT_TRUE returns from the enclosing function on failure, so this helper has to return
    // void.
    ASSERT_TRUE(rt_.block_on(db::upsert_stream_assignment(db_->pool, a)));
  }

  Decision decide(std::string stream, viewer::ViewerQuery q, std::string kind, std::string path) {
    // Each call gets its own copy of the settings, so edits made between two calls affect the next
    // decision. The result has three forms: an error is a rejection, an empty optional means serve
    // here, and a response is the redirect.
    auto s = std::make_shared<config::Settings>(settings_);
    return rt_.block_on(check_cluster_redirect(s, std::move(stream), std::move(q), std::move(kind),
                                               std::move(path), state_));
  }
  // The Location of a redirect; a failure when the decision is anything else.
  std::string location(std::string stream, viewer::ViewerQuery q, std::string kind, std::string path) {
    auto d = decide(std::move(stream), std::move(q), std::move(kind), std::move(path));
    if (!d || !*d) {
      // ADD_FAILURE is used because the fatal ASSERT macros cannot appear in a function that
      // returns a value. The empty string then fails the caller's comparison too.
      ADD_FAILURE() << "not a redirect";
      return {};
    }
    return std::string((*d)->headers.get("Location").value_or(""));
  }
  // The order matters: *d may be read only when d holds a value. A rejection therefore counts as
  // not served here, just like a redirect.
  bool served_here(const Decision& d) { return d && !*d; }

  runtime::Runtime rt_;
  pelorin::test::TempDir dir_;
  std::shared_ptr<db::Database> db_;
  std::shared_ptr<server::ServerState> state_;
  config::Settings settings_;
  std::shared_ptr<db::testing::CaptureSink> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

viewer::ViewerQuery token(std::string t) {
  viewer::ViewerQuery q;
  q.token = std::move(t);
  return q;
}

TEST_F(RedirectEnv, AChannelOfAnotherLiveNodeGetsTheFullRedirectReply) {
  cache("news", "node2");
  auto d = decide("news", token("tok123"), "playlist", "news/index.m3u8");
  ASSERT_TRUE(d && *d);
  const http::Response& r = **d;
  EXPECT_EQ(r.status, 302u);
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& h : r.headers) headers.emplace_back(h.name, h.value);
  // Comparing the whole list in order also catches a surplus, missing or moved header, which
  // single lookups would miss.
  EXPECT_EQ(headers, (std::vector<std::pair<std::string, std::string>>{
                         {"Location", "http://10.0.0.2:8080/news/index.m3u8?token=tok123"},
                         {"X-Cluster-Redirect", "true"},
                         {"X-Target-Node", "node2"},
                         {"X-Cluster-Mode", "load_balancing"},
                         {"Cache-Control", "no-cache, no-store, must-revalidate"}}));
  EXPECT_EQ(body_text(r), "Redirecting to node node2 (load_balancing)");
  EXPECT_EQ(sink_->count("Redirecting stream news from node1 to node2 (load_balancing)"), 1u);
}

TEST_F(RedirectEnv, TheLocationKeepsPathAndQueryPercentEncoded) {
  cache("news", "node2");
  struct Case {
    const char* what;
    viewer::ViewerQuery query;
    std::string kind;
    std::string path;
    std::string want;
  };
  viewer::ViewerQuery both = token("t");
  both.start_time = 1700000000;
  viewer::ViewerQuery start_only;
  start_only.start_time = -5;
  // The token holds a space, the separators & and =, and a line break. It has to arrive as
  // a%20b%26c%3Dd%0D%0A: a raw & would start a new parameter, and a raw CR LF would end the
  // Location header.
  viewer::ViewerQuery everything = token("a b&c=d\r\n");
  everything.start_time = 1;
  everything.duration = 60;
  everything.filter_tracks = "v1,a2";
  // The parameters keep a fixed order: token, start_time, duration, filter.tracks. In the path, a
  // valid escape such as %41 passes unchanged, while the % of %zz starts no valid escape and
  // becomes %25, giving %25zz; the two bytes C3 A9 become %C3%A9.
  const std::vector<Case> cases{
      {"token only", token("tok"), "playlist", "news/index.m3u8", "http://10.0.0.2:8080/news/index.m3u8?token=tok"},
      {"start_time only, negative", start_only, "playlist", "news/index.m3u8",
       "http://10.0.0.2:8080/news/index.m3u8?start_time=-5"},
      {"token first, then start_time", both, "playlist", "news/index.m3u8",
       "http://10.0.0.2:8080/news/index.m3u8?token=t&start_time=1700000000"},
      {"no values, no question mark", {}, "playlist", "news/index.m3u8", "http://10.0.0.2:8080/news/index.m3u8"},
      {"empty token still given", token(""), "playlist", "news/index.m3u8",
       "http://10.0.0.2:8080/news/index.m3u8?token="},
      {"dash manifest stays a manifest", token("t"), "playlist", "news/index.mpd",
       "http://10.0.0.2:8080/news/index.mpd?token=t"},
      {"the playlist name asked for", {}, "playlist", "news/video.m3u8", "http://10.0.0.2:8080/news/video.m3u8"},
      {"segment path", token("t"), "segment", "news/segment_17.ts", "http://10.0.0.2:8080/news/segment_17.ts?token=t"},
      {"every value encoded, the other values kept", everything, "segment", "news/s.ts",
       "http://10.0.0.2:8080/news/s.ts?token=a%20b%26c%3Dd%0D%0A&start_time=1&duration=60&filter.tracks=v1%2Ca2"},
      {"path bytes outside a URL path encoded, escapes kept", {}, "segment", "news/a b\"<%41%zz\xC3\xA9.ts",
       "http://10.0.0.2:8080/news/a%20b%22%3C%41%25zz%C3%A9.ts"},
      {"no path given: the HLS playlist", {}, "playlist", "", "http://10.0.0.2:8080/news/index.m3u8"},
  };
  for (const auto& c : cases) EXPECT_EQ(location("news", c.query, c.kind, c.path), c.want) << c.what;
}

// The configuration's certificate files, as the listener reads them; not the working directory's.
TEST_F(RedirectEnv, HttpsWhileTheCertificateFilesExist) {
  const auto& paths = test::install_process_config();
  cache("news", "node2");
  // The working directory belongs to the whole process, so it is saved here and put back before
  // the result is checked.
  const auto before = std::filesystem::current_path();
  std::filesystem::create_directories(dir_.path() / "work" / "ssl");
  // These decoys sit where a path relative to the working directory would find them. The first
  // redirect must stay on http and port 8080 despite them.
  std::ofstream(dir_.path() / "work" / "ssl" / "cert.pem") << "x";
  std::ofstream(dir_.path() / "work" / "ssl" / "key.pem") << "x";
  std::filesystem::current_path(dir_.path() / "work");
  const std::string from_work_dir = location("news", {}, "segment", "news/segment_17.ts");
  std::filesystem::current_path(before);
  EXPECT_EQ(from_work_dir, "http://10.0.0.2:8080/news/segment_17.ts");
  std::filesystem::create_directories(paths.ssl_dir);
  std::ofstream(paths.ssl_dir / "cert.pem") << "x";
  std::ofstream(paths.ssl_dir / "key.pem") << "x";
  const std::string got = location("news", {}, "segment", "news/segment_17.ts");
  // The files go away before the check because the scheme depends on their presence, and other
  // tests in this process expect http. With both present, the scheme becomes https and the port
  // changes from 8080 to 8443.
  std::filesystem::remove(paths.ssl_dir / "cert.pem");
  std::filesystem::remove(paths.ssl_dir / "key.pem");
  EXPECT_EQ(got, "https://10.0.0.2:8443/news/segment_17.ts");
}

TEST_F(RedirectEnv, ServedHereWhenClusteringOffReplicationOwnNodeOrDeadNode) {
  cache("news", "node2");
  cache("mine", "node1");
  EXPECT_TRUE(served_here(decide("mine", {}, "playlist", "mine/index.m3u8")));

  settings_.cluster_mode = "replication";
  // Clearing the sink limits the line count below to this one decision.
  sink_->clear();
  EXPECT_TRUE(served_here(decide("news", {}, "playlist", "news/index.m3u8")));
  EXPECT_EQ(sink_->lines().size(), 1u);  // only the checking line
  // The mode is matched exactly: "Replication" and "load" do not count as "replication", so
  // neither leads to serving here. belongs_here draws the line the other way and treats anything
  // but "load_balancing" as replication.
  for (const char* mode : {"Replication", "load"}) {
    settings_.cluster_mode = mode;
    EXPECT_FALSE(served_here(decide("news", {}, "playlist", "news/index.m3u8"))) << mode;
  }
  settings_.cluster_mode = "load_balancing";

  // A primary this node does not see as live: silent too long, marked inactive, or never heard of.
  for (auto make_dead : std::vector<std::function<void()>>{[&] { live("node2", true, 200s); },
                                                           [&] { live("node2", false); },
                                                           [&] { state_->known_nodes->value.erase("node2"); }}) {
    make_dead();
    EXPECT_TRUE(served_here(decide("news", token("t"), "playlist", "news/index.m3u8")));
  }
  EXPECT_GE(sink_->count("Primary node node2 of stream news is not live, processing locally"), 3u);

  // node2 is made live again so that the cluster switch alone can explain why the request is
  // served here.
  live("node2");
  settings_.cluster_enabled = false;
  EXPECT_TRUE(served_here(decide("news", {}, "playlist", "news/index.m3u8")));
}

TEST_F(RedirectEnv, APrimaryOutsideTheConfigurationIsRefused) {
  // node9 is missing from the node table as well, yet the request is refused and not served
  // locally, so a node unknown to the configuration does not fall under the rule for dead nodes.
  cache("news", "node9");
  cache("blank", "");
  auto d = decide("news", {}, "playlist", "news/index.m3u8");
  ASSERT_FALSE(d);
  EXPECT_EQ(rejection_text(d), "Node node9 not found in cluster configuration");
  auto blank = decide("blank", {}, "segment", "blank/s.ts");
  ASSERT_FALSE(blank);
  // The two spaces are intended: the empty node id stands between them.
  EXPECT_EQ(rejection_text(blank), "Node  not found in cluster configuration");
  // The target here is valid and live, which leaves the request type as the only reason to refuse.
  cache("other", "node2");
  auto unknown = decide("other", {}, "manifest", "other/index.mpd");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(rejection_text(unknown), "Unknown request type: manifest");
}

TEST_F(RedirectEnv, OnlyTheMasterAsksTheDatabaseAndNeverCachesTheAnswer) {
  // The row exists in the database but not in the cache, so a node without the master role finds
  // nothing and serves the request itself.
  store("news", "node2");
  EXPECT_TRUE(served_here(decide("news", {}, "playlist", "news/index.m3u8")));  // a node: cache only
  EXPECT_EQ(sink_->count("No assignment in cache for stream news, processing locally"), 1u);

  settings_.cluster_enabled_master = true;
  EXPECT_EQ(location("news", {}, "playlist", "news/index.m3u8"), "http://10.0.0.2:8080/news/index.m3u8");
  // The master's answer came from the database and must leave the cache as it was.
  EXPECT_FALSE(state_->stream_assignments->value.contains("news"));
  EXPECT_TRUE(served_here(decide("absent", {}, "playlist", "absent/index.m3u8")));
  EXPECT_EQ(sink_->count("No assignment found for stream absent, processing locally"), 1u);

  // Plain text replaces the stored node list and can no longer be read back. That failure is
  // logged and the request is served here; it neither redirects nor rejects.
  ASSERT_TRUE(rt_.block_on(
      db::execute(db_->pool, "UPDATE stream_assignments SET assigned_nodes = 'node2' WHERE stream_name = 'news'")));
  EXPECT_TRUE(served_here(decide("news", {}, "playlist", "news/index.m3u8")));
  EXPECT_EQ(sink_->count("Failed to get stream assignment for news: "), 1u);
}

TEST_F(RedirectEnv, TheLoggedUrlMasksTheToken) {
  cache("news", "node2");
  location("news", token("secret-token-value"), "playlist", "news/index.m3u8");
  EXPECT_EQ(sink_->count("secret-token-value"), 0u);
  // The first four characters stay visible to help match log lines: "secret-token-value" appears
  // as "secr", while the check above proves that the full value is never logged.
  EXPECT_EQ(sink_->count("Built redirect URL: http://10.0.0.2:8080/news/index.m3u8?token=secr"), 1u);
}

TEST_F(RedirectEnv, AnAddressThatCannotStandInAHeaderIsRefusedWhole) {
  // The line break would add a Set-Cookie header of its own to the reply. The request is refused
  // instead of being sent to a shortened address, and the message names the node without repeating
  // the address.
  settings_.cluster_servers[0].address = "10.0.0.2\r\nSet-Cookie: x=y";
  cache("news", "node2");
  auto d = decide("news", {}, "playlist", "news/index.m3u8");
  ASSERT_FALSE(d);
  EXPECT_EQ(rejection_text(d), "Invalid redirect target for node node2");
}

}  // namespace
}  // namespace pelorin::cluster
