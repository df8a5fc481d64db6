#pragma once
// Route filters. A route answers with a reply, declines (not found) or refuses with a
// reason. Alternatives are tried in order and their refusals combine; a rejection handler
// turns whatever refusal is left into the error reply.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/request.hpp"
#include "http/response.hpp"

namespace pelorin::http {

enum class RejectionKind {
  not_found,
  method_not_allowed,
  json_body,              // the body could not be read into the route's record
  custom,                 // the program's own refusal with a message
  unsupported_media_type,
  missing_header,
  invalid_header,
  missing_cookie,
  invalid_query,
  body_read,
  payload_too_large,
  cors_forbidden,
};

std::string_view to_string(RejectionKind kind) noexcept;

struct RejectionReason {
  RejectionKind kind;
  std::string message;
};

class Rejection {
 public:
  static Rejection not_found() { return Rejection{}; }
  static Rejection custom(std::string message) { return of(RejectionKind::custom, std::move(message)); }
  static Rejection method_not_allowed() { return of(RejectionKind::method_not_allowed, {}); }
  static Rejection json_body(std::string description) { return of(RejectionKind::json_body, std::move(description)); }
  static Rejection of(RejectionKind kind, std::string message);

  // True while the refusal holds nothing but "not found".
  bool is_not_found() const noexcept { return reasons_.empty(); }
  // Reasoned refusals, the one of the route tried last first.
  const std::vector<RejectionReason>& reasons() const noexcept { return reasons_; }
  // The reason of that kind from the route tried last, if any.
  const RejectionReason* find(RejectionKind kind) const noexcept;

  // Combines this refusal with the one of a route tried after it: a not-found refusal
  // disappears next to a reasoned one; reasoned ones are all kept, the later first.
  Rejection combined_with(Rejection later) &&;

  // Names every refusal kind, e.g. `Rejection([MethodNotAllowed, CustomRejection("x")])`.
  std::string debug_string() const;

 private:
  std::vector<RejectionReason> reasons_;  // empty = not found
};

using Outcome = std::expected<Response, Rejection>;
// A route borrows the request for the duration of its call.
using Route = std::function<Task<Outcome>(const Request&)>;
using Service = std::function<Task<Response>(const Request&)>;
using RejectionHandler = std::function<Task<Response>(const Request&, Rejection)>;

inline std::unexpected<Rejection> reject(Rejection r) { return std::unexpected(std::move(r)); }
inline std::unexpected<Rejection> not_found() { return std::unexpected(Rejection::not_found()); }

// Tries the routes in order; the first reply wins, otherwise the combined refusal.
Route first_of(std::vector<Route> routes);
// Turns every refusal of `route` into a reply.
Service recover(Route route, RejectionHandler handler);
// A service seen as a route that always answers.
Route answer_always(Service service);

// ---- filters used inside routes ----

// Segments of `path` against `pattern` ("/api/streams/{}/edit"): literals compare byte for
// byte, "{}" takes one non-empty segment as it stands (no percent-decoding); one closing "/"
// is tolerated. Returns the "{}" segments, or nullopt when the path does not match.
std::optional<std::vector<std::string_view>> match_path(std::string_view path, std::string_view pattern);
// Path without its leading "/".
std::string_view path_tail(std::string_view path) noexcept;

// nullopt when the method matches, else the method refusal.
std::optional<Rejection> require_method(const Request& req, std::string_view method);
// Refuses a body longer than this route accepts.
std::optional<Rejection> require_body_within(const Request& req, std::size_t limit);

// application/x-www-form-urlencoded pairs ("+" is a space, %XX decoded), in order.
// nullopt for a broken percent escape.
std::optional<std::vector<std::pair<std::string, std::string>>> parse_form(std::string_view text);
// Percent-decoding of one component; nullopt for a broken escape.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space);

// The value of cookie `name` in the request's Cookie headers.
std::optional<std::string> cookie(const Request& req, std::string_view name);

}  // namespace pelorin::http
