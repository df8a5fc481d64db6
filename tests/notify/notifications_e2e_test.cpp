// Session notifications through the real binary with a fake notification API on
// loopback: a new viewer's session_start, a busy viewer's session_update, an ended
// session's session_close repeated until the receiver confirms it, and the
// server_address found by the host's own `ip` in network namespaces made here.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "db/db_test_support.hpp"
#include "harness/fake_http.hpp"
#include "harness/http_client.hpp"
#include "harness/live_sources.hpp"
#include "harness/netns.hpp"
#include "harness/server_process.hpp"
#include "harness/sqlite_reader.hpp"
#include "harness/wait.hpp"
#include "runtime/time_text.hpp"

namespace pelorin::test {
namespace {

using namespace std::chrono_literals;

const std::set<std::string> kTopKeys = {"notification_type", "timestamp", "session_data", "server_info"};
const std::set<std::string> kSessionKeys = {
    "session_id", "stream_name",         "token",   "start_time",           "end_time",
    "active",     "bytes_downloaded",    "last_activity", "ip",             "user_agent",
    "duration",   "playlists_downloaded", "segments_downloaded", "blocked", "request_type",
    "api_notified"};
const std::set<std::string> kServerKeys = {"server_address", "cluster_id", "timestamp"};

std::set<std::string> keys_of(const nlohmann::json& j) {
  std::set<std::string> out;
  for (const auto& [k, v] : j.items()) out.insert(k);
  return out;
}

// The notification API: records every document and answers close notifications
// of chosen sessions from a script (the last reply repeats); everything else "OK".
class NotificationApi {
 public:
  NotificationApi() : http_(std::make_unique<FakeHttpServer>()) { route(); }
  explicit NotificationApi(std::unique_ptr<FakeHttpServer> http) : http_(std::move(http)) { route(); }

  std::string url() const { return http_->url("/hooks/sessions"); }
  void script_close(const std::string& session, std::vector<Reply> replies) {
    std::lock_guard lock(mu_);
    scripts_[session] = std::move(replies);
  }
  std::vector<nlohmann::json> documents(const std::string& type) const {
    std::vector<nlohmann::json> out;
    for (const auto& r : http_->requests_to("/hooks/sessions")) {
      try {
        auto j = r.json();
        if (j.value("notification_type", "") == type) out.push_back(std::move(j));
      } catch (const std::exception&) {
      }
    }
    return out;
  }
  std::vector<RecordedRequest> requests() const { return http_->requests_to("/hooks/sessions"); }

 private:
  void route() {
    http_->on("POST", "/hooks/sessions", [this](const RecordedRequest& r) {
      nlohmann::json j;
      try {
        j = r.json();
      } catch (const std::exception&) {
        return Reply::text(400, "not json");
      }
      if (j.value("notification_type", "") != "session_close") return Reply::text(200, "OK");
      std::lock_guard lock(mu_);
      auto it = scripts_.find(j["session_data"].value("session_id", ""));
      if (it == scripts_.end() || it->second.empty()) return Reply::text(200, "OK");
      Reply next = it->second.front();
      if (it->second.size() > 1) it->second.erase(it->second.begin());
      return next;
    });
  }

  std::mutex mu_;
  std::map<std::string, std::vector<Reply>> scripts_;
  std::unique_ptr<FakeHttpServer> http_;  // last: stops before the scripts go
};

nlohmann::json notifying_settings(const ServerProcess& server, const std::string& url) {
  auto s = server.base_settings();
  s["api_notifications_enabled"] = true;
  s["api_notifications_url"] = url;
  s["api_notification_types"] = nlohmann::json::array({"all"});
  s["cluster_id"] = "e2e-cluster";
  s["clean_task_time"] = 3;  // idle sessions end after 3 s
  return s;
}

std::vector<std::string> playlist_uris(const std::string& playlist) {
  std::vector<std::string> out;
  std::istringstream in(playlist);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') out.push_back(line);
  return out;
}

std::optional<std::int64_t> api_notified(const ServerProcess& server, const std::string& session) {
  try {
    SqliteReader db(server.db_path());
    auto v = db.scalar("SELECT api_notified FROM session_logs WHERE session_id = ?1", {session});
    if (v) return std::stoll(*v);
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

TEST(NotificationsE2e, SessionsAreReportedFromStartToConfirmedClose) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  LiveHlsSource source({.media = {.video_size = "640x360"}, .segment_seconds = 1.0});
  NotificationApi api;
  ServerProcess server;
  server.write_settings(notifying_settings(server, api.url()));
  server.write_channels(nlohmann::json::array({channel_definition("news", {source.channel_url()})}));
  ASSERT_TRUE(source.wait_ready(2)) << source.ffmpeg_log();
  server.start();
  ASSERT_TRUE(server.wait_for_stream_port()) << server.output();

  const auto get = [&](const std::string& path, const std::string& agent) {
    return http_get(server.stream_url(path), 20s, {{"User-Agent", agent}});
  };
  // A short visit: one playlist, then silence until the session is closed.
  HttpResponse brief;
  ASSERT_TRUE(eventually(
      [&] {
        brief = get("/news/index.m3u8", "brief-viewer/1.0");
        return brief.status == 200;
      },
      60s, 500ms))
      << brief.status << " " << brief.body;

  // A busy viewer keeps fetching segments until it has had more than 10 MiB, then
  // keeps its session alive with playlist requests.
  std::atomic<std::uint64_t> delivered{0};
  std::jthread busy([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      auto playlist = get("/news/index.m3u8", "busy-viewer/2.0");
      if (playlist.status == 200 && delivered < (11u << 20)) {
        for (const auto& uri : playlist_uris(playlist.body)) {
          auto seg = http_get(uri.starts_with("http") ? uri : server.stream_url("/news/" + uri), 20s,
                              {{"User-Agent", "busy-viewer/2.0"}});
          if (seg.status == 200) delivered += seg.body.size();
        }
      } else {
        std::this_thread::sleep_for(500ms);
      }
    }
  });
  // session_start, for each viewer, as it was built when the session began.
  ASSERT_TRUE(eventually([&] { return api.documents("session_start").size() >= 2; }, 30s)) << server.log_text();
  std::map<std::string, nlohmann::json> started;
  for (const auto& d : api.documents("session_start")) started[d["session_data"]["user_agent"]] = d;
  ASSERT_TRUE(started.contains("brief-viewer/1.0"));
  const auto& start = started["brief-viewer/1.0"];
  EXPECT_EQ(keys_of(start), kTopKeys);
  EXPECT_EQ(keys_of(start["session_data"]), kSessionKeys);
  EXPECT_EQ(keys_of(start["server_info"]), kServerKeys);
  EXPECT_EQ(start["session_data"]["stream_name"], "news");
  EXPECT_EQ(start["session_data"]["end_time"], nullptr);
  EXPECT_EQ(start["session_data"]["active"], true);
  EXPECT_EQ(start["session_data"]["request_type"], "live-hls");
  EXPECT_EQ(start["session_data"]["ip"], "127.0.0.1");
  EXPECT_EQ(start["server_info"]["cluster_id"], "e2e-cluster");
  EXPECT_FALSE(start["server_info"]["server_address"].get<std::string>().empty());
  for (const auto& r : api.requests()) {
    EXPECT_EQ(r.header("user-agent"), "stream system api");
    EXPECT_EQ(r.header("content-type"), "application/json");
  }
  const std::string brief_id = start["session_data"]["session_id"];
  const std::string brief_token = start["session_data"]["token"];
  // The receiver does not accept the close at first; " ok" with a 500 counts as accepted.
  api.script_close(brief_id, {Reply::text(200, "OKAY"), Reply::text(500, " ok\n")});

  ASSERT_TRUE(eventually([&] { return api_notified(server, brief_id) == 1; }, 60s)) << server.log_text();
  std::vector<nlohmann::json> closes;
  for (const auto& d : api.documents("session_close"))
    if (d["session_data"]["session_id"] == brief_id) closes.push_back(d);
  ASSERT_EQ(closes.size(), 2u);
  const auto& close = closes.back()["session_data"];
  EXPECT_EQ(keys_of(closes.back()), kTopKeys);
  EXPECT_EQ(keys_of(close), kSessionKeys);
  EXPECT_EQ(close["active"], false);
  EXPECT_NE(close["end_time"], nullptr);
  EXPECT_EQ(close["user_agent"], "brief-viewer/1.0");
  EXPECT_EQ(close["token"], brief_token);
  EXPECT_TRUE(server.wait_for_log("✅ Session close notification sent successfully and marked as notified for session " +
                                  brief_id, 5s));

  // The busy viewer gets updates once it is past 10 MiB (the task looks every 30 s).
  ASSERT_TRUE(eventually([&] { return !api.documents("session_update").empty(); }, 75s))
      << delivered.load() << " bytes delivered\n" << server.log_text();
  const auto update = api.documents("session_update").front();
  EXPECT_EQ(keys_of(update["session_data"]), kSessionKeys);
  EXPECT_EQ(update["session_data"]["user_agent"], "busy-viewer/2.0");
  EXPECT_EQ(update["session_data"]["active"], true);
  EXPECT_GE(update["session_data"]["bytes_downloaded"].get<std::uint64_t>(), 10485760u);

  // Confirmed means done: no further close notification of that session.
  std::this_thread::sleep_for(6s);
  std::size_t after = 0;
  for (const auto& d : api.documents("session_close")) after += d["session_data"]["session_id"] == brief_id;
  EXPECT_EQ(after, 2u);
}

// One close notification from a server in its own network namespace, for the
// address it reports. The ended session is written into its database directly.
std::string reported_address(TestNetwork& net, std::string* log) {
  NotificationApi api(run_in_netns(net.ns(0), [] { return std::make_unique<FakeHttpServer>(); }));
  ServerProcess server({.netns = net.ns(0)});
  server.write_settings(notifying_settings(server, api.url()));
  server.write_channels(nlohmann::json::array());
  server.start();
  if (!server.wait_for_admin_port()) {
    ADD_FAILURE() << server.output();
    return "";
  }
  const bool inserted = eventually(
      [&] {
        try {
          db::testing::RawDb db(server.db_path().string());
          // Recent times: the database clean-up removes sessions older than the retention.
          const auto now = std::chrono::system_clock::now();
          db.exec(fmt::format(
              "INSERT INTO session_logs (session_id, token, ip, stream_name, request_type, start_time, "
              "last_activity, end_time, api_notified, bytes_downloaded, segments_downloaded, playlists_downloaded, "
              "duration) VALUES ('ns-session', 'tok', '10.77.0.9', 'news', 'live-hls', '{}', '{}', '{}', 0, 1, 1, 1, "
              "65)",
              runtime::rfc3339(now - 65s), runtime::rfc3339(now - 5s), runtime::rfc3339(now)));
          return true;
        } catch (const std::exception&) {
          return false;
        }
      },
      20s, 200ms);
  if (!inserted) {
    ADD_FAILURE() << "no session_logs table\n" << server.output();
    return "";
  }
  if (!eventually([&] { return !api.documents("session_close").empty(); }, 30s)) {
    SqliteReader db(server.db_path());
    ADD_FAILURE() << "rows: " << db.count("session_logs") << " requests: " << api.requests().size() << "\n"
                  << server.log_text();
    return "";
  }
  *log = server.log_text();
  return api.documents("session_close").front()["server_info"]["server_address"];
}

TEST(NotificationsE2e, ServerAddressFromTheRouteInANamespaceWithADefaultRoute) {
  PELORIN_REQUIRE_NETNS();
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  TestNetwork net(1);
  // Two public addresses; the route names the second as its source, so only the
  // route step can give it (the address lists would give the first).
  for (const auto* a : {"203.0.113.5/32", "198.51.100.7/32"})
    ASSERT_TRUE(net.exec(0, {"ip", "addr", "add", a, "dev", "eth0"}).success());
  ASSERT_TRUE(net.exec(0, {"ip", "route", "add", "default", "via", "10.77.0.254", "dev", "eth0", "src",
                           "198.51.100.7"})
                  .success());
  std::string log;
  EXPECT_EQ(reported_address(net, &log), "198.51.100.7");
  EXPECT_NE(log.find("Found public IPv4 via ip route: 198.51.100.7"), std::string::npos) << log;
  EXPECT_NE(log.find("Cached server IP: 198.51.100.7"), std::string::npos);
}

TEST(NotificationsE2e, ServerAddressFromTheSettingInANamespaceWithoutOne) {
  PELORIN_REQUIRE_NETNS();
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  TestNetwork net(1);
  // Loopback only: no route out and no address besides 127.0.0.1 and ::1.
  ASSERT_TRUE(net.exec(0, {"ip", "addr", "flush", "dev", "eth0"}).success());
  std::string log;
  EXPECT_EQ(reported_address(net, &log), "127.0.0.1");
  EXPECT_NE(log.find("Could not detect server IP from interfaces, using settings address: 127.0.0.1"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace pelorin::test
