#pragma once
// Checking and saving the settings the administrator submits (PUT /api/settings).
// The save writes settings.json only; the running server takes the file up when
// the settings monitor sees it change.
#include <filesystem>
#include <optional>
#include <string>

#include "config/settings_store.hpp"
#include "db/database.hpp"
#include "http/router.hpp"

namespace pelorin::stats {

// A failed save rule: the error line's text and the refusal's text.
struct SettingsRuleFailure {
  std::string log;
  std::string refusal;
};

// The first of the save rules that `s` breaks, in their fixed order.
std::optional<SettingsRuleFailure> first_failed_save_rule(const config::Settings& s);

// Checks `submitted` (the save rules, then the rules every load applies, so a
// saved file always loads), keeps the running node id where the form sent the
// cluster id for it, and replaces `file` atomically. Replies {"status":"success"}
// or refuses with the failed rule's text.
http::Task<http::Outcome> validate_and_save_settings(config::Settings submitted, config::SettingsPtr running,
                                                     std::filesystem::path file, std::shared_ptr<db::Database> db);

}  // namespace pelorin::stats
