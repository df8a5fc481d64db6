/*
 * Reduces an upstream server's text to the few values the archive proxy works with. upstream_base
 * turns a source URL into the folder that resolve_upstream_entry takes together with a line
 * collected by parse_upstream_playlist. The entry that comes back holds a name for viewers and a
 * name for the upstream fetch, or nothing when the line leaves that folder. No function keeps
 * state between calls, and text that cannot be parsed comes back as an error, an empty optional or
 * a default.
 */
#include <algorithm>
#include <cctype>
#include <charconv>
#include <utility>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "runtime/text.hpp"
#include "runtime/time_text.hpp"
#include "viewer/archive_proxy.hpp"
#include "viewer/token_text.hpp"

// What the archive proxy reads of the upstream server's text: source URLs and the
// upstream archive's playlists, with no state of the server.
namespace pelorin::viewer {

namespace {

std::uint16_t effective_port(const boost::urls::url_view& u) {
  if (u.has_port()) return u.port_number();
  return u.scheme_id() == boost::urls::scheme::https ? 443 : 80;
}

bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) ==
                                                std::tolower(static_cast<unsigned char>(y)); });
}

// The viewer's playlist lists the name as a relative reference: it must read as a
// path below the playlist's own folder, never as another scheme ("x:..."), another
// host ("//..."), the server's root ("/...") or a step up ("..").
bool plain_relative_name(std::string_view name) {
  // An empty name never gets here, because the caller refuses a path equal to the base.
  auto ref = boost::urls::parse_relative_ref(name);
  if (!ref || ref->has_authority() || ref->is_path_absolute() || ref->has_query() || ref->has_fragment()) return false;
  // segments() yields percent-decoded text, so "%2e%2e" is refused just like "..". A trailing "/"
  // gives an empty last segment and is refused too.
  for (auto segment : ref->segments())
    if (segment.empty() || segment == "." || segment == "..") return false;
  return true;
}

}  // namespace

std::string upstream_http_url(std::string_view source_url) { return runtime::replace_all(source_url, "hls://", "http://"); }

std::string source_token(std::string_view source_url) {
  std::string_view rest = source_url;
  // The 6 is the length of "token=". From "x.m3u8?token=a&token=b&k=1" the last match leaves
  // "b&k=1", and the cut at "&" gives "b".
  if (auto at = source_url.rfind("token="); at != std::string_view::npos) rest = source_url.substr(at + 6);
  return std::string(rest.substr(0, rest.find('&')));
}

std::expected<std::string, std::string> upstream_base(std::string_view source_url) {
  const std::string text = upstream_http_url(source_url);
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::unexpected(parsed.error().message());
  boost::urls::url u(*parsed);
  u.remove_query();
  std::string path(u.encoded_path());
  if (path.starts_with('/')) {
    // "/live/ch/index.m3u8" becomes "/live/ch"; "/index.m3u8" has its only slash at 0 and becomes
    // an empty path.
    auto slash = path.rfind('/');
    u.set_encoded_path(path.substr(0, slash));
  }
  std::string out(u.buffer());
  while (out.ends_with('/')) out.pop_back();
  return out;
}

std::string mask_token_params(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    auto at = text.find("token=", pos);
    if (at == std::string_view::npos) break;
    at += 6;
    out.append(text.substr(pos, at - pos));
    // The value ends at a character that closes a URL parameter or a piece of log text, so a token
    // inside a longer message is masked without swallowing what follows it.
    std::size_t end = at;
    while (end < text.size() && text[end] != '&' && text[end] != ' ' && text[end] != '\n' && text[end] != '\r' &&
           text[end] != '"' && text[end] != '#')
      ++end;
    if (end > at) out += mask_token(text.substr(at, end - at));
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

UpstreamPlaylist parse_upstream_playlist(std::string_view body) {
  UpstreamPlaylist out;
  std::optional<double> extinf;
  while (!body.empty()) {
    auto nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("#EXT-X-TARGETDURATION:")) {
      std::string_view v = line.substr(22);
      // from_chars accepts no leading "+", so it is taken off here: "+6" reads as 6, while "6.0"
      // stops at the dot and falls back to 5.
      if (v.starts_with('+')) v.remove_prefix(1);
      std::uint32_t value = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
      out.target_duration = (!v.empty() && ec == std::errc() && end == v.data() + v.size()) ? value : 5;
    } else if (line.starts_with("#EXT-X-PROGRAM-DATE-TIME:")) {
      // The window's start is the first dated segment; a later date belongs to a later one.
      if (!out.program_date_time) out.program_date_time = runtime::parse_rfc3339(line.substr(25));
    } else if (line.starts_with("#EXTINF:")) {
      std::string_view v = line.substr(8);
      v = v.substr(0, v.find(','));
      double d = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), d, std::chars_format::fixed);
      // An unreadable #EXTINF also clears the earlier one, so a stale duration never reaches the
      // next segment.
      extinf.reset();
      if (!v.empty() && ec == std::errc() && end == v.data() + v.size() && d > 0 && d <= 3600) extinf = d;
    } else if (line.ends_with(".ts") ||
               (line.find(".ts") != std::string_view::npos && line.find("token=") != std::string_view::npos)) {
      out.segment_lines.emplace_back(line);
      // Pushed together with the line, so both vectors keep the same length. The exchange uses a
      // duration up: a second segment line without its own #EXTINF gets nullopt.
      out.segment_durations.push_back(std::exchange(extinf, std::nullopt));
    }
  }
  return out;
}

std::optional<UpstreamEntry> resolve_upstream_entry(std::string_view base, std::string_view line) {
  // The closing "/" makes relative lines resolve inside the folder and keeps the prefix test
  // exact: base path "/live/ch" does not match "/live/ch2/a.ts".
  const std::string dir = std::string(base) + "/";
  auto b = boost::urls::parse_uri(dir);
  auto r = boost::urls::parse_uri_reference(line);
  if (!b || !r) return std::nullopt;
  boost::urls::url out;
  if (!boost::urls::resolve(*b, *r, out)) return std::nullopt;
  if (!iequals(out.scheme(), b->scheme()) || !iequals(out.encoded_host(), b->encoded_host()) ||
      effective_port(out) != effective_port(*b) || out.encoded_userinfo() != b->encoded_userinfo())
    return std::nullopt;
  const std::string_view path = out.encoded_path();
  const std::string_view prefix = b->encoded_path();
  if (!path.starts_with(prefix) || path.size() == prefix.size()) return std::nullopt;
  UpstreamEntry e;
  e.local_name = std::string(path.substr(prefix.size()));
  if (!plain_relative_name(e.local_name)) return std::nullopt;
  e.source_name = e.local_name;
  if (out.has_query()) e.source_name += "?" + std::string(out.encoded_query());
  return e;
}

}  // namespace pelorin::viewer
