// Viewer sessions and tokens seen from outside: the real binary, a channel fed by a
// live ffmpeg HLS source and a scriptable token API on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness/fake_http.hpp"
#include "harness/files.hpp"
#include "harness/http_client.hpp"
#include "harness/live_sources.hpp"
#include "harness/server_process.hpp"
#include "harness/sqlite_reader.hpp"
#include "harness/wait.hpp"

namespace pelorin::test {
namespace {

using namespace std::chrono_literals;

bool contains(std::string_view haystack, std::string_view needle) { return haystack.find(needle) != std::string::npos; }

// The token API: answers each element of a request array from a table of verdicts
// (unknown tokens are invalid) and records every request.
class TokenApi {
 public:
  TokenApi() {
    http_.on("POST", "/token", [this](const RecordedRequest& r) { return answer(r); });
  }

  std::string url() const { return http_.url("/token"); }
  void set(const std::string& token, bool valid, std::uint32_t count) {
    std::lock_guard lock(mu_);
    verdicts_[token] = {valid, count};
  }
  // A request whose first element names `token` gets this reply as it is.
  void set_reply(const std::string& token, Reply reply) {
    std::lock_guard lock(mu_);
    replies_[token] = std::move(reply);
  }

  // Every element the API was sent for `token`, in arrival order, with the index
  // of the request that carried it.
  struct Element {
    std::size_t request;
    nlohmann::json body;
  };
  std::vector<Element> elements_for(const std::string& token) const {
    std::vector<Element> out;
    auto requests = http_.requests_to("/token");
    for (std::size_t i = 0; i < requests.size(); ++i) {
      nlohmann::json body;
      try {
        body = requests[i].json();
      } catch (const std::exception&) {
        continue;
      }
      if (!body.is_array()) continue;
      for (const auto& e : body)
        if (e.is_object() && e.value("token", "") == token) out.push_back({i, e});
    }
    return out;
  }
  std::size_t requests_for(const std::string& token) const {
    std::set<std::size_t> ids;
    for (const auto& e : elements_for(token)) ids.insert(e.request);
    return ids.size();
  }
  std::vector<RecordedRequest> requests() const { return http_.requests_to("/token"); }
  void stop() { http_.stop(); }  // the API becomes unreachable

 private:
  Reply answer(const RecordedRequest& r) {
    nlohmann::json reply = nlohmann::json::array();
    nlohmann::json body;
    try {
      body = r.json();
    } catch (const std::exception&) {
      return Reply::text(400, "not json");
    }
    std::lock_guard lock(mu_);
    if (body.is_array() && !body.empty() && body[0].is_object())
      if (auto it = replies_.find(body[0].value("token", "")); it != replies_.end()) return it->second;
    for (const auto& e : body) {
      const auto token = e.value("token", "");
      auto it = verdicts_.find(token);
      const bool valid = it != verdicts_.end() && it->second.first;
      const std::uint32_t count = it != verdicts_.end() ? it->second.second : 0;
      reply.push_back({{"token", token}, {"valid", valid}, {"count_session", count}});
    }
    return Reply::json(200, reply);
  }

  mutable std::mutex mu_;
  std::map<std::string, std::pair<bool, std::uint32_t>> verdicts_;
  std::map<std::string, Reply> replies_;
  FakeHttpServer http_;  // last: stops before the table goes
};

nlohmann::json channel(const std::string& name, const std::string& status, const std::string& url) {
  return {{"name", name},
          {"title", name},
          {"source_urls", {url}},
          {"active_source_index", 0},
          {"is_active", true},
          {"status", status},
          {"enable_archive", false},
          {"archive_duration_hours", 1},
          {"transcode", false}};
}

std::vector<std::string> strings(const ServerProcess& server, const std::string& sql,
                                 const std::vector<std::string>& params = {}) {
  std::vector<std::string> out;
  try {
    SqliteReader db(server.db_path());
    for (const auto& row : db.query(sql, params)) out.push_back(row.begin()->second.value_or(""));
  } catch (const std::exception&) {
  }
  return out;
}

std::vector<std::string> system_rows(const ServerProcess& server) {
  return strings(server, "SELECT level || ' ' || message FROM system_logs ORDER BY id");
}

bool has_system_row(const ServerProcess& server, const std::string& row) {
  auto rows = system_rows(server);
  return std::find(rows.begin(), rows.end(), row) != rows.end();
}

bool wait_system_row(const ServerProcess& server, const std::string& row, Duration limit = 20s) {
  return eventually([&] { return has_system_row(server, row); }, limit, 200ms);
}

std::size_t count_system_rows_starting(const ServerProcess& server, const std::string& prefix) {
  auto rows = system_rows(server);
  return std::count_if(rows.begin(), rows.end(), [&](const std::string& r) { return r.starts_with(prefix); });
}

std::string playlist_url(const ServerProcess& server, const std::string& stream, const std::string& token = "") {
  return server.stream_url("/" + stream + "/index.m3u8" + (token.empty() ? "" : "?token=" + token));
}

HttpResponse get(const std::string& url, const std::string& user_agent = "e2e-player/1.0",
                 Duration timeout = 20s) {
  return http_get(url, timeout, {{"User-Agent", user_agent}});
}

// Asks for the playlist until it is served (an always-running channel answers 503
// while its cache is still empty).
HttpResponse wait_playlist(const std::string& url, const std::string& user_agent = "e2e-player/1.0",
                           Duration limit = 60s) {
  HttpResponse last;
  eventually(
      [&] {
        last = get(url, user_agent, 70s);
        return last.status == 200;
      },
      limit, 500ms);
  return last;
}

// The first viewer of an on_request channel is held until the start has buffered
// enough; past the server's own limit (a slow start on a loaded machine) it is told
// to retry, as a player does. Asks again on that answer only, so any other fails.
HttpResponse playlist_once_started(const std::string& url, int attempts = 5) {
  HttpResponse r;
  for (int i = 0; i < attempts; ++i) {
    r = get(url, "e2e-player/1.0", 90s);
    if (r.status != 503 || r.body != "Stream is starting, please retry in a few seconds") break;
  }
  return r;
}

std::vector<std::string> playlist_uris(const std::string& playlist) {
  std::vector<std::string> out;
  std::istringstream in(playlist);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') out.push_back(line);
  return out;
}

struct LiveChannel {
  LiveHlsSource source;
  TokenApi api;
  ServerProcess server;

  void start(nlohmann::json settings, const std::string& name, const std::string& status = "always_active") {
    ASSERT_TRUE(source.wait_ready(2)) << source.ffmpeg_log();
    settings["token_api_url"] = api.url();
    server.write_settings(settings);
    server.write_channels(nlohmann::json::array({channel(name, status, source.channel_url())}));
    server.start();
    ASSERT_TRUE(server.wait_for_stream_port()) << server.output();
  }
};

// Token checks with allow_no_token false: the refusals and their records, the
// cache answering a second request for an invalid token, a valid token's
// playlist and session reuse, and the per-token limit.
TEST(ViewerSessionsE2e, TokenRefusalsCacheAndValidToken) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  LiveChannel live;
  auto settings = live.server.base_settings();
  settings["allow_no_token"] = false;
  settings["token_validation_time"] = 600;  // the re-validation task runs once, at start
  live.api.set("good-token-0001", true, 2);
  live.api.set("zero-token-0001", true, 0);
  live.api.set("bad-token-0001", false, 5);
  live.api.set_reply("noanswer-0001", Reply::json(200, nlohmann::json::array()));
  live.api.set_reply("garbled-0001", Reply::text(502, "<html><body>Bad Gateway</body></html>", "text/html"));
  // A failing status does not matter when the body is a valid answer.
  live.api.set_reply("status500-0001", Reply::json(500, nlohmann::json::array(
                                                            {{{"token", "status500-0001"}, {"valid", false},
                                                              {"count_session", 1}}})));
  ASSERT_NO_FATAL_FAILURE(live.start(settings, "news"));
  auto& server = live.server;

  {
    SCOPED_TRACE("no token");
    auto r = get(playlist_url(server, "news"));
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "Forbidden: No token provided for stream news");
    EXPECT_FALSE(r.header("x-generated-token"));
    EXPECT_TRUE(wait_system_row(server, "WARN No token provided for stream news"));
    EXPECT_TRUE(eventually(
        [&] {
          return !strings(server,
                          "SELECT id FROM client_responses WHERE session_id = 'unknown' AND stream_name = 'news' "
                          "AND allowed_sessions = 0 AND response_code = 403")
                      .empty();
        },
        15s, 200ms));
    // The empty token counts as none.
    auto empty = get(server.stream_url("/news/index.m3u8?token="));
    EXPECT_EQ(empty.status, 403);
    EXPECT_EQ(empty.body, "Forbidden: No token provided for stream news");
  }
  {
    SCOPED_TRACE("invalid token, twice within token_validation_time");
    for (int i = 0; i < 2; ++i) {
      auto r = get(playlist_url(server, "news", "bad-token-0001"));
      ASSERT_TRUE(r.ok()) << r.error;
      EXPECT_EQ(r.status, 403);
      EXPECT_EQ(r.body, "Forbidden: Invalid token for stream news");
    }
    EXPECT_EQ(live.api.requests_for("bad-token-0001"), 1u) << "the second refusal must come from the cache";
    auto elements = live.api.elements_for("bad-token-0001");
    ASSERT_EQ(elements.size(), 1u);
    const auto& e = elements[0].body;
    EXPECT_EQ(e.value("channel_name", ""), "news");
    EXPECT_EQ(e.value("ip_address", ""), "127.0.0.1");
    EXPECT_EQ(e.value("bytes_downloaded", -1), 0);
    EXPECT_EQ(e.value("watch_duration", -1), 0);
    EXPECT_EQ(e.value("session_id", "").size(), 36u);
    EXPECT_TRUE(std::regex_match(e.value("connect_time", ""),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
        << e.dump();
    auto req = live.api.requests()[elements[0].request];
    EXPECT_EQ(req.header("content-type").value_or(""), "application/json");
    // The API client sends the user_agent setting (its default here).
    EXPECT_EQ(req.header("user-agent").value_or(""), "hls-stream-server");
    // The token is masked in the logs: its first four characters only.
    EXPECT_TRUE(wait_system_row(server, "WARN Cached token bad-… for stream news is invalid"));
    EXPECT_TRUE(has_system_row(server, "WARN Token bad-… for stream news is invalid according to API"));
    for (const auto& row : system_rows(server)) EXPECT_FALSE(contains(row, "bad-token-0001")) << row;
    EXPECT_FALSE(contains(server.log_text(), "bad-token-0001"));
  }
  {
    SCOPED_TRACE("the API answers with an empty array: invalid, and cached as such");
    auto r = get(playlist_url(server, "news", "noanswer-0001"));
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "Forbidden: Invalid token for stream news (no response data)");
    auto again = get(playlist_url(server, "news", "noanswer-0001"));
    EXPECT_EQ(again.status, 403);
    EXPECT_EQ(again.body, "Forbidden: Invalid token for stream news");
    EXPECT_EQ(live.api.requests_for("noanswer-0001"), 1u);
  }
  {
    SCOPED_TRACE("an unreadable answer is refused and not cached");
    for (int i = 0; i < 2; ++i) {
      auto r = get(playlist_url(server, "news", "garbled-0001"));
      EXPECT_EQ(r.status, 403);
      EXPECT_TRUE(r.body.starts_with("Forbidden: Failed to parse token response: ")) << r.body;
    }
    EXPECT_EQ(live.api.requests_for("garbled-0001"), 2u);
  }
  {
    SCOPED_TRACE("the status of the answer is not looked at");
    auto r = get(playlist_url(server, "news", "status500-0001"));
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "Forbidden: Invalid token for stream news");
  }
  std::string session_id;
  {
    SCOPED_TRACE("valid token");
    auto r = wait_playlist(playlist_url(server, "news", "good-token-0001"));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type").value_or(""), "application/vnd.apple.mpegurl");
    EXPECT_FALSE(r.header("x-generated-token"));
    EXPECT_TRUE(r.body.starts_with("#EXTM3U\n")) << r.body;
    auto uris = playlist_uris(r.body);
    ASSERT_FALSE(uris.empty()) << r.body;
    for (const auto& uri : uris) EXPECT_TRUE(uri.ends_with(".ts?token=good-token-0001")) << uri;

    // One session for the viewer, reused by its next request.
    ASSERT_TRUE(eventually(
        [&] {
          return !strings(server, "SELECT session_id FROM session_logs WHERE stream_name = 'news'").empty();
        },
        15s, 200ms));
    auto ids = strings(server, "SELECT session_id FROM session_logs WHERE stream_name = 'news'");
    ASSERT_EQ(ids.size(), 1u);
    session_id = ids[0];
    EXPECT_EQ(strings(server, "SELECT token FROM session_logs WHERE session_id = ?1", {session_id}),
              std::vector<std::string>{"good-token-0001"});
    EXPECT_EQ(strings(server, "SELECT request_type FROM session_logs WHERE session_id = ?1", {session_id}),
              std::vector<std::string>{"live-hls"});
    auto again = get(playlist_url(server, "news", "good-token-0001"));
    EXPECT_EQ(again.status, 200);
    EXPECT_TRUE(eventually(
        [&] {
          return count_system_rows_starting(server, "INFO Existing session " + session_id + " found: stream=news, "
                                                    "token=good…, request_type=Live, duration=") >= 1;
        },
        15s, 200ms));
    EXPECT_EQ(strings(server, "SELECT COUNT(*) FROM session_logs WHERE stream_name = 'news'"),
              std::vector<std::string>{"1"});
    EXPECT_TRUE(eventually(
        [&] {
          return !strings(server,
                          "SELECT id FROM client_responses WHERE session_id = ?1 AND allowed_sessions = 2 AND "
                          "response_code = 200",
                          {session_id})
                      .empty();
        },
        15s, 200ms));
    EXPECT_TRUE(has_system_row(server, "INFO New session " + session_id +
                                           " created: stream=news, token=good…, request_type=Live (IP ignored)"));
    // Both requests were answered within token_validation_time: one API call.
    EXPECT_EQ(live.api.requests_for("good-token-0001"), 1u);
  }
  {
    SCOPED_TRACE("allowed session count 0");
    auto r = get(playlist_url(server, "news", "zero-token-0001"));
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "Forbidden: Exceeded maximum sessions for token+user_agent: 0 >= 0");
    EXPECT_TRUE(wait_system_row(
        server, "WARN Exceeded allowed sessions (0) for stream news token zero… + user_agent, request_type=Live"));
    EXPECT_TRUE(strings(server, "SELECT session_id FROM session_logs WHERE token = 'zero-token-0001'").empty());
  }
  {
    SCOPED_TRACE("a channel that does not exist");
    auto r = get(playlist_url(server, "nothing-here", "good-token-0001"));
    EXPECT_EQ(r.status, 404) << r.body;
  }
  {
    SCOPED_TRACE("the token API unreachable");
    live.api.stop();
    auto r = get(playlist_url(server, "news", "unreach-0001"));
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "Forbidden: Token validation failed after multiple attempts");
    EXPECT_TRUE(wait_system_row(server, "ERROR Token validation failed after 3 attempts for token=unre… and stream=news"));
    for (int n = 1; n <= 3; ++n)
      EXPECT_EQ(count_system_rows_starting(server, "WARN Token validation attempt " + std::to_string(n) +
                                                       " failed for token=unre… and stream=news: "),
                1u)
          << n;
    // Failures are not cached: the next request tries the API again.
    EXPECT_EQ(get(playlist_url(server, "news", "unreach-0001")).body,
              "Forbidden: Token validation failed after multiple attempts");
    EXPECT_TRUE(eventually(
        [&] {
          return count_system_rows_starting(server, "ERROR Token validation failed after 3 attempts for token=unre…") ==
                 2;
        },
        15s, 200ms));
  }
  EXPECT_TRUE(server.running());
}

// A session blocked by the administrator refuses every request of its viewer.
TEST(ViewerSessionsE2e, BlockedSessionIsRefused) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  LiveChannel live;
  auto settings = live.server.base_settings();
  settings["allow_no_token"] = false;
  settings["token_validation_time"] = 600;
  live.api.set("good-token-0002", true, 3);
  ASSERT_NO_FATAL_FAILURE(live.start(settings, "news"));
  auto& server = live.server;
  auto login = http_post_json(server.admin_url("/api/auth"), {{"username", "admin"}, {"password", "test-password"}});
  ASSERT_EQ(login.status, 200) << login.body;
  ASSERT_TRUE(login.header("set-cookie"));
  const auto set_cookie = *login.header("set-cookie");
  const auto cookie = set_cookie.substr(0, set_cookie.find(';'));

  auto r = wait_playlist(playlist_url(server, "news", "good-token-0002"));
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(eventually([&] { return !strings(server, "SELECT session_id FROM session_logs").empty(); }, 15s));
  const auto session_id = strings(server, "SELECT session_id FROM session_logs")[0];

  auto toggle = http_post_json(server.admin_url("/api/toggle_session"),
                               {{"stream_name", "news"}, {"session_id", session_id}}, 10s, {{"Cookie", cookie}});
  ASSERT_EQ(toggle.status, 200) << toggle.body;
  EXPECT_EQ(toggle.body, "Session " + session_id + " for stream news stopped and blocked");

  // The listing shows it blocked and kept, no longer active.
  auto listing = http_get(server.admin_url("/api/sessions"), 10s, {{"Cookie", cookie}});
  ASSERT_EQ(listing.status, 200) << listing.body;
  auto listed = listing.json();
  EXPECT_EQ(listed["total_clients"], 1);
  EXPECT_EQ(listed["active_clients"], 0);
  ASSERT_EQ(listed["sessions"].size(), 1u) << listing.body;
  const auto& entry = listed["sessions"][0];
  EXPECT_EQ(entry["session_id"], session_id);
  EXPECT_EQ(entry["stream_name"], "news");
  EXPECT_EQ(entry["token"], "good-token-0002");
  EXPECT_EQ(entry["ip"], "127.0.0.1");
  EXPECT_EQ(entry["active"], false);
  EXPECT_EQ(entry["persistent"], true);
  EXPECT_EQ(entry["blocked"], true);
  EXPECT_EQ(entry["request_type"], "Live");
  EXPECT_GE(entry["playlists_downloaded"].get<int>(), 1);

  auto refused = get(playlist_url(server, "news", "good-token-0002"));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "Forbidden: Session " + session_id + " is blocked for stream news");
  EXPECT_TRUE(wait_system_row(server, "WARN Blocked session " + session_id + " for stream news (IP ignored)"));
  // Another player of the same token is another viewer.
  EXPECT_EQ(get(playlist_url(server, "news", "good-token-0002"), "other-player/2.0").status, 200);

  auto again = http_post_json(server.admin_url("/api/toggle_session"),
                              {{"stream_name", "news"}, {"session_id", session_id}}, 10s, {{"Cookie", cookie}});
  EXPECT_EQ(again.body, "Session " + session_id + " for stream news reactivated");
  EXPECT_EQ(get(playlist_url(server, "news", "good-token-0002")).status, 200);
}

// allow_no_token true: a viewer without token gets a session with a token of the
// server's own, returned in X-Generated-Token; no token API call is made for it.
TEST(ViewerSessionsE2e, GeneratedTokenForViewersWithoutOne) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  LiveChannel live;
  auto settings = live.server.base_settings();
  settings["allow_no_token"] = true;
  settings["token_validation_time"] = 600;
  ASSERT_NO_FATAL_FAILURE(live.start(settings, "news"));
  auto& server = live.server;

  const std::regex uuid(R"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})");
  auto first = wait_playlist(playlist_url(server, "news"), "player-a/1.0");
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_TRUE(first.header("x-generated-token")) << "no X-Generated-Token header";
  const auto token_a = *first.header("x-generated-token");
  EXPECT_TRUE(std::regex_match(token_a, uuid)) << token_a;
  for (const auto& uri : playlist_uris(first.body)) EXPECT_TRUE(uri.ends_with("?token=" + token_a)) << uri;

  // The same player again: the same session and token.
  auto second = get(playlist_url(server, "news"), "player-a/1.0");
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(second.header("x-generated-token").value_or(""), token_a);
  // Another player: its own session and token.
  auto other = get(playlist_url(server, "news"), "player-b/1.0");
  ASSERT_EQ(other.status, 200);
  const auto token_b = other.header("x-generated-token").value_or("");
  EXPECT_TRUE(std::regex_match(token_b, uuid)) << token_b;
  EXPECT_NE(token_b, token_a);
  // The issued token presented back: accepted without the token API, no header.
  auto presented = get(playlist_url(server, "news", token_a), "player-a/1.0");
  EXPECT_EQ(presented.status, 200);
  EXPECT_FALSE(presented.header("x-generated-token"));
  // A token of the same form that this server never issued goes to the token API.
  const std::string foreign = "0b7e3c1a-5d2f-4e8a-9c6b-1f2e3d4c5b6a";
  auto refused = get(playlist_url(server, "news", foreign), "player-a/1.0");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "Forbidden: Invalid token for stream news");
  EXPECT_EQ(live.api.requests_for(foreign), 1u);
  EXPECT_EQ(live.api.requests_for(token_a), 0u);
  EXPECT_EQ(live.api.requests_for(token_b), 0u);

  // One session row for each player, and no other.
  for (const auto& token : {token_a, token_b}) {
    EXPECT_TRUE(eventually(
        [&] { return strings(server, "SELECT session_id FROM session_logs WHERE token = ?1", {token}).size() == 1; },
        15s, 200ms))
        << token;
  }
  EXPECT_EQ(strings(server, "SELECT COUNT(*) FROM session_logs WHERE stream_name = 'news'"),
            std::vector<std::string>{"2"});
  EXPECT_FALSE(contains(server.log_text(), token_a)) << "a session token must be masked in the log";
}

std::size_t fetch_starts(const ServerProcess& server, const std::string& stream) {
  return strings(server, "SELECT id FROM stream_logs WHERE stream_name = ?1 AND message = ?2",
                 {stream, "Starting HLS stream fetch for " + stream})
      .size();
}

// An "on_request" channel starts for its first viewer (who gets a playlist of at
// least five segments), stops once its viewers are gone for on_request_timeout,
// and starts again for the next viewer.
TEST(ViewerSessionsE2e, OnRequestChannelStartsStopsAndStartsAgain) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  LiveChannel live;
  auto settings = live.server.base_settings();
  settings["allow_no_token"] = true;
  settings["on_request_timeout"] = 2;
  settings["clean_task_time"] = 2;
  settings["window_size"] = 10;
  ASSERT_NO_FATAL_FAILURE(live.start(settings, "ondemand", "on_request"));
  auto& server = live.server;
  // Registered at start-up, not started.
  ASSERT_TRUE(eventually(
      [&] {
        return !strings(server, "SELECT id FROM stream_logs WHERE stream_name = 'ondemand' AND message = "
                                "'Stream registered'")
                    .empty();
      },
      20s, 200ms));
  EXPECT_EQ(fetch_starts(server, "ondemand"), 0u);

  // Its first viewer starts it and waits for a playlist of at least five segments.
  auto first = playlist_once_started(playlist_url(server, "ondemand"));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_GE(playlist_uris(first.body).size(), 5u) << first.body;
  ASSERT_TRUE(eventually([&] { return fetch_starts(server, "ondemand") == 1; }, 30s, 200ms)) << server.output();

  // Nobody asks any more: the session is closed, then the channel stops.
  ASSERT_TRUE(eventually(
      [&] { return count_system_rows_starting(server, "INFO Stopped on_request stream ondemand due to inactivity") >= 1; },
      60s, 250ms))
      << server.output();
  EXPECT_EQ(fetch_starts(server, "ondemand"), 1u);
  // Its viewer's session was closed first: that is what let it stop.
  auto removed = strings(server, "SELECT id FROM system_logs WHERE message LIKE 'Session % removed: stream=ondemand,%'");
  auto stopped =
      strings(server, "SELECT id FROM system_logs WHERE message LIKE 'Stopped on_request stream ondemand due to %'");
  ASSERT_FALSE(removed.empty());
  ASSERT_FALSE(stopped.empty());
  EXPECT_LT(std::stoll(removed.front()), std::stoll(stopped.front()));

  // The next viewer starts it again.
  auto again = playlist_once_started(playlist_url(server, "ondemand"));
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_GE(playlist_uris(again.body).size(), 5u) << again.body;
  EXPECT_TRUE(eventually([&] { return fetch_starts(server, "ondemand") == 2; }, 15s, 200ms))
      << fetch_starts(server, "ondemand");
}

// Session clean-up closes idle sessions in session_logs; the re-validation task
// sends one batch per period with one element per (token, channel), its verdict
// refuses the viewer from the cache, and with no session left it calls nobody.
TEST(ViewerSessionsE2e, CleanupClosesIdleSessionsAndBatchRevalidatesOncePerPeriod) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  LiveChannel live;
  auto settings = live.server.base_settings();
  settings["allow_no_token"] = false;
  settings["token_validation_time"] = 3;
  settings["clean_task_time"] = 4;
  live.api.set("batch-token-0001", true, 5);
  ASSERT_NO_FATAL_FAILURE(live.start(settings, "news"));
  auto& server = live.server;

  // Two players of one token: two sessions, one batch element.
  ASSERT_EQ(wait_playlist(playlist_url(server, "news", "batch-token-0001"), "player-a/1.0").status, 200);
  ASSERT_EQ(get(playlist_url(server, "news", "batch-token-0001"), "player-b/1.0").status, 200);
  ASSERT_TRUE(eventually(
      [&] { return strings(server, "SELECT session_id FROM session_logs WHERE stream_name = 'news'").size() == 2; },
      15s, 200ms));
  const auto sessions = strings(server, "SELECT session_id FROM session_logs WHERE stream_name = 'news'");

  // Batch requests name a real session id; single checks a fresh random one.
  auto batch_requests = [&] {
    std::vector<TokenApi::Element> out;
    for (const auto& e : live.api.elements_for("batch-token-0001"))
      if (std::find(sessions.begin(), sessions.end(), e.body.value("session_id", "")) != sessions.end())
        out.push_back(e);
    return out;
  };
  // Both viewers keep watching while batch passes go by.
  std::atomic<bool> watching{true};
  std::thread viewers([&] {
    while (watching) {
      get(playlist_url(server, "news", "batch-token-0001"), "player-a/1.0");
      get(playlist_url(server, "news", "batch-token-0001"), "player-b/1.0");
      std::this_thread::sleep_for(700ms);
    }
  });
  struct JoinOnExit {
    std::atomic<bool>& flag;
    std::thread& t;
    ~JoinOnExit() {
      flag = false;
      if (t.joinable()) t.join();
    }
  } join_on_exit{watching, viewers};

  ASSERT_TRUE(eventually([&] { return batch_requests().size() >= 3; }, 40s, 200ms))
      << "batch requests seen: " << batch_requests().size();
  auto batches = batch_requests();
  auto all = live.api.requests();
  for (std::size_t i = 0; i < batches.size(); ++i) {
    const auto body = all[batches[i].request].json();
    EXPECT_EQ(body.size(), 1u) << body.dump();  // one element for the pair, not one per session
    EXPECT_EQ(batches[i].body.value("channel_name", ""), "news");
    EXPECT_EQ(batches[i].body.value("ip_address", ""), "127.0.0.1");
    if (i > 0) {
      // One batch per period (3 s): consecutive batches never come close together.
      auto gap = all[batches[i].request].received - all[batches[i - 1].request].received;
      EXPECT_GE(gap, 1500ms) << "batches " << i - 1 << " and " << i;
    }
  }
  EXPECT_TRUE(eventually(
      [&] { return count_system_rows_starting(server, "INFO Validating 1 active sessions") >= 3; }, 15s, 200ms));
  EXPECT_TRUE(wait_system_row(server,
                              "INFO Updated token cache for token=batc… and stream=news: valid=true, count=5"));

  // The API now refuses the token: once a batch has stored that verdict the
  // viewers are refused from the cache.
  live.api.set("batch-token-0001", false, 0);
  ASSERT_TRUE(wait_system_row(
      server, "INFO Updated token cache for token=batc… and stream=news: valid=false, count=0", 20s));
  auto refused = get(playlist_url(server, "news", "batch-token-0001"), "player-a/1.0");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "Forbidden: Invalid token for stream news");
  EXPECT_TRUE(eventually(
      [&] { return has_system_row(server, "WARN Cached token batc… for stream news is invalid"); }, 15s, 200ms));
  watching = false;
  viewers.join();

  // Idle for clean_task_time: both sessions are closed with an end time and a duration.
  for (const auto& id : sessions) {
    EXPECT_TRUE(eventually(
        [&] {
          return count_system_rows_starting(server, "INFO Session " + id + " removed: stream=news, token=batc…, "
                                                    "end_time=") == 1;
        },
        30s, 250ms))
        << id;
    EXPECT_TRUE(eventually(
        [&] {
          return !strings(server, "SELECT end_time FROM session_logs WHERE session_id = ?1 AND end_time IS NOT NULL",
                          {id})
                      .empty();
        },
        15s, 200ms))
        << id;
    auto row = strings(server, "SELECT end_time || ' ' || duration FROM session_logs WHERE session_id = ?1", {id});
    ASSERT_EQ(row.size(), 1u);
    EXPECT_TRUE(std::regex_match(row[0], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00 \d+)")))
        << row[0];
  }
  auto removed = count_system_rows_starting(server, "INFO Session ");
  EXPECT_GE(removed, 2u);
  for (const auto& row : system_rows(server))
    if (row.starts_with("INFO Session ") && contains(row, " removed: ")) {
      EXPECT_TRUE(row.ends_with(", request_type=Live")) << row;
    }

  // No active session left: passes log "No active sessions to validate" and call nobody.
  const std::string none = "DEBUG No active sessions to validate";
  ASSERT_TRUE(wait_system_row(server, none, 20s));
  const auto calls = live.api.requests().size();
  const auto nones = count_system_rows_starting(server, none);
  ASSERT_TRUE(eventually([&] { return count_system_rows_starting(server, none) >= nones + 2; }, 30s, 250ms));
  EXPECT_EQ(live.api.requests().size(), calls);
  EXPECT_TRUE(server.running());
}

}  // namespace
}  // namespace pelorin::test
