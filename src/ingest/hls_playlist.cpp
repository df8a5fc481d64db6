/*
 * Turns playlist text into a master or media playlist, picks one variant of a master, and makes
 * absolute URLs from the URIs found. The parser goes through the lines once: tags collect in a
 * pending variant or segment, and the next URI line completes it. Numbers that overflow fail the
 * whole playlist, except in a resolution, while text that is no number falls back to a default or
 * NaN. The functions keep no state between calls.
 */
#include "ingest/hls_playlist.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "runtime/fixed_digits.hpp"

namespace pelorin::ingest {
namespace {

using runtime::fixed_digits;

// Half the span of the clock type either side of 1970 (years 1824 to 2116): any two such
// dates, or one and the clock, can be subtracted without overflow.
constexpr std::chrono::seconds kPdtRange{std::chrono::duration_cast<std::chrono::seconds>(SysTime::duration::max()) / 2};

// Returns a view into the same text, so it is valid only as long as the caller's buffer.
std::string_view trim(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// A number that was read, was not a number (nullopt), or does not fit its type.
template <class T>
struct Number {
  std::optional<T> value;
  // Kept apart from a missing value because callers treat them differently: a missing number gets
  // a default, an overflowing one can fail the playlist.
  bool out_of_range = false;
};

// Reads leading digits and ignores what follows: "12abc" gives 12. A sign is not accepted, so "-1"
// gives no value.
Number<std::uint64_t> read_u64(std::string_view s) {
  s = trim(s);
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) return {std::nullopt, true};
  if (ec != std::errc{} || p == s.data()) return {};
  return {v};
}

// The text as a double: NaN when it is no number, out of range when it overflows.
Number<double> read_double(std::string_view s) {
  s = trim(s);
  // `strtod` needs a terminated string, which a view into the playlist is not.
  std::string buf(s);
  char* end = nullptr;
  const double d = std::strtod(buf.c_str(), &end);
  // NaN is stored as a value, so whenever `out_of_range` is false a value is present. The callers
  // rely on this when they dereference it.
  if (buf.empty() || end == buf.c_str()) return {std::numeric_limits<double>::quiet_NaN()};
  if (std::isinf(d)) return {std::nullopt, true};
  return {d};
}

// Quotes at most 64 bytes of the value, so a huge line in a playlist cannot blow up the message.
std::string out_of_range(std::string_view tag, std::string_view value) {
  return fmt::format("{} value out of range: {}", tag, trim(value).substr(0, 64));
}

// KEY=VALUE,KEY="quoted, value",... -> value of one key.
std::optional<std::string_view> attribute(std::string_view list, std::string_view key) {
  // Each round reads one pair and moves `i` behind its comma; the first exact, case-sensitive
  // match wins. In `A="x,y",B=2` the quoted comma does not split, so B is found with value 2. The
  // result is a view into `list`, without quotes.
  std::size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && (list[i] == ' ' || list[i] == ',')) ++i;
    const auto eq = list.find('=', i);
    if (eq == std::string_view::npos) return std::nullopt;
    const auto name = trim(list.substr(i, eq - i));
    std::size_t v = eq + 1;
    std::string_view value;
    if (v < list.size() && list[v] == '"') {
      const auto close = list.find('"', v + 1);
      // A quote that is never closed takes the rest of the list as its value.
      const auto stop = close == std::string_view::npos ? list.size() : close;
      value = list.substr(v + 1, stop - v - 1);
      i = close == std::string_view::npos ? list.size() : close + 1;
      const auto comma = list.find(',', i);
      i = comma == std::string_view::npos ? list.size() : comma + 1;
    } else {
      const auto comma = list.find(',', v);
      const auto stop = comma == std::string_view::npos ? list.size() : comma;
      value = trim(list.substr(v, stop - v));
      i = comma == std::string_view::npos ? list.size() : comma + 1;
    }
    if (name == key) return value;
  }
  return std::nullopt;
}

// "1920x1080" gives 1920 and 1080. A part that is missing or over 32 bits gives no resolution, and
// the playlist is still accepted.
std::optional<Resolution> read_resolution(std::string_view s) {
  const auto x = s.find_first_of("xX");
  if (x == std::string_view::npos) return std::nullopt;
  const auto w = read_u64(s.substr(0, x)).value;
  const auto h = read_u64(s.substr(x + 1)).value;
  if (!w || !h || *w > 0xFFFFFFFFu || *h > 0xFFFFFFFFu) return std::nullopt;
  return Resolution{static_cast<std::uint32_t>(*w), static_cast<std::uint32_t>(*h)};
}

// Characters a URI reference may hold as they are; others get percent-encoded so that
// references with blanks or non-ASCII bytes still resolve.
bool uri_char_ok(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  // '%' is let through so that "%20" in a reference is not encoded a second time.
  return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string encode_loose(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    // Without the unsigned cast a byte over 0x7F could be negative and index outside `hex`. Byte
    // 0xC3 becomes "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if (uri_char_ok(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace

std::optional<SysTime> parse_program_date_time(std::string_view s) {
  s = trim(s);
  int y, mo, d, h, mi, se;
  // The length test stands before the first direct index, so none of the fixed positions up to the
  // seconds is read past the end.
  if (!fixed_digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !fixed_digits(s, 5, 2, mo) ||
      s[7] != '-' || !fixed_digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !fixed_digits(s, 11, 2, h) || s[13] != ':' || !fixed_digits(s, 14, 2, mi) || s[16] != ':' ||
      !fixed_digits(s, 17, 2, se))
    return std::nullopt;
  // Second 60 is allowed for leap seconds. The seconds are added as a plain duration, so 23:59:60
  // becomes midnight of the next day.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  std::size_t i = 19;
  std::int64_t nanos = 0;
  if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
    ++i;
    int n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits after the ninth are read but dropped, so the fraction is cut, not rounded. For
      // ".25" two digits are kept and seven multiplications give 250,000,000 ns.
      if (n < 9) {
        nanos = nanos * 10 + (s[i] - '0');
        ++n;
      }
      ++i;
    }
    if (n == 0) return std::nullopt;
    for (; n < 9; ++n) nanos *= 10;
  }
  // A time without a zone is taken as UTC.
  std::int64_t offset_s = 0;
  if (i < s.size()) {
    if (s[i] == 'Z' || s[i] == 'z') {
      ++i;
    } else if (s[i] == '+' || s[i] == '-') {
      const int sign = s[i] == '-' ? -1 : 1;
      ++i;
      int oh = 0, om = 0;
      if (!fixed_digits(s, i, 2, oh)) return std::nullopt;
      i += 2;
      // The colon and the minutes are optional: "+02", "+0200" and "+02:00" mean the same.
      if (i < s.size() && s[i] == ':') ++i;
      if (i < s.size()) {
        if (!fixed_digits(s, i, 2, om)) return std::nullopt;
        i += 2;
      }
      if (oh > 23 || om > 59) return std::nullopt;
      offset_s = sign * (oh * 3600 + om * 60);
    } else {
      return std::nullopt;
    }
  }
  if (i != s.size()) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(mo)},
                                        std::chrono::day{static_cast<unsigned>(d)}};
  // Refuses days the month does not have, which the plain 1 to 31 test lets through.
  if (!ymd.ok()) return std::nullopt;
  // The offset is subtracted to reach UTC: 10:00 at +02:30 is 07:30. The sum stays in whole
  // seconds until the range is checked, so the conversion to the clock's finer unit cannot
  // overflow.
  const auto secs = std::chrono::sys_days{ymd}.time_since_epoch() + std::chrono::hours{h} +
                    std::chrono::minutes{mi} + std::chrono::seconds{se} - std::chrono::seconds{offset_s};
  // Outside the range the program can date (and subtract from the clock), a date is absent.
  if (secs < -kPdtRange || secs > kPdtRange) return std::nullopt;
  return SysTime{std::chrono::duration_cast<SysTime::duration>(secs + std::chrono::nanoseconds{nanos})};
}

std::expected<Playlist, std::string> parse_playlist(std::string_view body) {
  if (starts_with(body, "\xEF\xBB\xBF")) body.remove_prefix(3);
  const auto start = body.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos || !starts_with(body.substr(start), "#EXTM3U"))
    return std::unexpected(std::string("playlist does not start with #EXTM3U"));
  body.remove_prefix(start + 7);

  MasterPlaylist master;
  MediaPlaylist media;
  bool is_master = false;
  std::optional<VariantStream> pending_variant;
  MediaSegmentEntry pending;
  bool have_extinf = false;

  std::size_t pos = 0;
  // A last line without a newline sets `pos` to size() + 1, which ends the loop. Text ending in a
  // newline gives one more, empty line, which is skipped.
  while (pos <= body.size()) {
    const auto nl = body.find('\n', pos);
    const auto raw = body.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? body.size() + 1 : nl + 1;
    const auto line = trim(raw);
    if (line.empty()) continue;
    if (line.front() == '#') {
      if (!starts_with(line, "#EXT")) continue;  // comment
      const auto colon = line.find(':');
      const auto tag = line.substr(0, colon);
      const auto value = colon == std::string_view::npos ? std::string_view{} : line.substr(colon + 1);
      if (tag == "#EXT-X-STREAM-INF") {
        // One such tag makes the whole result a master playlist; segments collected besides are
        // dropped at the end.
        is_master = true;
        VariantStream v;
        if (auto bw = attribute(value, "BANDWIDTH")) {
          const auto n = read_u64(*bw);
          if (n.out_of_range) return std::unexpected(out_of_range("BANDWIDTH", *bw));
          v.bandwidth = n.value.value_or(0);
        }
        if (auto res = attribute(value, "RESOLUTION")) v.resolution = read_resolution(*res);
        pending_variant = std::move(v);
      } else if (tag == "#EXT-X-TARGETDURATION") {
        // Some packagers write "6.0"; whole seconds are what counts.
        const auto n = read_double(value);
        if (n.out_of_range || (n.value && *n.value >= 18446744073709551616.0))
          return std::unexpected(out_of_range("EXT-X-TARGETDURATION", value));
        // The limit above is 2^64, since converting a larger double to the integer is undefined.
        // "6.9" becomes 6; NaN, zero and negative values become 0.
        const double f = *n.value;
        media.target_duration = std::isfinite(f) && f > 0 ? static_cast<std::uint64_t>(f) : 0;
      } else if (tag == "#EXT-X-MEDIA-SEQUENCE") {
        const auto n = read_u64(value);
        if (n.out_of_range) return std::unexpected(out_of_range("EXT-X-MEDIA-SEQUENCE", value));
        media.media_sequence = n.value.value_or(0);
      } else if (tag == "#EXTINF") {
        const auto comma = value.find(',');
        const auto n = read_double(value.substr(0, comma));
        // Checked as a double first, because narrowing a value beyond the float range is
        // undefined.
        if (n.out_of_range || (n.value && std::isfinite(*n.value) &&
                               std::fabs(*n.value) > static_cast<double>(std::numeric_limits<float>::max())))
          return std::unexpected(out_of_range("EXTINF", value.substr(0, comma)));
        pending.duration = static_cast<float>(*n.value);
        have_extinf = true;
      } else if (tag == "#EXT-X-PROGRAM-DATE-TIME") {
        // A date that cannot be read leaves the segment without one, rather than failing the
        // playlist.
        pending.program_date_time = parse_program_date_time(value);
      } else if (tag == "#EXT-X-DISCONTINUITY") {
        pending.discontinuity = true;
      } else if (tag == "#EXT-X-ENDLIST") {
        media.end_list = true;
      }
      continue;
    }
    // A URI line.
    if (pending_variant) {
      pending_variant->uri = std::string(line);
      master.variants.push_back(std::move(*pending_variant));
      // A moved-from optional still holds a value, so without the reset each later URI line would
      // be taken for a variant.
      pending_variant.reset();
      continue;
    }
    if (!have_extinf) pending.duration = 0.0f;
    pending.uri = std::string(line);
    media.segments.push_back(std::move(pending));
    // A fresh entry is needed because the move leaves plain members as they were; the
    // discontinuity flag would otherwise pass to the next segment.
    pending = MediaSegmentEntry{};
    have_extinf = false;
  }
  if (is_master) return Playlist{std::move(master)};
  return Playlist{std::move(media)};
}

// Picks the middle variant by bandwidth, the upper one for an even count: of 800, 2000, 5000 and
// 8000, index 2 gives 5000. Equal bandwidths keep playlist order.
std::expected<VariantStream, std::string> select_variant(const std::vector<VariantStream>& variants) {
  if (variants.empty()) return std::unexpected(std::string("No variants found in master playlist"));
  std::vector<const VariantStream*> sorted;
  sorted.reserve(variants.size());
  for (const auto& v : variants) sorted.push_back(&v);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const VariantStream* a, const VariantStream* b) { return a->bandwidth < b->bandwidth; });
  return *sorted[sorted.size() / 2];
}

std::expected<std::string, std::string> resolve_segment_url(std::string_view base, std::string_view reference) {
  // The parsed URLs are views into `base_text` and `ref_text`, so both strings must live until the
  // join is done.
  const std::string base_text = encode_loose(base);
  auto b = boost::urls::parse_absolute_uri(base_text);
  if (!b) return std::unexpected(fmt::format("invalid base URL: {}", b.error().message()));
  // Absolute references are returned exactly as written, without encoding, but the base has
  // already been parsed, so a bad base fails here too.
  if (starts_with(reference, "http://") || starts_with(reference, "https://")) return std::string(reference);
  const std::string ref_text = encode_loose(reference);
  auto r = boost::urls::parse_uri_reference(ref_text);
  if (!r) return std::unexpected(fmt::format("invalid URL reference: {}", r.error().message()));
  boost::urls::url out;
  auto rv = boost::urls::resolve(*b, *r, out);
  if (!rv) return std::unexpected(fmt::format("cannot join URL: {}", rv.error().message()));
  return std::string(out.buffer());
}

// Resolving "./" drops the last path part and the query: a path of /live/a.m3u8?x=1 becomes
// /live/.
std::expected<std::string, std::string> playlist_base_url(std::string_view playlist_url) {
  return resolve_segment_url(playlist_url, "./");
}

}  // namespace pelorin::ingest
