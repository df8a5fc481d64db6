// The notification of a new viewer session: the document built from the session,
// the settings that decide whether it goes out, and the bounded queue that keeps
// a flood of new sessions from turning into a flood of tasks and requests.
#include <atomic>

#include <nlohmann/json.hpp>

#include "harness/fake_http.hpp"
#include "harness/wait.hpp"
#include "notify/session_start.hpp"
#include "notify_env.hpp"

namespace pelorin::notify::test {
namespace {

using pelorin::test::eventually;
using pelorin::test::FakeHttpServer;
using pelorin::test::RecordedRequest;
using pelorin::test::Reply;

viewer::ViewerSession new_session(std::string id) {
  using namespace std::chrono;
  viewer::ViewerSession s;
  s.session_id = std::move(id);
  s.stream_name = "news";
  s.token = "viewer-token";
  s.start_time = sys_days{year{2025} / 3 / 1} + hours{12} + milliseconds{250};
  s.last_activity = s.start_time + seconds{2};
  s.ip = "198.51.100.20";
  s.request_type = viewer::RequestType::Vod;
  s.playlists_downloaded = 1;
  s.bytes_downloaded = 512;
  return s;
}

// The constructor registers an accepting reply on `/events`. A test that needs another answer
// calls `api.on` for the same path again, which replaces it.
class SessionStartTest : public NotifyTest {
 protected:
  SessionStartTest() : programs_({.route4 = "x src 203.0.113.9 y\n"}), address_(programs_.probe()) {
    api.on("POST", "/events", Reply::text(200, "accepted"));
  }
  // The three arguments are the three things that can stop a notification: the list of types, the
  // switch and a missing URL. With `with_url` false the URL keeps the default of `Settings`.
  config::SettingsPtr settings(std::vector<std::string> types = {"all"}, bool enabled = true,
                               bool with_url = true) {
    auto s = std::make_shared<config::Settings>();
    s->api_notifications_enabled = enabled;
    if (with_url) s->api_notifications_url = api.url("/events");
    s->api_notification_types = std::move(types);
    s->cluster_id = "edge-7";
    s->address = "192.0.2.44";
    return s;
  }
  http::Client client() { return http::Client::create(rt.executor(), {.user_agent = "pelorin api"}).value(); }
  // Returns after the post is over, so callers can check the request count at once without
  // waiting.
  void notify(viewer::ViewerSession s, config::SettingsPtr settings) {
    rt.block_on(notify_session_start(std::move(s), client(), std::move(settings), address_));
  }

  FakeHttpServer api;
  // Must stay declared before `address_`, which the constructor builds from its probe: members are
  // initialised in the order of declaration.
  FakePrograms programs_;
  ServerAddress address_;
};

TEST_F(SessionStartTest, TheSessionAsTheApiReceivesIt) {
  auto s = new_session("new-1");
  // The quotes have to be escaped in the JSON text; the comparison below sees them restored by the
  // parser.
  s.user_agent = "Player/\"7\"";
  notify(s, settings({"session_start"}));
  ASSERT_EQ(api.request_count(), 1u);
  const auto r = api.requests().at(0);
  EXPECT_EQ(r.header("user-agent"), "stream system api");
  EXPECT_EQ(r.header("content-type"), "application/json");
  const auto j = r.json();
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // Checked on the raw text because the parsed object sorts its keys and so loses their order. The
  // brace, the quoted name of 19 characters and the colon make 21.
  EXPECT_EQ(r.body.substr(0, 21), R"({"notification_type":)");
  EXPECT_EQ(j["notification_type"], "session_start");
  // Compares the whole object, so a field added to or dropped from the document fails here. The
  // duration is 0 although the last activity lies two seconds after the start: it is not worked
  // out from the two times.
  EXPECT_EQ(j["session_data"], (nlohmann::json{{"session_id", "new-1"},
                                               {"stream_name", "news"},
                                               {"token", "viewer-token"},
                                               {"start_time", "2025-03-01T12:00:00.250+00:00"},
                                               {"end_time", nullptr},
                                               {"active", true},
                                               {"bytes_downloaded", 512},
                                               {"last_activity", "2025-03-01T12:00:02.250+00:00"},
                                               {"ip", "198.51.100.20"},
                                               {"user_agent", "Player/\"7\""},
                                               {"duration", 0},
                                               {"playlists_downloaded", 1},
                                               {"segments_downloaded", 0},
                                               {"blocked", false},
                                               {"request_type", "vod"},
                                               {"api_notified", false}}));
  EXPECT_EQ(j["server_info"]["server_address"], "203.0.113.9");
  EXPECT_EQ(j["server_info"]["cluster_id"], "edge-7");
  // The context is built just before the document: its time is not later.
  EXPECT_LE(runtime::parse_rfc3339(j["server_info"]["timestamp"].get<std::string>()),
            runtime::parse_rfc3339(j["timestamp"].get<std::string>()));
  EXPECT_TRUE(logs.contains("Session start notification sent successfully for session new-1"));

  // A viewer without a user agent: null.
  notify(new_session("new-2"), settings());
  ASSERT_EQ(api.request_count(), 2u);
  EXPECT_EQ(api.requests().at(1).json()["session_data"]["user_agent"], nullptr);
}

TEST_F(SessionStartTest, SettingsOfTheMomentDecide) {
  struct Case {
    config::SettingsPtr settings;
    std::string line;
    bool sent;
  };
  // "all" beside another type does not cover session_start; it works when it is the sole entry. A
  // missing URL shows up as enabled=false even with the switch on, and should_notify is then false
  // too.
  const std::vector<Case> cases = {
      {settings({"session_start"}), "enabled=true, should_notify=true", true},
      {settings({"all", "session_close"}), "enabled=true, should_notify=false", false},
      {settings({"all"}, false), "enabled=false, should_notify=false", false},
      {settings({"all"}, true, false), "enabled=false, should_notify=false", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto before = api.request_count();
    notify(new_session("decide"), c.settings);
    // The server address is part of this line for skipped sessions too, so it is looked up whether
    // or not anything is sent.
    EXPECT_TRUE(logs.contains("notify_session_start: " + c.line + ", server=203.0.113.9"));
    // Requests add up over the cases, hence the difference to the count taken before.
    EXPECT_EQ(api.request_count() - before, c.sent ? 1u : 0u);
  }
  EXPECT_EQ(logs.count("Session start notifications disabled, skipping for session decide"), 3u);
}

TEST_F(SessionStartTest, AFailedPostCostsOnlyAWarning) {
  // Takes the place of the fixture's 200. `notify` still returns normally, so the log is where the
  // failure shows.
  api.on("POST", "/events", Reply::text(503, "down"));
  notify(new_session("unlucky"), settings());
  EXPECT_TRUE(logs.contains("Failed to send session start notification for session unlucky"));
  EXPECT_EQ(api.request_count(), 1u) << "never retried";
}

TEST_F(SessionStartTest, QueueBoundsWaitingAndInFlightNotifications) {
  std::atomic<int> open{0};
  std::atomic<int> most{0};
  std::atomic<bool> release{false};
  // Each request stays open until `release` is set, which holds the in-flight places occupied
  // while the test counts. The handler uses the test's local variables by reference.
  api.on("POST", "/events", [&](const RecordedRequest&) {
    const int now = ++open;
    // Raises `most` to `now` unless it is already as high. When another thread changes it in
    // between, the exchange fails, `seen` is loaded with the new value and the comparison is made
    // again, so a smaller number cannot overwrite a larger one.
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    while (!release) std::this_thread::sleep_for(5ms);
    --open;
    return Reply::text(200, "");
  });
  auto current = settings();
  auto queue = SessionStartQueue::start(rt.executor(), [current] { return current; }, address_,
                                        {.queue_capacity = 8, .in_flight = 3});
  for (int i = 0; i < 30; ++i) queue->submit(new_session(fmt::format("flood-{}", i)), client());
  // Three in flight; the queue's eight and the one the dispatcher holds wait; the rest are refused at once.
  ASSERT_TRUE(eventually([&] { return open.load() == 3; }, 10s));
  // Three open requests already satisfied the wait above. The pause gives a fourth the time to
  // appear if the bound did not hold.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(open.load(), 3);
  EXPECT_LE(queue->waiting(), 8u);
  const auto dropped = logs.count("Session start notification queue is full; dropping the notification of session flood-");
  // 3 in flight, 8 queued and 1 held make 12 places, so at least 18 of the 30 are dropped. More
  // can be: if the dispatcher takes nothing during the loop, just the queue's 8 get in and 22 are
  // refused. The number accepted is therefore worked out from the log and not fixed.
  EXPECT_GE(dropped, 30u - 12u);
  const auto accepted = 30u - dropped;
  release = true;
  ASSERT_TRUE(eventually([&] { return api.request_count() == accepted; }, 10s));
  // Time for a duplicate to arrive, which the wait for an exact count would not notice.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(api.request_count(), accepted) << "every accepted notification is sent once";
  EXPECT_EQ(most.load(), 3);
  EXPECT_EQ(queue->waiting(), 0u);
  // Room again once the queue has drained.
  queue->submit(new_session("later"), client());
  EXPECT_TRUE(eventually([&] { return api.request_count() == accepted + 1; }, 10s));
}

TEST_F(SessionStartTest, TheViewerLayerHandsNewSessionsToTheInstalledQueue) {
  auto current = settings({"session_start"});
  auto queue = SessionStartQueue::start(rt.executor(), [current] { return current; }, address_);
  viewer::set_session_start_notifier(queue);
  viewer::send_session_start_notification(new_session("via-viewer"), client());
  EXPECT_TRUE(api.wait_for_requests(1, 10s));
  // Takes the queue out again. The next session then goes nowhere, and the viewer layer does not
  // keep a queue that refers to this fixture's address.
  viewer::set_session_start_notifier(nullptr);
  viewer::send_session_start_notification(new_session("nobody"), client());
  // An absent request cannot be waited for, so the test allows a fixed time and then checks that
  // the count has not moved.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(api.request_count(), 1u);
  EXPECT_EQ(api.requests().at(0).json()["session_data"]["session_id"], "via-viewer");
}

}  // namespace
}  // namespace pelorin::notify::test
