#include "ingest/segment_sniff.hpp"

#include <gtest/gtest.h>

namespace pelorin::ingest {
namespace {

std::vector<std::uint8_t> body(std::size_t n, std::string_view prefix = {}, std::uint8_t fill = 0xAB) {
  std::vector<std::uint8_t> b(n, fill);
  for (std::size_t i = 0; i < prefix.size() && i < n; ++i) b[i] = static_cast<std::uint8_t>(prefix[i]);
  return b;
}

TEST(SegmentSniff, DetectsFormats) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string_view label;
  };
  const Case cases[] = {
      {body(188, "\x47"), "MPEG-TS"},
      {body(187, "\x47"), "Unknown"},
      {body(8, std::string_view("\0\0\0\x18" "ftyp", 8)), "MP4"},
      {body(7, std::string_view("\0\0\0\x18" "fty", 7)), "Unknown"},
      {body(16, std::string_view("\0\0\0\x18" "moof", 8)), "Unknown"},
      {body(4, "\x1A\x45\xDF\xA3"), "WebM"},
      {body(0), "Unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_segment_format(c.bytes), c.label) << c.bytes.size();
}

TEST(SegmentSniff, TextPagesAreNeverMedia) {
  struct Case {
    std::string_view text;
    bool page;
  };
  const Case cases[] = {
      {"<html>", true},
      {"  \r\n\t<?xml version=\"1.0\"?>", true},
      {"\xEF\xBB\xBF<html>", true},
      {"#EXTM3U\n#EXTINF:5,\n", true},
      {"\xEF\xBB\xBF#EXTM3U", true},
      {" #EXTM3U", false},  // not a leading "<", and not starting with the tag
      {"\x47<html>", false},
      {"", false},
      {"    ", false},
  };
  for (const auto& c : cases) {
    const std::vector<std::uint8_t> b(c.text.begin(), c.text.end());
    EXPECT_EQ(is_text_page(b), c.page) << c.text;
  }
}

TEST(SegmentSniff, AcceptanceRules) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    bool accepted;
    const char* why;
  };
  std::string big_html = "<!DOCTYPE html><html>" + std::string(5000, 'x');
  std::string big_playlist = "#EXTM3U\n" + std::string(5000, '#');
  const Case cases[] = {
      {body(188, "\x47"), true, "TS of one packet"},
      {body(187, "\x47"), false, "187 bytes starting with 0x47, under the size rule"},
      {body(7, std::string_view("\0\0\0\x08" "moo", 7)), false, "7 bytes is too small"},
      {body(8, std::string_view("\0\0\0\x08" "moof", 8)), true, "8-byte moof box"},
      {body(8, std::string_view("\0\0\0\x08" "styp", 8)), true, "styp"},
      {body(8, std::string_view("\0\0\0\x08" "mdia", 8)), true, "mdia"},
      {body(1000, std::string_view("\0\0\0\x08" "moov", 8)), false, "moov is not one of the boxes"},
      {body(1001, std::string_view("\0\0\0\x08" "moov", 8)), true, "moov by size"},
      {body(8, "\x1A\x45\xDF\xA3"), true, "WebM"},
      {body(1000), false, "unknown 1000 bytes"},
      {body(1001), true, "unknown 1001 bytes"},
      {std::vector<std::uint8_t>(big_html.begin(), big_html.end()), false, "large HTML page"},
      {std::vector<std::uint8_t>(big_playlist.begin(), big_playlist.end()), false, "large playlist"},
  };
  for (const auto& c : cases) EXPECT_EQ(accept_hls_segment_body(c.bytes, "http://h/s.ts", "ch"), c.accepted) << c.why;
}

}  // namespace
}  // namespace pelorin::ingest
