// The cluster's status and assignment routes through the admin server's whole
// request handling, against a real SQLite database and small HTTP peers on
// loopback standing in for the other nodes.
#include <gtest/gtest.h>
#include <limits>

#include "admin/admin_env.hpp"
#include "channel/stream_handle.hpp"
#include "cluster/node_address.hpp"
#include "config/channels_file.hpp"
#include "cluster/routes.hpp"
#include "runtime/blocking.hpp"
#include "db/cluster.hpp"
#include "db/pool.hpp"
#include "harness/fake_http.hpp"

namespace pelorin::cluster {
namespace {

using admin::test::body_of;
using nlohmann::json;

// Each test sends requests through serve or serve_as and then reads the effects back from up to
// three places: the SQLite rows, the in-memory assignment map and the captured log. By default
// this process is the master, node1 of cluster c1, with node2 as its one configured peer. Tests
// change that role through settings before they send anything.
class ClusterRoutesEnv : public admin::test::AdminEnv {
 protected:
  ClusterRoutesEnv() {
    state_->stream_assignments = std::make_shared<server::RwLocked<std::map<std::string, db::StreamAssignment>>>();
    // The clients are given by position. The third, with its own user agent, is the one used
    // between nodes: the relay test finds "pelorin internal" in the request the master received.
    state_->http_clients = std::make_shared<server::HttpClients>(server::HttpClients{
        http::Client::create(rt_.executor(), {}).value(), http::Client::create(rt_.executor(), {}).value(),
        http::Client::create(rt_.executor(), {.user_agent = "pelorin internal"}).value()});
    settings([](config::Settings& s) {
      s.cluster_enabled = true;
      s.cluster_enabled_master = true;
      s.cluster_id = "c1";
      s.node_id = "node1";
      s.cluster_mode = "load_balancing";
      s.cluster_servers = {{"node2", "127.0.0.1", true}};
    });
    cookie_ = login();
    channel::set_settings_source([this] { return ctx_.settings(); });
  }
  // The settings source is set outside the fixture and its lambda holds `this`. Left in place, it
  // would read ctx_ of a destroyed object when a later test creates a channel.
  ~ClusterRoutesEnv() override { channel::set_settings_source({}); }

  // Puts the channel straight into the running set, without a channels.json or a database row. An
  // inactive channel is inserted as well, which lets tests tell "exists but is off" from "does not
  // exist".
  void channel(std::string name, bool active) {
    config::StreamConfig cfg;
    cfg.name = name;
    cfg.is_active = active;
    state_->streams->insert(name, rt_.block_on(channel::StreamHandle::create(cfg)));
  }
  // Writes the database row only and leaves the in-memory map alone, so a test that needs a cached
  // entry must go through post_assign. The home node is set equal to the primary. A failed ASSERT
  // here ends only this helper, not the test that called it.
  void store(std::string stream, std::vector<std::string> nodes, std::string primary,
             std::string mode = "load_balancing") {
    db::StreamAssignment a{.stream_name = stream, .assigned_nodes = std::move(nodes), .primary_node = primary,
                           .home_node = primary, .assignment_mode = mode};
    ASSERT_TRUE(rt_.block_on(db::upsert_stream_assignment(db_->pool, a)));
  }
  void sql(std::string statement) { ASSERT_TRUE(rt_.block_on(db::execute(db_->pool, std::move(statement)))); }
  // Counts through a reader of its own on the database file rather than the server's pool, so the
  // result is what was really stored.
  std::int64_t rows(std::string_view table, std::string_view where = "") {
    return pelorin::test::SqliteReader(db_path()).count(table, where);
  }
  // Reads the map without taking its lock, so call it between requests and not while one is
  // running.
  bool cached(const std::string& stream) { return state_->stream_assignments->value.contains(stream); }

  // Expects 200 even where a test wants a failure: these routes report their errors inside the
  // JSON body, so callers must look at its fields and not at the status.
  json get(std::string path) {
    auto r = serve_as(cookie_, "GET", std::move(path));
    EXPECT_EQ(r.status, 200u) << body_of(r);
    EXPECT_EQ(r.headers.get("content-type"), "application/json");
    return json::parse(body_of(r));
  }
  // Returns the body as raw text, so comparisons also cover key order and the exact wording.
  std::string post_assign(std::string body) {
    auto r = serve("POST", "/api/cluster/assign", std::move(body),
                   {{"cookie", cookie_}, {"content-type", "application/json"}});
    EXPECT_EQ(r.status, 200u) << body_of(r);
    return body_of(r);
  }
  // The name goes into the path as given, without percent-encoding; a test can therefore send an
  // already encoded name and see how the route treats it.
  std::string unassign(std::string stream) {
    auto r = serve_as(cookie_, "DELETE", "/api/cluster/unassign/" + stream);
    EXPECT_EQ(r.status, 200u) << body_of(r);
    return body_of(r);
  }

  std::string cookie_;
};

// The seeded row gives the unassign request something to delete, and the body is a valid
// assignment. A leaked assign would leave two rows and a leaked unassign none. If both got through
// the count would be one again, which is why the event log must be empty too.
TEST_F(ClusterRoutesEnv, GuardedRoutesRefuseWithoutALoginAndChangeNothing) {
  store("news", {"node2"}, "node2");
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/cluster/status"},
           {"GET", "/api/cluster/assignments"},
           {"GET", "/api/cluster/validate"},
           {"POST", "/api/cluster/assign"},
           {"DELETE", "/api/cluster/unassign/news"}}) {
    auto r = serve(method, path, R"({"stream_name":"x","target_node":"node1"})",
                   {{"content-type", "application/json"}});
    EXPECT_EQ(r.status, 302u) << path;
    EXPECT_EQ(body_of(r), R"({"message":"Redirect to login"})") << path;
  }
  EXPECT_EQ(rows("stream_assignments"), 1);
  EXPECT_EQ(rows("cluster_logs"), 0);
}

// These requests carry a login, so a refusal can't be put down to a missing cookie. Only "not 200"
// is checked, which leaves the exact refusal status open. An unassign name must be one non-empty
// path segment.
TEST_F(ClusterRoutesEnv, PathsAndMethodsOutsideTheRoutesAreNotAnswered) {
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/api/cluster/status"},
           {"GET", "/api/cluster/status/x"},
           {"POST", "/api/cluster/assignments"},
           {"GET", "/api/cluster/assign"},
           {"DELETE", "/api/cluster/unassign/"},
           {"DELETE", "/api/cluster/unassign/a/b"},
           {"GET", "/api/cluster/unassign/news"},
           {"GET", "/api/cluster/info/x"},
           {"POST", "/api/cluster/internal/assignments"},
           {"GET", "/api/cluster/internal/assignments/x"}}) {
    auto r = serve_as(cookie_, method, path);
    EXPECT_NE(r.status, 200u) << method << " " << path << " " << body_of(r);
  }
}

TEST_F(ClusterRoutesEnv, ManualAssignStoresCachesAndLogsOrRefusesWithTheRightText) {
  struct Case {
    const char* what;
    std::string body;
    std::string reply;
  };
  // The cases fix the order of the checks: stream_name is examined before target_node, so an empty
  // object complains about the stream alone. A value of the wrong type counts as missing, while an
  // empty string counts as given. No channel is created in this test, so assigning a name the
  // master doesn't know is accepted.
  const std::vector<Case> cases{
      {"another node", R"({"stream_name":"news","target_node":"node2","extra":1})",
       R"({"message":"Stream news assigned to node node2","status":"success"})"},
      {"this node", R"({"stream_name":"sport","target_node":"node1"})",
       R"({"message":"Stream sport assigned to node node1","status":"success"})"},
      {"an empty, unknown stream name", R"({"stream_name":"","target_node":"node1"})",
       R"({"message":"Stream  assigned to node node1","status":"success"})"},
      {"unknown node", R"({"stream_name":"x","target_node":"node9"})",
       R"({"message":"Failed to assign stream: Target node not found","status":"error"})"},
      {"name a number", R"({"stream_name":5,"target_node":"node1"})",
       R"({"message":"Missing stream_name parameter","status":"error"})"},
      {"both missing", R"({})", R"({"message":"Missing stream_name parameter","status":"error"})"},
      {"not an object", R"([1])", R"({"message":"Missing stream_name parameter","status":"error"})"},
      {"node missing", R"({"stream_name":"x"})", R"({"message":"Missing target_node parameter","status":"error"})"},
      {"node null", R"({"stream_name":"x","target_node":null})",
       R"({"message":"Missing target_node parameter","status":"error"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(post_assign(c.body), c.reply) << c.what;

  // Three rows for the three accepted cases: "news", "sport" and the empty name. The refused
  // requests that named "x" must leave neither a row nor a cache entry.
  EXPECT_EQ(rows("stream_assignments"), 3);
  EXPECT_EQ(rows("stream_assignments", "stream_name = 'x'"), 0);
  EXPECT_FALSE(cached("x"));
  ASSERT_TRUE(cached("news"));
  const auto entry = state_->stream_assignments->value.at("news");
  EXPECT_EQ(entry.assigned_nodes, std::vector<std::string>{"node2"});
  EXPECT_EQ(entry.primary_node, "node2");
  EXPECT_EQ(entry.home_node, "node2");
  pelorin::test::SqliteReader reader(db_path());
  auto logs = reader.query(
      "SELECT cluster_id, node_id, event_type, message, details FROM cluster_logs WHERE details LIKE '%news%'");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["cluster_id"], "c1");
  // For an assignment the event's node_id is the target node, not the node that handled the
  // request, which is node1 here.
  EXPECT_EQ(logs[0]["node_id"], "node2");
  EXPECT_EQ(logs[0]["event_type"], "manual_assign");
  EXPECT_EQ(logs[0]["message"], "Stream news manually assigned to node node2 via API");
  EXPECT_EQ(logs[0]["details"], R"({"mode":"load_balancing","node":"node2","stream":"news"})");
  // One event for each accepted assignment; the refused ones write none.
  EXPECT_EQ(rows("cluster_logs", "event_type = 'manual_assign'"), 3);
}

TEST_F(ClusterRoutesEnv, ReassigningKeepsTheRowsCreationTimeAndTheModeAsConfigured) {
  store("news", {"node1", "node2"}, "node1");
  // The creation time is moved far back so that a row rewritten with the current time would stand
  // out.
  sql("UPDATE stream_assignments SET created_at = '2020-01-01T00:00:00Z'");
  settings([](config::Settings& s) { s.cluster_mode = "replication"; });
  post_assign(R"({"stream_name":"news","target_node":"node2"})");
  // The new target replaces the old list instead of joining it: ["node1","node2"] becomes
  // ["node2"], and primary and home follow. The mode comes from the settings at the time of the
  // request, not from the stored row.
  auto row = pelorin::test::SqliteReader(db_path()).query("SELECT * FROM stream_assignments").at(0);
  EXPECT_EQ(row["assigned_nodes"], R"(["node2"])");
  EXPECT_EQ(row["primary_node"], "node2");
  EXPECT_EQ(row["home_node"], "node2");
  EXPECT_EQ(row["assignment_mode"], "replication");
  EXPECT_EQ(row["created_at"], "2020-01-01T00:00:00Z");
}

TEST_F(ClusterRoutesEnv, AssignAndUnassignOnANodeThatIsNotTheMaster) {
  store("news", {"node2"}, "node2");
  settings([](config::Settings& s) { s.cluster_enabled_master = false; });
  // cluster_enabled is still true here, so the master flag alone decides. The body lacks both
  // parameters, yet the answer is about clustering: the role is checked before the parameters.
  EXPECT_EQ(post_assign(R"({"no":"parameters"})"), R"({"message":"Clustering is disabled","status":"error"})");
  EXPECT_EQ(unassign("news"), R"({"message":"Clustering is disabled","status":"error"})");
  EXPECT_EQ(rows("stream_assignments"), 1);
  EXPECT_EQ(rows("cluster_logs"), 0);
  // A body that is not JSON is refused before the handler.
  auto r = serve("POST", "/api/cluster/assign", "{", {{"cookie", cookie_}, {"content-type", "application/json"}});
  EXPECT_EQ(r.status, 400u) << body_of(r);
}

TEST_F(ClusterRoutesEnv, UnassignRemovesRowAndCacheEntryAndLogsUnderTheClusterId) {
  // Assigned through the route and not with store(), because the cache entry has to exist before
  // its removal can be shown.
  post_assign(R"({"stream_name":"news","target_node":"node2"})");
  ASSERT_TRUE(cached("news"));
  EXPECT_EQ(unassign("news"), R"({"message":"Stream news assignment removed","status":"success"})");
  EXPECT_EQ(rows("stream_assignments"), 0);
  EXPECT_FALSE(cached("news"));
  pelorin::test::SqliteReader reader(db_path());
  auto logs = reader.query("SELECT * FROM cluster_logs WHERE event_type = 'manual_unassign'");
  ASSERT_EQ(logs.size(), 1u);
  // Removing an assignment has no target node, so the cluster id fills node_id as well, unlike the
  // manual_assign event.
  EXPECT_EQ(logs[0]["node_id"], "c1");
  EXPECT_EQ(logs[0]["cluster_id"], "c1");
  EXPECT_EQ(logs[0]["message"], "Stream news assignment removed via API");
  EXPECT_EQ(logs[0]["details"], R"({"stream":"news"})");

  // Nothing stored: still a success with its event; the name is taken as it stands.
  EXPECT_EQ(unassign("a%20b"), R"({"message":"Stream a%20b assignment removed","status":"success"})");
  // Two events, one for "news" and one for "a%20b", although the second had no row to remove.
  EXPECT_EQ(rows("cluster_logs", "event_type = 'manual_unassign'"), 2);
}

TEST_F(ClusterRoutesEnv, AssignmentListOnTheMasterOnlyWithoutHomeNode) {
  // Stored as b, then a, so that the reply listing a first shows sorting by name rather than
  // insertion order.
  store("b", {"node2", "node1"}, "node2");
  store("a", {"node1"}, "node1");
  sql("UPDATE stream_assignments SET created_at = '2024-05-01T10:00:00.250+00:00', "
      "updated_at = '2024-05-01T10:00:00+00:00' WHERE stream_name = 'b'");
  settings([](config::Settings& s) { s.cluster_enabled = false; });  // not consulted
  auto list = get("/api/cluster/assignments");
  EXPECT_EQ(list["total"], 2);
  EXPECT_EQ(list["cluster_mode"], "load_balancing");
  ASSERT_EQ(list["assignments"].size(), 2u);
  EXPECT_EQ(list["assignments"][0]["stream_name"], "a");
  // The whole entry is compared as text, so an added field such as home_node would fail here. The
  // times come out with Z instead of +00:00, and the fraction appears only where the stored value
  // had one: .250 is kept, whole seconds stay bare.
  EXPECT_EQ(list["assignments"][1].dump(),
            R"({"assigned_nodes":["node2","node1"],"assignment_mode":"load_balancing",)"
            R"("created_at":"2024-05-01T10:00:00.250Z","primary_node":"node2","stream_name":"b",)"
            R"("updated_at":"2024-05-01T10:00:00Z"})");

  // One row whose node list is not JSON fails the whole listing. The reply then holds the error
  // alone, with no partial list beside it.
  sql("UPDATE stream_assignments SET assigned_nodes = 'oops' WHERE stream_name = 'a'");
  auto failed = get("/api/cluster/assignments");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed["error"].get<std::string>().starts_with("Failed to get stream assignments: ")) << failed;

  settings([](config::Settings& s) { s.cluster_enabled_master = false; });
  EXPECT_EQ(get("/api/cluster/assignments").dump(), R"({"assignments":[],"message":"Clustering is disabled"})");
}

TEST_F(ClusterRoutesEnv, MasterStatusCountsByModeAndListsActiveNodes) {
  // B is in all three node lists but is primary only for c, and C is primary for none. This
  // separates counting by primary from counting by list.
  store("a", {"A", "B", "C"}, "A");
  store("b", {"A", "B"}, "A");
  store("c", {"B"}, "B");
  db::ClusterNode n{.id = "node1", .address = "10.0.0.1", .port = 8081, .is_master = true};
  // 1700000000 seconds after the epoch is 2023-11-14T22:13:20Z. The node still counts as active
  // below, so the status route doesn't judge a node by the age of its heartbeat.
  n.last_heartbeat = std::chrono::system_clock::time_point{} + std::chrono::seconds(1700000000);
  n.load_cpu = 0.5f;
  n.load_memory = 0.1f;
  ASSERT_TRUE(rt_.block_on(db::upsert_cluster_node(db_->pool, n)));

  auto lb = get("/api/cluster/status");
  // Counted by primary node: A leads a and b, B leads c, and C has no entry at all.
  EXPECT_EQ(lb["load_balancing_stats"].dump(), R"({"streams_per_node":{"A":2,"B":1}})");
  EXPECT_FALSE(lb.contains("replication_stats"));
  EXPECT_EQ(lb["total_assignments"], 3);
  EXPECT_EQ(lb["active_nodes"], 1);
  EXPECT_EQ(lb["current_node"], "node1");
  EXPECT_EQ(lb["cluster_id"], "c1");
  EXPECT_EQ(lb["cluster_enabled"], true);
  EXPECT_FALSE(lb["stream_assignments"][0].contains("home_node"));
  // A load is a float widened to double before printing: 0.5 is exact, while 0.1f shows up as
  // 0.10000000149011612.
  EXPECT_EQ(lb["node_list"][0].dump(),
            R"({"active_clients":0,"active_streams":0,"address":"10.0.0.1","id":"node1","is_active":true,)"
            R"("is_master":true,"last_heartbeat":"2023-11-14T22:13:20Z","load_cpu":0.5,)"
            R"("load_memory":0.10000000149011612,"port":8081})");

  settings([](config::Settings& s) { s.cluster_mode = "replication"; });
  auto rep = get("/api/cluster/status");
  // Replicas are the lengths of the node lists, primaries included: 3 + 2 + 1 = 6, and 6 over 3
  // streams gives 2.0.
  EXPECT_EQ(rep["replication_stats"].dump(), R"({"avg_replicas_per_stream":2.0,"total_replicas":6})");
  EXPECT_FALSE(rep.contains("load_balancing_stats"));

  settings([](config::Settings& s) { s.cluster_mode = "other"; });
  auto other = get("/api/cluster/status");
  EXPECT_FALSE(other.contains("replication_stats") || other.contains("load_balancing_stats"));

  // With no assignments the average must be 0.0 and not the result of dividing by zero, which JSON
  // could not carry.
  sql("DELETE FROM stream_assignments");
  sql("DELETE FROM cluster_nodes");
  settings([](config::Settings& s) { s.cluster_mode = "replication"; });
  auto empty = get("/api/cluster/status");
  EXPECT_EQ(empty["replication_stats"].dump(), R"({"avg_replicas_per_stream":0.0,"total_replicas":0})");
  EXPECT_EQ(empty["active_nodes"], 0);
  EXPECT_EQ(empty["node_list"].dump(), "[]");

  settings([](config::Settings& s) { s.cluster_enabled = false; });
  EXPECT_EQ(get("/api/cluster/status").dump(), R"({"cluster_enabled":false,"message":"Clustering is disabled"})");
}

// JSON has no form for NaN or infinity. Written as they are, they would make the whole status
// reply unparseable, so the writer puts null in their place.
TEST(ClusterStatusJson, ALoadThatIsNotFiniteIsNull) {
  db::ClusterNode n{.id = "n", .address = "a"};
  n.load_cpu = std::numeric_limits<float>::quiet_NaN();
  n.load_memory = std::numeric_limits<float>::infinity();
  runtime::json::Writer w(false);
  write_node_object(w, n);
  auto node = json::parse(w.take());
  EXPECT_TRUE(node["load_cpu"].is_null());
  EXPECT_TRUE(node["load_memory"].is_null());
}

TEST_F(ClusterRoutesEnv, OtherNodeRelaysTheMastersAnswerWhateverItsStatus) {
  test::FakeHttpServer master("127.0.0.1");
  master.on("GET", "/api/cluster/internal/status", test::Reply::json(500, {{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}}));
  // node2's address is loopback and admin_port is the fake server's port, so looking up the master
  // by its id in cluster_servers leads to the fake.
  settings([&](config::Settings& s) {
    s.cluster_enabled_master = false;
    s.cluster_master_id = "node2";
    s.admin_port = master.port();
  });
  // The master answered 500, but get() insists on 200: the relay passes on the body and not the
  // status.
  EXPECT_EQ(get("/api/cluster/status").dump(), R"({"a":{"b":3,"y":2},"z":1})");
  auto req = master.requests_to("/api/cluster/internal/status").at(0);
  EXPECT_EQ(req.header("user-agent"), "pelorin internal");
  // The user's session cookie stays on this node; the request to the master is made without it.
  EXPECT_FALSE(req.header("cookie"));

  master.on("GET", "/api/cluster/internal/status", test::Reply::text(200, "not json"));
  auto bad = get("/api/cluster/status");
  EXPECT_EQ(bad["cluster_enabled"], false);
  EXPECT_TRUE(bad["error"].get<std::string>().starts_with("Failed to fetch master cluster status: ")) << bad;
  // A reason must follow the prefix, so the bare prefix alone is not enough.
  EXPECT_NE(bad["error"].get<std::string>(), "Failed to fetch master cluster status: ");
}

TEST_F(ClusterRoutesEnv, OtherNodeFindsTheMasterHostByTheConfiguredRule) {
  // Hosts built to land on loopback (or nowhere), so no name is ever looked up.
  test::FakeHttpServer master("127.0.0.1");
  master.on("GET", "/api/cluster/internal/status", test::Reply::json(200, {{"from", "master"}}));
  struct Case {
    const char* what;
    std::string master_id;
    std::string domain;
    bool reached;
  };
  // None of these ids has an entry in cluster_servers, so the address is built from id and domain.
  // In the first case " 127 " and "\t0.0.1 " are trimmed and joined to 127.0.0.1. In the last the
  // domain is used untrimmed, and its leading blank keeps the request from reaching the server.
  const std::vector<Case> cases{
      {"id and domain joined by a full stop, blanks trimmed", " 127 ", "\t0.0.1 ", true},
      {"blank id: the domain alone", "  ", "127.0.0.1", true},
      {"blank id: the domain as stored, blanks kept", "  ", " 127.0.0.1", false},
  };
  settings([&](config::Settings& s) {
    s.cluster_enabled_master = false;
    s.admin_port = master.port();
  });
  for (const auto& c : cases) {
    settings([&](config::Settings& s) {
      s.cluster_master_id = c.master_id;
      s.cluster_domain = c.domain;
    });
    // Clearing the record makes the count below belong to this case alone.
    master.clear_requests();
    auto reply = get("/api/cluster/status");
    if (c.reached) {
      EXPECT_EQ(reply.dump(), R"({"from":"master"})") << c.what;
    } else {
      EXPECT_EQ(reply["cluster_enabled"], false) << c.what;
      EXPECT_TRUE(reply["error"].get<std::string>().starts_with("Failed to fetch master cluster status: "))
          << c.what;
    }
    EXPECT_EQ(master.request_count(), c.reached ? 1u : 0u) << c.what;
  }
  settings([](config::Settings& s) {
    s.cluster_master_id = "node9";
    s.cluster_domain = " \t";
  });
  // A blank domain leaves no address even though the id is set, and the route gives up before
  // sending a request.
  EXPECT_EQ(get("/api/cluster/status").dump(),
            R"({"cluster_enabled":false,"error":"Failed to fetch master cluster status: Master address not configured"})");
  EXPECT_EQ(master.request_count(), 0u);
}

TEST_F(ClusterRoutesEnv, ValidationDropsRowsOfMissingChannelsAndReportsUnhealthyNodes) {
  test::FakeHttpServer peer("127.0.0.1");
  // The peer is reachable but answers 404, which counts as unhealthy just as no answer would; a
  // later step changes this to 200.
  peer.on("GET", "/api/check_auth", test::Reply::json(404, {{"message", "Not Found"}}));
  settings([&](config::Settings& s) { s.admin_port = peer.port(); });

  auto empty = get("/api/cluster/validate");
  EXPECT_EQ(empty["issues"].dump(), "[]");
  EXPECT_EQ(empty["total_issues"], 0);
  EXPECT_TRUE(empty["validated_at"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(sink_->count("All stream assignments are valid"), 1u);

  channel("x", true);
  channel("y", true);
  channel("mine", false);
  // Each row shows one rule. "gone" has no channel and is deleted without being listed as an
  // issue. "mine" is inactive but exists, so it stays. "x" has node2 both in its list and as
  // primary, giving two issues. "y" lists node9, which is not configured, while its primary is
  // this node.
  store("gone", {"node1"}, "node1");
  store("mine", {"node1"}, "node1");
  store("x", {"node2", "node1"}, "node2");
  store("y", {"node9"}, "node1");
  auto found = get("/api/cluster/validate");
  EXPECT_EQ(found["issues"], json::array({"Stream x assigned to unhealthy node node2",
                                           "Stream x has unhealthy primary node node2",
                                           "Stream y assigned to unhealthy node node9"}));
  EXPECT_EQ(found["total_issues"], 3);
  EXPECT_EQ(rows("stream_assignments", "stream_name = 'gone'"), 0);
  EXPECT_EQ(rows("stream_assignments"), 3);
  EXPECT_EQ(peer.requests_to("/api/check_auth").size(), 2u);  // node2 twice; own id and node9 never asked
  EXPECT_EQ(sink_->count("Removing stale assignment for non-existent stream: gone"), 1u);
  EXPECT_EQ(sink_->count("Found 3 stream assignment issues"), 1u);

  peer.on("GET", "/api/check_auth", test::Reply::json(200, {}));
  auto healthy = get("/api/cluster/validate");
  EXPECT_EQ(healthy["issues"], json::array({"Stream y assigned to unhealthy node node9"}));

  // A row with an unreadable time makes validation stop with an error before it removes anything,
  // so the three rows remain.
  sql("UPDATE stream_assignments SET updated_at = 'never' WHERE stream_name = 'x'");
  auto failed = get("/api/cluster/validate");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed["error"].get<std::string>().starts_with("Failed to validate assignments: ")) << failed;
  EXPECT_EQ(rows("stream_assignments"), 3);

  settings([](config::Settings& s) { s.cluster_enabled_master = false; });
  EXPECT_EQ(get("/api/cluster/validate").dump(), R"({"issues":[],"message":"Clustering is disabled"})");
}

TEST_F(ClusterRoutesEnv, NodeInfoNeedsNoLoginAndListsOnlyActiveChannels) {
  channel("on", true);
  channel("off", false);
  settings([](config::Settings& s) {
    s.address = "10.0.0.1";
    s.admin_port = 8081;
    s.cluster_enabled_master = false;
  });
  auto r = serve("GET", "/api/cluster/info");
  ASSERT_EQ(r.status, 200u);
  auto info = json::parse(body_of(r));
  EXPECT_EQ(info["active_streams"], json::array({"on"}));
  EXPECT_EQ(info["address"], "10.0.0.1");
  EXPECT_EQ(info["id"], "node1");
  EXPECT_EQ(info["is_active"], true);
  EXPECT_EQ(info["is_master"], false);
  EXPECT_EQ(info["port"], 8081);
  EXPECT_TRUE(info["last_seen"].get<std::string>().ends_with("Z"));
  // The count pins the reply to the seven fields checked above, so a new field can't reach callers
  // without a login unnoticed.
  EXPECT_EQ(info.size(), 7u);

  settings([](config::Settings& s) { s.cluster_enabled = false; });
  EXPECT_EQ(body_of(serve("GET", "/api/cluster/info")), R"({"cluster_enabled":false})");
}

TEST_F(ClusterRoutesEnv, InternalAssignmentsServeClusterNodesOnlyFromTheDatabase) {
  store("c", {"node2"}, "node2");
  store("a", {"node1"}, "node1");
  // An empty home_node must be passed on as stored, not filled in from the primary.
  sql("UPDATE stream_assignments SET home_node = '' WHERE stream_name = 'c'");
  // This entry is in memory only; if the route read the cache, the list below would have three
  // entries instead of two.
  state_->stream_assignments->value["cached-only"] = db::StreamAssignment{.stream_name = "cached-only"};

  auto r = serve("GET", "/api/cluster/internal/assignments");
  ASSERT_EQ(r.status, 200u);
  auto list = json::parse(body_of(r));
  EXPECT_EQ(list["status"], "ok");
  EXPECT_EQ(list["cluster_id"], "c1");
  EXPECT_EQ(list["mode"], "load_balancing");
  EXPECT_TRUE(list["updated_at"].get<std::string>().ends_with("+00:00"));
  ASSERT_EQ(list["assignments"].size(), 2u);
  EXPECT_EQ(list["assignments"][0]["stream_name"], "a");
  EXPECT_EQ(list["assignments"][0]["home_node"], "node1");
  EXPECT_EQ(list["assignments"][1]["home_node"], "");

  sql("DELETE FROM stream_assignments");
  EXPECT_EQ(json::parse(body_of(serve("GET", "/api/cluster/internal/assignments")))["assignments"], json::array());

  for (auto change : std::vector<std::function<void(config::Settings&)>>{
           [](config::Settings& s) { s.cluster_enabled_master = false; },
           [](config::Settings& s) { s.cluster_enabled = false; }}) {
    // Both flags are set again before each change, so each one is shown to be enough by itself;
    // otherwise the second round would inherit the first round's false.
    settings([](config::Settings& s) { s.cluster_enabled = s.cluster_enabled_master = true; });
    settings(change);
    EXPECT_EQ(body_of(serve("GET", "/api/cluster/internal/assignments")),
              R"({"message":"not a cluster master","status":"error"})");
  }

  settings([](config::Settings& s) { s.cluster_enabled = s.cluster_enabled_master = true; });
  auto req = request("GET", "/api/cluster/internal/assignments");
  req.peer = admin::test::peer("192.0.2.7");
  auto refused = serve(req);
  EXPECT_EQ(refused.status, 403u);
  EXPECT_NE(body_of(refused).find("Access denied: IP not allowed"), std::string::npos) << body_of(refused);
}

// The internal routes with the shipped defaults (cluster_domain "localhost"): only the
// addresses of cluster_servers entries pass, never loopback by the domain fallback,
// and a refusal is logged at warning level with the address.
TEST_F(ClusterRoutesEnv, InternalRoutesAnswerMembersOnlyWithTheShippedDefaults) {
  const std::string shipped_domain = config::default_cluster_domain();
  ASSERT_EQ(shipped_domain, "localhost");
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/api/cluster/internal/channels"},        {"GET", "/api/cluster/internal/status"},
      {"GET", "/api/cluster/internal/node-info"},       {"GET", "/api/cluster/internal/channels-status"},
      {"GET", "/api/cluster/internal/assignments"},     {"POST", "/api/cluster/internal/heartbeat"}};
  auto ask = [&](const std::string& method, const std::string& path, const char* from) {
    auto req = request(method, path, "{}", {{"content-type", "application/json"}});
    req.peer = admin::test::peer(from);
    return serve(req);
  };
  // Both roles are tried because a node that is not the master has an extra address to consider,
  // the master's. Here node9 has no entry, so that address would come from the domain,
  // "localhost", and must not let loopback in.
  for (bool master : {true, false}) {
    settings([&](config::Settings& s) {
      s.cluster_domain = shipped_domain;
      s.cluster_enabled_master = master;
      s.cluster_master_id = master ? "node1" : "node9";  // no entry: the master is cluster_domain
      s.cluster_servers = {{"node2", "10.0.0.2", true}, {"node3", "10.0.0.3", true}};
    });
    sink_->clear();
    for (const auto& [method, path] : routes) {
      auto r = ask(method, path, "127.0.0.1");
      EXPECT_EQ(r.status, 403u) << path << " master=" << master << " " << body_of(r);
      EXPECT_EQ(body_of(r).find("channels_json"), std::string::npos) << path;
      EXPECT_EQ(ask(method, path, "10.0.0.9").status, 403u) << path << " master=" << master;
    }
    // Refusals are logged at most once a second: the first round's line is the one looked for.
    if (master)
      EXPECT_EQ(sink_->count("warning|Refused cluster request GET /api/cluster/internal/channels from 127.0.0.1: "
                             "not a cluster member"),
                1u);
    EXPECT_EQ(ask("GET", "/api/cluster/internal/channels-status", "10.0.0.3").status, 200u) << "master=" << master;
    EXPECT_EQ(ask("GET", "/api/cluster/internal/channels-status", "::ffff:10.0.0.2").status, 200u)
        << "master=" << master;
  }
}

// A member named by a host name passes only once the name was resolved off the
// request path; the check itself never looks a name up.
TEST_F(ClusterRoutesEnv, AMemberNamedByAHostNamePassesOnceItsNameWasResolvedInTheBackground) {
  // The resolved addresses are shared by the whole process. They are cleared here so that an
  // earlier test can't supply the answer, and at the end so that this one doesn't supply it to the
  // next.
  MemberAddresses::instance().clear();
  settings([](config::Settings& s) { s.cluster_servers = {{"node2", "localhost", true}}; });
  auto ask = [&] {
    auto req = request("GET", "/api/cluster/internal/channels-status");
    req.peer = admin::test::peer("127.0.0.1");
    return serve(req).status;
  };
  const auto before = runtime::blocking_thread_count();
  // Many requests give a hidden lookup the chance to show itself, either as a 200 once it finishes
  // or as an additional blocking thread in the count below.
  for (int i = 0; i < 200; ++i) ASSERT_EQ(ask(), 403u) << "the name was looked up on the request path";
  EXPECT_LE(runtime::blocking_thread_count(), before);
  // Waits until the refresh has finished, so the very next request must pass.
  rt_.block_on(MemberAddresses::instance().refresh(ctx_.settings()));
  EXPECT_EQ(ask(), 200u);
  MemberAddresses::instance().clear();
}

// The master's channels route without a channels.json: an error naming why, never
// "[]" that a node would apply by removing every channel.
TEST_F(ClusterRoutesEnv, AMasterWithoutChannelsJsonServesNoList) {
  runtime::AsyncMutex lock;
  config::ChannelsFile file(dir_.path() / "channels.json", lock);
  ctx_.channels = &file;
  // The channels file is added to the context after the fixture was set up, so the server has to
  // be rebuilt before the requests.
  rebuild();
  auto r = serve("GET", "/api/cluster/internal/channels");
  ASSERT_EQ(r.status, 200u) << body_of(r);
  auto reply = json::parse(body_of(r));
  // The failure arrives with HTTP 200, so a node has to read the status field before it applies
  // anything.
  EXPECT_EQ(reply["status"], "error");
  EXPECT_FALSE(reply.contains("channels_json"));
  EXPECT_NE(reply["message"].get<std::string>().find("does not exist on the master; the nodes keep their channels"),
            std::string::npos)
      << reply.dump();
  // A file that holds an empty list is a real answer and is served as "ok"; only the absence of
  // the file is an error.
  pelorin::test::write_file(file.path(), "[]");
  EXPECT_EQ(json::parse(body_of(serve("GET", "/api/cluster/internal/channels")))["status"], "ok");
}

}  // namespace
}  // namespace pelorin::cluster
