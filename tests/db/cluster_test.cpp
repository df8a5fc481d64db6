/*
 * Stores cluster nodes, stream assignments and cluster events in a real SQLite file and reads them
 * back. Writes go through the pool, while a separate reader looks at the raw columns, so both the
 * stored text and the decoded objects are checked. Each test also matches the log line of an
 * operation, and two of them corrupt a row at the end to show that a listing fails as a whole
 * instead of skipping it. Rows are listed in a fixed order, which the index-based checks rely on.
 */
#include <thread>

#include "db/cluster.hpp"
#include "db_test_support.hpp"
#include "harness/sqlite_reader.hpp"
#include "runtime/time_text.hpp"

namespace pelorin::db::testing {
namespace {

using namespace std::chrono_literals;

// Builds a node with a fixed heartbeat, so two calls give equal times and a later call can serve
// as the expected value. The client count of 4000000000 is above the signed 32-bit limit of
// 2147483647 and would come back wrong if it were narrowed on the way.
ClusterNode node(std::string id, bool master, bool active) {
    ClusterNode n;
    n.id = std::move(id);
    n.address = "10.0.0.1";
    n.port = 8080;
    n.is_master = master;
    n.is_active = active;
    n.last_heartbeat = *runtime::parse_rfc3339("2026-12-16T08:00:00.25+00:00");
    n.load_cpu = 12.5f;
    n.load_memory = 40.25f;
    n.load_disk = 0.1f;
    n.active_streams = 3;
    n.active_clients = 4'000'000'000u;
    return n;
}

// Writing the same id again updates the row: address, load and updated_at change, created_at
// stays.
TEST_F(DbTest, NodeUpsertKeepsCreationTimeAndActiveNodesComeMasterFirst) {
    auto pool = open_pool();
    ASSERT_TRUE(run(upsert_cluster_node(pool, node("b-node", false, true))).has_value());
    EXPECT_EQ(sink_->count("debug|Upserted cluster node: b-node (10.0.0.1:8080)"), 1u);
    test::SqliteReader r(db_path());
    const auto created = r.scalar("SELECT created_at FROM cluster_nodes WHERE id = 'b-node'");
    // The pause lets the clock move on, so that updated_at gets a different text; two writes
    // within one stored time step would look equal.
    std::this_thread::sleep_for(5ms);
    auto changed = node("b-node", false, true);
    changed.address = "10.0.0.2";
    changed.load_cpu = 99.0f;
    ASSERT_TRUE(run(upsert_cluster_node(pool, changed)).has_value());
    EXPECT_EQ(r.scalar("SELECT created_at FROM cluster_nodes WHERE id = 'b-node'"), created);
    EXPECT_NE(r.scalar("SELECT updated_at FROM cluster_nodes WHERE id = 'b-node'"), created);
    EXPECT_EQ(r.scalar("SELECT address FROM cluster_nodes WHERE id = 'b-node'"), "10.0.0.2");
    // The quarter second given as .25 is stored with three fractional digits and a numeric offset.
    EXPECT_EQ(r.scalar("SELECT last_heartbeat FROM cluster_nodes WHERE id = 'b-node'"),
              "2026-12-16T08:00:00.250+00:00");
    ASSERT_TRUE(run(upsert_cluster_node(pool, node("a-node", false, true))).has_value());
    ASSERT_TRUE(run(upsert_cluster_node(pool, node("z-master", true, true))).has_value());
    ASSERT_TRUE(run(upsert_cluster_node(pool, node("c-gone", false, false))).has_value());

    auto nodes = run(get_active_cluster_nodes(pool));
    ASSERT_TRUE(nodes.has_value());
    std::vector<std::string> ids;
    for (auto& n : *nodes) ids.push_back(n.id);
    // Nodes went in as b-node, a-node, z-master and c-gone. They come back with the master first
    // and the others by id, and the inactive c-gone is left out.
    EXPECT_EQ(ids, (std::vector<std::string>{"z-master", "a-node", "b-node"}));
    const auto& b = (*nodes)[2];
    EXPECT_EQ(b.address, "10.0.0.2");
    EXPECT_EQ(b.port, 8080);
    EXPECT_FLOAT_EQ(b.load_cpu, 99.0f);
    EXPECT_FLOAT_EQ(b.load_memory, 40.25f);
    EXPECT_EQ(b.active_clients, 4'000'000'000u);
    EXPECT_EQ(b.last_heartbeat, node("x", false, true).last_heartbeat);

    // One undecodable heartbeat fails the whole listing.
    RawDb raw(db_path());
    raw.exec("UPDATE cluster_nodes SET last_heartbeat = 'yesterday' WHERE id = 'a-node'");
    auto bad = run(get_active_cluster_nodes(pool));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind, DbError::Kind::decode);
}

TEST_F(DbTest, AssignmentsRoundTripAndRemove) {
    auto pool = open_pool();
    // The quote inside the second node id checks the escaping. The log line shows the list with a
    // space after the comma, while the column holds compact JSON.
    StreamAssignment a{"news", {"n1", "n\"2"}, "n1", "n1", "replication", {}, {}};
    ASSERT_TRUE(run(upsert_stream_assignment(pool, a)).has_value());
    EXPECT_EQ(sink_->count(R"(debug|Upserted stream assignment: news -> ["n1", "n\"2"] (primary: n1, home: n1))"), 1u);
    StreamAssignment empty{"arts", {}, "", "", "load_balancing", {}, {}};
    ASSERT_TRUE(run(upsert_stream_assignment(pool, empty)).has_value());
    test::SqliteReader r(db_path());
    EXPECT_EQ(r.scalar("SELECT assigned_nodes FROM stream_assignments WHERE stream_name = 'news'"),
              R"(["n1","n\"2"])");
    EXPECT_EQ(r.scalar("SELECT assigned_nodes FROM stream_assignments WHERE stream_name = 'arts'"), "[]");
    const auto created = r.scalar("SELECT created_at FROM stream_assignments WHERE stream_name = 'news'");
    std::this_thread::sleep_for(5ms);
    a.primary_node = "n2";
    ASSERT_TRUE(run(upsert_stream_assignment(pool, a)).has_value());
    EXPECT_EQ(r.scalar("SELECT created_at FROM stream_assignments WHERE stream_name = 'news'"), created);

    // A row whose home_node came from the start-up migration reads like any other.
    RawDb raw(db_path());
    raw.exec("INSERT INTO stream_assignments (stream_name, assigned_nodes, primary_node, assignment_mode, "
             "created_at, updated_at) VALUES ('old', '[\"n3\"]', 'n3', 'load_balancing', "
             "'2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00Z')");
    // The insert above gives no home_node, so this fills in n3 from primary_node, the value the
    // listing must return.
    raw.exec("UPDATE stream_assignments SET home_node = primary_node WHERE home_node = '' OR home_node IS NULL");

    auto all = run(get_stream_assignments(pool));
    ASSERT_TRUE(all.has_value());
    // The order is by stream name, arts, news, old, although news was written first.
    ASSERT_EQ(all->size(), 3u);
    EXPECT_EQ((*all)[0].stream_name, "arts");
    EXPECT_TRUE((*all)[0].assigned_nodes.empty());
    EXPECT_EQ((*all)[1].stream_name, "news");
    EXPECT_EQ((*all)[1].assigned_nodes, (std::vector<std::string>{"n1", "n\"2"}));
    EXPECT_EQ((*all)[1].primary_node, "n2");
    EXPECT_EQ((*all)[2].home_node, "n3");
    // The row was stored with a Z suffix and is compared with +00:00; both denote the same
    // instant, so either form must be readable.
    EXPECT_EQ((*all)[2].updated_at, *runtime::parse_rfc3339("2025-01-01T00:00:00+00:00"));

    ASSERT_TRUE(run(remove_stream_assignment(pool, "news")).has_value());
    // Removing an unknown stream counts as success and is logged like any other removal, so
    // callers need not check for it first.
    ASSERT_TRUE(run(remove_stream_assignment(pool, "never-there")).has_value());
    EXPECT_EQ(sink_->count("debug|Removed stream assignment for: never-there"), 1u);
    EXPECT_EQ(r.count("stream_assignments"), 2);

    // The new value is valid JSON but an object, not an array, so the failure comes from decoding
    // the node list and not from the SQL query.
    raw.exec("UPDATE stream_assignments SET assigned_nodes = '{\"a\":1}' WHERE stream_name = 'arts'");
    auto bad = run(get_stream_assignments(pool));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind, DbError::Kind::decode);
}

TEST_F(DbTest, ClusterEventsStoreNullDetails) {
    auto pool = open_pool();
    ASSERT_TRUE(run(log_cluster_event(pool, "c1", "n1", "node_register", "hello", std::nullopt)).has_value());
    ASSERT_TRUE(run(log_cluster_event(pool, "c1", "n1", "stream_assign", "news", R"({"to":"n2"})")).has_value());
    EXPECT_EQ(sink_->count("info|Cluster event logged: c1 - n1 - node_register - hello"), 1u);
    test::SqliteReader r(db_path());
    auto rows = r.query("SELECT * FROM cluster_logs ORDER BY id");
    ASSERT_EQ(rows.size(), 2u);
    // Missing details must be stored as SQL NULL, not as an empty string or the text "null"; given
    // details are kept character for character.
    EXPECT_EQ(rows[0]["details"], std::nullopt);
    EXPECT_EQ(rows[1]["details"], R"({"to":"n2"})");
    EXPECT_TRUE(runtime::parse_rfc3339(*rows[0]["timestamp"]).has_value());
    // The event time is written with a numeric UTC offset instead of Z, the same form the node
    // heartbeats use.
    EXPECT_NE(rows[0]["timestamp"]->find("+00:00"), std::string::npos);
}

}  // namespace
}  // namespace pelorin::db::testing
