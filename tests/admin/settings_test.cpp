// The settings routes in-process: the settings reply, saving with every refusal,
// reload and file details, the notification figures and the notification test
// against a fake receiver.
#include <limits>
#include <sys/stat.h>

#include <regex>

#include "admin/settings_routes.hpp"
#include "admin_env.hpp"
#include "config/settings_store.hpp"
#include "harness/fake_http.hpp"
#include "http/client.hpp"
#include "notify/sender.hpp"
#include "notify/server_address.hpp"

namespace pelorin::admin::test {
namespace {

namespace fs = std::filesystem;
using pelorin::test::FakeHttpServer;
using pelorin::test::Reply;

// The 43 keys in the order in which the reply writes them. The reply is compared with the whole
// list, so a key added to it has to be entered here at the same position.
const std::vector<std::string> kSettingsKeys = {
    "address", "admin_path", "admin_port", "stream_port", "stream_port_ssl", "user_agent", "log_level",
    "log_rotation_days", "log_rotation_stats", "admin_username", "admin_password", "admin_token", "restrict_ip",
    "allowed_ips", "token_api_url", "allow_no_token", "token_validation_time", "max_sessions_per_token",
    "on_request_timeout", "api_notifications_enabled", "api_notifications_url", "api_notification_types",
    "window_size", "buffer_delay_size", "buffer_size", "clean_task_time", "disk_limit", "archive_path",
    "cluster_enabled", "cluster_id", "node_id", "cluster_domain", "cluster_master_id", "cluster_servers",
    "load_report_interval", "cluster_enabled_master", "cluster_mode", "cluster_channels_sync_enabled",
    "cluster_channels_sync_interval", "letsencrypt_status", "letsencrypt_domain", "letsencrypt_email",
    "letsencrypt_staging"};

// Keeps the order of the reply, which nlohmann::json would replace by sorting.
std::vector<std::string> keys_of(const std::string& body) {
  std::vector<std::string> keys;
  const auto doc = nlohmann::ordered_json::parse(body);
  for (auto& [k, v] : doc.items()) keys.push_back(k);
  return keys;
}

// Two copies of the settings matter here: the live ones, changed through settings(), and the file
// read by saved(). A save writes the file only, and a reload carries the file over into the live
// settings. The tests rely on this to tell which of the two a route used.
class SettingsTest : public AdminEnv {
 protected:
  SettingsTest() : address_(notify::AddressProbe{.ip_program = "false", .hostname_program = "false"}) {
    // These values have to pass every save rule as they stand. The refusal cases change this base
    // and expect the message of the one rule they break.
    settings([](config::Settings& s) {
      s.address = "127.0.0.1";
      s.stream_port = 8080;
      s.stream_port_ssl = 8443;
      s.log_level = "info";
      s.token_api_url = "http://127.0.0.1:9/token";
      s.archive_path = {"/srv/archive"};
      s.api_notification_types = {"all"};
      s.cluster_id = "cluster_01";
      // Equal to the cluster id at first; the test of the node id sets its own value.
      s.node_id = "cluster_01";
      s.cluster_domain = "localhost";
      s.cluster_master_id = "master";
      s.cluster_mode = "load_balancing";
      s.admin_token = "stored-admin-token";
    });
    // None of these clients carries the user agent "stream system api" that the notification test
    // expects, so that header cannot come from here.
    state_->http_clients = std::make_shared<server::HttpClients>(server::HttpClients{
        http::Client::create(rt_.executor(), {.user_agent = "hls-stream-server"}).value(),
        http::Client::create(rt_.executor(), {.user_agent = "pelorin api"}).value(),
        http::Client::create(rt_.executor(), {.user_agent = "pelorin internal"}).value()});
    // Differs from the admin token above, so a test can tell which of the two a route returned.
    state_->system_token = std::make_shared<const std::string>("fixed-system-token");
    // The context holds a pointer to this member, so it has to be set before the routes are
    // rebuilt and the login goes through them.
    ctx_.server_address = &address_;
    rebuild();
    cookie_ = login();
  }

  fs::path file() const { return ctx_.settings_file; }
  // Reads the file with the program's own deserializer, so a save that wrote something unreadable
  // fails here too.
  config::Settings saved() const { return config::deserialize_settings(pelorin::test::read_file(file())).value(); }
  // The current settings as the admin panel sends them back.
  nlohmann::json form() { return nlohmann::json::parse(body_of(serve_as(cookie_, "GET", "/api/settings"))); }
  // Sends the body with the JSON content type and the login cookie, like the admin panel's own
  // save.
  http::Response put(const nlohmann::json& body) {
    return serve("PUT", "/api/settings", body.dump(), {{"cookie", cookie_}, {"content-type", "application/json"}});
  }

  // Waits for a system_logs row "LEVEL message" written by the batching writer.
  bool has_system_row(const std::string& row, const std::string& prefix_only = "") {
    // At most 150 rounds of 20 ms, about 3 s, before the row counts as missing. With prefix_only
    // set, a row also matches by its beginning, for messages that end in variable text.
    for (int i = 0; i < 150; ++i) {
      for (const auto& r : system_rows(0))
        if (r == row || (!prefix_only.empty() && r.starts_with(prefix_only))) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  notify::ServerAddress address_;
  std::string cookie_;
};

// Compares the full list of keys and checks how set secrets, unset secrets and unset options are
// shown.
TEST_F(SettingsTest, ReplyHasEveryKeyInOrderWithoutSecrets) {
  auto r = serve_as(cookie_, "GET", "/api/settings");
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(r.headers.get("content-type").value_or(""), "application/json");
  EXPECT_EQ(r.headers.get("cache-control").value_or(""), "no-store");
  const std::string body = body_of(r);
  // The reply is compact JSON. The check works because no value of the base settings contains a
  // blank.
  EXPECT_EQ(body.find(' '), std::string::npos) << body;
  EXPECT_EQ(keys_of(body), kSettingsKeys);
  auto j = nlohmann::json::parse(body);
  // Both secrets are set in the live settings, yet the reply shows empty strings.
  EXPECT_EQ(j["admin_password"], "");
  EXPECT_EQ(j["admin_token"], "");
  // An option that is not set is written as null; its key is not left out.
  EXPECT_TRUE(j["user_agent"].is_null());
  EXPECT_TRUE(j["api_notifications_url"].is_null());
  EXPECT_EQ(j["address"], "127.0.0.1");
  EXPECT_EQ(lines_starting("Retrieved settings for admin panel").size(), 1u);

  // A token that is not set stays null: there is nothing to hide.
  settings([](config::Settings& s) { s.admin_token.reset(); });
  EXPECT_TRUE(form()["admin_token"].is_null());

  // This route returns the system token in clear, and therefore must not be cached.
  auto token = serve_as(cookie_, "GET", "/api/system_token");
  EXPECT_EQ(body_of(token), R"({"system_token":"fixed-system-token"})");
  EXPECT_EQ(token.headers.get("cache-control").value_or(""), "no-store");
}

// One form goes through three saves, each checked in the file: with blank secrets, with new ones,
// and with keys left out.
TEST_F(SettingsTest, SaveKeepsSecretsSentBackBlankAndLeavesLiveSettingsAlone) {
  auto body = form();
  // The level is accepted in upper case and stored as typed, not converted.
  body["log_level"] = "DEBUG";
  // A key the settings do not know causes no refusal, but it must not reach the file either.
  body["unknown_key"] = 5;
  auto r = put(body);
  ASSERT_EQ(r.status, 200u) << body_of(r);
  EXPECT_EQ(body_of(r), R"({"status":"success"})");
  auto s = saved();
  // The form carried "" for both secrets, so these values were filled in from the live settings.
  EXPECT_EQ(s.admin_password, "secret-pass");
  EXPECT_EQ(s.admin_token, "stored-admin-token");
  EXPECT_EQ(s.log_level, "DEBUG");
  EXPECT_EQ(pelorin::test::read_file(file()).find("unknown_key"), std::string::npos);
  // Only the settings monitor or a reload makes the file live.
  EXPECT_EQ(form()["log_level"], "info");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The file holds the password and tokens in clear, so only its owner may read or write it. The
  // mask removes the bits for the file type.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(lines_starting("Settings updated successfully").size(), 1u);
  EXPECT_TRUE(has_system_row("INFO Settings updated successfully"));

  // New secrets replace the stored ones; null clears the token.
  body["admin_password"] = "new-pass";
  // Null is not the same as blank: "" keeps the stored token, a text replaces it, and null removes
  // it.
  body["admin_token"] = nullptr;
  ASSERT_EQ(put(body).status, 200u);
  EXPECT_EQ(saved().admin_password, "new-pass");
  EXPECT_EQ(saved().admin_token, std::nullopt);

  // Absent keys with defaults take them.
  body.erase("user_agent");
  // Absent is not the same as null: the form carried user_agent as null, while leaving the key out
  // altogether brings in the default.
  body.erase("log_level");
  body.erase("api_notification_types");
  ASSERT_EQ(put(body).status, 200u);
  EXPECT_EQ(saved().user_agent, "hls-stream-server");
  EXPECT_EQ(saved().log_level, "info");
  EXPECT_EQ(saved().api_notification_types, std::vector<std::string>{"all"});

  // The system token does not follow the settings.
  EXPECT_EQ(body_of(serve_as(cookie_, "GET", "/api/system_token")), R"({"system_token":"fixed-system-token"})");
}

// A node_id equal to the cluster id is taken as "not chosen". With the live node "node_7" and the
// cluster "cluster_01", sending "cluster_01" saves "node_7", while sending "node_8" saves
// "node_8".
TEST_F(SettingsTest, NodeIdKeptWhereTheFormSentTheClusterId) {
  settings([](config::Settings& s) { s.node_id = "node_7"; });
  auto body = form();
  body["node_id"] = body["cluster_id"];
  ASSERT_EQ(put(body).status, 200u);
  EXPECT_EQ(saved().node_id, "node_7");
  body["node_id"] = "node_8";
  ASSERT_EQ(put(body).status, 200u);
  EXPECT_EQ(saved().node_id, "node_8");

  // Here the live node id is itself the cluster id, so keeping it and taking the one sent give the
  // same result.
  settings([](config::Settings& s) { s.node_id = s.cluster_id; });
  body["node_id"] = body["cluster_id"];
  ASSERT_EQ(put(body).status, 200u);
  EXPECT_EQ(saved().node_id, "cluster_01");
}

// Each case breaks the valid form and expects a 500 with the rule's text, one error line in the
// log and an untouched file.
TEST_F(SettingsTest, EverySaveRuleRefusesWithItsTextAndWritesNothing) {
  struct Case {
    // Applied to a fresh form, so a case contains its own changes and no others.
    std::function<void(nlohmann::json&)> change;
    // The beginning of the expected log line, without its level.
    std::string log;
    std::string refusal;  // "" when the log text is the refusal too
  };
  // Some cases depend on the order of the rules. Turning on the master alone fails on the empty
  // server list, so cluster id and domain have to be checked before it, and the cases for report
  // interval and mode supply a good server to get past it. Values are quoted in the log as sent,
  // blanks included.
  const std::vector<Case> cases = {
      {[](auto& b) { b["address"] = "   "; }, "Invalid address:    ", "Invalid address (must be a valid domain or IP)"},
      {[](auto& b) { b["address"] = "localhost"; }, "Invalid address: localhost",
       "Invalid address (must be a valid domain or IP)"},
      {[](auto& b) { b["admin_path"] = " "; }, "Admin path is empty", "Admin path cannot be empty"},
      {[](auto& b) { b["admin_port"] = 0; }, "Admin port is 0", "Admin port must be greater than 0"},
      {[](auto& b) { b["stream_port"] = b["admin_port"]; }, "Invalid stream port: 8088",
       "Stream port must be greater than 0 and different from admin port"},
      {[](auto& b) { b["stream_port_ssl"] = b["admin_port"]; }, "Invalid stream port SSL: 8088",
       "Stream port SSL must be greater than 0 and different from admin and stream ports"},
      {[](auto& b) { b["token_api_url"] = "HTTP://x.org/t"; }, "Invalid token API URL: HTTP://x.org/t",
       "Token API URL must start with http:// or https://"},
      {[](auto& b) { b["token_api_url"] = " https://x.org/t"; }, "Invalid token API URL:  https://x.org/t",
       "Token API URL must start with http:// or https://"},
      {[](auto& b) { b["disk_limit"] = 101; }, "Disk limit exceeds 100: 101", "Disk limit must be between 0 and 100"},
      {[](auto& b) { b["archive_path"] = {"/a", " "}; }, "Archive path is empty or contains empty entries",
       "Archive path cannot be empty"},
      {[](auto& b) { b["user_agent"] = ""; }, "User agent is empty", "User agent cannot be empty if specified"},
      {[](auto& b) { b["window_size"] = 0; }, "Window size is 0", "Window size must be greater than 0"},
      {[](auto& b) { b["buffer_delay_size"] = 0; }, "Buffer delay size is 0",
       "Buffer delay size must be greater than 0"},
      {[](auto& b) { b["buffer_size"] = 9; b["buffer_delay_size"] = 10; }, "Invalid buffer size: 9",
       "Buffer size must be greater than or equal to buffer delay size"},
      {[](auto& b) { b["token_validation_time"] = 0; }, "Token validation time is 0",
       "Token validation time must be greater than 0"},
      {[](auto& b) { b["clean_task_time"] = -3; }, "Clean task time is invalid: -3",
       "Clean task time must be greater than 0"},
      {[](auto& b) { b["log_level"] = "verbose"; }, "Invalid log level: verbose",
       R"(Log level must be one of ["trace", "debug", "info", "warn", "error"])"},
      {[](auto& b) { b["max_sessions_per_token"] = 0; }, "Max sessions per token is 0",
       "Max sessions per token must be greater than 0"},
      {[](auto& b) { b["cluster_enabled_master"] = true; b["cluster_id"] = ""; }, "Cluster ID is empty",
       "Cluster ID cannot be empty when clustering is enabled"},
      {[](auto& b) { b["cluster_enabled_master"] = true; b["cluster_domain"] = " "; }, "Cluster domain is empty",
       "Cluster domain cannot be empty when clustering is enabled"},
      {[](auto& b) { b["cluster_enabled_master"] = true; }, "Slave servers list is empty",
       "Slave servers cannot be empty when clustering is enabled"},
      {[](auto& b) {
         // This flag switches the cluster rules on. With cluster_enabled alone they do not apply,
         // as BoundaryValuesPass shows with the mode "whatever".
         b["cluster_enabled_master"] = true;
         // The braces matter: a list of name and value pairs becomes a JSON object, and the outer
         // pair makes it an array holding that one object.
         b["cluster_servers"] = {{{"id", " "}, {"address", "a.b"}}};
       },
       "Slave server ID is empty", "Slave server ID cannot be empty"},
      {[](auto& b) {
         b["cluster_enabled_master"] = true;
         // The first server is good and the second is not, so the rule has to look past the first
         // entry. "::1" is refused here although the server's own address may be "::1".
         b["cluster_servers"] = {{{"id", "n1"}, {"address", "10.0.0.1"}}, {{"id", "n2"}, {"address", "::1"}}};
       },
       "Invalid slave server address: ::1", ""},
      {[](auto& b) {
         b["cluster_enabled_master"] = true;
         b["cluster_servers"] = {{{"id", "n1"}, {"address", "10.0.0.1"}}};
         // The server list above is valid, so that the check gets as far as this value.
         b["load_report_interval"] = 0;
       },
       "Load report interval is 0", "Load report interval must be greater than 0 when clustering is enabled"},
      {[](auto& b) {
         b["cluster_enabled_master"] = true;
         b["cluster_servers"] = {{{"id", "n1"}, {"address", "10.0.0.1"}}};
         // Only the name is wrong here; its case would not matter, since "Replication" is
         // accepted.
         b["cluster_mode"] = "mirror";
       },
       "Invalid cluster mode: mirror", R"(Cluster mode must be one of ["load_balancing", "replication"])"},
      {[](auto& b) { b["admin_username"] = " "; }, "Admin username is empty", "Admin username cannot be empty"},
      {[](auto& b) { b["admin_password"] = "  "; }, "Admin password is empty", "Admin password cannot be empty"},
      {[](auto& b) { b["restrict_ip"] = true; }, "Allowed IPs list is empty with restrict_ip enabled",
       "Allowed IPs cannot be empty when restrict IP is enabled"},
      {[](auto& b) { b["restrict_ip"] = true; b["allowed_ips"] = {"10.0.0.1", "10.0.0.0/8"}; },
       "Invalid IP address: 10.0.0.0/8", ""},
      {[](auto& b) { b["on_request_timeout"] = 0; }, "On request timeout is 0",
       "On request timeout must be greater than 0"},
      {[](auto& b) { b["api_notifications_enabled"] = true; }, "API notifications URL not specified",
       "API notifications URL must be specified when notifications are enabled"},
      {[](auto& b) { b["api_notifications_enabled"] = true; b["api_notifications_url"] = " "; },
       "API notifications URL is empty", "API notifications URL cannot be empty when notifications are enabled"},
      {[](auto& b) { b["api_notifications_enabled"] = true; b["api_notifications_url"] = "ftp://x.org"; },
       "Invalid API notifications URL: ftp://x.org", "API notifications URL must start with http:// or https://"},
      {[](auto& b) {
         b["api_notifications_enabled"] = true;
         b["api_notifications_url"] = "http://x.org/n";
         // The first type is valid, so the second one causes the refusal. Notification types are
         // compared with their case, unlike the log level and the cluster mode.
         b["api_notification_types"] = {"session_start", "Session_Close"};
       },
       "Invalid API notification type: Session_Close",
       R"(Invalid API notification type 'Session_Close', must be one of ["all", "session_start", "session_close", "session_update"])"},
      // Past the save rules, the rules of every load: a saved file must load.
      {[](auto& b) { b["letsencrypt_status"] = true; b["letsencrypt_domain"] = ""; },
       "letsencrypt_domain cannot be empty when Let's Encrypt is enabled", ""},
  };
  // A text that no save would produce, so any write at all shows in the comparison at the end. The
  // form does not depend on it, because it comes from the live settings.
  pelorin::test::write_file(file(), "the file before");
  for (const auto& c : cases) {
    auto body = form();
    c.change(body);
    SCOPED_TRACE(body.dump());
    // Cleared after the form was fetched, as that request logs a line too. What is counted below
    // belongs to the save alone.
    sink_->clear();
    auto r = put(body);
    // An empty refusal means that log and reply use the same words.
    const std::string refusal = c.refusal.empty() ? c.log : c.refusal;
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(body_of(r), nlohmann::json({{"message", "Internal Server Error: " + refusal}}).dump());
    EXPECT_EQ(lines_starting(c.log).size(), 1u);
    // The lines come back with their level in front, as in "error|Admin port is 0". The empty list
    // is tested first, so the index is not reached without a line.
    EXPECT_FALSE(lines_starting(c.log).empty() || !lines_starting(c.log)[0].starts_with("error|"));
  }
  EXPECT_EQ(pelorin::test::read_file(file()), "the file before");
}

// Values the server could not run with afterwards: refused with 400, nothing written.
TEST_F(SettingsTest, UnusableValuesAreRefusedWithBadRequest) {
  // These refusals answer 400 and carry the message without the "Internal Server Error" prefix
  // used by the save rules.
  struct Case {
    std::function<void(nlohmann::json&)> change;
    std::string refusal;
  };
  // The largest unsigned 64-bit number has to come back unchanged in the message, which shows that
  // it is neither wrapped nor turned into a floating-point value. 10001 is the first size above
  // the limit.
  const std::vector<Case> cases = {
      {[](auto& b) { b["admin_path"] = "panel\r\nX-Injected: 1"; },
       "Validation failed: admin_path must not contain control characters (CR, LF, tab, ...)"},
      {[](auto& b) { b["admin_path"] = "panel\n"; },
       "Validation failed: admin_path must not contain control characters (CR, LF, tab, ...)"},
      {[](auto& b) { b["archive_path"] = {"/srv/archive", "archive"}; },
       "Validation failed: archive_path entries must be absolute paths, got 'archive'"},
      {[](auto& b) { b["archive_path"] = {"./a"}; }, "Validation failed: archive_path entries must be absolute paths, got './a'"},
      {[](auto& b) { b["buffer_size"] = std::numeric_limits<std::uint64_t>::max(); },
       "Validation failed: buffer_size must be at most 10000 segments, got 18446744073709551615"},
      {[](auto& b) { b["buffer_size"] = 10'001; },
       "Validation failed: buffer_size must be at most 10000 segments, got 10001"},
  };
  pelorin::test::write_file(file(), "the file before");
  for (const auto& c : cases) {
    auto body = form();
    c.change(body);
    SCOPED_TRACE(body.dump());
    auto r = put(body);
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(body_of(r), nlohmann::json({{"message", c.refusal}}).dump());
  }
  EXPECT_EQ(pelorin::test::read_file(file()), "the file before");
  auto body = form();
  // Exactly at the limit, with two absolute paths. This save succeeds and replaces the file, so it
  // has to come after the check that the file is unchanged.
  body["buffer_size"] = 10'000;
  body["archive_path"] = {"/srv/archive", "/mnt/second"};
  EXPECT_EQ(put(body).status, 200u) << "the bounds themselves pass";
}

// The counterpart of the refusals: values right at a limit, or spelled in another accepted way,
// have to be saved.
TEST_F(SettingsTest, BoundaryValuesPass) {
  // Among them are a disk limit of exactly 100, a buffer no larger than its delay, and an
  // upper-case log level. Cluster mode "whatever" passes because only the master flag makes the
  // mode count.
  const std::vector<std::function<void(nlohmann::json&)>> passing = {
      [](auto& b) { b["address"] = "::1"; },
      [](auto& b) { b["address"] = "tv.example.org"; },
      [](auto& b) { b["disk_limit"] = 100; },
      [](auto& b) { b["buffer_size"] = 10; b["buffer_delay_size"] = 10; },
      [](auto& b) { b["log_level"] = "WARN"; },
      [](auto& b) { b["cluster_enabled"] = true; b["cluster_mode"] = "whatever"; },
      [](auto& b) {
        // A complete master setup, with the mode in mixed case to show that its case is ignored.
        b["cluster_enabled_master"] = true;
        b["cluster_servers"] = {{{"id", "n1"}, {"address", "10.0.0.1"}}};
        b["cluster_mode"] = "Replication";
      },
      [](auto& b) { b["restrict_ip"] = true; b["allowed_ips"] = {"10.0.0.1", "2001:db8::1"}; },
      [](auto& b) {
        b["api_notifications_enabled"] = true;
        b["api_notifications_url"] = "https://x.org/n";
        b["api_notification_types"] = {"session_start"};
      },
  };
  for (const auto& change : passing) {
    // Saves do not change the live settings, so each round starts from the same base even after
    // earlier ones have succeeded.
    auto body = form();
    change(body);
    auto r = put(body);
    EXPECT_EQ(r.status, 200u) << body.dump() << " -> " << body_of(r);
  }
}

// Covers bodies that are not JSON, have a wrong type or carry extra text, and then each settings
// route without a login.
TEST_F(SettingsTest, BodiesThatAreNoSettingsAndRequestsWithoutSessionAreRefused) {
  pelorin::test::write_file(file(), "the file before");
  auto broken = serve("PUT", "/api/settings", "{", {{"cookie", cookie_}});
  EXPECT_EQ(broken.status, 400u);
  EXPECT_TRUE(body_of(broken).find(R"("message":"Invalid JSON body")") != std::string::npos) << body_of(broken);
  auto body = form();
  // The right number, but as a string: the type is checked and nothing is converted.
  body["admin_port"] = "8088";
  EXPECT_EQ(put(body).status, 400u);
  // A complete, valid document followed by one more character is refused as a whole.
  auto trailing = serve("PUT", "/api/settings", form().dump() + " x", {{"cookie", cookie_}});
  EXPECT_EQ(trailing.status, 400u);
  // The body itself is valid here, so it is the content type that is refused. The exact status is
  // left open.
  auto text = serve("PUT", "/api/settings", form().dump(), {{"cookie", cookie_}, {"content-type", "text/plain"}});
  EXPECT_NE(text.status, 200u);

  // The body sent is broken JSON, yet the answer is a 302 and not a 400: the login is checked
  // before the body is looked at.
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/settings"},
           {"PUT", "/api/settings"},
           {"GET", "/api/system_token"},
           {"POST", "/api/settings/reload"},
           {"GET", "/api/settings/info"},
           {"GET", "/api/admin/api-notifications-stats"},
           {"POST", "/api/admin/test-api-notifications"}}) {
    EXPECT_EQ(serve(method, path, "{").status, 302u) << method << " " << path;
  }
  EXPECT_EQ(pelorin::test::read_file(file()), "the file before");
}

TEST_F(SettingsTest, ReloadInstallsTheFileAtOnce) {
  // Starts from a copy of the live settings, so the file differs from them only in the values set
  // here.
  auto next = *cell_->get();
  next.log_level = "debug";
  // The address has a login, a query and a fragment, to show two treatments: the reply returns it
  // whole, while the log replaces the login and everything after the question mark with ***.
  next.api_notifications_url = "http://user:pw@hooks.test:9000/notify?key=abc#frag";
  pelorin::test::write_file(file(), config::serialize_settings(next));
  // The body is not JSON and does no harm, as a reload takes its input from the file alone.
  auto r = serve_as(cookie_, "POST", "/api/settings/reload", "ignored");
  ASSERT_EQ(r.status, 200u) << body_of(r);
  // A pattern is needed because of the timestamp; everything else in the reply is fixed, down to
  // the order of the keys.
  const std::regex shape(
      R"(\{"api_notifications_enabled":false,"api_notifications_url":"http://user:pw@hooks\.test:9000/notify\?key=abc#frag",)"
      R"("message":"Settings reloaded successfully from file","status":"success","timestamp":"[0-9T:.-]+\+00:00"\})");
  EXPECT_TRUE(std::regex_match(body_of(r), shape)) << body_of(r);
  EXPECT_EQ(form()["log_level"], "debug");
  EXPECT_EQ(lines_starting("✅ Settings reloaded successfully").at(0),
            R"(info|✅ Settings reloaded successfully: api_notifications_enabled=false, )"
            R"(api_notifications_url=Some("http://***@hooks.test:9000/notify?***"))");
  EXPECT_EQ(lines_starting("🔄 Settings reload requested via API").size(), 1u);
  EXPECT_EQ(lines_starting("🔄 Settings reloaded from file").size(), 1u);
  EXPECT_TRUE(has_system_row("INFO Settings reloaded successfully via API"));

  // An address that is not set appears as null in the reply and as None in the log.
  next.api_notifications_url.reset();
  pelorin::test::write_file(file(), config::serialize_settings(next));
  // Removes the line of the first reload, so that index 0 below is the line of this one.
  sink_->clear();
  auto none = nlohmann::json::parse(body_of(serve_as(cookie_, "POST", "/api/settings/reload")));
  EXPECT_TRUE(none["api_notifications_url"].is_null());
  EXPECT_TRUE(lines_starting("✅ Settings reloaded successfully").at(0).ends_with(", api_notifications_url=None"));

  // A broken file leaves the live settings as they were.
  pelorin::test::write_file(file(), "{\"address\": ");
  sink_->clear();
  auto bad = serve_as(cookie_, "POST", "/api/settings/reload");
  EXPECT_EQ(bad.status, 500u);
  auto j = nlohmann::json::parse(body_of(bad));
  EXPECT_TRUE(j["message"].get<std::string>().starts_with("Failed to reload settings: Failed to parse JSON: "))
      << j["message"];
  EXPECT_EQ(j["status"], "error");
  // A failed reload leaves the notification keys out of its reply and reports status and time
  // only.
  EXPECT_EQ(keys_of(body_of(bad)), (std::vector<std::string>{"message", "status", "timestamp"}));
  EXPECT_EQ(form()["log_level"], "debug");
  EXPECT_EQ(lines_starting("❌ Failed to reload settings via API: Failed to parse JSON").size(), 1u);
  // The first argument is empty since the end of the message is the parser's text; only the
  // beginning is matched.
  EXPECT_TRUE(has_system_row("", "ERROR Failed to reload settings via API: Failed to parse JSON: "));

  // A file that parses but breaks a load rule is refused the same way.
  next.admin_port = 0;
  // Serializing does not apply the load rules, so it can produce a file with port 0.
  pelorin::test::write_file(file(), config::serialize_settings(next));
  auto invalid = nlohmann::json::parse(body_of(serve_as(cookie_, "POST", "/api/settings/reload")));
  EXPECT_EQ(invalid["message"], "Failed to reload settings: admin_port must be greater than 0");
  // The port in use before the refused reload is still the live one.
  EXPECT_EQ(cell_->get()->admin_port, 8088);
}

// Reports size and modification time as the file system gives them, for a normal time, one before
// 1970 and a missing file.
TEST_F(SettingsTest, FileInformation) {
  // Ten bytes that are no settings at all: the route reports on the file without parsing it.
  pelorin::test::write_file(file(), "0123456789");
  // The first entry is the access time, the second the modification time. The 500 ns have to
  // vanish from both forms of the reply.
  const timespec times[2] = {{.tv_sec = 1'700'000'000, .tv_nsec = 500}, {.tv_sec = 1'700'000'000, .tv_nsec = 500}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file().c_str(), times, 0), 0);
  auto r = serve_as(cookie_, "GET", "/api/settings/info");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(body_of(r),
            R"({"auto_reload_enabled":true,"check_interval_seconds":1,"file_path":"settings.json","file_size":10,)"
            R"("last_modified":1700000000,"last_modified_iso":"2023-11-14T22:13:20+00:00","status":"success"})");

  // One day before the epoch, which would be -86400; the reply gives 0 and the matching ISO time
  // instead.
  const timespec early[2] = {{.tv_sec = -86400, .tv_nsec = 0}, {.tv_sec = -86400, .tv_nsec = 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file().c_str(), early, 0), 0);
  auto before_epoch = nlohmann::json::parse(body_of(serve_as(cookie_, "GET", "/api/settings/info")));
  EXPECT_EQ(before_epoch["last_modified"], 0);
  EXPECT_EQ(before_epoch["last_modified_iso"], "1970-01-01T00:00:00+00:00");

  fs::remove(file());
  auto missing = serve_as(cookie_, "GET", "/api/settings/info");
  EXPECT_EQ(missing.status, 500u);
  // The error names the full path, whereas the successful reply shows only "settings.json".
  EXPECT_EQ(body_of(missing), nlohmann::json({{"message", "Failed to get file info: Failed to get file metadata for " +
                                                              file().string() +
                                                              ": No such file or directory (os error 2)"},
                                              {"status", "error"}})
                                  .dump());
}

// Checks the notification figures without an address, where the key for the masked address is
// missing, and then with addresses around the length at which shortening starts.
TEST_F(SettingsTest, NotificationFigures) {
  auto stats = [&] { return body_of(serve_as(cookie_, "GET", "/api/admin/api-notifications-stats")); };
  // No address is found here: the setting stands in.
  EXPECT_EQ(stats(), R"({"api_notifications":{"cluster_id":"cluster_01","enabled":false,"has_url":false,)"
                     R"("notification_types":["all"],"server_address":"127.0.0.1"}})");
  const std::vector<std::pair<std::string, std::string>> urls = {
      {"http://a.test/12345", "http://a.test/12345"},            // 19 bytes
      {"http://a.test/123456", "http://a.test/123456"},          // 20 bytes
      {"http://a.test/1234567", "http://a.t...st/1234567"},        // 21 bytes
      {"https://hooks.example.org/notify", "https://ho...org/notify"},
  };
  for (const auto& [url, shown] : urls) {
    settings([&](config::Settings& s) {
      s.api_notifications_url = url;
      s.api_notifications_enabled = true;
      s.api_notification_types = {"session_start", "session_close"};
    });
    EXPECT_EQ(stats(), R"({"api_notifications":{"api_url_masked":")" + shown +
                           R"(","cluster_id":"cluster_01","enabled":true,"has_url":true,)"
                           R"("notification_types":["session_start","session_close"],"server_address":"127.0.0.1"}})");
  }
  // Cuts fall between characters, not inside them. The tenth byte is the first half of the
  // two-byte "é", so the head ends after 9 bytes at "h". The tail "org/péage" is exactly 10 bytes
  // and needs no adjustment.
  EXPECT_EQ(shortened_url("https://hé.example.org/péage"), "https://h...org/péage");
}

// Points the live settings at a local receiver, so the route sends a real request whose content
// can be examined.
class NotificationTestRoute : public SettingsTest {
 protected:
  // Only "session_close" is selected, yet the test notification still goes out, so the selection
  // of types does not hold it back. The cluster id differs from the base settings to show that the
  // current ones are used.
  void point_at(const std::string& url, bool enabled = true) {
    settings([&](config::Settings& s) {
      s.api_notifications_enabled = enabled;
      s.api_notifications_url = url;
      s.api_notification_types = {"session_close"};
      s.cluster_id = "cl-9";
    });
  }
  // The route takes no input; the body is there to show that it is ignored.
  http::Response test() { return serve_as(cookie_, "POST", "/api/admin/test-api-notifications", "ignored"); }
  FakeHttpServer receiver_;
};

// Covers the switch turned off with an address present, and turned on without one. Neither may
// reach the receiver.
TEST_F(NotificationTestRoute, DisabledOrWithoutUrlSendsNothing) {
  point_at(receiver_.url("/hook"), false);
  auto r = test();
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(body_of(r), R"({"message":"API notification test failed: API notifications are disabled","status":"error"})");
  settings([](config::Settings& s) {
    s.api_notifications_enabled = true;
    s.api_notifications_url.reset();
  });
  EXPECT_EQ(test().status, 400u);
  EXPECT_EQ(receiver_.request_count(), 0u);
  // Two lines, because a missing address is reported in the same words as the switch being off.
  EXPECT_EQ(lines_starting("API notification test failed: API notifications are disabled").size(), 2u);
}

TEST_F(NotificationTestRoute, ReceiverAnswersDecideTheOutcome) {
  point_at(receiver_.url("/hook"));
  struct Case {
    Reply reply;
    unsigned status;
    // A message ending in * stands for its beginning only.
    std::string message;
  };
  // The text decides, not the status: "OK" sent with a 500 succeeds. Blanks around it and its case
  // are ignored. The body of 70 KiB, 71,680 bytes, ends as a read failure and is not quoted as a
  // wrong answer.
  const std::vector<Case> cases = {
      {Reply::text(200, "  ok\n"), 200, "API notification test successful"},
      {Reply::text(500, "OK"), 200, "API notification test successful"},
      {Reply::text(202, "oK"), 200, "API notification test successful"},
      {Reply::text(200, "Success"), 400,
       "API notification test failed: API test failed - expected 'OK' but got 'Success' (HTTP 200)"},
      {Reply::text(404, ""), 400, "API notification test failed: API test failed - expected 'OK' but got '' (HTTP 404)"},
      {Reply::text(200, std::string(70 * 1024, 'x')), 400, "API notification test failed: Failed to read response body: *"},
  };
  for (const auto& c : cases) {
    // Sets a new answer for the same path in each round, so one address serves all cases.
    receiver_.on("POST", "/hook", c.reply);
    auto r = test();
    EXPECT_EQ(r.status, c.status) << body_of(r);
    auto j = nlohmann::json::parse(body_of(r));
    if (c.message.ends_with('*')) {
      // Takes the star off before comparing.
      EXPECT_TRUE(j["message"].get<std::string>().starts_with(c.message.substr(0, c.message.size() - 1))) << j;
    } else {
      EXPECT_EQ(j["message"], c.message);
    }
    EXPECT_EQ(j["status"], c.status == 200 ? "success" : "error");
  }
  // The log quotes the receiver's status. Only one successful case used a 500, hence exactly one
  // line.
  EXPECT_EQ(lines_starting("API notification test successful - received OK response (HTTP 500) from server 127.0.0.1")
                .size(),
            1u);

  // What reached the receiver.
  auto sent = receiver_.requests_to("/hook").at(0);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.header("content-type"), "application/json");
  EXPECT_EQ(sent.header("user-agent"), "stream system api");
  // The payload is examined as it arrived at the receiver, not as the sender built it.
  auto doc = nlohmann::ordered_json::parse(sent.body);
  EXPECT_EQ(doc["notification_type"], "test");
  EXPECT_TRUE(doc["session_data"]["end_time"].is_null());
  EXPECT_EQ(doc["session_data"]["session_id"], "test-session-id");
  EXPECT_EQ(doc["session_data"]["stream_name"], "test-stream");
  EXPECT_EQ(doc["session_data"]["token"], "fake-value");
  EXPECT_EQ(doc["session_data"]["ip"], "127.0.0.1");
  EXPECT_EQ(doc["session_data"]["user_agent"], "test-user-agent");
  EXPECT_EQ(doc["session_data"]["request_type"], "test");
  EXPECT_EQ(doc["session_data"]["active"], true);
  // The probes find nothing in this fixture, so the configured address is sent.
  EXPECT_EQ(doc["server_info"]["server_address"], "127.0.0.1");
  // The value set by point_at, not the one from the base settings.
  EXPECT_EQ(doc["server_info"]["cluster_id"], "cl-9");
  // The time varies, so only its shape is checked: a four-digit year at the start and the UTC
  // offset at the end.
  EXPECT_TRUE(std::regex_match(doc["timestamp"].get<std::string>(), std::regex(R"(\d{4}-.*\+00:00)")));
}

TEST_F(NotificationTestRoute, UnreachableReceiverFails) {
  // Nothing is expected to listen on this local port, so the request fails without any answer.
  // What follows the prefix is the connection's own error text and is not compared.
  point_at("http://127.0.0.1:9/hook");
  auto j = nlohmann::json::parse(body_of(test()));
  EXPECT_TRUE(j["message"].get<std::string>().starts_with("API notification test failed: Request failed: ")) << j;
}

// The time limit itself, shortened: a receiver that never answers, and one that
// sends its head and then nothing.
TEST_F(NotificationTestRoute, OneTimeLimitForTheWholeExchange) {
  point_at(receiver_.url("/hook"));
  // Goes past the route and calls the sender directly, because the limit is passed in here. The
  // context is built from the same live settings, client and address that the fixture set up.
  auto ctx = rt_.block_on(
      notify::build_notification_context(state_->http_clients->api_client, cell_->get(), address_));
  // Half a second keeps the two stalls short.
  const notify::TestLimits limits{.time_limit = std::chrono::milliseconds(500)};
  receiver_.on("POST", "/hook", Reply::fault_reply(Reply::Fault::stall_before_status));
  auto silent = rt_.block_on(notify::send_test_notification(ctx, limits));
  ASSERT_FALSE(silent);
  // Nothing arrived, not even a status, and the failure is reported as a timeout.
  EXPECT_EQ(silent.error(), "Request timeout");
  Reply head_only = Reply::text(200, "OK");  // announces two bytes, sends none
  // The status and headers arrive, then nothing more. Receiving them must not lift the limit, or
  // the call would wait for the body without end.
  head_only.fault = Reply::Fault::stall_after_headers;
  receiver_.on("POST", "/hook", head_only);
  auto stalled = rt_.block_on(notify::send_test_notification(ctx, limits));
  ASSERT_FALSE(stalled);
  // The same limit expires while the body is being read, so it is reported as a read failure and
  // not as "Request timeout".
  EXPECT_TRUE(stalled.error().starts_with("Failed to read response body: ")) << stalled.error();
}

}  // namespace
}  // namespace pelorin::admin::test
