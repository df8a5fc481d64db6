// The viewer session routes in-process: the listing of SESSIONS, blocking and
// reactivating one session, and the session records of a real SQLite database.
#include <chrono>

#include "admin_env.hpp"
#include "db/pool.hpp"
#include "runtime/time_text.hpp"
#include "viewer/session_store.hpp"

namespace pelorin::admin::test {
namespace {

using viewer::ViewerSession;

// Builds a session with a token derived from its id, so "s-1" gets "tok-s-1". The times are fixed
// instead of taken from the clock, so the listing's timestamps can be compared as literal text.
// Fields not set here keep the defaults of ViewerSession, which the listing shows as null or, for
// the request type, as "Live".
ViewerSession session(std::string id, std::string stream, bool active, bool persistent, bool blocked = false) {
  ViewerSession s;
  s.session_id = std::move(id);
  s.stream_name = std::move(stream);
  s.token = "tok-" + s.session_id;
  s.start_time = runtime::SysTime(std::chrono::seconds(1'772'000'000));
  // The half second brings out the fraction: 06:13:20 plus 2.5 s is listed as "06:13:22.500Z",
  // while a whole second is listed without any fraction.
  s.last_activity = s.start_time + std::chrono::milliseconds(2'500);
  s.ip = "192.0.2.7";
  s.active = active;
  s.persistent = persistent;
  s.blocked = blocked;
  return s;
}

// Logs in as admin and empties the session store around each test. The store is reached through
// viewer::sessions() and not owned by the fixture, so leftovers would change the counts that the
// next test compares.
class SessionsTest : public AdminEnv {
 protected:
  SessionsTest() {
    viewer::sessions().clear();
    cookie_ = login();
  }
  // Runs before the destructor of AdminEnv, so the store is already empty when the base fixture is
  // torn down.
  ~SessionsTest() override { viewer::sessions().clear(); }
  // The admin's login cookie. Requests made without it are answered with a 302.
  std::string cookie_;
};

// A session is listed when it is active or persistent. Four sessions cover this: one active, one
// only persistent, one neither, and one active but blocked.
TEST_F(SessionsTest, ListsActiveAndPersistentSessions) {
  // The reply for an empty store is compared as a whole, which pins "sessions" to an empty array,
  // not null or a missing key.
  auto empty = serve_as(cookie_, "GET", "/api/sessions");
  EXPECT_EQ(empty.status, 200u);
  EXPECT_EQ(body_of(empty), R"({"active_clients":0,"total_clients":0,"sessions":[]})");
  EXPECT_EQ(empty.headers.get("cache-control").value_or(""), "no-store");

  ViewerSession full = session("s-full", "news", true, false);
  // Fills the fields the helper leaves alone, so the full record below has no null in it. The end
  // time 60 s after the start becomes "06:14:20Z".
  full.bytes_downloaded = 1234;
  full.last_segment = "seg-9.ts";
  full.playlists_downloaded = 3;
  full.segments_downloaded = 7;
  full.user_agent = "player/1.0";
  full.request_type = viewer::RequestType::Dvr;
  full.end_time = full.start_time + std::chrono::seconds(60);
  full.api_notified = true;
  full.duration = 60;
  viewer::sessions().insert(full);
  // The flags are active, persistent and blocked in that order: this session is inactive but
  // persistent and blocked, so it must still be listed.
  viewer::sessions().insert(session("s-kept", "news", false, true, true));
  viewer::sessions().insert(session("s-gone", "news", false, false));
  viewer::sessions().insert(session("s-blocked-active", "sport", true, false, true));

  auto r = serve_as(cookie_, "GET", "/api/sessions");
  ASSERT_EQ(r.status, 200u);
  auto body = nlohmann::json::parse(body_of(r));
  // Two are active ("s-full" and "s-blocked-active", as blocking alone does not take a session out
  // of the count). The total of four includes "s-gone", although only three sessions are listed.
  EXPECT_TRUE(body_of(r).starts_with(R"({"active_clients":2,"total_clients":4,"sessions":[)")) << body_of(r);
  // Keyed by id because the order of the sessions in the reply is not part of this check.
  std::map<std::string, nlohmann::json> listed;
  for (const auto& s : body["sessions"]) listed[s["session_id"]] = s;
  EXPECT_EQ(listed.size(), 3u);
  EXPECT_FALSE(listed.contains("s-gone"));
  EXPECT_TRUE(listed.contains("s-kept"));
  EXPECT_TRUE(listed.contains("s-blocked-active"));

  // One session in full: keys in record order, times in UTC with "Z".
  const std::string expected_full =
      R"({"session_id":"s-full","stream_name":"news","token":"tok-s-full","start_time":"2026-02-25T06:13:20Z",)"
      R"("active":true,"bytes_downloaded":1234,"last_activity":"2026-02-25T06:13:22.500Z","ip":"192.0.2.7",)"
      R"("last_segment":"seg-9.ts","persistent":false,"blocked":false,"playlists_downloaded":3,)"
      R"("segments_downloaded":7,"user_agent":"player/1.0","request_type":"Dvr","end_time":"2026-02-25T06:14:20Z",)"
      R"("api_notified":true,"duration":60})";
  // Searched in the raw text: nlohmann::json sorts the keys of an object, so a parsed reply could
  // no longer show their order.
  EXPECT_NE(body_of(r).find(expected_full), std::string::npos) << body_of(r);
  // Only "s-kept" is both persistent and blocked, so this fragment comes from its record and shows
  // an unset last segment as null.
  EXPECT_NE(body_of(r).find(R"("last_segment":null,"persistent":true,"blocked":true)"), std::string::npos);
  EXPECT_NE(body_of(r).find(R"("user_agent":null,"request_type":"Live","end_time":null)"), std::string::npos);
}

// A viewer's token is whatever bytes it brought (a lenient token API accepts "%FF"):
// the listing stays valid JSON, each ill-formed part written as U+FFFD.
TEST_F(SessionsTest, ListingOfRawBytesIsValidJson) {
  // U+FFFD, the replacement character, takes three bytes in UTF-8.
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    // The bytes put into token and user agent, and the text expected after the reply is parsed.
    std::string raw, listed;
  };
  // The number of replacement characters matters. A lone 0xFF or a sequence cut short after 0xC3
  // gives one. The surrogate gives three, since 0xA0 may not follow 0xED and each of the three
  // bytes is then ill-formed by itself.
  const std::vector<Case> cases = {
      {"\xFF", fffd},
      {"ok\xC3", "ok" + fffd},
      {"\xED\xA0\x80x", fffd + fffd + fffd + "x"},  // a surrogate's bytes
      {"caf\xC3\xA9", "caf\xC3\xA9"},            // valid text unchanged
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    // Leaves the session of this round as the only one, so index 0 below is certain to be it.
    viewer::sessions().clear();
    ViewerSession s = session("s-raw", "news", true, false);
    s.token = cases[i].raw;
    s.user_agent = cases[i].raw;
    viewer::sessions().insert(s);
    auto r = serve_as(cookie_, "GET", "/api/sessions");
    ASSERT_EQ(r.status, 200u);
    // With the last argument false, a syntax error gives a discarded value instead of an
    // exception, so the check below can print the reply.
    auto body = nlohmann::json::parse(body_of(r), nullptr, false);
    ASSERT_FALSE(body.is_discarded()) << body_of(r);
    ASSERT_EQ(body["sessions"].size(), 1u);
    EXPECT_EQ(body["sessions"][0]["token"], cases[i].listed);
    EXPECT_EQ(body["sessions"][0]["user_agent"], cases[i].listed);
  }
}

// The steps run in order against one store, and the same request gives a different result each
// time: the first blocks "s-1", the second reactivates it, the third blocks it again. That last
// block is the state checked after the loop.
TEST_F(SessionsTest, ToggleBlocksReactivatesAndRecords) {
  viewer::sessions().insert(session("s-1", "news", true, false));
  // Neither active nor blocked, so a toggle has nothing to stop and nothing to lift. It still
  // answers 200.
  viewer::sessions().insert(session("s-idle", "news", false, false));
  const std::string body = R"({"stream_name":"news","session_id":"s-1"})";
  struct Step {
    std::string body;
    unsigned status;
    std::string reply;
  };
  // Stream and id must both match: "s-1" exists under "news", so asking for it under "sport"
  // fails. The columns in the parse errors are the lengths of the bodies: "news" with its quotes
  // has 6 characters, the object without session_id has 22.
  const std::vector<Step> steps = {
      {body, 200, "Session s-1 for stream news stopped and blocked"},
      {body, 200, "Session s-1 for stream news reactivated"},
      {body, 200, "Session s-1 for stream news stopped and blocked"},
      {R"({"stream_name":"news","session_id":"s-idle"})", 200,
       "Session s-idle for stream news no change (already in desired state)"},
      {R"({"stream_name":"sport","session_id":"s-1"})", 500,
       R"({"message":"Internal Server Error: No session found for stream sport and session_id s-1"})"},
      {R"({"stream_name":"news","session_id":"s-none"})", 500,
       R"({"message":"Internal Server Error: No session found for stream news and session_id s-none"})"},
      {R"("news")", 400,
       R"({"details":"Request body deserialize error: invalid type: string \"news\", expected struct ToggleSessionRequest at line 1 column 6","message":"Invalid JSON body"})"},
      {R"({"stream_name":"news"})", 400,
       R"({"details":"Request body deserialize error: missing field `session_id` at line 1 column 22","message":"Invalid JSON body"})"},
  };
  // Taken before the first step, so a last_activity that is not earlier was set during the toggles
  // and is not the helper's fixed time.
  const auto before = std::chrono::system_clock::now();
  for (const auto& s : steps) {
    SCOPED_TRACE(s.body);
    auto r = serve_as(cookie_, "POST", "/api/toggle_session", s.body);
    EXPECT_EQ(r.status, s.status);
    EXPECT_EQ(body_of(r), s.reply);
    if (s.status == 200) {
      // The success replies are bare sentences, sent without any content type.
      EXPECT_FALSE(r.headers.contains("content-type"));
    }
  }
  auto blocked = viewer::sessions().get("s-1");
  ASSERT_TRUE(blocked);
  EXPECT_FALSE(blocked->active);
  // The session began as not persistent, so blocking set this. It keeps a blocked, inactive
  // session in the listing, which leaves out sessions that are neither active nor persistent.
  EXPECT_TRUE(blocked->persistent);
  EXPECT_TRUE(blocked->blocked);
  EXPECT_GE(blocked->last_activity, before);  // refreshed by the reactivation
  EXPECT_EQ(viewer::sessions().active_count("news"), 0u);

  // Every toggle writes the session's record, also the one that changed nothing.
  auto rows = system_rows(5);
  // The comparison starts at the second row. The four rows after the first are the four successful
  // steps in order; the refused requests add none.
  EXPECT_EQ(std::vector<std::string>(rows.begin() + 1, rows.end()),
            (std::vector<std::string>{"INFO Session s-1 toggled: stream=news, action=stopped and blocked",
                                      "INFO Session s-1 toggled: stream=news, action=reactivated",
                                      "INFO Session s-1 toggled: stream=news, action=stopped and blocked",
                                      "INFO Session s-idle toggled: stream=news, action=no change (already in desired state)"}));
  pelorin::test::SqliteReader reader(db_path());
  // Two rows for four toggles: the three of "s-1" end up in one record, not in three.
  EXPECT_EQ(reader.count("session_logs", "session_id IN ('s-1', 's-idle')"), 2);
  EXPECT_EQ(lines_starting("Session s-idle for stream news:").size(), 1u);
}

// Writes rows straight into session_logs and reads them back through the route, so each row's age
// can be chosen freely.
class SessionLogsTest : public SessionsTest {
 protected:
  // The last activity sets the age of the row, and the start lies 5 s before it. The columns not
  // passed in are constants, which the check of one full entry relies on.
  void add_row(std::int64_t id, const std::string& session_id, const std::string& token, runtime::SysTime last) {
    auto r = rt_.block_on(db::execute(
        state_->pool,
        "INSERT INTO session_logs (id, session_id, token, ip, stream_name, request_type, start_time, last_activity, "
        "end_time, api_notified, bytes_downloaded, segments_downloaded, playlists_downloaded, duration) "
        "VALUES (?, ?, ?, '192.0.2.7', 'news', 'live-hls', ?, ?, NULL, 0, 100, 2, 1, 5)",
        {db::int_value(id), db::text_value(session_id), db::text_value(token),
         db::text_value(runtime::rfc3339(last - std::chrono::seconds(5))), db::text_value(runtime::rfc3339(last))}));
    // A failed ASSERT leaves only this helper; the calling test goes on and fails at its own
    // checks.
    ASSERT_TRUE(r.has_value()) << r.error().text();
  }
  // Returns the ids in the order of the reply, so comparing them checks the sorting along with the
  // selection.
  std::vector<std::int64_t> ids(const std::string& key, const std::string& body) {
    auto r = serve_as(cookie_, "POST", "/api/session/logs/" + key, body);
    EXPECT_EQ(r.status, 200u) << body_of(r);
    std::vector<std::int64_t> out;
    for (const auto& e : nlohmann::json::parse(body_of(r))) out.push_back(e["id"]);
    return out;
  }
};

TEST_F(SessionLogsTest, ListsByWindowKeyAndPage) {
  const auto now = std::chrono::system_clock::now();
  add_row(1, "s-a", "tok-1", now - std::chrono::minutes(10));
  add_row(2, "s-b", "tok-1", now - std::chrono::minutes(5));
  add_row(3, "s-c", "tok-2", now - std::chrono::minutes(1));
  // The highest id on the oldest row tells the two possible orders apart: by time this row comes
  // last, by id it would come first.
  add_row(4, "s-d", "tok-2", now - std::chrono::hours(3));

  struct Case {
    // "all", a session id or a token: "s-b" finds one row, "tok-1" finds rows 1 and 2.
    std::string key;
    std::string body;
    std::vector<std::int64_t> ids;
  };
  // after_id keeps the ids above the given one and does not change the order: of 3, 2, 1, 4 the
  // value 2 leaves 3 and 4.
  const std::vector<Case> cases = {
      {"all", "{}", {3, 2, 1}},                                   // the last hour, newest first
      {"all", R"({"hours":4})", {3, 2, 1, 4}},
      {"all", R"({"hours":4,"after_id":2})", {3, 4}},
      {"all", R"({"hours":-1})", {}},                             // a cutoff in the future
      {"all", R"({"hours":9223372036854775807})", {3, 2, 1, 4}},  // far past: everything, no failure
      {"all", R"({"hours":-9223372036854775808})", {}},
      {"s-b", "{}", {2}},
      {"tok-1", "{}", {2, 1}},
      {"tok-2", R"({"hours":4})", {3, 4}},
      {"nobody", "{}", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + c.body);
    EXPECT_EQ(ids(c.key, c.body), c.ids);
  }
  // One entry in full: keys in order, texts as stored.
  auto r = serve_as(cookie_, "POST", "/api/session/logs/s-c", "{}");
  // Built from the same time point and with the same formatter as the row itself, so the texts
  // agree to the last digit.
  const std::string last = runtime::rfc3339(now - std::chrono::minutes(1));
  const std::string start = runtime::rfc3339(now - std::chrono::minutes(1) - std::chrono::seconds(5));
  // api_notified is the stored number 0 here, whereas the listing of live sessions writes a
  // boolean.
  EXPECT_EQ(body_of(r), R"([{"id":3,"session_id":"s-c","token":"tok-2","ip":"192.0.2.7","stream_name":"news",)"
                        R"("request_type":"live-hls","start_time":")" + start + R"(","last_activity":")" + last +
                            R"(","end_time":null,"api_notified":0,"bytes_downloaded":100,"segments_downloaded":2,)"
                            R"("playlists_downloaded":1,"duration":5}])");
  EXPECT_EQ(r.headers.get("content-type").value_or(""), "application/json");
  EXPECT_FALSE(lines_starting("Cutoff timestamp: ").empty());

  // A number in quotes is refused, not converted.
  auto bad = serve_as(cookie_, "POST", "/api/session/logs/all", R"({"hours":"1"})");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(serve("POST", "/api/session/logs/all", "{}").status, 302u);
}

TEST_F(SessionLogsTest, AtMostAThousandNewestRows) {
  const auto now = std::chrono::system_clock::now();
  // Row i is 2000 - i seconds old: row 1 is 1999 s old, row 1005 is 995 s old. All lie within the
  // default hour, so only the row limit can leave any out.
  for (std::int64_t i = 1; i <= 1005; ++i) add_row(i, "s-" + std::to_string(i), "tok", now - std::chrono::seconds(2000 - i));
  auto got = ids("all", "{}");
  ASSERT_EQ(got.size(), 1000u);
  EXPECT_EQ(got.front(), 1005);
  // Of 1005 rows the oldest five are dropped, so the last one returned is row 6.
  EXPECT_EQ(got.back(), 6);
}

}  // namespace
}  // namespace pelorin::admin::test
