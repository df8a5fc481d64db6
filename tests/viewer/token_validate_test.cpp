/*
 * Exercises token validation from the request to the cached verdict, and the text helpers beneath
 * it. Each check runs against a scripted API whose recorded requests show whether an answer came
 * from the cache or over the wire. The cache is reached through a global accessor, so the tests
 * use different tokens or clear it before reusing one. The later tests need no session
 * environment: they call the masking, comparison, trimming and UUID helpers directly with fixed
 * inputs.
 */
#include "viewer/token_validate.hpp"

#include "session_env.hpp"
#include "viewer/token_api.hpp"
#include "viewer/token_cache.hpp"
#include "viewer/token_text.hpp"

namespace pelorin::viewer::test {
namespace {

class ValidateToken : public SessionEnv {
 protected:
  // Runs one validation to its end and returns the verdict or the refusal text. Without a client
  // argument the fixture's usual API client is used; only the body cap case passes its own.
  std::expected<TokenVerdict, std::string> check(std::string token, std::string channel = "news",
                                                  std::optional<http::Client> client = std::nullopt) {
    return run(validate_token(std::move(token), std::move(channel), "127.0.0.1", client.value_or(api_client()),
                              state()));
  }
};

TEST_F(ValidateToken, ValidAnswerIsCachedForTheValidationTime) {
  api.on("POST", "/validate", token_reply("t1", true, 4));
  for (int i = 0; i < 3; ++i) {
    auto r = check("t1");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->count_session, 4u);
  }
  // Three checks but one request: the second and third were answered from the cache.
  EXPECT_EQ(api.request_count(), 1u);
  auto req = api.requests()[0];
  EXPECT_EQ(req.header("content-type"), "application/json");
  // Wire keys in their order.
  EXPECT_EQ(req.body.find("\"token\""), 2u);
  const auto order = {"\"token\"", "\"channel_name\"", "\"connect_time\"", "\"ip_address\"", "\"bytes_downloaded\"",
                      "\"watch_duration\"", "\"session_id\""};
  std::size_t last = 0;
  for (auto key : order) {
    auto at = req.body.find(key);
    // This must stop the test before the order check, because npos is the largest size_t and would
    // pass as "later than the last key".
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GE(at, last);
    last = at;
  }
  // The time is sent with an explicit UTC offset, not as a bare local time.
  EXPECT_NE(req.json()[0]["connect_time"].get<std::string>().find("+00:00"), std::string::npos);
}

TEST_F(ValidateToken, ExpiredEntryGoesBackToTheApi) {
  // The API answers 1 while the stored entries hold 7 and 9, so the count alone tells which source
  // was used.
  api.on("POST", "/validate", token_reply("t2", true, 1));
  // Exactly as old as the limit: expired.
  token_cache().put("t2", "news", {7, true, std::chrono::system_clock::now() - 30s});
  auto r = check("t2");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->count_session, 1u);
  EXPECT_EQ(api.request_count(), 1u);
  // From the future: age 0, fresh.
  token_cache().put("t3", "news", {9, true, std::chrono::system_clock::now() + 1h});
  auto f = check("t3");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->count_session, 9u);
  // Still the one request made for t2, so t3 never reached the API.
  EXPECT_EQ(api.request_count(), 1u);
}

TEST_F(ValidateToken, RepliesThatRefuse) {
  struct Case {
    const char* name;
    Reply reply;
    std::string message;
    // Whether the refusal is kept: a readable answer that says no is cached, an unreadable one is
    // not, so the next check can ask again.
    bool cached;
    std::size_t body_cap = 0;  // the client's cap on reply bodies; 0 for the usual client
  };
  // A well-formed answer the client may not read whole.
  std::string long_answer = R"([{"token":"x","valid":true,"count_session":1})";
  // 101 elements of 44 bytes, 100 commas and two brackets make 4546 bytes, well over the 1024 cap
  // used below. The first element alone would be accepted, so only the cap can cause the refusal.
  for (int i = 0; i < 100; ++i) long_answer += R"(,{"token":"x","valid":true,"count_session":1})";
  long_answer += "]";
  // The empty array comes with status 500 and still counts as an answer: the body decides here,
  // not the status.
  const std::vector<Case> cases = {
      {"empty array", Reply::json(500, nlohmann::json::array()),
       "Forbidden: Invalid token for stream news (no response data)", true},
      {"invalid", token_reply("x", false, 3), "Forbidden: Invalid token for stream news", true},
      {"object", Reply::json(200, {{"token", "x"}}), "Forbidden: Failed to parse token response: ", false},
      {"error page", Reply::text(502, "<html>bad gateway</html>"), "Forbidden: Failed to parse token response: ", false},
      {"negative count", Reply::text(200, R"([{"token":"x","valid":true,"count_session":-1}])"),
       "Forbidden: Failed to parse token response: ", false},
      {"missing valid", Reply::text(200, R"([{"token":"x","count_session":1}])"),
       "Forbidden: Failed to parse token response: ", false},
      {"over the body cap", Reply::text(200, long_answer), "Forbidden: Failed to parse token response: ", false,
       1024},
  };
  for (const auto& c : cases) {
    // Every case uses the same token and channel, so a refusal cached by one case would answer the
    // next without a request.
    token_cache().clear();
    api.clear_requests();
    api.on("POST", "/validate", c.reply);
    std::optional<http::Client> client;
    if (c.body_cap)
      client = http::Client::create(rt().executor(), {.user_agent = "pelorin api", .max_body_size = c.body_cap}).value();
    auto r = check("x", "news", client);
    ASSERT_FALSE(r) << c.name;
    // rfind from position 0 is a prefix test; parse failures may carry further detail after the
    // fixed text.
    EXPECT_EQ(r.error().rfind(c.message, 0), 0u) << c.name << ": " << r.error();
    EXPECT_EQ(token_cache().get("x", "news").has_value(), c.cached) << c.name;
    EXPECT_EQ(api.request_count(), 1u) << c.name;  // an answer is never retried
  }
}

TEST_F(ValidateToken, ArrayFormAndFirstElementOnly) {
  // The first element gives token, valid and count by position. Its token differs from the one
  // asked for and is accepted all the same, and the refusal in the second element has no effect.
  api.on("POST", "/validate", Reply::text(200, R"([["other",true,6],{"token":"x","valid":false,"count_session":0}])"));
  auto r = check("mine");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->count_session, 6u);
  // The entry is stored under the token that was asked for, not the one named in the reply.
  EXPECT_TRUE(token_cache().get("mine", "news"));
}

TEST_F(ValidateToken, ThreeFailedSendsAreNotCached) {
  settings([](config::Settings& s) { s.token_api_url = "http://127.0.0.1:1/validate"; });
  auto r = check("t4");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Forbidden: Token validation failed after multiple attempts");
  EXPECT_FALSE(token_cache().get("t4", "news"));
  // The underscore in LIKE matches exactly one character, here the attempt number.
  EXPECT_EQ(wait_count("system_logs", "level = 'WARN' AND message LIKE 'Token validation attempt _ failed%'", 3), 3);
  EXPECT_EQ(wait_count("system_logs", "level = 'ERROR' AND message LIKE 'Token validation failed after 3 attempts%'", 1), 1);
}

TEST_F(ValidateToken, CacheKeyIgnoresSurroundingWhiteSpace) {
  api.on("POST", "/validate", token_reply("t5", true, 2));
  ASSERT_TRUE(check("t5 \u00a0", " news"));
  EXPECT_EQ(api.requests()[0].json()[0]["token"], "t5 \u00a0");  // sent unchanged
  // The trimmed pair finds the entry stored by the padded one, so the request count stays at 1.
  ASSERT_TRUE(check("t5", "news"));
  EXPECT_EQ(api.request_count(), 1u);
}

TEST_F(ValidateToken, TokenWithLineBreaksReachesTheSystemLogEscaped) {
  const std::string token = "\r\nX\x1b[2Jforged line";
  api.on("POST", "/validate", token_reply(token, true, 1));
  ASSERT_TRUE(check(token));
  // The mask keeps four characters: CR, LF, X and ESC, the control ones written as escapes.
  // SQLite's LIKE takes a backslash literally when no ESCAPE clause is given.
  EXPECT_EQ(wait_count("system_logs", "message LIKE 'Starting token validation for token=\\r\\nX\\x1b…%'", 1), 1);
  // The last line of the check is written: nothing of it may hold a raw control character.
  ASSERT_EQ(wait_count("system_logs", "message LIKE '% validated via API: %'", 1), 1);
  pelorin::test::SqliteReader reader(db_path());
  EXPECT_EQ(reader.count("system_logs", "instr(message, char(13)) > 0 OR instr(message, char(10)) > 0 OR "
                                        "instr(message, char(27)) > 0"),
            0);
}

TEST(TokenText, MaskedTextEscapesWhatCouldForgeALine) {
  // Half of the characters are shown, rounded down and at most four, counted before escaping:
  // seven characters show three, four show two. Literals are split after a hex escape because a
  // following a to f would be read as part of it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ab\r\ncdefgh", "ab\\r\\n…"},
      {"\t\x1b\x7f" "abcdefg", "\\t\\x1b\\x7f" "a…"},
      {"\xff\xfe" "abcdef", "\\xff\\xfe" "ab…"},   // stray bytes, not characters
      {"äöüßxyz", "äöü…"},                          // whole characters, never half of one
      {"\nbcd", "\\nb…"},
  };
  for (const auto& [token, masked] : cases) {
    SCOPED_TRACE(masked);
    EXPECT_EQ(mask_token(token), masked);
  }
}

TEST(TokenText, MaskAndCompare) {
  EXPECT_EQ(mask_token("abcdefghij"), "abcd…");
  EXPECT_EQ(mask_token("abc"), "a…");
  EXPECT_EQ(mask_token(""), "…");
  EXPECT_TRUE(constant_time_equals("same", "same"));
  EXPECT_FALSE(constant_time_equals("same", "sane"));
  EXPECT_FALSE(constant_time_equals("same", "same "));
  // Each side's digest is kept between calls: alternating texts of one length on either
  // side must never answer from the other text's digest.
  for (int round = 0; round < 2; ++round) {
    EXPECT_FALSE(constant_time_equals("sane", "same"));
    EXPECT_TRUE(constant_time_equals("same", "same"));
    EXPECT_TRUE(constant_time_equals("sane", "sane"));
    EXPECT_FALSE(constant_time_equals("sane", "same"));
    EXPECT_FALSE(constant_time_equals("", "same"));
    EXPECT_TRUE(constant_time_equals("", ""));
  }
  const auto id = new_uuid_v4();
  EXPECT_EQ(id.size(), 36u);
  // In the 8-4-4-4-12 layout, index 14 holds the version digit and index 19 the variant digit,
  // which is 8, 9, a or b.
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_NE(new_uuid_v4(), id);
  EXPECT_EQ(trim_unicode_space("\t x \u3000"), "x");
}

// An issued token is a version-4 UUID text that only its own key accepts, whole and
// unchanged: any other character, case or key is refused.
TEST(TokenText, IssuedTokensCarryTheSealOfTheirKeyOnly) {
  const std::string key = "key-one", other = "key-two";
  const auto token = issue_viewer_token(key);
  ASSERT_EQ(token.size(), 36u);
  EXPECT_EQ(token[14], '4');
  EXPECT_NE(std::string("89ab").find(token[19]), std::string::npos);
  for (std::size_t dash : {8u, 13u, 18u, 23u}) EXPECT_EQ(token[dash], '-');
  EXPECT_NE(issue_viewer_token(key), token);
  EXPECT_TRUE(issued_with(key, token));
  EXPECT_FALSE(issued_with(other, token));
  // A well-formed version-4 UUID is not enough; it must have been issued with the key.
  EXPECT_FALSE(issued_with(key, new_uuid_v4()));
  // Every single character changed, to another of its kind.
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token[i] == '-') continue;
    std::string changed = token;
    // Zero becomes 1 and anything else becomes 0, so the text always differs yet stays
    // hexadecimal.
    changed[i] = changed[i] == '0' ? '1' : '0';
    EXPECT_FALSE(issued_with(key, changed)) << i;
  }
  std::string upper = token;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A token that happens to hold no letters is unchanged by upper-casing and would rightly be
  // accepted.
  if (upper != token) EXPECT_FALSE(issued_with(key, upper));
  // Besides the empty text: one character short, one too long, an x in place of the first dash,
  // the right length with dashes only, and a text that is no UUID.
  const std::vector<std::string> bad_texts = {std::string(),     token.substr(1),           token + "0",
                                              token.substr(0, 8) + "x" + token.substr(9), std::string(36, '-'),
                                              "system-token-0123456789"};
  for (const std::string& bad : bad_texts)
    EXPECT_FALSE(issued_with(key, bad)) << bad;
}

}  // namespace
}  // namespace pelorin::viewer::test
