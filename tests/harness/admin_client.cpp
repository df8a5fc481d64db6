/*
 * Builds HTTP requests for a server's admin URL and counts log rows straight from that server's
 * SQLite file. The login helper goes through the general request function and returns a cookie
 * pair that a later request can carry in its headers. The counters bypass HTTP and open the
 * database anew on each call.
 */
#include "harness/admin_client.hpp"

#include "harness/sqlite_reader.hpp"

namespace pelorin::test {

HttpResponse admin_request(const ServerProcess& server, std::string method, std::string_view path,
                           std::optional<std::string> body, Headers headers, std::optional<std::string> from) {
  HttpRequest req;
  req.method = std::move(method);
  req.url = server.admin_url(path);
  req.body = std::move(body);
  req.headers = std::move(headers);
  if (req.body) req.headers.emplace_back("Content-Type", "application/json");
  req.local_address = std::move(from);
  return http_request(req);
}

std::string login(const ServerProcess& server, std::optional<std::string> from) {
  auto r = admin_request(server, "POST", "/api/auth", R"({"username":"admin","password":"test-password"})", {},
                         std::move(from));
  if (r.status != 200 || !r.header("set-cookie")) return {};
  auto set = *r.header("set-cookie");
  // Drops the cookie attributes: "session_id=ab; Path=/" becomes "session_id=ab". Without a ';'
  // the whole value stays.
  return set.substr(0, set.find(';'));
}

std::int64_t system_rows(const ServerProcess& server, const std::string& level, const std::string& message) {
  SqliteReader db(server.db_path());
  return db.count("system_logs", "level = ?1 AND message = ?2", {level, message});
}

std::int64_t system_rows_starting(const ServerProcess& server, const std::string& level, const std::string& prefix) {
  SqliteReader db(server.db_path());
  // Unlike LIKE, this takes '%' and '_' in the prefix literally.
  return db.count("system_logs", "level = ?1 AND substr(message, 1, length(?2)) = ?2", {level, prefix});
}

}  // namespace pelorin::test
