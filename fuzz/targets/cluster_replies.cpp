// What another member of the cluster answers over the network: the master's
// assignments, its channel list, its status (passed on to the administrator),
// a node's self-description and its channel states. The first byte picks the reply.
#include <string>

#include <nlohmann/json.hpp>

#include "cluster/messages.hpp"
#include "common.hpp"
#include "runtime/json_record.hpp"
#include "runtime/time_text.hpp"
#include "runtime/utf8.hpp"

using namespace pelorin;
namespace json = runtime::json;

namespace {

// The reply as the master writes it (keys in byte order, times in RFC 3339 with "Z").
std::string write_assignments(const std::map<std::string, db::StreamAssignment>& table) {
  json::Writer w(false);
  w.begin_object();
  w.key("assignments");
  w.begin_array();
  for (const auto& [name, a] : table) cluster::write_assignment_object(w, a, true);
  w.end_array();
  w.key("status");
  w.string("ok");
  w.end_object();
  return w.take();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logs();
  const auto in = fuzz::split_selector(data, size);
  const std::string_view text = in.text;
  switch (in.selector % 6) {
    case 0: {
      auto table = cluster::read_assignments_reply(text);
      if (!table) break;
      for (const auto& [name, a] : *table) {
        FUZZ_CHECK(name == a.stream_name);
        // A reply without a home node names the primary as home.
        FUZZ_CHECK(!a.home_node.empty() || a.primary_node.empty() || text.find("home_node") != std::string_view::npos);
      }
      // What this node reads, the master writes again in a form this node reads.
      auto again = cluster::read_assignments_reply(write_assignments(*table));
      FUZZ_CHECK(again.has_value());
      FUZZ_CHECK(again->size() <= table->size());
      break;
    }
    case 1: {
      auto list = cluster::read_channels_reply(text);
      if (list) FUZZ_CHECK(list->status == "ok");
      else FUZZ_CHECK(!list.error().empty() || text.find("\"message\"") != std::string_view::npos);
      break;
    }
    case 2: {
      // Passed on to the administrator: always JSON, whatever arrived.
      const std::string relayed = cluster::relay_status_reply(text);
      FUZZ_CHECK(nlohmann::json::accept(relayed));
      break;
    }
    case 3:
      if (auto info = json::read<cluster::NodeInfoResponse>(text)) {
        const db::ClusterNode node = cluster::heard_node(*info);
        FUZZ_CHECK(node.id == info->node_id && node.is_active);
        (void)cluster::node_info_reply(*info, std::chrono::system_clock::now());
        const std::string hb = cluster::write_heartbeat(*info);
        FUZZ_CHECK(json::read<cluster::ClusterHeartbeatIn>(hb).has_value());
      }
      break;
    case 4:
      if (auto status = json::read<cluster::ChannelsStatusResponse>(text)) {
        std::vector<cluster::ChannelStatusOut> out;
        for (const auto& c : status->channels)
          out.push_back({c.cluster_node, true, c.is_running, c.name, "active", c.viewers});
        FUZZ_CHECK(nlohmann::json::accept(cluster::channels_status_reply(out, std::chrono::system_clock::now())));
      }
      break;
    case 5:
      // A heartbeat reply is only logged.
      FUZZ_CHECK(runtime::is_valid_utf8(runtime::to_valid_utf8(text)));
      break;
  }
  return 0;
}
