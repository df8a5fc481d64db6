// The settings routes, the notification test and the archive views of the real
// binary: a save that keeps the password, refusals, reload and file details, a
// fake notification receiver, and the chunks and map of a channel it records.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "archive/chunk_index.hpp"
#include "harness/harness.hpp"

namespace pelorin::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sends one request to the admin port with the given cookie. A body is optional, and Content-Type
// is added only when there is one; an empty string still counts as a body.
HttpResponse admin_call(const ServerProcess& server, const std::string& cookie, std::string method,
                        std::string_view path, std::optional<std::string> body = std::nullopt) {
  HttpRequest req;
  req.method = std::move(method);
  req.url = server.admin_url(path);
  req.body = std::move(body);
  req.headers.emplace_back("Cookie", cookie);
  if (req.body) req.headers.emplace_back("Content-Type", "application/json");
  return http_request(req);
}

// Logs in and returns the "name=value" part of Set-Cookie, cut at the first semicolon because the
// attributes after it do not belong in a Cookie header. A refused login or a reply without a
// cookie gives an empty string, so callers have to check for that.
std::string login(const ServerProcess& server, const std::string& password = "test-password") {
  auto r = http_post_json(server.admin_url("/api/auth"), {{"username", "admin"}, {"password", password}});
  if (r.status != 200 || !r.header("set-cookie")) return {};
  auto set = *r.header("set-cookie");
  return set.substr(0, set.find(';'));
}

// Parses with ordered_json, which keeps the keys as the reply wrote them; nlohmann::json would
// sort them.
std::vector<std::string> ordered_keys(const std::string& body) {
  std::vector<std::string> keys;
  const auto doc = nlohmann::ordered_json::parse(body);
  for (auto& [k, v] : doc.items()) keys.push_back(k);
  return keys;
}

// Follows one settings file through the running server: read, saved, refused, reloaded, then
// broken. The steps build on each other, since the file left by one is the input of the next.
TEST(SettingsE2e, ReadSaveReloadAndFileDetails) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  ServerProcess server;
  auto settings = server.base_settings();
  settings["admin_token"] = "operator-token";
  // Written before the start, so the server comes up with this admin token already set.
  server.write_settings(settings);
  server.start();
  ASSERT_TRUE(server.wait_for_admin_port()) << server.output();
  const std::string cookie = login(server);
  ASSERT_FALSE(cookie.empty());

  auto got = admin_call(server, cookie, "GET", "/api/settings");
  ASSERT_EQ(got.status, 200);
  const auto keys = ordered_keys(got.body);
  // Checks the count and a few positions only. The complete list of keys is compared by the
  // in-process settings test.
  ASSERT_EQ(keys.size(), 43u);
  EXPECT_EQ(keys.front(), "address");
  EXPECT_EQ(keys[10], "admin_password");
  EXPECT_EQ(keys[11], "admin_token");
  EXPECT_EQ(keys.back(), "letsencrypt_staging");
  auto form = nlohmann::json::parse(got.body);
  // Both secrets are set on the server but blanked in the reply. The token is handed out only by
  // its own route, which returns the configured admin token.
  EXPECT_EQ(form["admin_password"], "");
  EXPECT_EQ(form["admin_token"], "");
  auto token = nlohmann::json::parse(admin_call(server, cookie, "GET", "/api/system_token").body);
  EXPECT_EQ(token["system_token"], "operator-token");

  // The form sent back as it came keeps both secrets.
  form["log_level"] = "debug";
  // The form still holds "" for both secrets. A save takes a blank as "keep the stored one", so
  // the file must contain values that the settings reply never showed.
  auto put = admin_call(server, cookie, "PUT", "/api/settings", form.dump());
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.body, R"({"status":"success"})");
  auto file = nlohmann::json::parse(server.read_config_file("settings.json"));
  EXPECT_EQ(file["admin_password"], "test-password");
  EXPECT_EQ(file["admin_token"], "operator-token");
  EXPECT_EQ(file["log_level"], "debug");
  struct stat st {};
  // Remembers the modification time of the successful save. The info route is compared with it
  // further down, so neither the refused saves nor the reload may touch the file in between.
  ASSERT_EQ(::stat((server.config_dir() / "settings.json").c_str(), &st), 0);

  // Refusals, with nothing written.
  const std::vector<std::pair<std::function<void(nlohmann::json&)>, std::string>> refused = {
      {[](auto& b) { b["address"] = "localhost"; }, "Invalid address (must be a valid domain or IP)"},
      {[](auto& b) { b["stream_port_ssl"] = b["admin_port"]; },
       "Stream port SSL must be greater than 0 and different from admin and stream ports"},
      {[](auto& b) { b["log_level"] = "loud"; },
       R"(Log level must be one of ["trace", "debug", "info", "warn", "error"])"},
  };
  const std::string before = server.read_config_file("settings.json");
  for (const auto& [change, message] : refused) {
    // A fresh copy each time, so one broken value cannot cause the refusal of the next case.
    auto body = form;
    change(body);
    auto r = admin_call(server, cookie, "PUT", "/api/settings", body.dump());
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, nlohmann::json({{"message", "Internal Server Error: " + message}}).dump());
  }
  EXPECT_EQ(server.read_config_file("settings.json"), before);

  // A reload makes the saved file live at once; the password still logs in.
  auto reload = admin_call(server, cookie, "POST", "/api/settings/reload");
  ASSERT_EQ(reload.status, 200) << reload.body;
  EXPECT_EQ(nlohmann::json::parse(reload.body)["message"], "Settings reloaded successfully from file");
  // The save alone changed only the file; this shows the value arriving in the live settings.
  EXPECT_EQ(nlohmann::json::parse(admin_call(server, cookie, "GET", "/api/settings").body)["log_level"], "debug");
  // Had the save stored the blank password, the reload would have installed it and this login
  // would fail.
  EXPECT_FALSE(login(server).empty());

  auto info = nlohmann::json::parse(admin_call(server, cookie, "GET", "/api/settings/info").body);
  EXPECT_EQ(info["file_path"], "settings.json");
  // The size must match the text read before the refusals, since nothing has rewritten the file.
  EXPECT_EQ(info["file_size"], before.size());
  EXPECT_EQ(info["status"], "success");
  EXPECT_EQ(info["last_modified"], st.st_mtim.tv_sec);

  // Overwrites the file behind the server's back with text that cannot be parsed.
  server.write_config_file("settings.json", "{ broken");
  auto bad = admin_call(server, cookie, "POST", "/api/settings/reload");
  EXPECT_EQ(bad.status, 500);
  // Only the beginning is compared, as the parser's own wording follows it.
  EXPECT_TRUE(nlohmann::json::parse(bad.body)["message"].get<std::string>().starts_with(
      "Failed to reload settings: Failed to parse JSON: "))
      << bad.body;
  // Log rows reach the database with a delay, so the test polls for up to 10 s. The count must be
  // exactly one, because the failed reload may not report success.
  EXPECT_TRUE(eventually(
      [&] {
        return SqliteReader(server.db_path()).count("system_logs", "level = ?1 AND message = ?2",
                                                    {"INFO", "Settings reloaded successfully via API"}) == 1;
      },
      10s));
}

// The receiver's answer decides the result: the text has to be OK, and a 200 alone is not enough.
TEST(SettingsE2e, NotificationTestAgainstAReceiver) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  FakeHttpServer receiver;
  // The surrounding blank and line end are there on purpose: the answer is trimmed before it is
  // compared.
  receiver.on("POST", "/hooks/test", Reply::text(200, " OK\r\n"));
  ServerProcess server;
  auto settings = server.base_settings();
  settings["api_notifications_enabled"] = true;
  settings["api_notifications_url"] = receiver.url("/hooks/test");
  server.write_settings(settings);
  server.start();
  ASSERT_TRUE(server.wait_for_admin_port()) << server.output();
  const std::string cookie = login(server);

  auto ok = admin_call(server, cookie, "POST", "/api/admin/test-api-notifications");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"message":"API notification test successful","status":"success"})");
  auto sent = receiver.requests_to("/hooks/test").at(0);
  EXPECT_EQ(sent.header("user-agent"), "stream system api");
  EXPECT_EQ(sent.json()["notification_type"], "test");
  EXPECT_TRUE(sent.json()["session_data"]["end_time"].is_null());

  // From here on the receiver answers with another text, again with status 200, and the same
  // request now fails.
  receiver.on("POST", "/hooks/test", Reply::text(200, "Success"));
  auto refused = admin_call(server, cookie, "POST", "/api/admin/test-api-notifications");
  EXPECT_EQ(refused.status, 400);
  // The delimiter x is needed because the text itself contains a closing parenthesis followed by a
  // quote, which would end a plain raw string.
  EXPECT_EQ(refused.body,
            R"x({"message":"API notification test failed: API test failed - expected 'OK' but got 'Success' (HTTP 200)","status":"error"})x");

  auto stats = nlohmann::json::parse(admin_call(server, cookie, "GET", "/api/admin/api-notifications-stats").body);
  EXPECT_EQ(stats["api_notifications"]["enabled"], true);
  EXPECT_EQ(stats["api_notifications"]["has_url"], true);
  // The address depends on the machine running the test, so it is only required not to be empty.
  EXPECT_FALSE(stats["api_notifications"]["server_address"].get<std::string>().empty());
}

// Lets the server record a live channel and then compares three views of the recording: the list
// of chunks, the map, and the index files on disk.
TEST(SettingsE2e, ArchiveViewsOfARecordedChannel) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  LiveHlsSource upstream;
  // The source has to be up before the server starts, as the channel points at it.
  ASSERT_TRUE(upstream.wait_ready(2)) << upstream.ffmpeg_log();
  ServerProcess server;
  auto channel = channel_definition("rec", {upstream.channel_url()});
  channel["enable_archive"] = true;
  server.write_settings(server.base_settings());
  server.write_channels(nlohmann::json::array({channel}));
  server.start();
  ASSERT_TRUE(server.wait_for_admin_port()) << server.output();
  const std::string cookie = login(server);

  nlohmann::json chunks;
  // Polls for up to 60 s until four chunks exist. Any other status counts as "not yet". The lambda
  // leaves its last parsed reply in chunks, which the checks below use.
  ASSERT_TRUE(eventually(
      [&] {
        auto r = admin_call(server, cookie, "GET", "/api/archive_chunks/rec?period=1hour");
        if (r.status != 200) return false;
        chunks = nlohmann::json::parse(r.body);
        return chunks.size() >= 4;
      },
      60s))
      << server.output();
  // Copies the first element out of the temporary document, so it stays valid afterwards.
  const auto first = nlohmann::ordered_json::parse(
      admin_call(server, cookie, "GET", "/api/archive_chunks/rec?period=max").body)[0];
  std::vector<std::string> chunk_keys;
  for (auto& [k, v] : first.items()) chunk_keys.push_back(k);
  EXPECT_EQ(chunk_keys, (std::vector<std::string>{"start_time", "end_time", "start_timestamp", "end_timestamp", "size",
                                                  "status", "iframe", "duration_ms", "byte_offset"}));
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i]["status"], "complete") << chunks[i];
    EXPECT_GT(chunks[i]["size"].get<std::uint64_t>(), 0u);
    // An MPEG transport stream consists of packets of 188 bytes, so a remainder would mean that a
    // chunk was cut inside a packet.
    EXPECT_EQ(chunks[i]["size"].get<std::uint64_t>() % 188, 0u);
    // Compared with the one before, hence not for the first. Equal start times are allowed.
    if (i) {
      EXPECT_GE(chunks[i]["start_timestamp"], chunks[i - 1]["start_timestamp"]);
    }
  }

  auto map_reply = admin_call(server, cookie, "GET", "/api/archive_map/rec");
  ASSERT_EQ(map_reply.status, 200) << map_reply.body;
  auto map = nlohmann::json::parse(map_reply.body);
  EXPECT_EQ(ordered_keys(map_reply.body),
            (std::vector<std::string>{"stream_name", "total_duration_secs", "total_size_bytes", "total_segments",
                                      "total_iframes", "first_timestamp", "last_timestamp", "first_time",
                                      "last_time", "days", "gaps"}));
  EXPECT_EQ(map["stream_name"], "rec");
  // Recording went on after the chunks were listed, so only a lower bound can be expected.
  EXPECT_GE(map["total_segments"].get<std::uint32_t>(), 4u);
  ASSERT_FALSE(map["days"].empty());
  const auto& hour = map["days"][0]["hours"][0];
  EXPECT_EQ(hour["dvr_file_exists"], true);
  EXPECT_GT(hour["dvr_file_size"].get<std::uint64_t>(), 0u);
  // Whether there are gaps depends on how the recording went, so only the type is checked.
  EXPECT_TRUE(map["gaps"].is_array());
  // Every hour's .cidx reads back whole.
  std::size_t hours = 0;
  // Walks the whole tree below the channel's index directory and picks the index files by
  // extension.
  for (fs::recursive_directory_iterator it(server.work_dir() / "indexes" / "rec"), end; it != end; ++it) {
    if (it->path().extension() != ".cidx") continue;
    ++hours;
    auto read = archive::read_chunk_index_file(it->path(), 0, "");
    // The text after << is evaluated only if the check fails, so error() is not called on a result
    // that holds a value.
    EXPECT_TRUE(read.has_value()) << read.error();
  }
  // Without this the loop could pass by finding no index file at all.
  EXPECT_GE(hours, 1u);

  auto missing = admin_call(server, cookie, "GET", "/api/archive_map/other");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"message":"Stream not found"})");
}

}  // namespace
}  // namespace pelorin::test
