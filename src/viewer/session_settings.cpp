/*
 * Forwards to the channel layer's settings and keeps no copy.
 */
#include "viewer/session_settings.hpp"

#include "channel/stream_handle.hpp"

namespace pelorin::viewer {

config::SettingsPtr current_settings() { return channel::current_settings(); }

}  // namespace pelorin::viewer
