// The admin web application in-process: the asset lookup, the login and panel pages
// under the admin path with the script they get, the root static files, and the
// request log line, behind the admin server's whole request handling.
#include <algorithm>

#include "admin/web_assets.hpp"
#include "admin_env.hpp"

namespace pelorin::admin::test {
namespace {

// The second closing head tag, inside a comment in the body, shows that the script goes in at each
// occurrence and not just the first.
constexpr std::string_view kPage = "<html><head><title>p</title></head><body><!-- </head> --></body></html>";

constexpr WebAsset kAssets[] = {
    {".well-known/acme-challenge/tok", "challenge"},
    {"css/main.1.css", "body{}"},
    {"favicon.ico", "ICO"},
    {"index.html", kPage},
    {"js/main.1.js", "console.log(1)"},
    {"logo.png", "PNG"},
    {"manifest.json", "{}"},
    {"robots.txt", "User-agent: *"},
};

class WebAppTest : public AdminEnv {
 protected:
  WebAppTest() {
    settings([](config::Settings& s) { s.admin_path = "/admin/"; });
    build("admin", kAssets, false);
  }

  // Rebuilds service_ from the API, admin and root file routes, so a test can change the admin
  // path, the assets or the challenge switch halfway. The admin_path in the settings is not
  // touched and stays /admin/.
  void build(std::string admin_path, WebAssets assets, bool acme_open) {
    service_ = admin_service(http::first_of({admin_api_routes(admin_cors(), ctx_),
                                             admin_ui_routes(ctx_, std::move(admin_path), assets, admin_cors()),
                                             root_static_route(assets, acme_open)}),
                             ctx_.settings);
  }

  static std::string header(const http::Response& r, std::string_view name) {
    return std::string(r.headers.get(name).value_or("<none>"));
  }

  // Builds the expected page by putting script in place of each closing head tag, which is 7
  // characters long. Callers pass a script that ends with that same tag, so the search must resume
  // after the inserted text; otherwise it would keep finding the tag it just wrote and never end.
  static std::string page_with(std::string_view script) {
    std::string out(kPage);
    for (std::size_t at = 0; (at = out.find("</head>", at)) != std::string::npos; at += script.size())
      out.replace(at, 7, script);
    return out;
  }

  // Arguments go in as they are, so a test with special characters must pass them already escaped.
  // The path comes without its outer slashes; the format adds both.
  static std::string admin_script(std::string_view address, std::string_view admin_path = "admin") {
    return fmt::format("<script>window.SERVER_ADDRESS = '{}'; window.APP_VERSION = '1.2.4'; window.ADMIN_PATH = '/{}/';</script></head>",
                       address, admin_path);
  }
};

TEST(WebAssets, LookupIsExactAfterBackslashes) {
  const WebAssets assets(kAssets);
  EXPECT_EQ(find_web_asset(assets, "css/main.1.css"), "body{}");
  EXPECT_EQ(find_web_asset(assets, "css\\main.1.css"), "body{}");
  EXPECT_EQ(find_web_asset(assets, "index.html"), kPage);
  // Nothing but backslashes is normalized: a leading slash, another case, dot segments and a bare
  // directory name all miss. The empty path and zzz sort before the first and after the last
  // entry.
  for (const char* miss : {"/index.html", "Index.html", "./index.html", "css/../index.html", "css", "", "zzz"})
    EXPECT_FALSE(find_web_asset(assets, miss)) << miss;
}

TEST(WebAssets, EmbeddedPanelIsSortedAndHasItsPage) {
  const WebAssets assets = embedded_web_assets();
  ASSERT_FALSE(assets.empty());
  EXPECT_TRUE(std::ranges::is_sorted(assets, std::ranges::less{}, &WebAsset::path));
  // In a sorted table equal paths are neighbours, so this finds any duplicate, but only because
  // the order was checked first.
  EXPECT_TRUE(std::ranges::adjacent_find(assets, {}, &WebAsset::path) == assets.end());
  auto page = find_web_asset(assets, "index.html");
  ASSERT_TRUE(page);
  EXPECT_NE(page->find("</head>"), std::string_view::npos);
  // Every file the page loads by a root path is in the table.
  std::size_t scripts = 0;
  for (std::size_t at = 0; (at = page->find("=\"/assets/", at)) != std::string_view::npos; ++at) {
    // The match starts at the equals sign, and adding 3 skips it, the quote and the leading slash:
    // "/assets/a.js" gives assets/a.js, the form the table uses.
    const std::size_t start = at + 3, end = page->find('"', start);
    EXPECT_TRUE(find_web_asset(assets, page->substr(start, end - start))) << page->substr(start, end - start);
    ++scripts;
  }
  // Guards against a page with no such references, for which the loop would pass without checking
  // anything.
  EXPECT_GE(scripts, 1u);
}

TEST_F(WebAppTest, PagesUnderTheAdminPath) {
  const std::string cookie = login();
  struct Case {
    const char* method;
    const char* path;
    bool with_session;
    unsigned status;
    std::string content_type;
    std::string body;  // "<redirect>" for the login redirect
  };
  const std::string redirect = "<redirect>";
  // The panel script takes its address from the Host header sent with each case, while the login
  // page gets only the admin path.
  const std::string panel = page_with(admin_script("http://panel.example:8088"));
  const std::string login_page = page_with("<script>window.ADMIN_PATH = '/admin/';</script></head>");
  // Without a session the login page, js, css and the manifest are served, while the panel, its
  // inner paths and robots.txt redirect. A missing png is a 404, not a redirect. Inner paths such
  // as streams/abc return the panel page, a doubled admin prefix still finds its asset, and
  // /adminx/ does not count as the admin path.
  const std::vector<Case> cases = {
      {"GET", "/admin/", false, 302, "application/json", redirect},
      {"GET", "/admin", false, 302, "application/json", redirect},
      {"GET", "/admin/", true, 200, "text/html", panel},
      {"GET", "/admin/login", false, 200, "text/html", login_page},
      {"GET", "/admin/login/x", false, 200, "text/html", login_page},
      {"POST", "/admin/login", false, 200, "text/html", panel},
      {"GET", "/admin/streams/abc", false, 302, "application/json", redirect},
      {"GET", "/admin/streams/abc", true, 200, "text/html", panel},
      {"GET", "/admin/js/main.1.js", false, 200, "application/javascript", "console.log(1)"},
      {"GET", "/admin/admin/css/main.1.css", false, 200, "text/css", "body{}"},
      {"GET", "/admin/manifest.json", false, 200, "application/json", "{}"},
      {"GET", "/admin/robots.txt", false, 302, "application/json", redirect},
      {"GET", "/admin/robots.txt", true, 200, "application/octet-stream", "User-agent: *"},
      {"GET", "/admin/nothing.png", false, 404, "application/json", R"({"message":"Not Found"})"},
      {"GET", "/adminx/", false, 404, "application/json", R"({"message":"Not Found"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} session={}", c.method, c.path, c.with_session));
    std::vector<http::HeaderField> headers = {{"host", "panel.example:8088"}};
    if (c.with_session) headers.push_back({"cookie", cookie});
    auto r = serve(c.method, c.path, {}, headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(header(r, "content-type"), c.content_type);
    EXPECT_EQ(header(r, "cache-control"), "<none>");  // the admin path never sends one
    if (c.body == redirect) {
      EXPECT_EQ(body_of(r), R"({"message":"Redirect to login"})");
      EXPECT_EQ(header(r, "location"), "/admin/login");
    } else {
      EXPECT_EQ(body_of(r), c.body);
    }
  }
}

TEST_F(WebAppTest, InjectedScriptsCannotBeBrokenOutOf) {
  const std::string cookie = login();
  // A crafted Host tries to end the string and the script element.
  auto r = serve("GET", "/admin/", {}, {{"host", R"(h'; alert(1); '</script><script>alert(2)</script>&"\x)"}, {"cookie", cookie}});
  ASSERT_EQ(r.status, 200u);
  // Single quotes and backslashes gain a backslash, while angle brackets, the ampersand and the
  // double quote become hex escapes. An HTML parser ends a script element at its closing tag even
  // inside a JavaScript string, so escaping the quotes alone would not be enough.
  EXPECT_EQ(body_of(r),
            page_with(admin_script(R"(http://h\'; alert(1); \'\x3c/script\x3e\x3cscript\x3ealert(2)\x3c/script\x3e\x26\x22\\x)")));

  // So does an admin path from the settings (one segment, no "/").
  build("p'<b>\\", kAssets, false);
  // The doubled backslash in the C++ literal is one character, which the script must show as two,
  // so that it cannot escape what follows it.
  auto login_page = serve("GET", "/p'<b>\\/login");
  ASSERT_EQ(login_page.status, 200u);
  EXPECT_EQ(body_of(login_page), page_with(R"(<script>window.ADMIN_PATH = '/p\'\x3cb\x3e\\/';</script></head>)"));
  auto panel = serve("POST", "/p'<b>\\/login", {}, {{"host", "ok:1"}});
  EXPECT_EQ(body_of(panel), page_with(admin_script("http://ok:1", R"(p\'\x3cb\x3e\\)")));

  // A Host that is not visible ASCII is refused by the page route, not injected.
  build("admin", kAssets, false);
  // The literal is split because a hex escape takes in all hex digits that follow, and b is one of
  // them.
  auto bad = serve("GET", "/admin/", {}, {{"host", "a\x01" "b"}, {"cookie", cookie}});
  EXPECT_NE(bad.status, 200u);
  EXPECT_EQ(body_of(bad).find("<script>"), std::string::npos);
}

TEST_F(WebAppTest, PageWithoutHostUsesTheSettingsAddress) {
  const std::string cookie = login();
  auto r = serve_as(cookie, "GET", "/admin/");
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(body_of(r), page_with(admin_script("http://127.0.0.1:8088")));
  EXPECT_EQ(lines_starting("Host header not provided, falling back to SETTINGS.address").size(), 1u);
}

TEST_F(WebAppTest, MissingIndexPage) {
  const WebAsset no_page[] = {{"js/main.1.js", "x"}};
  build("admin", no_page, false);
  auto login_page = serve("GET", "/admin/login");
  // With no index page the login path still answers 200 with a short text, whereas the panel below
  // turns the same gap into a 404.
  EXPECT_EQ(login_page.status, 200u);
  EXPECT_EQ(header(login_page, "content-type"), "text/html");
  EXPECT_EQ(body_of(login_page), "Index HTML not found");
  auto panel = serve_as(login(), "GET", "/admin/");
  EXPECT_EQ(panel.status, 404u);
}

TEST_F(WebAppTest, RootStaticFiles) {
  struct Case {
    const char* path;
    unsigned status;
    std::string content_type;
    std::string cache;
    std::string body;
  };
  // Icons, images, js and css may be cached for an hour, other files get no-cache, and the 404
  // answers carry no cache header. No case sends a session cookie, so root files are served
  // without one.
  const std::vector<Case> cases = {
      {"/favicon.ico", 200, "image/x-icon", "public, max-age=3600", "ICO"},
      {"/logo.png", 200, "image/png", "public, max-age=3600", "PNG"},
      {"/js/main.1.js", 200, "application/javascript", "public, max-age=3600", "console.log(1)"},
      {"/css\\main.1.css", 200, "text/css", "public, max-age=3600", "body{}"},
      {"/manifest.json", 200, "application/json", "no-cache", "{}"},
      {"/robots.txt", 200, "application/octet-stream", "no-cache", "User-agent: *"},
      {"/index.html", 200, "application/octet-stream", "no-cache", std::string(kPage)},  // never rewritten
      {"/api/nothing", 404, "application/json", "<none>", R"({"message":"Not Found"})"},
      {"/admin/logo.png", 200, "image/png", "<none>", "PNG"},  // served by the admin path itself
      {"/.well-known/acme-challenge/tok", 404, "application/json", "<none>", R"({"message":"Not Found"})"},
      {"/missing.js", 404, "application/json", "<none>", R"({"message":"Not Found"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = serve("GET", c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(header(r, "content-type"), c.content_type);
    EXPECT_EQ(header(r, "cache-control"), c.cache);
    EXPECT_EQ(body_of(r), c.body);
  }

  // With the admin path elsewhere, "admin/" at the root is still declined without a lookup.
  const WebAsset nested[] = {{"admin/logo.png", "PNG"}, {"index.html", kPage}};
  build("panel", nested, false);
  // This table does hold admin/logo.png, so a lookup of that path would succeed and hide a lost
  // refusal.
  EXPECT_EQ(serve("GET", "/admin/logo.png").status, 404u);
  // Challenge paths reach the lookup only when Let's Encrypt runs on port 80.
  build("admin", kAssets, true);
  // The same request got a 404 above, when the last argument of build was false.
  EXPECT_EQ(body_of(serve("GET", "/.well-known/acme-challenge/tok")), "challenge");
}

TEST_F(WebAppTest, OneLogLinePerRequestPastTheApiAndCors) {
  serve("GET", "/admin/js/main.1.js", {}, {{"user-agent", "probe/1.0"}});
  serve("GET", "/favicon.ico");
  serve("GET", "/api/check_auth");
  auto no_peer = request("POST", "/nowhere");
  no_peer.peer.reset();
  EXPECT_EQ(serve(no_peer).status, 404u);  // served by nobody, still logged once
  auto lines = lines_starting("Incoming admin request: ");
  // Four requests but three lines: /api/check_auth leaves none. This has to stop the test on
  // failure because the lines are indexed below.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("Incoming admin request: method=GET, url=http://127.0.0.1:8088/admin/js/main.1.js, "
                          "ip=127.0.0.1:40000, user_agent=probe/1.0"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("url=http://127.0.0.1:8088/favicon.ico, ip=127.0.0.1:40000, user_agent=unknown"),
            std::string::npos)
      << lines[1];

  EXPECT_NE(lines[2].find("method=POST, url=http://127.0.0.1:8088/nowhere, ip=unknown, user_agent=unknown"),
            std::string::npos)
      << lines[2];

  auto cors = serve("GET", "/admin/js/main.1.js", {}, {{"origin", "http://elsewhere.example"}});
  EXPECT_EQ(cors.status, 200u);
  EXPECT_EQ(header(cors, "access-control-allow-origin"), "http://elsewhere.example");
}

}  // namespace
}  // namespace pelorin::admin::test
