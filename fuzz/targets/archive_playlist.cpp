// The upstream archive's playlist as the caching proxy reads it: the first line is
// the channel's source URL, the rest the upstream server's reply. Every segment line
// the proxy keeps must name a file below the upstream archive, and the line the
// viewer then gets must lead back to this server, never to a third host.
#include <string>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "common.hpp"
#include "viewer/archive_proxy.hpp"

using namespace pelorin;

namespace {

bool same_origin(const boost::urls::url_view& a, const boost::urls::url_view& b) {
  return a.scheme() == b.scheme() && a.encoded_host() == b.encoded_host() && a.port() == b.port() &&
         a.encoded_userinfo() == b.encoded_userinfo();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logs();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto nl = text.find('\n');
  const std::string_view source = text.substr(0, nl);
  const std::string_view body = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);

  const std::string token = viewer::source_token(source);
  FUZZ_CHECK(token.find('&') == std::string::npos);
  (void)viewer::mask_token_params(text);

  const auto playlist = viewer::parse_upstream_playlist(body);
  FUZZ_CHECK(playlist.segment_lines.size() == playlist.segment_durations.size());
  for (const auto& d : playlist.segment_durations) FUZZ_CHECK(!d || (*d > 0 && *d <= 3600));

  const auto base = viewer::upstream_base(source);
  if (!base) return 0;
  FUZZ_CHECK(!base->ends_with('/'));
  const std::string dir = *base + "/";
  const auto base_url = boost::urls::parse_uri(dir);
  FUZZ_CHECK(base_url.has_value());

  // Where viewers fetched the playlist from: the proxied lines are relative to it.
  const auto here = boost::urls::parse_uri("http://viewer.test:8080/news/video-1700000000-60.m3u8").value();
  for (const auto& line : playlist.segment_lines) {
    const auto entry = viewer::resolve_upstream_entry(*base, line);
    if (!entry) continue;
    FUZZ_CHECK(!entry->local_name.empty());
    FUZZ_CHECK(entry->local_name.find('?') == std::string::npos);
    FUZZ_CHECK(entry->source_name.starts_with(entry->local_name));

    // The viewer's line, as the proxied playlist lists it.
    const std::string listed = entry->local_name + "?token=abc";
    const auto ref = boost::urls::parse_uri_reference(listed);
    FUZZ_CHECK(ref.has_value());
    boost::urls::url resolved;
    FUZZ_CHECK(boost::urls::resolve(here, *ref, resolved).has_value());
    FUZZ_CHECK(same_origin(resolved, here));
    FUZZ_CHECK(resolved.encoded_path().starts_with("/news/"));

    // The upstream fetch of that line stays on the upstream archive's server.
    const std::string fetch_url = dir + entry->source_name;
    const auto fetched = boost::urls::parse_uri(fetch_url);
    FUZZ_CHECK(fetched.has_value());
    FUZZ_CHECK(same_origin(*fetched, *base_url));
  }
  return 0;
}
