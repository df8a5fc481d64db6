// Route filter composition, CORS and the small request helpers, in process.
#include <gtest/gtest.h>

#include "http/cors.hpp"
#include "http/router.hpp"
#include "runtime/runtime.hpp"

namespace pelorin::http {
namespace {

// Gives the bare not-found refusal, which leaves no trace when first_of merges it with a refusal
// that carries a reason.
Route declines() {
  return [](const Request&) -> Task<Outcome> { co_return not_found(); };
}
// kind and msg live in the lambda object, not in the coroutine frame, so the Route has to outlive
// the task it returns.
Route refuses(RejectionKind kind, std::string msg = {}) {
  return [kind, msg](const Request&) -> Task<Outcome> { co_return reject(Rejection::of(kind, msg)); };
}
Route answers(std::string name) {
  return [name](const Request&) -> Task<Outcome> { co_return Response::text(200, name); };
}

std::string body_of(const Response& r) { return std::string(std::get<SharedBody>(r.body).view()); }

// An empty answer selects the refusal branch of the check, so a case cannot expect an answer with
// an empty body.
struct Expect {
  std::string answer;                   // body of the expected answer, or empty
  std::vector<RejectionReason> reasons; // expected refusal, empty = not found
};

runtime::Runtime& rt() {
  static runtime::Runtime r(1);
  return r;
}

// block_on returns the finished Outcome, so the references to route and req only have to last for
// this call.
Outcome run_route(const Route& route, const Request& req) { return rt().block_on(route(req)); }

// Covers two rules: the search ends at the first answer, whatever was refused before it; otherwise
// the refusals merge into one list, latest first, without the not-found ones. Refusals x, not
// found, y give the list y, x, and when no reason is left the result is not found.
TEST(RouteComposition, AlternativesCombineTheirRefusals) {
  using K = RejectionKind;
  struct Case {
    std::string name;
    Route route;
    Expect expect;
  };
  std::vector<Case> cases = {
      {"not found then answer", first_of({declines(), answers("a")}), {"a", {}}},
      {"first answer wins", first_of({answers("a"), answers("b")}), {"a", {}}},
      {"all decline", first_of({declines(), declines()}), {"", {}}},
      {"empty list declines", first_of({}), {"", {}}},
      {"not found vanishes after a reason", first_of({refuses(K::method_not_allowed), declines()}),
       {"", {{K::method_not_allowed, ""}}}},
      {"not found vanishes before a reason", first_of({declines(), refuses(K::method_not_allowed)}),
       {"", {{K::method_not_allowed, ""}}}},
      {"reasons kept, later first", first_of({refuses(K::custom, "x"), declines(), refuses(K::custom, "y")}),
       {"", {{K::custom, "y"}, {K::custom, "x"}}}},
      {"mixed reasons", first_of({refuses(K::method_not_allowed), refuses(K::invalid_query, "q")}),
       {"", {{K::invalid_query, "q"}, {K::method_not_allowed, ""}}}},
      {"a refusal does not stop the search", first_of({refuses(K::custom, "x"), answers("b")}), {"b", {}}},
      {"nested groups", first_of({first_of({declines(), refuses(K::method_not_allowed)}), first_of({declines()})}),
       {"", {{K::method_not_allowed, ""}}}},
  };
  Request req;
  req.method = "GET";
  req.path = "/";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = run_route(c.route, req);
    if (!c.expect.answer.empty()) {
      ASSERT_TRUE(o.has_value());
      EXPECT_EQ(body_of(*o), c.expect.answer);
      continue;
    }
    ASSERT_FALSE(o.has_value());
    // Not found and a list of reasons exclude each other: is_not_found must be true exactly when
    // no reason is expected.
    EXPECT_EQ(o.error().is_not_found(), c.expect.reasons.empty());
    ASSERT_EQ(o.error().reasons().size(), c.expect.reasons.size()) << o.error().debug_string();
    for (std::size_t i = 0; i < c.expect.reasons.size(); ++i) {
      EXPECT_EQ(o.error().reasons()[i].kind, c.expect.reasons[i].kind);
      EXPECT_EQ(o.error().reasons()[i].message, c.expect.reasons[i].message);
    }
  }
}

// The list holds late, method not allowed, early, in that order. find gives a pointer to the
// custom reason nearest the front, which is late, and null for a kind that is absent.
TEST(RouteComposition, FindReturnsTheReasonOfTheRouteTriedLast) {
  Outcome o = run_route(first_of({refuses(RejectionKind::custom, "early"), refuses(RejectionKind::method_not_allowed),
                                  refuses(RejectionKind::custom, "late")}),
                        Request{});
  ASSERT_FALSE(o);
  ASSERT_NE(o.error().find(RejectionKind::custom), nullptr);
  EXPECT_EQ(o.error().find(RejectionKind::custom)->message, "late");
  EXPECT_EQ(o.error().find(RejectionKind::json_body), nullptr);
  EXPECT_EQ(o.error().debug_string(),
            R"(Rejection([CustomRejection("late"), MethodNotAllowed, CustomRejection("early")]))");
  EXPECT_EQ(Rejection::not_found().debug_string(), "Rejection(NotFound)");
}

TEST(RouteComposition, RecoverTurnsTheFinalRefusalIntoAReply) {
  // Sees the merged refusal once the routes have run out; the status tells not found from a
  // refusal with reasons, and the body carries the list.
  RejectionHandler handler = [](const Request&, Rejection r) -> Task<Response> {
    co_return Response::text(r.is_not_found() ? 404 : 500, r.debug_string());
  };
  Service answered = recover(first_of({declines(), answers("ok")}), handler);
  Service missing = recover(first_of({declines(), declines()}), handler);
  Service refused = recover(first_of({declines(), refuses(RejectionKind::custom, "boom")}), handler);
  Request req;
  auto a = rt().block_on(answered(req));
  auto m = rt().block_on(missing(req));
  auto r = rt().block_on(refused(req));
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(m.status, 404u);
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(body_of(r), R"(Rejection([CustomRejection("boom")]))");
  // A recovered service always answers when placed among routes.
  auto o = run_route(first_of({answer_always(missing), answers("never")}), req);
  // missing turned its refusal into a 404 reply, and for first_of that is an answer like another,
  // so the route after it is not tried.
  ASSERT_TRUE(o);
  EXPECT_EQ(o->status, 404u);
}

TEST(PathMatching, SegmentsAndParameters) {
  struct Case {
    std::string path, pattern;
    // nullopt means no match; an empty vector means a match against a pattern without
    // placeholders.
    std::optional<std::vector<std::string>> params;
  };
  // One trailing slash on the path is tolerated, two are not, and {} does not take an empty
  // segment. Letter case counts, and a parameter is given as it stands in the path, so a%20b is
  // not decoded.
  std::vector<Case> cases = {
      {"/news/index.m3u8", "/{}/index.m3u8", std::vector<std::string>{"news"}},
      {"/news/index.m3u8/", "/{}/index.m3u8", std::vector<std::string>{"news"}},
      {"/news/index.m3u8/x", "/{}/index.m3u8", std::nullopt},
      {"/news/index.m3u8//", "/{}/index.m3u8", std::nullopt},
      {"//index.m3u8", "/{}/index.m3u8", std::nullopt},
      {"/news/INDEX.m3u8", "/{}/index.m3u8", std::nullopt},
      {"/a%20b/index.m3u8", "/{}/index.m3u8", std::vector<std::string>{"a%20b"}},
      {"/api/streams/x/edit", "/api/streams/{}/edit", std::vector<std::string>{"x"}},
      {"/api/stream/x/toggle/true", "/api/stream/{}/toggle/{}", std::vector<std::string>{"x", "true"}},
      {"/api/streams", "/api/streams/{}/edit", std::nullopt},
      {"/api", "/api/settings", std::nullopt},
      {"/api/settings", "/api/settings", std::vector<std::string>{}},
      {"/", "/", std::vector<std::string>{}},
      {"", "/", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " ~ " + c.pattern);
    auto got = match_path(c.path, c.pattern);
    ASSERT_EQ(got.has_value(), c.params.has_value());
    if (got) {
      EXPECT_EQ(std::vector<std::string>(got->begin(), got->end()), *c.params);
    }
  }
  EXPECT_EQ(path_tail("/news/chunk_7.m4s"), "news/chunk_7.m4s");
  EXPECT_EQ(path_tail("/"), "");
}

TEST(RequestHelpers, FormQueryCookiesAndLimits) {
  // In the first value %2B becomes a plus sign and the bare plus a space, hence a+b c. The empty
  // piece between the two ampersands is dropped, while empty= stays as a pair with an empty value,
  // which makes three pairs.
  auto form = parse_form("token=a%2Bb+c&filter.tracks=v1&&empty=");
  ASSERT_TRUE(form);
  ASSERT_EQ(form->size(), 3u);
  EXPECT_EQ((*form)[0], (std::pair<std::string, std::string>{"token", "a+b c"}));
  EXPECT_EQ((*form)[1], (std::pair<std::string, std::string>{"filter.tracks", "v1"}));
  EXPECT_EQ((*form)[2], (std::pair<std::string, std::string>{"empty", ""}));
  // A percent sign needs two hex digits: zz has none and 4 is one short, and either fails the
  // whole form, not just the one pair.
  EXPECT_FALSE(parse_form("a=%zz"));
  EXPECT_FALSE(parse_form("a=%4"));
  EXPECT_TRUE(parse_form("")->empty());

  Request req;
  req.method = "POST";
  req.headers.add("Cookie", "theme=dark; session_id=abc-123");
  req.headers.add("cookie", "other=1");
  // The cookies are spread over two headers whose names differ in case, and both are searched.
  EXPECT_EQ(cookie(req, "session_id"), "abc-123");
  EXPECT_EQ(cookie(req, "other"), "1");
  // Names match whole: session is only the start of session_id.
  EXPECT_FALSE(cookie(req, "session"));
  // The lookup ignores case and gives the first of the two Cookie lines, not a joined value.
  EXPECT_EQ(req.header("COOKIE"), "theme=dark; session_id=abc-123");

  // The require helpers return the refusal itself, so an empty result means that the request
  // passes.
  EXPECT_FALSE(require_method(req, "POST"));
  ASSERT_TRUE(require_method(req, "GET"));
  EXPECT_EQ(require_method(req, "GET")->reasons()[0].kind, RejectionKind::method_not_allowed);
  req.body = std::string(2000, 'x');
  // The limit is inclusive: 2000 bytes pass at 2000 and are refused at 1999.
  EXPECT_FALSE(require_body_within(req, 2000));
  ASSERT_TRUE(require_body_within(req, 1999));
  EXPECT_EQ(require_body_within(req, 1999)->reasons()[0].kind, RejectionKind::payload_too_large);

  EXPECT_TRUE(is_valid_header_value("plain value\twith tab"));
  EXPECT_FALSE(is_valid_header_value("a\r\nSet-Cookie: x"));
  // The explicit length keeps the bytes after the NUL; a plain literal would end at a.
  EXPECT_FALSE(is_valid_header_value(std::string("a\0b", 3)));
  EXPECT_FALSE(is_valid_header_name("bad name"));
  EXPECT_FALSE(is_valid_header_name(""));
}

TEST(Cors, PreflightSimpleRequestsAndRefusals) {
  CorsPolicy policy{{"GET", "POST", "OPTIONS"}, {"content-type", "authorization", "x-requested-with"},
                    std::chrono::seconds(86400)};
  // The 403 shows that a request reached this handler, as an accepted preflight gives 200, and the
  // star shows whether with_cors replaced the origin header.
  Route inner = [](const Request&) -> Task<Outcome> {
    Response r = Response::text(403, "no");
    r.headers.set("access-control-allow-origin", "*");
    co_return r;
  };
  Route route = with_cors(policy, first_of({inner}));

  struct Case {
    std::string name;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<unsigned> status;  // nullopt = CORS refusal
    std::optional<std::string> allow_origin;
  };
  // A preflight is OPTIONS with an Origin. It is refused when the requested method is missing or
  // not in the policy, or when a requested header is not in it; header names compare without case,
  // and blanks around commas are ignored.
  std::vector<Case> cases = {
      {"preflight accepted", "OPTIONS",
       {{"Origin", "https://a.example"}, {"Access-Control-Request-Method", "GET"}}, 200u, "https://a.example"},
      {"preflight with allowed headers any case", "OPTIONS",
       {{"Origin", "https://a.example"}, {"Access-Control-Request-Method", "POST"},
        {"Access-Control-Request-Headers", "Content-Type , X-Requested-With"}},
       200u, "https://a.example"},
      {"preflight for DELETE refused", "OPTIONS",
       {{"Origin", "https://a.example"}, {"Access-Control-Request-Method", "DELETE"}}, std::nullopt, std::nullopt},
      {"preflight with range header refused", "OPTIONS",
       {{"Origin", "https://a.example"}, {"Access-Control-Request-Method", "GET"},
        {"Access-Control-Request-Headers", "range"}},
       std::nullopt, std::nullopt},
      {"preflight without requested method refused", "OPTIONS", {{"Origin", "https://a.example"}}, std::nullopt,
       std::nullopt},
      {"simple request echoes origin over handler value", "GET", {{"Origin", "https://b.example"}}, 403u,
       "https://b.example"},
      {"no origin: untouched", "GET", {}, 403u, "*"},
      {"OPTIONS without origin is no preflight", "OPTIONS", {}, 403u, "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    req.method = c.method;
    req.path = "/x";
    for (const auto& [n, v] : c.headers) req.headers.add(n, v);
    Outcome o = run_route(route, req);
    if (!c.status) {
      ASSERT_FALSE(o);
      ASSERT_NE(o.error().find(RejectionKind::cors_forbidden), nullptr);
      continue;
    }
    ASSERT_TRUE(o) << o.error().debug_string();
    EXPECT_EQ(o->status, *c.status);
    EXPECT_EQ(o->headers.get("access-control-allow-origin"), c.allow_origin);
    // get alone would not notice a second line, so this checks that the origin replaces the star
    // instead of joining it.
    EXPECT_EQ(o->headers.get_all("access-control-allow-origin").size(), 1u);
    // The OPTIONS case without an Origin expects 403 and skips these preflight headers. Lists are
    // announced in policy order, joined by comma and space.
    if (c.method == "OPTIONS" && c.status == 200u) {
      EXPECT_EQ(o->headers.get("access-control-max-age"), "86400");
      EXPECT_EQ(o->headers.get("access-control-allow-methods"), "GET, POST, OPTIONS");
      EXPECT_EQ(o->headers.get("access-control-allow-headers"), "content-type, authorization, x-requested-with");
    }
  }
  // Without a max age none is announced.
  Route no_age = with_cors(CorsPolicy{{"GET"}, {"Content-Type", "Cookie"}, std::nullopt}, inner);
  // Asks for cookie while the policy lists Cookie, so case is ignored on the policy side as well.
  Request pre;
  pre.method = "OPTIONS";
  pre.headers.add("Origin", "o");
  pre.headers.add("Access-Control-Request-Method", "GET");
  pre.headers.add("Access-Control-Request-Headers", "cookie");
  auto o = run_route(no_age, pre);
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->headers.contains("access-control-max-age"));
}

}  // namespace
}  // namespace pelorin::http
