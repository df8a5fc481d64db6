/*
 * Decides whether a fetched body is plausible media from its leading bytes, with its size as the
 * last resort. accept_hls_segment_body() applies its checks in a fixed order: minimum size, text
 * pages, known signatures, then size alone. The label from detect_segment_format() goes only into
 * its log lines and does not decide acceptance. No state is kept between calls.
 */
#include "ingest/segment_sniff.hpp"

#include <array>
#include <string>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace pelorin::ingest {
namespace {

bool box_at_4(std::span<const std::uint8_t> b, std::string_view type) {
  return b.size() >= 8 && std::string_view(reinterpret_cast<const char*>(b.data()) + 4, 4) == type;
}

bool is_webm(std::span<const std::uint8_t> b) {
  return b.size() >= 4 && b[0] == 0x1A && b[1] == 0x45 && b[2] == 0xDF && b[3] == 0xA3;
}

// Bytes 4..7 as text; bytes outside printable ASCII shown as U+FFFD like a lossy decode.
std::string box_text(std::span<const std::uint8_t> b) {
  std::string out;
  // Reads up to index 7 without a size check, so the caller must know that eight bytes exist;
  // box_at_4() has proved that before the call below.
  for (std::size_t i = 4; i < 8; ++i) {
    const auto c = b[i];
    if (c < 0x80) out.push_back(static_cast<char>(c));
    else out.append("\xEF\xBF\xBD");
  }
  return out;
}

std::string hex_prefix(std::span<const std::uint8_t> b) {
  std::string out;
  const auto n = std::min<std::size_t>(b.size(), 16);
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out.push_back(' ');
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

}  // namespace

std::string_view detect_segment_format(std::span<const std::uint8_t> b) {
  // A whole 188-byte packet is required, since 0x47 alone is just the letter G.
  if (b.size() >= 188 && b[0] == 0x47) return "MPEG-TS";
  if (box_at_4(b, "ftyp")) return "MP4";
  if (is_webm(b)) return "WebM";
  return "Unknown";
}

bool is_text_page(std::span<const std::uint8_t> b) {
  std::size_t i = 0;
  if (b.size() >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) i = 3;
  const auto rest = b.subspan(i);
  // The playlist tag must directly follow the optional byte order mark, while the loop below lets
  // blanks come before "<".
  if (rest.size() >= 7 && std::string_view(reinterpret_cast<const char*>(rest.data()), 7) == "#EXTM3U") return true;
  for (; i < b.size(); ++i) {
    const auto c = b[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') continue;
    return c == '<';
  }
  return false;
}

bool accept_hls_segment_body(std::span<const std::uint8_t> body, std::string_view url, std::string_view name) {
  const auto n = body.size();
  const auto label = detect_segment_format(body);
  if (n < 8) {
    spdlog::debug("Segment too small: {} bytes for {}", n, name);
    return false;
  }
  spdlog::debug("Validating segment {}: {} bytes, detected as {} for {}", url, n, label, name);
  // Error pages and playlists are never media, however large they are.
  if (is_text_page(body)) {
    spdlog::debug("Rejected text body (HTML, XML or playlist) from {} for {}", url, name);
    return false;
  }
  if (n >= 188 && body[0] == 0x47) {
    spdlog::debug("Validated MPEG-TS segment: {} for {}", url, name);
    return true;
  }
  // Wider than the label's test: a body that opens with "moof" is labelled "Unknown" yet accepted
  // here.
  static constexpr std::array<std::string_view, 8> boxes{"ftyp", "styp", "moof", "mdat", "sidx", "mvhd", "trak", "mdia"};
  for (const auto box : boxes) {
    if (box_at_4(body, box)) {
      spdlog::debug("Validated MP4/fMP4 segment: {} (box: {}) for {}", url, box_text(body), name);
      return true;
    }
  }
  if (is_webm(body)) {
    spdlog::debug("Validated WebM segment: {} for {}", url, name);
    return true;
  }
  spdlog::warn("Unknown segment format for {}: {} bytes ({}), starts with: {}", name, n, label, hex_prefix(body));
  // 1,000 bytes are refused, 1,001 accepted and 524,288,000 refused. The warning above is written
  // either way.
  if (n >= 1001 && n < 524288000) {
    spdlog::debug("Accepting segment by size heuristic: {} bytes ({}) for {}", n, label, name);
    return true;
  }
  return false;
}

}  // namespace pelorin::ingest
