/*
 * Checks the periodic work on viewer sessions and cached token verdicts: closing idle sessions,
 * applying download updates, re-validating tokens in batches and purging expired entries. Tests
 * seed the global stores directly or through validate_session, run one pass to its end, and then
 * inspect the stores, the stats messages and the requests the fake API recorded. Log rows are
 * written in batches behind the pass, so those checks poll with wait_count.
 */
#include "viewer/session_tasks.hpp"

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "channel/stats_refresh.hpp"

#include "session_env.hpp"
#include "viewer/session_validate.hpp"
#include "viewer/token_api.hpp"
#include "viewer/token_cache.hpp"

namespace pelorin::viewer::test {
namespace {

using SysClock = std::chrono::system_clock;

// Puts the start 10 seconds before the last activity. A session inserted this way bypasses
// validate_session, so it has no start row in session_logs and has caused no token request.
ViewerSession make_session(std::string id, std::string stream, std::string token, SysClock::time_point last) {
  ViewerSession s;
  s.session_id = std::move(id);
  s.stream_name = std::move(stream);
  s.token = std::move(token);
  s.start_time = last - 10s;
  s.last_activity = last;
  s.ip = "127.0.0.1";
  s.user_agent = "VLC";
  return s;
}

class SessionTasks : public SessionEnv {};

TEST_F(SessionTasks, CleanupClosesIdleSessionsOnly) {
  // Tokens are optional here so that validate_session accepts viewers without one; the idle limit
  // becomes 30 seconds.
  settings([](config::Settings& s) { s.clean_task_time = 30; s.allow_no_token = true; });
  // Real sessions with rows in session_logs.
  auto a = run(validate_session("news", std::nullopt, peer(), "A", state(), api_client(), RequestType::Live));
  auto b = run(validate_session("news", std::nullopt, peer(), "B", state(), api_client(), RequestType::Live));
  auto c = run(validate_session("news", std::nullopt, peer(), "C", state(), api_client(), RequestType::Live));
  ASSERT_TRUE(a && b && c);
  // The start rows must be in SQLite before the pass, because the checks below look for an end
  // time on one of them.
  ASSERT_EQ(wait_count("session_logs", "", 3), 3);
  const auto now = SysClock::now();
  // 45 seconds of silence exceeds the limit of 30, so this session is due for closing.
  sessions().update(a->session.session_id, [&](ViewerSession& s) { s.last_activity = now - 45s; });
  // Just as idle as the first, but persistent, which must keep it open.
  sessions().update(b->session.session_id, [&](ViewerSession& s) {
    s.last_activity = now - 45s;
    s.persistent = true;
  });
  // Activity an hour ahead, as after a clock step, gives a negative age and must not count as
  // idle.
  sessions().update(c->session.session_id, [&](ViewerSession& s) { s.last_activity = now + 1h; });
  sessions().insert(make_session("gone-1", "deleted-channel", "tok", now - 1h));
  token_cache().put(a->session.token, "news", {1, true, now});

  const int removed = run(session_cleanup_pass(state()));
  // The two are the first real session and `gone-1`, whose stream has no channel in the state.
  EXPECT_EQ(removed, 2);
  EXPECT_FALSE(sessions().get(a->session.session_id));
  EXPECT_TRUE(sessions().get(b->session.session_id));
  EXPECT_TRUE(sessions().get(c->session.session_id));
  // Closing a session also drops the cached verdict for its token and stream.
  EXPECT_FALSE(token_cache().get(a->session.token, "news"));
  EXPECT_EQ(sessions().active_count("news"), 2u);
  EXPECT_EQ(wait_count("session_logs", "session_id = ?1 AND end_time IS NOT NULL AND duration >= 0", 1,
                       std::vector<std::string>{a->session.session_id}),
            1);
  // Exactly one row may have an end time: the persistent and the future-dated sessions stay open,
  // and `gone-1` never had a row.
  EXPECT_EQ(wait_count("session_logs", "end_time IS NOT NULL", 1), 1);
  // The pattern names the stream, so the removal of `gone-1` does not add to this count.
  EXPECT_EQ(wait_count("system_logs", "level = 'INFO' AND message LIKE 'Session % removed: stream=news%'", 1), 1);
}

TEST_F(SessionTasks, CleanupRepublishesViewerCountsOfRunningChannels) {
  settings([](config::Settings& s) { s.clean_task_time = 30; });
  add_channel("live");
  const auto now = SysClock::now();
  sessions().insert(make_session("s1", "live", "t1", now - 1min));
  sessions().insert(make_session("s2", "live", "t2", now - 1min));
  sessions().insert(make_session("s3", "live", "t3", now));
  // Drains whatever is already queued, so that only messages sent by the pass are counted below.
  stats_messages();
  EXPECT_EQ(run(session_cleanup_pass(state())), 2);
  auto msgs = stats_messages();
  // One message comes for each closed session. Both carry 1, the viewer left from three, so
  // neither shows the intermediate count of 2.
  ASSERT_EQ(msgs.size(), 2u);
  for (const auto& m : msgs) {
    EXPECT_EQ(m.stream_name, "live");
    EXPECT_EQ(m.stats.viewers, 1u);
  }
  EXPECT_EQ(channel::active_viewer_counts().get("live"), 1u);
}

// A pass that closes more sessions than the stats channel holds waits for the
// statistics loop between batches: a reader that takes them (and their refresh
// claims, as the loop does) only now and then still loses none.
TEST_F(SessionTasks, CleanupOfManyChannelsNeverOverrunsTheStatsChannel) {
  settings([](config::Settings& s) { s.clean_task_time = 30; });
  constexpr int kChannels = 120;  // more than the channel's 100 places
  std::map<std::string, std::shared_ptr<channel::StreamHandle>> handles;
  const auto now = SysClock::now();
  for (int i = 0; i < kChannels; ++i) {
    const std::string name = "many" + std::to_string(i);
    handles[name] = add_channel(name);
    sessions().insert(make_session("m" + std::to_string(i), name, "t" + std::to_string(i), now - 1min));
  }
  // Empties the receiver first; the 120 closings alone are then enough to overrun it if the pass
  // does not wait.
  stats_messages();

  // -1 stands for a pass still under way; a finished one stores its count, which is zero or more.
  std::atomic<int> removed{-1};
  // run() blocks its caller, so the pass gets a thread of its own while the test thread plays the
  // statistics loop.
  std::thread pass([&] { removed = run(session_cleanup_pass(state())); });
  std::set<std::string> seen;
  std::uint64_t skipped = 0;
  for (;;) {
    const bool done = removed.load() >= 0;  // read first: everything is sent by then
    for (const auto& m : stats_messages(skipped)) {
      // Every channel had a single session, so its count after the closing is zero.
      EXPECT_EQ(m.stats.viewers, 0u);
      channel::take_stats_refresh(*handles.at(m.stream_name));
      seen.insert(m.stream_name);
    }
    if (done) break;
    // The pause lets messages pile up between drains, which is what puts the pass's waiting to the
    // test.
    std::this_thread::sleep_for(20ms);
  }
  pass.join();
  EXPECT_EQ(skipped, 0u);
  EXPECT_EQ(removed.load(), kChannels);
  // Together with `skipped` being zero, this shows that every channel's message arrived, whatever
  // the order.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kChannels));
}

TEST_F(SessionTasks, UpdateAddsBytesAndMovesActivity) {
  const auto start = SysClock::now();
  sessions().insert(make_session("u1", "news", "t", start));
  const auto start_time = sessions().get("u1")->start_time;
  EXPECT_TRUE(apply_session_update(*state(), {"u1", "news", 100, start_time + 5s}));
  // An update stamped earlier than the previous one still applies: its bytes are added, 100 + 50 =
  // 150, and the last activity moves back to its time.
  EXPECT_TRUE(apply_session_update(*state(), {"u1", "news", 50, start_time - 3s}));
  auto s = sessions().get("u1");
  EXPECT_EQ(s->bytes_downloaded, 150u);
  EXPECT_EQ(s->last_activity, start_time - 3s);
  // The duration is the last activity minus the start, kept signed: 3 seconds before the start
  // gives -3.
  EXPECT_EQ(s->duration, -3);
  // An update for an unknown session reports false.
  EXPECT_FALSE(apply_session_update(*state(), {"nobody", "news", 1, start}));
}

TEST_F(SessionTasks, RevalidationPairsEachReplyWithItsOwnChannel) {
  const auto now = SysClock::now();
  // Four sessions make three distinct pairs of token and channel. The token `shared` occurs under
  // two channels, so the token in a reply does not say by itself which channel is meant.
  sessions().insert(make_session("r1", "alpha", "shared", now));
  sessions().insert(make_session("r2", "beta", "shared", now));
  sessions().insert(make_session("r3", "beta", "shared", now));  // same pair: one element
  sessions().insert(make_session("r4", "gamma", "solo", now));
  api.on("POST", "/validate", [](const pelorin::test::RecordedRequest& req) {
    auto batch = req.json();
    nlohmann::json reply = nlohmann::json::array();
    // Answer in batch order: alpha valid, beta invalid.
    for (const auto& e : batch)
      reply.push_back({{"token", e["token"]}, {"valid", e["channel_name"] != "beta"}, {"count_session", 2}});
    // A verdict for a token that was not asked about must not enter the cache.
    reply.push_back({{"token", "unknown"}, {"valid", true}, {"count_session", 9}});
    return Reply::json(200, reply);
  });
  run(token_validation_pass(state(), api_client()));
  ASSERT_EQ(api.request_count(), 1u);
  // All pairs travel in one request, and the duplicate `beta` pair is sent once.
  EXPECT_EQ(api.requests()[0].json().size(), 3u);
  ASSERT_TRUE(token_cache().get("shared", "alpha"));
  ASSERT_TRUE(token_cache().get("shared", "beta"));
  EXPECT_TRUE(token_cache().get("shared", "alpha")->valid);
  EXPECT_FALSE(token_cache().get("shared", "beta")->valid);
  EXPECT_TRUE(token_cache().get("solo", "gamma")->valid);
  EXPECT_FALSE(token_cache().get("unknown", "alpha"));
  // The number in the message counts the pairs to validate, not the four sessions.
  EXPECT_EQ(wait_count("system_logs", "message = 'Validating 3 active sessions'", 1), 1);

  // The invalid verdict refuses the viewer's next request from the cache.
  auto r = run(validate_session("beta", "shared", peer(), "VLC", state(), api_client(), RequestType::Live));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Forbidden: Invalid token for stream beta");
  // Still the one request of the pass, so the refusal came from the cached verdict.
  EXPECT_EQ(api.request_count(), 1u);
}

TEST_F(SessionTasks, RevalidationWithoutSessionsOrWithBadRepliesLeavesTheCache) {
  run(token_validation_pass(state(), api_client()));
  // With no sessions the pass returns without contacting the API.
  EXPECT_EQ(api.request_count(), 0u);
  EXPECT_EQ(wait_count("system_logs", "level = 'DEBUG' AND message = 'No active sessions to validate'", 1), 1);

  sessions().insert(make_session("v1", "news", "tok", SysClock::now()));
  // A valid verdict is in place beforehand, to show that a reply that cannot be parsed does not
  // overwrite or remove it.
  token_cache().put("tok", "news", {3, true, SysClock::now()});
  // The status is 200, so the failure lies in reading the body and not in the HTTP exchange.
  api.on("POST", "/validate", Reply::text(200, "not json"));
  run(token_validation_pass(state(), api_client()));
  EXPECT_TRUE(token_cache().get("tok", "news")->valid);
  EXPECT_EQ(wait_count("system_logs", "level = 'ERROR' AND message LIKE 'Failed to parse token batch response: %'", 1), 1);

  // Expired entries go in the purge.
  token_cache().put("old", "news", {1, true, SysClock::now() - 31s});
  // An empty array holds no verdicts at all. The entry aged 31 seconds, past the fixture's limit
  // of 30, must go all the same.
  api.on("POST", "/validate", Reply::json(200, nlohmann::json::array()));
  run(token_validation_pass(state(), api_client()));
  EXPECT_FALSE(token_cache().get("old", "news"));
}

// Only tokens the token API issued go back to it: never the system token, never a token
// this server made up for a viewer without one (also when that viewer presents it again).
TEST_F(SessionTasks, RevalidationSendsOnlyTokensOfTheTokenApi) {
  settings([](config::Settings& s) { s.allow_no_token = true; });
  api.on("POST", "/validate", [](const pelorin::test::RecordedRequest& req) {
    nlohmann::json reply = nlohmann::json::array();
    for (const auto& e : req.json()) reply.push_back({{"token", e["token"]}, {"valid", true}, {"count_session", 2}});
    return Reply::json(200, reply);
  });
  auto own = run(validate_session("news", "viewer-token", peer(), "A", state(), api_client(), RequestType::Live));
  ASSERT_TRUE(own) << own.error();
  // This is the system token the fixture put into the state.
  auto sys = run(validate_session("news", "system-token-0123456789", peer(), "B", state(), api_client(),
                                  RequestType::Live));
  ASSERT_TRUE(sys) << sys.error();
  auto made = run(validate_session("news", std::nullopt, peer(), "C", state(), api_client(), RequestType::Live));
  ASSERT_TRUE(made) << made.error();
  const std::string generated = made->session.token;
  // The generated token comes back on a different stream, so recognising it cannot depend on the
  // stream it was made for.
  auto again = run(validate_session("sport", generated, peer(), "D", state(), api_client(), RequestType::Live));
  ASSERT_TRUE(again) << again.error();
  ASSERT_EQ(sessions().size(), 4u);
  // Forgets the requests made while the sessions were opened, so the counts below belong to the
  // pass alone.
  api.clear_requests();

  run(token_validation_pass(state(), api_client()));
  ASSERT_EQ(api.request_count(), 1u);
  const auto batch = api.requests()[0].json();
  ASSERT_EQ(batch.size(), 1u) << batch.dump();
  EXPECT_EQ(batch[0]["token"], "viewer-token");
  const std::string body = api.requests()[0].body;
  // Searching the raw body covers every field, not just the `token` values checked above.
  EXPECT_EQ(body.find("system-token-0123456789"), std::string::npos);
  EXPECT_EQ(body.find(generated), std::string::npos);
  EXPECT_EQ(wait_count("system_logs", "message = 'Validating 1 active sessions'", 1), 1);

  // With only such sessions there is nothing to send.
  sessions().remove(own->session.session_id);
  api.clear_requests();
  run(token_validation_pass(state(), api_client()));
  EXPECT_EQ(api.request_count(), 0u);
}

// Made-up tokens cannot grow the cache without end: past its capacity the entry written
// longest ago goes; writing an entry again makes it the newest.
TEST(TokenCacheBound, CapacityDropsTheOldestWrite) {
  TokenCache cache(3);
  const auto now = SysClock::now();
  cache.put("a", "news", {1, true, now});
  cache.put("b", "news", {1, true, now});
  cache.put("c", "news", {1, true, now});
  cache.put("a", "news", {2, true, now});  // rewritten: now the newest
  // The rewrite left the order b, c, a. This fourth entry exceeds the capacity of 3, so `b` goes
  // and c, a, d remain.
  cache.put("d", "news", {1, true, now});
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_FALSE(cache.get("b", "news"));
  ASSERT_TRUE(cache.get("a", "news"));
  EXPECT_EQ(cache.get("a", "news")->count_session, 2u);
  EXPECT_TRUE(cache.get("c", "news"));
  EXPECT_TRUE(cache.get("d", "news"));
  // Removals and purges keep the order consistent.
  EXPECT_TRUE(cache.remove("c", "news"));
  // With `c` removed the order is a, d. Adding `e` fills the cache, and `f` then pushes out `a`,
  // leaving d, e, f.
  cache.put("e", "news", {1, true, now - 60s});
  cache.put("f", "news", {1, true, now});
  EXPECT_EQ(cache.size(), 3u);
  // Only `e`, 60 seconds old, is past the limit of 30, so d and f remain.
  EXPECT_EQ(cache.purge_expired(now, 30), 1u);
  EXPECT_EQ(cache.size(), 2u);
  cache.put("g", "news", {1, true, now});
  // `g` made it d, f, g, so this write drops `d`. Stale order records for `c` or `e` would upset
  // the eviction here.
  cache.put("h", "news", {1, true, now});
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_FALSE(cache.get("a", "news"));
  for (const char* t : {"f", "g", "h"}) EXPECT_TRUE(cache.get(t, "news")) << t;

  // Many writers at once stay within the bound.
  TokenCache shared(100);
  // Four writers put 2000 distinct keys each, 8000 in all, with no lock around the calls. The size
  // must end at exactly the capacity of 100.
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&shared, w, now] {
      for (int i = 0; i < 2000; ++i) shared.put(std::to_string(w) + ":" + std::to_string(i), "news", {1, true, now});
    });
  for (auto& t : writers) t.join();
  EXPECT_EQ(shared.size(), 100u);
}

// With `allow_no_token` on there is no re-validation task, yet expired entries still go.
TEST_F(SessionTasks, ExpiredCacheEntriesLeaveOnATimerWithoutRevalidation) {
  // With a limit of one second, the entry aged 5 seconds is already expired when the task starts.
  settings([](config::Settings& s) {
    s.allow_no_token = true;
    s.token_validation_time = 1;
  });
  const auto now = SysClock::now();
  token_cache().put("stale", "news", {1, true, now - 5s});
  token_cache().put("fresh", "news", {1, true, now + 1h});  // a clock step: age 0
  auto task = runtime::spawn(rt().executor(), token_cache_cleanup_task(), "token cache clean-up");
  // Waits at most about 3 seconds and stops as soon as the entry is gone; the check after it tells
  // a purge from a timeout.
  for (int i = 0; i < 150 && token_cache().get("stale", "news"); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(token_cache().get("stale", "news"));
  EXPECT_TRUE(token_cache().get("fresh", "news"));
  // Later entries go at later ticks.
  token_cache().put("later", "news", {1, true, SysClock::now() - 10s});
  for (int i = 0; i < 150 && token_cache().get("later", "news"); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(token_cache().get("later", "news"));
  // The task keeps ticking, so it is aborted before the fixture takes the runtime down.
  task.abort();
  // The purge works on the cache alone and asks the API nothing.
  EXPECT_EQ(api.request_count(), 0u);
}

// Replies carry a token but no channel, so repeated tokens are matched by order of occurrence.
TEST(PairReplies, KthReplyOfATokenAnswersItsKthElement) {
  std::vector<TokenValidationRequest> batch{{.token = "a", .channel_name = "x"},
                                            {.token = "b", .channel_name = "x"},
                                            {.token = "a", .channel_name = "y"}};
  // The first `a` answers element 0 and the second answers element 2. The third has no element
  // left and `zzz` was never asked, so both are dropped; `b` answers element 1.
  std::vector<TokenResponse> replies{{"a", true, 1}, {"zzz", true, 1}, {"a", false, 1}, {"a", true, 1}, {"b", true, 1}};
  auto pairs = pair_replies(batch, replies);
  // Each pair is the reply's index, then the batch element's, in reply order.
  std::vector<std::pair<std::size_t, std::size_t>> want{{0, 0}, {2, 2}, {4, 1}};
  EXPECT_EQ(pairs, want);
}

}  // namespace
}  // namespace pelorin::viewer::test
