#include "notify/notification.hpp"

#include <algorithm>

#include "runtime/utf8.hpp"

namespace pelorin::notify {

namespace {

// Texts a viewer brought (its token after percent-decoding, its user agent) may hold
// any bytes; the document must stay valid JSON text, so ill-formed parts are written
// as U+FFFD. Everything else goes unchanged.
bool mend(std::string& s) {
  if (runtime::is_valid_utf8(s)) return false;
  s = runtime::to_valid_utf8(s);
  return true;
}

bool mend(std::optional<std::string>& s) { return s && mend(*s); }

}  // namespace

std::string serialize_api_notification(const ApiNotification& n) {
  ApiNotification copy = n;
  auto& d = copy.session_data;
  auto& i = copy.server_info;
  bool mended = false;
  for (std::string* s : {&copy.notification_type, &copy.timestamp, &d.session_id, &d.stream_name, &d.token,
                         &d.start_time, &d.last_activity, &d.ip, &d.request_type, &i.server_address, &i.cluster_id,
                         &i.timestamp})
    mended |= mend(*s);
  mended |= mend(d.end_time);
  mended |= mend(d.user_agent);
  return runtime::json::write_compact(mended ? copy : n);
}

bool notification_type_enabled(const std::vector<std::string>& types, std::string_view type) {
  if (types.size() == 1 && types.front() == "all") return true;
  return std::find(types.begin(), types.end(), type) != types.end();
}

}  // namespace pelorin::notify
