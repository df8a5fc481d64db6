// The cluster protocol's records: the strict readers' exact error texts and the
// writers' key order and number forms.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "cluster/messages.hpp"

namespace pelorin::cluster {
namespace {

using runtime::json::read;

// Each refusal is compared as a whole string, position included, so a change in wording or in the
// counting of columns fails here. The column is 1-based and points at the last character read: in
// {"port":70000} the key and colon fill columns 1 to 8 and the number ends at 13. A value error is
// raised as soon as the value is read, so the fields that body also lacks are not mentioned.
TEST(ClusterMessages, HeartbeatReaderRefusesWithTheReadersWords) {
  struct Case {
    std::string body;
    std::string error;
  };
  // A missing field is reported at the closing brace, and a duplicate one at the end of the second
  // key (24), before its value is read. In array form the ninth value ends at column 26, so a
  // tenth is refused at the comma in 27. 4294967296 is one more than a u32 can hold.
  const std::vector<Case> cases{
      {R"({"node_id":"a","address":"b","port":1,"is_master":false,"load_cpu":1,"load_memory":2,"active_streams":0,"active_clients":0})",
       "missing field `load_disk` at line 1 column 123"},
      {R"({"address":"b"})", "missing field `node_id` at line 1 column 15"},
      {R"({"port":70000})", "invalid value: integer `70000`, expected u16 at line 1 column 13"},
      {R"({"port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 10"},
      {R"({"port":80.5})", "invalid type: floating point `80.5`, expected u16 at line 1 column 12"},
      {R"({"load_cpu":null})", "invalid type: null, expected f32 at line 1 column 16"},
      {R"({"node_id":5})", "invalid type: integer `5`, expected a string at line 1 column 12"},
      {R"({"is_master":"no"})", "invalid type: string \"no\", expected a boolean at line 1 column 17"},
      {R"({"node_id":"a","node_id":"b"})", "duplicate field `node_id` at line 1 column 24"},
      {R"({"active_streams":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
      {"[]", "invalid length 0, expected struct ClusterHeartbeatIn with 9 elements at line 1 column 2"},
      {R"(["a","b",1,false,1,2,0,0,0,9])", "trailing characters at line 1 column 27"},
      {R"("hb")", "invalid type: string \"hb\", expected struct ClusterHeartbeatIn at line 1 column 4"},
      {R"(["a","b",1,false,1,2,0,0,0] x)", "trailing characters at line 1 column 29"},
  };
  for (const auto& c : cases) {
    auto r = read<ClusterHeartbeatIn>(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error(), c.error) << c.body;
  }
}

// The object carries a "version" key that the record does not have, and reading must still
// succeed. The array form has no keys, so its values are matched by position and their order is
// part of the protocol.
TEST(ClusterMessages, HeartbeatReadsFromObjectOrArrayAndSkipsUnknownKeys) {
  auto obj = read<ClusterHeartbeatIn>(
      R"({"version":2,"node_id":"n2","address":"10.0.0.2","port":8081,"is_master":false,"load_cpu":12,)"
      R"("load_memory":40.5,"load_disk":0,"active_streams":2,"active_clients":1})");
  ASSERT_TRUE(obj) << obj.error();
  EXPECT_EQ(obj->node_id, "n2");
  EXPECT_EQ(obj->port, 8081);
  // The body gives the load as the integer 12, which is accepted for a floating point field; the
  // reverse, 80.5 for the port, is refused.
  EXPECT_FLOAT_EQ(obj->load_cpu, 12.0f);
  auto arr = read<ClusterHeartbeatIn>(R"(["n2","10.0.0.2",8081,false,12,40.5,0,2,1])");
  ASSERT_TRUE(arr) << arr.error();
  // Writing both records out again compares all nine fields at once, including those not checked
  // singly above.
  EXPECT_EQ(runtime::json::write_compact(*arr), runtime::json::write_compact(*obj));
}

// An absent cluster_node and an explicit null both read as no value, whereas viewers has no
// default and its absence is an error.
TEST(ClusterMessages, OtherRecordsFollowTheSameRules) {
  auto no_node = read<ChannelStatus>(R"({"name":"a","is_running":true,"viewers":3})");
  ASSERT_TRUE(no_node);
  EXPECT_FALSE(no_node->cluster_node);
  auto null_node = read<ChannelStatus>(R"({"name":"a","is_running":true,"cluster_node":null,"viewers":3})");
  ASSERT_TRUE(null_node);
  EXPECT_FALSE(null_node->cluster_node);
  EXPECT_EQ(read<ChannelStatus>(R"({"name":"a","is_running":true})").error(),
            "missing field `viewers` at line 1 column 30");
  EXPECT_EQ(read<ChannelsStatusResponse>("{}").error(), "missing field `channels` at line 1 column 2");
  EXPECT_EQ(read<ChannelsStatusResponse>(R"({"channels":5})").error(),
            "invalid type: integer `5`, expected a sequence at line 1 column 13");
  // The expected length follows the record, and the noun with it: "1 element" here, "9 elements"
  // for the heartbeat.
  EXPECT_EQ(read<ChannelsStatusResponse>("[]").error(),
            "invalid length 0, expected struct ChannelsStatusResponse with 1 element at line 1 column 2");
  // An empty list is a valid status and differs from a missing one, which is refused above.
  auto empty = read<ChannelsStatusResponse>(R"({"channels":[],"timestamp":"x"})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->channels.empty());
  // An error reply cannot pass for a channel list, because it lacks a required field.
  EXPECT_EQ(read<ChannelsOut>(error_status_reply(kNotMaster)).error(),
            "missing field `sha256` at line 1 column 51");
  EXPECT_EQ(read<NodeInfoResponse>(R"({"node_id":"a"})").error(), "missing field `address` at line 1 column 15");
  auto widened = read<NodeInfoResponse>(
      R"({"node_id":"a","address":"b","port":1,"is_master":true,"load_cpu":0.10000000149011612,)"
      R"("load_memory":0,"active_streams":0,"active_clients":0,"timestamp":"t"})");
  ASSERT_TRUE(widened) << widened.error();
  // The long decimal in the body is 0.1f written out as a double. Narrowing it gives back the same
  // float, so exact equality is right here.
  EXPECT_EQ(widened->load_cpu, 0.1f);
}

// Only the loads vary; the fixed identity and counts let the expected texts below be written out
// in full.
NodeFigures figures(float cpu, float memory) {
  return NodeFigures{.node_id = "n2", .address = "10.0.0.2", .port = 8081, .is_master = false,
                     .load_cpu = cpu, .load_memory = memory, .active_streams = 2, .active_clients = 1};
}

TEST(ClusterMessages, HeartbeatIsWrittenInFieldOrderWithFiniteLoads) {
  EXPECT_EQ(write_heartbeat(figures(12.5f, 40.0f)),
            R"({"node_id":"n2","address":"10.0.0.2","port":8081,"is_master":false,"load_cpu":12.5,)"
            R"("load_memory":40.0,"load_disk":0.0,"active_streams":2,"active_clients":1})");
  // The master's reader refuses null, so a figure that is not finite goes out as 0.
  const std::string odd = write_heartbeat(figures(std::nanf(""), std::numeric_limits<float>::infinity()));
  // Reading the text back with the strict reader proves that no null was written: NaN and infinity
  // both have to arrive as 0.
  auto back = read<ClusterHeartbeatIn>(odd);
  ASSERT_TRUE(back) << odd;
  EXPECT_EQ(back->load_cpu, 0.0f);
  EXPECT_EQ(back->load_memory, 0.0f);
}

// Unlike the heartbeat, these replies sort their keys by name and write a load that is not finite
// as null. Loads are widened to double before printing, so 12.3f appears as 12.300000190734863 and
// not as 12.3. The half second in the timestamp is padded to three digits, .500.
TEST(ClusterMessages, RepliesKeepTheirKeysSortedAndWidenLoads) {
  const auto t = runtime::parse_rfc3339("2026-01-02T03:04:05.5+00:00").value();
  EXPECT_EQ(node_info_reply(figures(12.3f, std::nanf("")), t),
            R"({"active_clients":1,"active_streams":2,"address":"10.0.0.2","is_master":false,)"
            R"("load_cpu":12.300000190734863,"load_memory":null,"node_id":"n2","port":8081,)"
            R"("timestamp":"2026-01-02T03:04:05.500+00:00"})");
  std::vector<ChannelStatusOut> channels{
      {.cluster_node = std::nullopt, .is_active = true, .is_running = false, .name = "a", .status = "on_request",
       .viewers = 0},
      {.cluster_node = "node2", .is_active = true, .is_running = true, .name = "b", .status = "always_active",
       .viewers = 7}};
  EXPECT_EQ(channels_status_reply(channels, t),
            R"({"channels":[{"cluster_node":null,"is_active":true,"is_running":false,"name":"a",)"
            R"("status":"on_request","viewers":0},{"cluster_node":"node2","is_active":true,"is_running":true,)"
            R"("name":"b","status":"always_active","viewers":7}],"timestamp":"2026-01-02T03:04:05.500+00:00"})");
  // The writer emits more keys than the first test of ChannelStatus needs, so this round trip
  // shows that the reader accepts the writer's full output.
  auto status = read<ChannelsStatusResponse>(channels_status_reply(channels, t));
  ASSERT_TRUE(status);
  ASSERT_EQ(status->channels.size(), 2u);
  EXPECT_EQ(status->channels[1].cluster_node, "node2");
  // The channel list travels as a string inside the JSON reply. A non-ASCII letter, an escaped
  // quote and a final newline must all survive the escaping and come back unchanged.
  const std::string text = "[{\"name\":\"é\\\"x\"}]\n";
  auto out = read<ChannelsOut>(channels_out_reply(text, "d", t));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->channels_json, text);
  EXPECT_EQ(heartbeat_ok_reply("n2", t), R"({"node_id":"n2","received_at":"2026-01-02T03:04:05.500+00:00","status":"ok"})");
}

TEST(ClusterMessages, AssignmentsReplyReadsAsTheMasterWritesItAndRefusesWhatIsNotOne) {
  const auto table = read_assignments_reply(
      R"({"assignments":[{"assigned_nodes":["n3"],"assignment_mode":"manual","created_at":"2026-01-01T00:00:00Z",)"
      R"("home_node":"n1","primary_node":"n3","stream_name":"a","updated_at":"2026-01-01T00:00:01.5Z"},)"
      R"({"primary_node":"n2","stream_name":"b"},{"primary_node":"n4","stream_name":"a","home_node":null}],)"
      R"("cluster_id":"c","mode":"load_balancing","status":"ok","updated_at":"2026-01-01T00:00:00Z"})");
  ASSERT_TRUE(table) << table.error();
  ASSERT_EQ(table->size(), 2u);
  // A channel listed twice keeps its last entry; without a home the primary is home.
  EXPECT_EQ(table->at("a").primary_node, "n4");
  // The later entry for "a" replaces the earlier one whole. Its home_node is null, so home becomes
  // its own primary n4, and n1 from the first entry is not carried over.
  EXPECT_EQ(table->at("a").home_node, "n4");
  EXPECT_EQ(table->at("b").home_node, "n2");
  EXPECT_TRUE(table->at("b").assigned_nodes.empty());
  // A missing created_at is left at the clock's epoch instead of failing the whole table.
  EXPECT_EQ(table->at("b").created_at, std::chrono::system_clock::time_point{});

  struct Case {
    std::string body;
    std::string error;
  };
  // With a status other than "ok" the master's message is passed on as it stands, or a fixed text
  // if there is none. A null list counts as no list. Errors from the strict reader get a prefix
  // and keep their position: the entry without primary_node is refused at its own closing brace,
  // column 49. "[1" fails on its first element, before the missing bracket is reached.
  const std::vector<Case> cases{
      {R"({"message":"not a cluster master","status":"error"})", "not a cluster master"},
      {R"({"status":"error"})", "the reply's status is not \"ok\""},
      {R"({"status":"ok"})", "the reply has no assignment list"},
      {R"({"status":"ok","assignments":null})", "the reply has no assignment list"},
      {R"({"status":"ok","assignments":[{"stream_name":"a"}]})",
       "the reply is not an assignments reply: missing field `primary_node` at line 1 column 49"},
      // What a hand reading let through: a node name that is no text, a key given twice.
      {R"({"status":"ok","assignments":[{"stream_name":"a","primary_node":"n","assigned_nodes":["n",1]}]})",
       "the reply is not an assignments reply: invalid type: integer `1`, expected a string at line 1 column 91"},
      {R"({"status":"ok","assignments":[],"status":"error"})",
       "the reply is not an assignments reply: duplicate field `status` at line 1 column 40"},
      {R"({"status":"ok","assignments":[{"stream_name":"a","primary_node":"n","created_at":5}]})",
       "the reply is not an assignments reply: invalid type: integer `5`, expected a string at line 1 column 82"},
      {"[1", "the reply is not an assignments reply: invalid type: integer `1`, expected a string at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto r = read_assignments_reply(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error(), c.error) << c.body;
  }
}

TEST(ClusterMessages, ChannelsReplyGivesTheListOrTheMastersReason) {
  auto ok = read_channels_reply(R"({"channels_json":"[]","sha256":"d","status":"ok","updated_at":"x"})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->channels_json, "[]");
  EXPECT_EQ(read_channels_reply(R"({"message":"sync disabled","status":"error"})").error(), "sync disabled");
  // All the list's fields are present here, yet the status "busy" is enough to refuse it.
  EXPECT_EQ(read_channels_reply(R"({"channels_json":"[]","sha256":"d","status":"busy"})").error(),
            "the reply is not a channel list");
  // A message is passed on only if it is text; the number 7 gives the same fixed reason as a body
  // that is not JSON.
  EXPECT_EQ(read_channels_reply(R"({"message":7})").error(), "the reply is not a channel list");
  EXPECT_EQ(read_channels_reply("<html>").error(), "the reply is not a channel list");
}

TEST(ClusterMessages, RelayedStatusIsAlwaysJson) {
  // The body is parsed and written anew, not copied: the keys come out sorted, while the array
  // keeps its order.
  EXPECT_EQ(relay_status_reply(R"({"b":1,"a":[true,null]})"), R"({"a":[true,null],"b":1})");
  const std::string broken = relay_status_reply(R"({"a":)");
  EXPECT_TRUE(broken.starts_with(R"({"cluster_enabled":false,"error":"Failed to fetch master cluster status: )"))
      << broken;
  // Only the start of the fallback is compared above, as the parser's own words follow it. Parsing
  // the whole reply checks that those words are escaped and the object is closed.
  EXPECT_TRUE(nlohmann::json::accept(broken));
}

}  // namespace
}  // namespace pelorin::cluster
