#pragma once
// The settings snapshot the session layer reads: the one the channel code reads,
// so a test that replaces it replaces it for both.
#include "config/settings_store.hpp"

namespace pelorin::viewer {

config::SettingsPtr current_settings();

}  // namespace pelorin::viewer
