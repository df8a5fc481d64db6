#include "ingest/source_url.hpp"

#include <gtest/gtest.h>

namespace pelorin::ingest {
namespace {

TEST(NormalizeSourceUrl, MapsSchemes) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"hls://a.example/live/index.m3u8", "http://a.example/live/index.m3u8"},
      {"hlss://a.example/live/index.m3u8?x=1", "https://a.example/live/index.m3u8?x=1"},
      {"tshttp://10.0.0.1:8080/stream", "http://10.0.0.1:8080/stream"},
      {"tshttps://h/s", "https://h/s"},
      {"dash://h/manifest.mpd", "http://h/manifest.mpd"},
      {"dashs://h/manifest.mpd", "https://h/manifest.mpd"},
      {"http://h/x", "http://h/x"},
      {"https://h/x", "https://h/x"},
      {"rtmp://h/x", "rtmp://h/x"},
      {"", ""},
      // Later occurrences are mapped as well.
      {"http://h/p?next=hls://other/x", "http://h/p?next=http://other/x"},
      {"hls://a/?b=dashs://c&d=tshttps://e", "http://a/?b=https://c&d=https://e"},
      // Case-sensitive.
      {"HLS://h/x", "HLS://h/x"},
      {"Hlss://h/x", "Hlss://h/x"},
      // The replacements chain.
      {"tshls://h/x", "http://h/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_source_url(c.in), c.out) << c.in;
}

TEST(MaskUrlPasswords, HidesOnlyThePassword) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"http://user:secret@h/x", "http://user:***@h/x"},
      {"hls://u:p@h:8080/live/index.m3u8?token=1", "hls://u:***@h:8080/live/index.m3u8?token=1"},
      {"https://:only@h/", "https://:***@h/"},
      {"http://user@h/x", "http://user@h/x"},
      {"http://h/x?mail=a@b", "http://h/x?mail=a@b"},
      {"http://h/path@x", "http://h/path@x"},
      {"no url here", "no url here"},
      {"", ""},
      {"://u:p@h", "://u:p@h"},
      // Passwords holding '@' and ':' up to the last '@' of the authority.
      {"http://u:p@ss:w@h/x", "http://u:***@h/x"},
      // Inside error texts, more than once.
      {"Failed to connect to http://a:b@h1/x: refused; retry tshttp://c:d@h2/y",
       "Failed to connect to http://a:***@h1/x: refused; retry tshttp://c:***@h2/y"},
      {"url 'http://a:b@h'", "url 'http://a:***@h'"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_url_passwords(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace pelorin::ingest
