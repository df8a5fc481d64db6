// The strict JSON readers: settings.json and the settings body, channels.json and the
// channel bodies, the other admin bodies, the token API's reply and the cluster's
// messages. The first byte picks the record; what reads must also write out in a
// form that reads again.
#include <map>
#include <string>
#include <vector>

#include "admin/auth.hpp"
#include "admin/channel_admin.hpp"
#include "admin/log_time_query.hpp"
#include "cluster/messages.hpp"
#include "common.hpp"
#include "config/settings.hpp"
#include "config/stream_config.hpp"
#include "runtime/json_record.hpp"
#include "stats/history.hpp"
#include "tls/routes.hpp"
#include "viewer/token_api.hpp"

using namespace pelorin;
namespace json = runtime::json;

namespace {

// Reads the text as a T, then writes the value both compact and pretty and requires each form to
// read again. Refused text ends the run quietly. Only the success of the second read is checked,
// not that it gives an equal value.
template <class T>
void read_and_rewrite(std::string_view text) {
  auto value = json::read<T>(text);
  if (!value) return;
  const auto again = json::read<T>(json::write_compact(*value));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(json::read<T>(json::write_pretty(*value)).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logs();
  // Empty input yields selector 0 and empty text, so it still runs the settings reader.
  const auto in = fuzz::split_selector(data, size);
  const std::string_view text = in.text;
  // The remainder maps any byte to a case, for example 20 to case 3 and 255 to case 0. Changing
  // the divisor or renumbering the cases sends stored inputs to other readers.
  switch (in.selector % 17) {
    case 0:
      // The validation result is dropped on purpose: settings that read but fail validation must
      // still survive both of their serializers.
      if (auto s = config::deserialize_settings(text)) {
        (void)config::validate_settings(*s);
        FUZZ_CHECK(config::deserialize_settings(config::serialize_settings(*s)).has_value());
        FUZZ_CHECK(config::deserialize_settings(config::serialize_settings_compact(*s)).has_value());
      }
      break;
    // Only the read is exercised here; nothing is written back.
    case 1: (void)config::deserialize_slave_server(text); break;
    case 2:
      if (auto list = config::parse_stream_configs(text)) {
        // Each entry is validated alone, and whatever the outcomes the list is then written and
        // read as a whole.
        for (const auto& c : *list) (void)config::validate_stream_config(c);
        FUZZ_CHECK(config::parse_stream_configs(config::serialize_stream_configs(*list)).has_value());
      }
      break;
    case 3:
      if (auto c = config::deserialize_stream_config_text(text)) {
        (void)config::validate_stream_config(*c);
        FUZZ_CHECK(config::deserialize_stream_config_text(config::serialize_stream_config(*c)).has_value());
      }
      break;
    case 4: (void)config::deserialize_transcode_settings(text); break;
    // From here on, except for the template's type, the cases are alike: the shared helper does
    // the reading and both rewrites.
    case 5: read_and_rewrite<admin::TranscodingUpdate>(text); break;
    case 6: read_and_rewrite<admin::LoginRequest>(text); break;
    case 7: read_and_rewrite<admin::LogTimeQuery>(text); break;
    case 8: read_and_rewrite<stats::StatsHistoryQuery>(text); break;
    case 9: read_and_rewrite<tls::LetsEncryptObtainRequest>(text); break;
    case 10: read_and_rewrite<tls::ValidateDomainRequest>(text); break;
    case 11: read_and_rewrite<tls::UploadCertificateRequest>(text); break;
    case 12: read_and_rewrite<std::vector<viewer::TokenResponse>>(text); break;
    case 13: read_and_rewrite<cluster::ClusterHeartbeatIn>(text); break;
    case 14: read_and_rewrite<cluster::NodeInfoResponse>(text); break;
    case 15: read_and_rewrite<cluster::ChannelsOut>(text); break;
    case 16: read_and_rewrite<cluster::ChannelsStatusResponse>(text); break;
  }
  return 0;
}
