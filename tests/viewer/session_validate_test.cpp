#include "viewer/session_validate.hpp"

#include "session_env.hpp"
#include "viewer/session_store.hpp"
#include "viewer/token_text.hpp"

namespace pelorin::viewer::test {
namespace {

class ValidateSession : public SessionEnv {
 protected:
  std::expected<ValidatedSession, std::string> validate(std::optional<std::string> token,
                                                        std::optional<std::string> ua = "VLC/3.0",
                                                        RequestType rt = RequestType::Live,
                                                        std::string stream = "news") {
    return run(validate_session(std::move(stream), std::move(token), peer(), std::move(ua), state(), api_client(), rt));
  }
};

TEST_F(ValidateSession, NoTokenIsRefusedAndRecorded) {
  for (std::optional<std::string> token : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    auto r = validate(token);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Forbidden: No token provided for stream news");
  }
  EXPECT_EQ(wait_count("client_responses", "session_id = 'unknown' AND allowed_sessions = 0 AND response_code = 403", 2), 2);
  EXPECT_EQ(api.request_count(), 0u);
  EXPECT_EQ(sessions().size(), 0u);
}

TEST_F(ValidateSession, InvalidTokenIsAnsweredFromCacheAfterOneApiCall) {
  const std::string token = "bad-secret-token";
  api.on("POST", "/validate", token_reply(token, false, 0));
  for (int i = 0; i < 3; ++i) {
    auto r = validate(token);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Forbidden: Invalid token for stream news");
  }
  EXPECT_EQ(api.request_count(), 1u);
  // Tokens never appear whole in log texts: wait until the rows of all three checks
  // are stored (the cache answers the last two), then look at every row.
  ASSERT_EQ(wait_count("system_logs", "message = 'Starting token validation for token=bad-… and stream=news'", 3), 3);
  ASSERT_EQ(wait_count("system_logs", "message = 'Cached token bad-… for stream news is invalid'", 2), 2);
  pelorin::test::SqliteReader reader(db_path());
  EXPECT_EQ(reader.count("system_logs", "instr(message, ?) > 0", {token}), 0);
  EXPECT_EQ(reader.count("system_logs", "instr(message, 'secret') > 0"), 0);
  // The refusal of the token check writes no response record here.
  EXPECT_EQ(reader.count("client_responses"), 0);
}

TEST_F(ValidateSession, ValidTokenCreatesThenReusesOneSession) {
  api.on("POST", "/validate", token_reply("good-token", true, 3));
  auto first = validate("good-token");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->allowed_sessions, 3u);
  EXPECT_EQ(first->session.token, "good-token");
  EXPECT_EQ(first->session.ip, "127.0.0.1");
  EXPECT_EQ(first->session.session_id.size(), 36u);
  auto second = run(validate_session("news", "good-token", peer("10.0.0.9", 1), "VLC/3.0", state(), api_client(),
                                     RequestType::Live));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->session.session_id, first->session.session_id);
  EXPECT_EQ(second->session.ip, "127.0.0.1");  // the first address stays
  EXPECT_EQ(api.request_count(), 1u);
  ASSERT_TRUE(api.wait_for_requests(1, 1s));
  auto body = api.requests()[0].json();
  ASSERT_TRUE(body.is_array());
  EXPECT_EQ(body[0]["token"], "good-token");
  EXPECT_EQ(body[0]["channel_name"], "news");
  EXPECT_EQ(api.requests()[0].header("user-agent"), "pelorin api");

  // Another request type or user agent is another viewer.
  auto dvr = validate("good-token", "VLC/3.0", RequestType::Dvr);
  auto other_ua = validate("good-token", std::nullopt);
  ASSERT_TRUE(dvr && other_ua);
  EXPECT_NE(dvr->session.session_id, first->session.session_id);
  EXPECT_NE(other_ua->session.session_id, first->session.session_id);
  EXPECT_EQ(sessions().active_count("news"), 3u);
  EXPECT_EQ(wait_count("session_logs", "", 3), 3);
  EXPECT_EQ(wait_count("client_responses", "response_code = 200 AND allowed_sessions = 3", 4), 4);
}

TEST_F(ValidateSession, LimitOfZeroRefusesNewSessions) {
  api.on("POST", "/validate", token_reply("t0", true, 0));
  auto r = validate("t0");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Forbidden: Exceeded maximum sessions for token+user_agent: 0 >= 0");
  EXPECT_EQ(wait_count("client_responses", "session_id = 'unknown' AND response_code = 403", 1), 1);
}

TEST_F(ValidateSession, BlockedSessionRefusesItsIdentity) {
  api.on("POST", "/validate", token_reply("tok-b", true, 5));
  auto first = validate("tok-b");
  ASSERT_TRUE(first);
  const auto id = first->session.session_id;
  sessions().update(id, [](ViewerSession& s) {
    s.blocked = true;
    s.active = false;
    s.persistent = true;
  });
  auto r = validate("tok-b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Forbidden: Session " + id + " is blocked for stream news");
  EXPECT_EQ(wait_count("client_responses", "session_id = ?1 AND response_code = 403", 1, {id}), 1);
  // Another token of the same user agent is not blocked by it.
  api.on("POST", "/validate", token_reply("tok-c", true, 5));
  EXPECT_TRUE(validate("tok-c"));
  // Reactivated: requests pass again.
  sessions().update(id, [](ViewerSession& s) {
    s.blocked = false;
    s.active = true;
    s.persistent = false;
  });
  auto again = validate("tok-b");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->session.session_id, id);
}

TEST_F(ValidateSession, SystemTokenNeedsNoApiCall) {
  auto r = validate("system-token-0123456789");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->allowed_sessions, 2u);  // max_sessions_per_token
  EXPECT_EQ(api.request_count(), 0u);
}

TEST_F(ValidateSession, TokenlessViewersGetGeneratedTokens) {
  settings([](config::Settings& s) { s.allow_no_token = true; });
  auto a = validate(std::nullopt);
  ASSERT_TRUE(a) << a.error();
  const auto token = a->session.token;
  EXPECT_EQ(token.size(), 36u);
  EXPECT_EQ(token[14], '4');
  auto again = validate("");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->session.session_id, a->session.session_id);
  EXPECT_EQ(again->session.token, token);
  auto other = validate(std::nullopt, "Safari");
  ASSERT_TRUE(other);
  EXPECT_NE(other->session.token, token);
  // Presenting the issued token is exempt from the API and finds the same session.
  auto presented = validate(token);
  ASSERT_TRUE(presented);
  EXPECT_EQ(presented->session.session_id, a->session.session_id);
  EXPECT_EQ(api.request_count(), 0u);
}

// A restarted server has no session of the viewers it issued tokens to: the seal of
// its key still tells its own tokens, and a new session takes the token up.
TEST_F(ValidateSession, TokenIssuedBeforeARestartIsStillTheServersOwn) {
  settings([](config::Settings& s) { s.allow_no_token = true; });
  const auto earlier = issue_viewer_token(kIssuedTokenKey);
  ASSERT_FALSE(sessions().is_generated_token(earlier));
  auto r = validate(earlier);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->session.token, earlier);
  EXPECT_EQ(r->allowed_sessions, 2u);  // max_sessions_per_token
  EXPECT_EQ(api.request_count(), 0u);
  // The viewer's token-less requests find that session again.
  auto tokenless = validate(std::nullopt);
  ASSERT_TRUE(tokenless);
  EXPECT_EQ(tokenless->session.session_id, r->session.session_id);
  // Issued under another key (another installation), it is put to the token API.
  const auto foreign = issue_viewer_token("another-installation");
  api.on("POST", "/validate", token_reply(foreign, false, 0));
  auto refused = validate(foreign);
  ASSERT_FALSE(refused);
  EXPECT_EQ(api.request_count(), 1u);
  // With tokens allowed to be absent no longer, a sealed token is one like any other.
  settings([](config::Settings& s) { s.allow_no_token = false; });
  api.on("POST", "/validate", token_reply(earlier, false, 0));
  sessions().clear();
  EXPECT_FALSE(validate(earlier));
  EXPECT_EQ(api.request_count(), 2u);
}

TEST_F(ValidateSession, UuidShapedTokenOfTheViewerStillGoesToTheApi) {
  settings([](config::Settings& s) { s.allow_no_token = true; });
  const std::string forged = "11111111-2222-4333-8444-555555555555";
  api.on("POST", "/validate", token_reply(forged, false, 0));
  auto r = validate(forged);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Forbidden: Invalid token for stream news");
  EXPECT_EQ(api.request_count(), 1u);
}

TEST_F(ValidateSession, TokenlessRequestNeverReusesAnotherViewersToken) {
  settings([](config::Settings& s) { s.allow_no_token = true; });
  api.on("POST", "/validate", token_reply("api-token", true, 5));
  auto api_session = validate("api-token");
  auto sys_session = validate("system-token-0123456789");
  ASSERT_TRUE(api_session && sys_session);
  auto anon = validate(std::nullopt);
  ASSERT_TRUE(anon);
  EXPECT_NE(anon->session.session_id, api_session->session.session_id);
  EXPECT_NE(anon->session.session_id, sys_session->session.session_id);
  EXPECT_NE(anon->session.token, "api-token");
  EXPECT_NE(anon->session.token, "system-token-0123456789");
}

TEST_F(ValidateSession, ManyViewersOfOneUserAgentStayDistinct) {
  for (int i = 0; i < 50; ++i) {
    auto r = validate("system-token-0123456789", "UA-" + std::to_string(i % 5), RequestType::Live,
                      "ch" + std::to_string(i % 3));
    (void)r;
  }
  // 5 user agents x 3 channels, each allowed 2 sessions but reused: one each.
  EXPECT_EQ(sessions().size(), 15u);
  EXPECT_EQ(sessions().active_count("ch0") + sessions().active_count("ch1") + sessions().active_count("ch2"), 15u);
}

}  // namespace
}  // namespace pelorin::viewer::test
