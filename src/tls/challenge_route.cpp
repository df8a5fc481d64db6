/*
 * Answers challenge requests with the content of one file below the webroot. acme_challenge_route
 * puts the settings getter and the webroot into a shared constant record, and its handler filters
 * by path, method and settings before it passes the name to serve_challenge. That coroutine looks
 * at the settings again, checks the name, reads the file through spawn_blocking and builds the
 * reply. A refused method gets its own rejection; the other refusals end in http::not_found().
 */
#include "tls/challenge_route.hpp"

#include <clocale>
#include <cwctype>
#include <locale.h>

#include <algorithm>
#include <array>
#include <utility>

#include <spdlog/spdlog.h>

#include "runtime/blocking.hpp"
#include "runtime/utf8.hpp"
#include "tls/webroot.hpp"

namespace pelorin::tls {

namespace {

// Non-ASCII code points of the general categories Nd, Nl and No.
constexpr std::pair<char32_t, char32_t> kNumberRanges[] = {
    {0xB2, 0xB3}, {0xB9, 0xB9}, {0xBC, 0xBE}, {0x660, 0x669}, {0x6F0, 0x6F9},
    {0x7C0, 0x7C9}, {0x966, 0x96F}, {0x9E6, 0x9EF}, {0x9F4, 0x9F9}, {0xA66, 0xA6F},
    {0xAE6, 0xAEF}, {0xB66, 0xB6F}, {0xB72, 0xB77}, {0xBE6, 0xBF2}, {0xC66, 0xC6F},
    {0xC78, 0xC7E}, {0xCE6, 0xCEF}, {0xD58, 0xD5E}, {0xD66, 0xD78}, {0xDE6, 0xDEF},
    {0xE50, 0xE59}, {0xED0, 0xED9}, {0xF20, 0xF33}, {0x1040, 0x1049}, {0x1090, 0x1099},
    {0x1369, 0x137C}, {0x16EE, 0x16F0}, {0x17E0, 0x17E9}, {0x17F0, 0x17F9}, {0x1810, 0x1819},
    {0x1946, 0x194F}, {0x19D0, 0x19DA}, {0x1A80, 0x1A89}, {0x1A90, 0x1A99}, {0x1B50, 0x1B59},
    {0x1BB0, 0x1BB9}, {0x1C40, 0x1C49}, {0x1C50, 0x1C59}, {0x2070, 0x2070}, {0x2074, 0x2079},
    {0x2080, 0x2089}, {0x2150, 0x2182}, {0x2185, 0x2189}, {0x2460, 0x249B}, {0x24EA, 0x24FF},
    {0x2776, 0x2793}, {0x2CFD, 0x2CFD}, {0x3007, 0x3007}, {0x3021, 0x3029}, {0x3038, 0x303A},
    {0x3192, 0x3195}, {0x3220, 0x3229}, {0x3248, 0x324F}, {0x3251, 0x325F}, {0x3280, 0x3289},
    {0x32B1, 0x32BF}, {0xA620, 0xA629}, {0xA6E6, 0xA6EF}, {0xA830, 0xA835}, {0xA8D0, 0xA8D9},
    {0xA900, 0xA909}, {0xA9D0, 0xA9D9}, {0xA9F0, 0xA9F9}, {0xAA50, 0xAA59}, {0xABF0, 0xABF9},
    {0xFF10, 0xFF19}, {0x10107, 0x10133}, {0x10140, 0x10178}, {0x1018A, 0x1018B}, {0x102E1, 0x102FB},
    {0x10320, 0x10323}, {0x10341, 0x10341}, {0x1034A, 0x1034A}, {0x103D1, 0x103D5}, {0x104A0, 0x104A9},
    {0x10858, 0x1085F}, {0x10879, 0x1087F}, {0x108A7, 0x108AF}, {0x108FB, 0x108FF}, {0x10916, 0x1091B},
    {0x109BC, 0x109BD}, {0x109C0, 0x109CF}, {0x109D2, 0x109FF}, {0x10A40, 0x10A48}, {0x10A7D, 0x10A7E},
    {0x10A9D, 0x10A9F}, {0x10AEB, 0x10AEF}, {0x10B58, 0x10B5F}, {0x10B78, 0x10B7F}, {0x10BA9, 0x10BAF},
    {0x10CFA, 0x10CFF}, {0x10D30, 0x10D39}, {0x10E60, 0x10E7E}, {0x10F1D, 0x10F26}, {0x10F51, 0x10F54},
    {0x10FC5, 0x10FCB}, {0x11052, 0x1106F}, {0x110F0, 0x110F9}, {0x11136, 0x1113F}, {0x111D0, 0x111D9},
    {0x111E1, 0x111F4}, {0x112F0, 0x112F9}, {0x11450, 0x11459}, {0x114D0, 0x114D9}, {0x11650, 0x11659},
    {0x116C0, 0x116C9}, {0x11730, 0x1173B}, {0x118E0, 0x118F2}, {0x11950, 0x11959}, {0x11C50, 0x11C6C},
    {0x11D50, 0x11D59}, {0x11DA0, 0x11DA9}, {0x11FC0, 0x11FD4}, {0x12400, 0x1246E}, {0x16A60, 0x16A69},
    {0x16AC0, 0x16AC9}, {0x16B50, 0x16B59}, {0x16B5B, 0x16B61}, {0x16E80, 0x16E96}, {0x1D2E0, 0x1D2F3},
    {0x1D360, 0x1D378}, {0x1D7CE, 0x1D7FF}, {0x1E140, 0x1E149}, {0x1E2F0, 0x1E2F9}, {0x1E8C7, 0x1E8CF},
    {0x1E950, 0x1E959}, {0x1EC71, 0x1ECAB}, {0x1ECAD, 0x1ECAF}, {0x1ECB1, 0x1ECB4}, {0x1ED01, 0x1ED2D},
    {0x1ED2F, 0x1ED3D}, {0x1F100, 0x1F10C}, {0x1FBF0, 0x1FBF9},
};

// A binary search that needs the table sorted and free of overlaps. upper_bound finds the first
// range starting after c, so only the range before it can hold c. For 0x665 that is 0x660 to
// 0x669, a match; for 0xBF it is 0xBC to 0xBE, which ends too early. A c below the first range has
// no predecessor, hence the test against begin.
bool is_number(char32_t c) {
  auto it = std::upper_bound(std::begin(kNumberRanges), std::end(kNumberRanges), c,
                             [](char32_t v, const auto& r) { return v < r.first; });
  return it != std::begin(kNumberRanges) && c <= std::prev(it)->second;
}

// glibc's C.UTF-8 "alpha" class is Unicode's Alphabetic property (plus digits).
bool is_alphabetic(char32_t c) {
  // Created once on first use and kept for the life of the process, so the result does not depend
  // on the global locale. If the locale cannot be created, is_alphabetic is false for everything,
  // and of the non-ASCII characters only those in kNumberRanges still pass.
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return utf8 != static_cast<locale_t>(0) && ::iswalpha_l(static_cast<wint_t>(c), utf8);
}

bool passes(char32_t c) {
  // ASCII is decided here alone, so no locale can let through a dot, slash, space or control
  // character.
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  }
  return is_alphabetic(c) || is_number(c);
}

// Looks at the configured ports only; it does not test whether a listener is up.
bool port80(const config::Settings& s) { return s.admin_port == 80 || s.stream_port == 80; }

// The first 50 bytes, never cutting a character in two.
std::string preview(const std::string& content) {
  if (content.size() <= 50) return content;
  // Bytes of the form 10xxxxxx continue a character, so the cut moves back to a lead byte. With a
  // three-byte character at offsets 49 to 51, offset 50 is a continuation and the cut becomes 49,
  // dropping the character whole. Index 50 exists because shorter content has already returned.
  std::size_t cut = 50;
  while (cut > 0 && (static_cast<unsigned char>(content[cut]) & 0xC0) == 0x80) --cut;
  return content.substr(0, cut) + "...";
}

struct ChallengeRoute {
  std::function<config::SettingsPtr()> settings;
  std::filesystem::path webroot;
};

// Both parameters are taken by value, so the coroutine owns them while it waits for the file read.
http::Task<http::Outcome> serve_challenge(std::shared_ptr<const ChallengeRoute> route, std::string name) {
  spdlog::debug("🔒 ACME challenge request for file: {}", name);
  // One snapshot serves the whole call, including the log level read after the wait, even if the
  // settings change meanwhile.
  const config::SettingsPtr s = route->settings();
  if (!s->letsencrypt_status) {
    spdlog::warn("ACME challenge request denied - Let's Encrypt disabled in settings");
    co_return http::not_found();
  }
  if (!port80(*s)) {
    spdlog::warn("ACME challenge request denied - no server on port 80");
    co_return http::not_found();
  }
  // The length limit counts bytes, not characters: 255 pass and 256 do not. The empty name must be
  // refused here because is_valid_challenge_filename accepts it. Two dots are refused anywhere, so
  // "a..b" fails as well.
  if (name.empty() || name.size() > 255 || name.find("..") != std::string::npos ||
      name.find('/') != std::string::npos || name.find('\\') != std::string::npos) {
    spdlog::warn("🚫 ACME challenge: Invalid filename blocked: {}", name);
    co_return http::not_found();
  }
  if (!is_valid_challenge_filename(name)) {
    spdlog::warn("🚫 ACME challenge: Filename contains invalid characters: {}", name);
    co_return http::not_found();
  }
  const std::filesystem::path dir = route->webroot / ".well-known" / "acme-challenge";
  // Normalising works on the text alone and resolves no symbolic links. The comparison below goes
  // component by component, so "/tmp/acme" is no prefix of "/tmp/acme-old/x". The webroot has to
  // be in normal form without a trailing slash, or its components will not match and each request
  // is declined.
  const std::filesystem::path file = (dir / name).lexically_normal();
  // A last guard: the checks above already keep the name inside the folder.
  if (std::mismatch(route->webroot.begin(), route->webroot.end(), file.begin(), file.end()).first !=
      route->webroot.end()) {
    spdlog::error("🚫 ACME challenge: Path traversal attempt blocked: {}", name);
    co_return http::not_found();
  }
  // The job captures copies of the path and the name, so it does not depend on this coroutine's
  // variables.
  auto read_job = [webroot = route->webroot, name] { return read_challenge_file(webroot, name); };
  auto read = co_await runtime::spawn_blocking(std::move(read_job));
  if (!read) {
    switch (read.error().kind) {
      case ChallengeReadError::no_directory:
        spdlog::debug("ACME webroot directory does not exist: {}", dir.string());
        break;
      case ChallengeReadError::unsafe:
        spdlog::warn("🚫 ACME challenge: webroot refused: {}", read.error().text);
        break;
      case ChallengeReadError::unreadable:
        spdlog::debug("ACME challenge file not found: {} (error: {})", name, read.error().text);
        // Only a miss on a name of exactly 43 bytes is raised to info level; other misses stay at
        // debug.
        if (name.size() == 43) {
          spdlog::info("🔍 Let's Encrypt challenge file not found: {}", name);
          spdlog::info("   Check that certbot has created the file in {}", dir.string());
        }
        break;
    }
    co_return http::not_found();
  }
  // The size and the preview have to be taken before the text is moved into the reply below.
  spdlog::info("✅ Serving ACME challenge file: {} (size: {} bytes)", name, read->size());
  if (s->log_level == "debug") spdlog::debug("ACME challenge content preview: {}", preview(*read));
  http::Response reply = http::Response::text(200, std::move(*read), "text/plain; charset=utf-8");
  // Keeps caches from answering a later request with an old copy of the file.
  reply.headers.set("cache-control", "no-cache, no-store, must-revalidate");
  reply.headers.set("X-ACME-Challenge", "served");
  co_return reply;
}

}  // namespace

bool is_valid_challenge_filename(std::string_view name) {
  for (std::size_t pos = 0; pos < name.size();) {
    const std::size_t len = runtime::utf8_sequence_length(name, pos);
    // A length of 0 marks a malformed sequence. Returning at once also keeps the loop from
    // standing still, since pos moves on by len.
    if (len == 0 || !passes(runtime::utf8_code_point(name, pos, len))) return false;
    pos += len;
  }
  return true;
}

http::Route acme_challenge_route(std::function<config::SettingsPtr()> settings, std::filesystem::path webroot) {
  auto route = std::make_shared<const ChallengeRoute>(ChallengeRoute{std::move(settings), std::move(webroot)});
  // The handler is itself a coroutine, and its capture lives in the closure rather than in the
  // coroutine's frame, so the closure and req must outlive the call. serve_challenge receives its
  // own copies of the route and the name.
  return [route](const http::Request& req) -> http::Task<http::Outcome> {
    auto params = http::match_path(req.path, "/.well-known/acme-challenge/{}");
    // The router lets a closing "/" pass; a challenge is only ever a plain file name.
    if (!params || req.path.ends_with('/')) co_return http::not_found();
    // The method is checked after the path, so a POST to some other path is declined and stays
    // open to other routes; only a challenge path is refused for its method.
    if (auto refused = http::require_method(req, "GET")) co_return http::reject(std::move(*refused));
    const config::SettingsPtr s = route->settings();
    if (!s->letsencrypt_status || !port80(*s)) {
      spdlog::debug("ACME challenge DISABLED - letsencrypt_status={}, port_80={}", s->letsencrypt_status, port80(*s));
      co_return http::not_found();
    }
    co_return co_await serve_challenge(route, std::string((*params)[0]));
  };
}

}  // namespace pelorin::tls
