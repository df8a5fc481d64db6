#include "notify/notification.hpp"

#include <algorithm>


namespace pelorin::notify {

// Texts a viewer brought (its token after percent-decoding, its user agent) may hold
// any bytes; the JSON writer mends them, so the document stays valid JSON text.
std::string serialize_api_notification(const ApiNotification& n) { return runtime::json::write_compact(n); }

bool notification_type_enabled(const std::vector<std::string>& types, std::string_view type) {
  if (types.size() == 1 && types.front() == "all") return true;
  return std::find(types.begin(), types.end(), type) != types.end();
}

}  // namespace pelorin::notify
