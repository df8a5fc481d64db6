#pragma once
// The admin server's request handling: the API route table behind its request log
// and CORS layer, the admin web application's group, and the rejection handler for
// what every group refused.
#include <string>

#include "admin/api.hpp"
#include "admin/web_assets.hpp"
#include "http/cors.hpp"
#include "http/server.hpp"
#include "http/router.hpp"
#include "server/state.hpp"

namespace pelorin::admin {

// The context of the running server: the live SETTINGS snapshot, the process-wide
// admin sessions and the configuration's ssl directory.
ApiContext server_api_context(server::StatePtr state);

// The API routes in table order, without request log or CORS.
http::Route admin_api_table(const ApiContext& ctx);
// Group 1 of the admin server: the table wrapped in the request log, then in CORS.
http::Route admin_api_routes(http::CorsPolicy cors, const ApiContext& ctx);
// The same wrapping around any table.
http::Route api_group(http::CorsPolicy cors, const ApiContext& ctx, http::Route table);

// What the admin listener lets a connection make it hold: only a logged-in request may
// send a large body (certificate upload, channel lists, settings), a login its form's
// worth, any other one a little more; connections and all pending bodies together are
// bounded, and slots and room are kept that strangers cannot take.
inline constexpr std::size_t kAnonymousBodyLimit = 16 * 1024;
inline constexpr std::size_t kLoginBodyLimit = 4 * 1024;  // a real login form is about 60 bytes
inline constexpr std::size_t kClusterBodyLimit = 1024 * 1024;
inline constexpr std::size_t kAdminMaxConnections = 512;
inline constexpr std::size_t kAdminConnectionsPerAddress = 32;
// Slots only addresses that logged in before may take.
inline constexpr std::size_t kAdminReservedConnections = 64;
// Bodies counted as they arrive. Requests without a session share 32 MiB, 2 MiB per
// address; logins of strangers 8 MiB, 16 KiB per address (4 logins at once), logins
// from addresses that logged in before 1 MiB of their own; what is left (at least
// 23 MiB) is kept for requests with a valid session and the cluster's members.
inline constexpr std::size_t kAdminPendingBodyLimit = 64 * 1024 * 1024;
inline constexpr std::size_t kAdminAnonymousBodies = 32 * 1024 * 1024;
inline constexpr std::size_t kAdminAnonymousBodiesPerAddress = 2 * 1024 * 1024;
inline constexpr std::size_t kAdminLoginBodies = 8 * 1024 * 1024;
inline constexpr std::size_t kAdminLoginBodiesPerAddress = 16 * 1024;
inline constexpr std::size_t kAdminKnownLoginBodies = 1024 * 1024;
inline constexpr std::size_t kAdminKnownLoginBodiesPerAddress = 64 * 1024;
// Everything a party holds (connections, decoded headers, bodies) in one count: 8 MiB
// per stranger, 160 MiB in all, of which strangers leave 48 MiB to sessions and
// known addresses.
inline constexpr std::size_t kAdminPartyMemory = 8 * 1024 * 1024;
inline constexpr std::size_t kAdminMemory = 160 * 1024 * 1024;
inline constexpr std::size_t kAdminMemoryReserve = 48 * 1024 * 1024;
std::function<void(http::ServerOptions&)> admin_listener_limits(const ApiContext& ctx);

// The admin path: the `admin_path` setting without leading and trailing "/"; "admin"
// when nothing is left, or when what is left is more than one path segment.
std::string admin_path_segment(std::string_view admin_path);

// Group 2: the admin web application under /<admin_path>/ (the login page, then the
// panel and its files), behind its request log and `cors`. `admin_path` is one path
// segment without slashes.
http::Route admin_ui_routes(const ApiContext& ctx, std::string admin_path, WebAssets assets, http::CorsPolicy cors);
// Group 3: the panel's files at the root. `acme_paths_open`: Let's Encrypt is on and
// a listener uses port 80, so challenge paths are looked up instead of declined.
http::Route root_static_route(WebAssets assets, bool acme_paths_open);

// Turns what the admin tree refused into the JSON error reply, reading the admin
// path for the login redirect from `settings` on every refusal.
http::Service admin_service(http::Route tree, SettingsSource settings);
http::Service admin_service(http::Route tree);

}  // namespace pelorin::admin
