/*
 * Combines routes into a service and supplies the small parsers that routes use. A request goes
 * through first_of, which collects refusals until one route replies, and recover hands what is
 * left to the rejection handler. A Rejection is a list of reasons, the latest route first, and an
 * empty list stands for "not found". The filters return nullopt for "passes" when they check, and
 * for "no result" when they parse.
 */
#include "http/router.hpp"

#include <fmt/format.h>

namespace pelorin::http {

std::string_view to_string(RejectionKind kind) noexcept {
  switch (kind) {
    case RejectionKind::not_found: return "NotFound";
    case RejectionKind::method_not_allowed: return "MethodNotAllowed";
    case RejectionKind::json_body: return "InvalidJsonBody";
    case RejectionKind::custom: return "CustomRejection";
    case RejectionKind::unsupported_media_type: return "UnsupportedMediaType";
    case RejectionKind::missing_header: return "MissingHeader";
    case RejectionKind::invalid_header: return "InvalidHeader";
    case RejectionKind::missing_cookie: return "MissingCookie";
    case RejectionKind::invalid_query: return "InvalidQuery";
    case RejectionKind::body_read: return "BodyReadError";
    case RejectionKind::payload_too_large: return "PayloadTooLarge";
    case RejectionKind::cors_forbidden: return "CorsForbidden";
  }
  return "Unknown";
}

Rejection Rejection::of(RejectionKind kind, std::string message) {
  Rejection r;
  // Not found is kept as an empty list, which is_not_found() and combined_with() rely on; its
  // message is dropped.
  if (kind != RejectionKind::not_found) r.reasons_.push_back({kind, std::move(message)});
  return r;
}

const RejectionReason* Rejection::find(RejectionKind kind) const noexcept {
  // Reasons stand latest first, so the first hit belongs to the route tried last.
  for (const auto& r : reasons_)
    if (r.kind == kind) return &r;
  return nullptr;
}

Rejection Rejection::combined_with(Rejection later) && {
  if (later.reasons_.empty()) return std::move(*this);
  // Older reasons go behind the later ones: [A] combined with [B] gives [B, A].
  later.reasons_.insert(later.reasons_.end(), std::make_move_iterator(reasons_.begin()),
                        std::make_move_iterator(reasons_.end()));
  return later;
}

std::string Rejection::debug_string() const {
  if (reasons_.empty()) return "Rejection(NotFound)";
  std::string out = "Rejection([";
  for (std::size_t i = 0; i < reasons_.size(); ++i) {
    if (i) out += ", ";
    const auto& r = reasons_[i];
    out += to_string(r.kind);
    if (!r.message.empty()) out += fmt::format("({:?})", r.message);
  }
  out += "])";
  return out;
}

Route first_of(std::vector<Route> routes) {
  // The coroutine reads `routes` from the closure itself, so the Route object must outlive the
  // task it returned.
  return [routes = std::move(routes)](const Request& req) -> Task<Outcome> {
    Rejection combined = Rejection::not_found();
    for (const auto& route : routes) {
      Outcome o = co_await route(req);
      if (o) co_return o;
      // A refusal does not stop the search; a reply from a later route discards all that was
      // collected.
      combined = std::move(combined).combined_with(std::move(o.error()));
    }
    co_return std::unexpected(std::move(combined));
  };
}

Service recover(Route route, RejectionHandler handler) {
  return [route = std::move(route), handler = std::move(handler)](const Request& req) -> Task<Response> {
    Outcome o = co_await route(req);
    if (o) co_return std::move(*o);
    co_return co_await handler(req, std::move(o.error()));
  };
}

Route answer_always(Service service) {
  return [service = std::move(service)](const Request& req) -> Task<Outcome> { co_return co_await service(req); };
}

// "/api/streams/7/edit" against "/api/streams/{}/edit" yields "7". The views point into the
// storage of `path`, which must outlive them.
std::optional<std::vector<std::string_view>> match_path(std::string_view path, std::string_view pattern) {
  std::vector<std::string_view> params;
  // A path such as "*" or an empty one matches no pattern, not even an empty pattern.
  if (path.empty() || path.front() != '/') return std::nullopt;
  path.remove_prefix(1);
  if (!pattern.empty() && pattern.front() == '/') pattern.remove_prefix(1);
  while (!pattern.empty()) {
    auto pslash = pattern.find('/');
    std::string_view want = pattern.substr(0, pslash);
    pattern = pslash == std::string_view::npos ? std::string_view{} : pattern.substr(pslash + 1);
    auto slash = path.find('/');
    std::string_view seg = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    if (want == "{}") {
      // "/a/" against "/a/{}" fails here, since the segment after the slash is empty.
      if (seg.empty()) return std::nullopt;
      params.push_back(seg);
    } else if (seg != want) {
      return std::nullopt;
    }
    // The path ran out before the pattern did.
    if (slash == std::string_view::npos && !pattern.empty()) return std::nullopt;
  }
  // "/a/" against "/a" leaves nothing and matches; "/a//" leaves "/" and does not.
  if (!path.empty()) return std::nullopt;  // further segments (a lone closing "/" leaves it empty)
  return params;
}

std::string_view path_tail(std::string_view path) noexcept {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return path;
}

std::optional<Rejection> require_method(const Request& req, std::string_view method) {
  if (req.method == method) return std::nullopt;
  return Rejection::method_not_allowed();
}

std::optional<Rejection> require_body_within(const Request& req, std::size_t limit) {
  // The limit itself is still accepted: 100 bytes pass a limit of 100, 101 do not.
  if (req.body.size() <= limit) return std::nullopt;
  return Rejection::of(RejectionKind::payload_too_large,
                       fmt::format("body of {} bytes exceeds the limit of {} bytes", req.body.size(), limit));
}

namespace {
int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Outside the range 0 to 15, so the caller can tell a bad digit from a zero.
  return -1;
}

std::string_view trim(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
}  // namespace

std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // An escape needs three characters from the percent sign on, so "%4" at the end of the text
      // is refused before reading past it.
      if (text.size() - i < 3) return std::nullopt;
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2F" gives 2 * 16 + 15 = 47, the slash.
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Skips the two digits; the loop's own step passes the percent sign.
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<std::vector<std::pair<std::string, std::string>>> parse_form(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    auto amp = text.find('&');
    std::string_view part = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    // Doubled or trailing ampersands add no pair: "a=1&&b" gives ("a", "1") and ("b", "").
    if (part.empty()) continue;
    auto eq = part.find('=');
    // Splitting comes before decoding, so an encoded "%26" or "%3D" stays data and separates
    // nothing.
    auto key = percent_decode(part.substr(0, eq), true);
    auto value = percent_decode(eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1), true);
    // One broken escape refuses the whole text, including pairs already read.
    if (!key || !value) return std::nullopt;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

std::optional<std::string> cookie(const Request& req, std::string_view name) {
  // A request may carry several Cookie fields; they are searched in arrival order and the first
  // match wins.
  for (std::string_view line : req.headers.get_all("cookie")) {
    while (!line.empty()) {
      auto semi = line.find(';');
      std::string_view pair = trim(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view{} : line.substr(semi + 1);
      auto eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      // Cookie names compare byte for byte, unlike header names.
      if (trim(pair.substr(0, eq)) != name) continue;
      std::string_view value = trim(pair.substr(eq + 1));
      // At least two characters are required, or a lone quote would count as both the opening and
      // the closing one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

}  // namespace pelorin::http
