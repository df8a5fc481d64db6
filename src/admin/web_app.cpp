// The admin web application: the login page and the panel under the admin path, the
// panel's files at the root, and the page rewriting that tells the panel where it lives.
#include <algorithm>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "admin/routes.hpp"
#include "runtime/utf8.hpp"

namespace pelorin::admin {

namespace {

// Goes into the page script unescaped, so it must stay free of quotes, backslashes and '<'.
constexpr std::string_view kAppVersion = "1.2.4";

bool ends_with_any(std::string_view s, std::initializer_list<std::string_view> ends) {
  return std::ranges::any_of(ends, [s](std::string_view e) { return s.ends_with(e); });
}

// A text placed inside a single-quoted script string of an HTML page: nothing in it
// can end the string, the script element or the page's markup.
std::string js_string_in_html(std::string_view text) {
  // Each risky character becomes a script escape that contains no markup, so "</script>" turns
  // into "\x3c/script\x3e". The script engine reads back the original text, but the HTML parser
  // finds no tag.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '"': out += "\\x22"; break;
      case '<': out += "\\x3c"; break;
      case '>': out += "\\x3e"; break;
      case '&': out += "\\x26"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xa8 || static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
          // U+2028 and U+2029 end a line inside older script parsers.
          out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
          // These separators are three bytes long, e2 80 a8 or e2 80 a9. Skipping two here and one
          // in the loop header moves past the whole character.
          i += 2;
        } else {
          // Other bytes from 0x80 up are copied as they are, so the remaining UTF-8 text passes
          // through intact.
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

// Ends in "</head>" because rewritten_page drops the page's own tag and puts this text in its
// place.
std::string login_page_script(std::string_view admin_path) {
  return fmt::format("<script>window.ADMIN_PATH = '/{}/';</script></head>", js_string_in_html(admin_path));
}

std::string admin_page_script(std::string_view server_address, std::string_view admin_path) {
  return fmt::format("<script>window.SERVER_ADDRESS = '{}'; window.APP_VERSION = '{}'; window.ADMIN_PATH = '/{}/';</script></head>",
                     js_string_in_html(server_address), kAppVersion, js_string_in_html(admin_path));
}

// Every "</head>" of the page gets the script in front of it (the script ends in "</head>").
http::Response rewritten_page(std::string_view page_bytes, std::string_view script) {
  const std::string page = runtime::to_valid_utf8(page_bytes);
  constexpr std::string_view head_end = "</head>";
  std::string out;
  out.reserve(page.size() + script.size());
  // For "<head>A</head>B" the tag is found at 7, so bytes 0 to 6 and the script are appended and
  // from becomes 14, leaving "B" for the final append. A page without the tag comes out without
  // the script.
  std::size_t from = 0;
  for (std::size_t at; (at = page.find(head_end, from)) != std::string::npos; from = at + head_end.size()) {
    out.append(page, from, at - from);
    out += script;
  }
  out.append(page, from);
  return http::Response::text(200, std::move(out), "text/html");
}

http::Response asset_reply(std::string_view bytes, std::string_view content_type) {
  // The bytes live in the program image for its whole life: no owner needed.
  return http::Response::shared(200, http::SharedBody(nullptr, bytes.data(), bytes.size()), content_type);
}

// Endings are compared with their case, and an unknown one is served as plain bytes. The order of
// ".js" and ".json" doesn't matter, since neither is a suffix of the other.
std::string_view admin_content_type(std::string_view file) {
  if (file.ends_with(".css")) return "text/css";
  if (file.ends_with(".js")) return "application/javascript";
  if (file.ends_with(".json")) return "application/json";
  if (file.ends_with(".html")) return "text/html";
  if (file.ends_with(".ico")) return "image/x-icon";
  if (file.ends_with(".png")) return "image/png";
  if (file.ends_with(".map")) return "application/json";
  return "application/octet-stream";
}

std::string_view root_content_type(std::string_view file) {
  if (file.ends_with(".json")) return "application/json";
  if (file.ends_with(".ico")) return "image/x-icon";
  if (file.ends_with(".png")) return "image/png";
  if (file.ends_with(".jpg") || file.ends_with(".jpeg")) return "image/jpeg";
  if (file.ends_with(".gif")) return "image/gif";
  if (file.ends_with(".svg")) return "image/svg+xml";
  if (file.ends_with(".css")) return "text/css";
  if (file.ends_with(".js")) return "application/javascript";
  return "application/octet-stream";
}

// The path after "/<admin_path>" when its first segment is the admin path: "" for
// "/admin" and "/admin/", "x/y" for "/admin/x/y".
std::optional<std::string_view> admin_tail(std::string_view path, std::string_view admin_path) {
  // The result is a view into path, so it is valid only as long as the request's own text.
  if (!path.starts_with('/')) return std::nullopt;
  path.remove_prefix(1);
  if (!path.starts_with(admin_path)) return std::nullopt;
  path.remove_prefix(admin_path.size());
  if (path.empty()) return path;
  // Stops a longer first segment from matching: with the admin path "admin", "/adminx" leaves "x"
  // here and is refused.
  if (path.front() != '/') return std::nullopt;
  return path.substr(1);
}

bool is_visible_ascii(std::string_view v) {
  return std::ranges::all_of(v, [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

// One const instance is shared by the handlers of the admin group. Its methods only read it and
// fetch the current settings on each call, but admin_path is fixed when the routes are built.
struct WebApp {
  ApiContext ctx;
  std::string admin_path;
  WebAssets assets;

  // GET /<admin>/login[/...]: the page with only the admin path, no session needed.
  std::optional<http::Response> login_page(const http::Request& req) const {
    if (req.method != "GET") return std::nullopt;
    auto tail = admin_tail(req.path, admin_path);
    // No value means "not a login request" and lets admin_page take over. The slash in "login/"
    // keeps a name such as "loginx" from counting as the login page.
    if (!tail || (*tail != "login" && !tail->starts_with("login/"))) return std::nullopt;
    auto page = find_web_asset(assets, "index.html");
    if (!page) {
      spdlog::warn("Index HTML not found in static files");
      return http::Response::text(200, "Index HTML not found", "text/html");
    }
    return rewritten_page(*page, login_page_script(admin_path));
  }

  std::string server_address(const http::Request& req) const {
    // The Host header is preferred because it is the address the browser actually used, including
    // any port. The configured address and port are the fallback.
    if (auto host = req.header("host")) return fmt::format("{}://{}", request_scheme(), *host);
    const config::SettingsPtr s = ctx.settings();
    return fmt::format("{}://{}:{}", request_scheme(), s->address, s->admin_port);
  }

  // Runs after login_page has declined the request. The order is path, Host check, session check,
  // then file lookup, so a page request without a session is redirected before the lookup can
  // reveal whether a file exists.
  http::Outcome admin_page(const http::Request& req) const {
    auto tail = admin_tail(req.path, admin_path);
    if (!tail) return http::not_found();
    // A missing Host is accepted and handled later by server_address; only a present one with
    // other bytes is refused.
    if (auto host = req.header("host"); host && !is_visible_ascii(*host))
      return http::reject(http::Rejection::of(http::RejectionKind::invalid_header, "Invalid request header \"host\""));
    const std::string_view t = *tail;
    // These files go out without a session, since the login page is the same index.html and may
    // need them before anyone has logged in. Each ending contains a dot, so such a tail is looked
    // up by name below and can't fall back to index.html. GET requests for "login" were already
    // answered by login_page.
    const bool asset_like = t == "login" || ends_with_any(t, {".js", ".css", ".png", ".ico", ".json", ".map"});
    // A value from require_session means there is no valid session. Only its presence counts: the
    // browser gets a redirect instead of that reply.
    if (!asset_like && require_session(ctx, req)) {
      http::Response r = message_reply(302, "Redirect to login");
      std::string location = fmt::format("/{}/login", admin_path);
      // The path comes from the configuration, so it is tested before it goes into a header.
      if (http::is_valid_header_value(location)) r.headers.set("location", std::move(location));
      return r;
    }
    // A tail without a dot, such as "channels/list", is taken as a view of the panel and gets
    // index.html. Anything with a dot is a file name.
    std::string_view file = "index.html";
    if (t != "login" && t.find('.') != std::string_view::npos) {
      file = t;
      // Handles files requested relative to a path that already includes the admin path:
      // "/admin/admin/app.js" has the tail "admin/app.js" and is looked up as "app.js".
      const std::string nested = admin_path + "/";
      if (file.starts_with(nested)) file.remove_prefix(nested.size());
    }
    auto bytes = find_web_asset(assets, file);
    if (!bytes) {
      spdlog::debug("Static file not found: {}", file);
      return http::not_found();
    }
    spdlog::debug("Serving static file: {}", file);
    // Only index.html is rewritten; other files are sent straight from the embedded bytes without
    // a copy.
    if (file != "index.html") return asset_reply(*bytes, admin_content_type(file));
    if (!req.header("host")) spdlog::warn("Host header not provided, falling back to SETTINGS.address");
    const std::string address = server_address(req);
    spdlog::debug("Serving admin page with server_address: {}", address);
    return rewritten_page(*bytes, admin_page_script(address, admin_path));
  }

  void log_request(const http::Request& req) const {
    const config::SettingsPtr s = ctx.settings();
    // The logged URL is built from the configured address and port, so it can differ from the Host
    // the client sent.
    spdlog::info("Incoming admin request: method={}, url={}://{}:{}{}, ip={}, user_agent={}", req.method,
                 request_scheme(), s->address, s->admin_port, req.path, req.peer ? req.peer->to_string() : "unknown",
                 loggable_user_agent(req));
  }
};

}  // namespace

std::string admin_path_segment(std::string_view admin_path) {
  while (!admin_path.empty() && admin_path.front() == '/') admin_path.remove_prefix(1);
  while (!admin_path.empty() && admin_path.back() == '/') admin_path.remove_suffix(1);
  // The result is a single non-empty segment: "/panel/" gives "panel", while "", "//" and "a/b"
  // give "admin". Callers add the slashes themselves, and with an empty segment admin_tail would
  // match "/" too.
  if (admin_path.empty() || admin_path.find('/') != std::string_view::npos) return "admin";
  return std::string(admin_path);
}

// A binary search, so assets must be sorted by path in byte order and use forward slashes;
// otherwise files that exist are not found. The returned view points at the asset's own bytes, not
// at the local key.
std::optional<std::string_view> find_web_asset(WebAssets assets, std::string_view path) {
  std::string key(path);
  std::ranges::replace(key, '\\', '/');
  auto it = std::ranges::lower_bound(assets, std::string_view(key), {}, &WebAsset::path);
  if (it == assets.end() || it->path != key) return std::nullopt;
  return it->bytes;
}

http::Route admin_ui_routes(const ApiContext& ctx, std::string admin_path, WebAssets assets, http::CorsPolicy cors) {
  auto app = std::make_shared<const WebApp>(WebApp{ctx, std::move(admin_path), assets});
  // login_page must be tried first, because admin_page would redirect the deeper "login/..." paths
  // back to the login page.
  http::Route pages = [app](const http::Request& req) -> http::Task<http::Outcome> {
    if (auto login = app->login_page(req)) co_return std::move(*login);
    co_return app->admin_page(req);
  };
  http::Route guarded = http::with_cors(std::move(cors), std::move(pages));
  // One line per request that reaches this group, once its outcome is known.
  return [app, guarded = std::move(guarded)](const http::Request& req) -> http::Task<http::Outcome> {
    http::Outcome out = co_await guarded(req);
    app->log_request(req);
    co_return out;
  };
}

http::Route root_static_route(WebAssets assets, bool acme_paths_open) {
  return [assets, acme_paths_open](const http::Request& req) -> http::Task<http::Outcome> {
    const std::string_view tail = http::path_tail(req.path);
    // Unknown paths below these two prefixes end in a 404 here and are never looked up among the
    // panel's files.
    if (tail.starts_with("api/") || tail.starts_with("admin/")) co_return http::not_found();
    // While the flag is off, challenge paths are refused before the asset lookup.
    if (!acme_paths_open && tail.starts_with(".well-known/acme-challenge/")) co_return http::not_found();
    auto bytes = find_web_asset(assets, tail);
    if (!bytes) {
      spdlog::debug("Root static file not found: {}", tail);
      co_return http::not_found();
    }
    // Listed types may be cached for an hour, so a changed script can take that long to reach a
    // browser. Everything else, such as JSON, must be revalidated before each reuse.
    const std::string_view cache =
        ends_with_any(tail, {".js", ".css", ".png", ".jpg", ".ico"}) ? "public, max-age=3600" : "no-cache";
    spdlog::debug("Serving root static file: {} (cache: {})", tail, cache);
    http::Response r = asset_reply(*bytes, root_content_type(tail));
    r.headers.set("cache-control", std::string(cache));
    co_return r;
  };
}

}  // namespace pelorin::admin
