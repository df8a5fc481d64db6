/*
 * Turns DASH manifest text into a list of absolute segment URLs by plain text search, with no XML
 * tree built. Attribute lookups narrow a view of the text, cut out the quoted value and decode its
 * entities before any number or duration is read. The parser tries template, list and lone base
 * address in that order, and the first form that yields references ends the work. Each form runs
 * its references through the same URL resolver, which expects a base ending in "/", as the base
 * URL helper produces. No state is kept between calls.
 */
#include "ingest/mpd.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "runtime/saturating.hpp"
#include "runtime/text.hpp"

namespace pelorin::ingest {
namespace {

// Compares characters directly, so negative char values are fine here, which std::isspace does not
// accept.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Expects a code point up to 0x10FFFF that is no surrogate; decode_xml_entities checks this before
// calling. The lead byte carries the top bits and each following byte six more: 0x20AC becomes E2
// 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Position just after name="  where name is preceded by white space or starts the text.
std::size_t find_attribute(std::string_view text, std::string_view name) {
  const std::string needle = std::string(name) + "=\"";
  std::size_t from = 0;
  for (;;) {
    const auto hit = text.find(needle, from);
    if (hit == std::string_view::npos) return std::string_view::npos;
    // Without the white space test, a search for "d" would stop inside id="7" and return the wrong
    // value. A rejected hit moves the search on by one character, so a later, free-standing
    // attribute is still found.
    if (hit == 0 || is_space(text[hit - 1])) return hit + needle.size();
    from = hit + 1;
  }
}

// The view returned points into the caller's text and is still encoded. A value whose closing
// quote is absent counts as no attribute at all.
std::optional<std::string_view> raw_attribute(std::string_view text, std::string_view name) {
  const auto start = find_attribute(text, name);
  if (start == std::string_view::npos) return std::nullopt;
  const auto end = text.find('"', start);
  if (end == std::string_view::npos) return std::nullopt;
  return text.substr(start, end - start);
}

// Takes decimal digits with at most one leading "+". Empty text, a lone "+", white space or any
// other character gives nothing rather than a partial number.
std::optional<std::uint64_t> read_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so v * 10 + d cannot wrap. With v at 1844674407370955161 a next
    // digit of 5 still fits and gives the 64-bit maximum, while 6 is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<std::int64_t> read_signed(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (neg ? 1u : 0u)) return std::nullopt;
  }
  // The lowest 64-bit value is returned by name because its magnitude has no positive signed
  // counterpart to negate.
  if (neg) return v == static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
                      ? std::numeric_limits<std::int64_t>::min()
                      : -static_cast<std::int64_t>(v);
  return static_cast<std::int64_t>(v);
}

// Missing and unreadable attributes both come back as nothing, so a caller's value_or default
// covers both. An explicit "0" is a value and does not trigger the default.
std::optional<std::uint64_t> unsigned_attribute(std::string_view element, std::string_view name) {
  const auto v = extract_xml_attribute(element, name);
  if (!v) return std::nullopt;
  return read_unsigned(*v);
}

// Rounds down to whole milliseconds: 96000 at timescale 48000 gives 2000, and 1 at timescale 3
// gives 333. A timescale of 0 is handled through floating point: 0 / 0 is NaN and gives 0, any
// other value becomes infinite and gives the 32-bit maximum. The range checks must come before the
// cast, which is undefined for values that do not fit.
std::uint32_t to_duration_ms(std::uint64_t value, std::uint64_t timescale) {
  const double ms = static_cast<double>(value) / static_cast<double>(timescale) * 1000.0;
  if (std::isnan(ms)) return 0;
  if (ms >= 4294967295.0) return 4294967295u;
  if (ms <= 0.0) return 0;
  return static_cast<std::uint32_t>(ms);
}

// A `media` template cut once into text and the identifiers of one substitution form, so
// each URL is built in one pass over the template. Identifiers of the other form, and any
// other "$...$" text, stay as written.
class MediaTemplate {
 public:
  enum class Form { number, time };
  // The pieces own copies of their text, so the template string may go away afterwards.
  // "seg-$Number%05d$.m4s" is cut into "seg-", a five-digit number and ".m4s", and url(7, 0) then
  // gives "seg-00007.m4s".
  MediaTemplate(std::string_view media, Form form) {
    std::size_t pos = 0;
    std::size_t literal = 0;
    while ((pos = media.find('$', pos)) != std::string_view::npos) {
      const auto rest = media.substr(pos);
      std::optional<Piece::Kind> kind;
      std::size_t length = 0;
      for (const auto& [text, k, f] : kIdentifiers) {
        if (f == form && rest.starts_with(text)) {
          kind = k;
          length = text.size();
          break;
        }
      }
      // A "$" that opens no known identifier is stepped over while `literal` stays put, so it ends
      // up inside the surrounding text piece.
      if (!kind) {
        ++pos;
        continue;
      }
      if (pos > literal) pieces_.push_back({Piece::Kind::text, std::string(media.substr(literal, pos - literal))});
      pieces_.push_back({*kind, {}});
      pos += length;
      literal = pos;
    }
    if (literal < media.size()) pieces_.push_back({Piece::Kind::text, std::string(media.substr(literal))});
  }

  // Both values are passed whatever the form; one without a matching piece is ignored. Padding
  // sets a minimum width, so longer numbers are written in full.
  std::string url(std::uint64_t number, std::uint64_t time) const {
    std::string out;
    for (const auto& p : pieces_) {
      switch (p.kind) {
        case Piece::Kind::text: out += p.text; break;
        case Piece::Kind::number: fmt::format_to(std::back_inserter(out), "{}", number); break;
        case Piece::Kind::number5: fmt::format_to(std::back_inserter(out), "{:05}", number); break;
        case Piece::Kind::number6: fmt::format_to(std::back_inserter(out), "{:06}", number); break;
        case Piece::Kind::time: fmt::format_to(std::back_inserter(out), "{}", time); break;
      }
    }
    return out;
  }

 private:
  struct Piece {
    enum class Kind { text, number, number5, number6, time } kind;
    std::string text;
  };
  // The last row lets a time template fill in a plain "$Number$" too. The padded number forms have
  // no such row and stay as written there.
  static constexpr std::tuple<std::string_view, Piece::Kind, Form> kIdentifiers[] = {
      {"$Number$", Piece::Kind::number, Form::number},   {"$Number%05d$", Piece::Kind::number5, Form::number},
      {"$Number%06d$", Piece::Kind::number6, Form::number}, {"$Time$", Piece::Kind::time, Form::time},
      {"$Number$", Piece::Kind::number, Form::time},
  };
  std::vector<Piece> pieces_;
};

// ffmpeg's packager names files by representation ("chunk-stream$RepresentationID$-...")
// unless told otherwise; without its id every URL would be wrong. The id comes from the
// representation around the template at `tpl`. False when the filled-in template would
// pass `max_media_template_bytes`: a long id repeated in it would otherwise multiply
// the manifest's size again in every reference.
bool fill_representation_id(std::string& media, std::string_view text, std::size_t tpl) {
  constexpr std::string_view kRepId = "$RepresentationID$";
  std::size_t uses = 0;
  for (auto at = media.find(kRepId); at != std::string::npos; at = media.find(kRepId, at + kRepId.size())) ++uses;
  if (uses == 0) return true;
  // The nearest opening before the template is taken as the one around it. A template placed ahead
  // of the representations, as one shared by several of them, finds nothing that way and uses the
  // first one after it.
  auto rep = text.rfind("<Representation ", tpl);
  if (rep == std::string_view::npos) rep = text.find("<Representation ", tpl);
  if (rep == std::string_view::npos) return true;
  const auto rep_end = text.find('>', rep);
  const auto rep_element =
      text.substr(rep, rep_end == std::string_view::npos ? std::string_view::npos : rep_end - rep + 1);
  const auto id = extract_xml_attribute(rep_element, "id");
  // With no id the placeholder stays in the template and the result is still true; false is kept
  // for the size limit alone.
  if (!id) return true;
  const std::size_t rest = media.size() - uses * kRepId.size();
  // Relies on the caller having checked that `media` is within the limit, or the subtraction would
  // wrap. Dividing avoids overflow in uses * id size. A 100-byte template with two uses has 64
  // other bytes, leaving 8128: an id of 4064 bytes just fits, one of 4065 does not.
  if (!id->empty() && uses > (max_media_template_bytes - rest) / id->size()) return false;
  media = runtime::replace_all(media, kRepId, *id);
  return true;
}

// Without `t` the entry starts where the previous one ended. `count` is the total number of
// segments, not the number of repeats, and is at least 1.
struct TimelineEntry {
  std::optional<std::uint64_t> t;
  std::uint64_t d = 0;
  std::uint64_t count = 1;
};

// Reads the S elements; nothing when the timeline must be discarded.
std::optional<std::vector<TimelineEntry>> read_timeline(std::string_view timeline) {
  std::vector<TimelineEntry> entries;
  std::size_t pos = 0;
  for (;;) {
    // The space after "S" keeps the search from matching longer element names such as
    // SegmentTimeline.
    const auto s = timeline.find("<S ", pos);
    if (s == std::string_view::npos) break;
    const auto close = timeline.find("/>", s);
    if (close == std::string_view::npos) return std::nullopt;
    const auto element = timeline.substr(s, close + 2 - s);
    TimelineEntry e;
    e.t = unsigned_attribute(element, "t");
    const auto d = unsigned_attribute(element, "d");
    // One entry without a readable duration discards the whole timeline, since the start times of
    // later entries may be summed from it. The parser then goes on to the fixed duration form.
    if (!d) return std::nullopt;
    e.d = *d;
    std::int64_t r = 0;
    if (const auto rv = extract_xml_attribute(element, "r")) r = read_signed(*rv).value_or(0);
    // `r` counts repeats after the first segment, so r="2" makes three. Zero, a negative or an
    // unreadable value makes one.
    e.count = r >= 1 ? static_cast<std::uint64_t>(r) + 1 : 1;
    entries.push_back(e);
    pos = close + 2;
  }
  return entries;
}

using runtime::saturating_add;
using runtime::saturating_mul;

}  // namespace

std::string decode_xml_entities(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '&') {
      out.push_back(s[i++]);
      continue;
    }
    const auto semi = s.find(';', i + 1);
    // Limits how far a reference may stretch, so a stray "&" in front of a distant ";" is kept as
    // text.
    if (semi == std::string_view::npos || semi - i > 12) {
      out.push_back(s[i++]);
      continue;
    }
    const auto ent = s.substr(i + 1, semi - i - 1);
    std::optional<std::uint32_t> cp;
    if (ent == "amp") cp = '&';
    else if (ent == "lt") cp = '<';
    else if (ent == "gt") cp = '>';
    else if (ent == "quot") cp = '"';
    else if (ent == "apos") cp = '\'';
    else if (ent.size() > 1 && ent[0] == '#') {
      std::uint32_t v = 0;
      bool ok = true;
      const bool hex = ent[1] == 'x' || ent[1] == 'X';
      const auto digits = ent.substr(hex ? 2 : 1);
      if (digits.empty()) ok = false;
      for (const char c : digits) {
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        // Checking v before the multiplication keeps it within 32 bits: even 0x10FFFF * 16 + 15
        // fits.
        if (d < 0 || v > 0x10FFFF) {
          ok = false;
          break;
        }
        v = v * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
      }
      // Zero, surrogates and values past the Unicode range are not decoded, so their references
      // stay in the output as written.
      if (ok && v > 0 && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) cp = v;
    }
    if (!cp) {
      // Copies the "&" alone and resumes right behind it, so a real reference inside the rejected
      // span is still decoded: "a&b&amp;c" becomes "a&b&c".
      out.push_back(s[i++]);
      continue;
    }
    append_utf8(out, *cp);
    // Resumes after the ";", so decoded text is not decoded again: "&amp;lt;" becomes "&lt;".
    i = semi + 1;
  }
  return out;
}

// The closing quote is located before decoding, so a &quot; inside the value does not cut it
// short.
std::optional<std::string> extract_xml_attribute(std::string_view element, std::string_view name) {
  const auto raw = raw_attribute(element, name);
  if (!raw) return std::nullopt;
  return decode_xml_entities(*raw);
}

// Adds up number and unit pairs: "PT1H2M3.5S" is 3600 + 120 + 3.5 = 3723.5 seconds. Durations with
// a date part, such as "P1DT2H", do not start with "PT" and give nothing.
std::optional<double> parse_iso8601_duration(std::string_view text, std::string_view name) {
  const auto value = extract_xml_attribute(text, name);
  if (!value || value->size() < 2 || !value->starts_with("PT")) return std::nullopt;
  double total = 0.0;
  std::string buffer;
  for (std::size_t i = 2; i < value->size(); ++i) {
    const char c = (*value)[i];
    double unit = 0.0;
    if (c == 'H') unit = 3600.0;
    else if (c == 'M') unit = 60.0;
    else if (c == 'S') unit = 1.0;
    else {
      buffer.push_back(c);
      continue;
    }
    if (buffer.empty()) return std::nullopt;
    char* end = nullptr;
    const double v = std::strtod(buffer.c_str(), &end);
    // strtod must consume the whole buffer, which rejects stray characters. It also skips leading
    // white space by itself, hence the separate test.
    if (end != buffer.c_str() + buffer.size() || is_space(buffer.front())) return std::nullopt;
    total += v * unit;
    buffer.clear();
  }
  return total;
}

std::string resolve_dash_url(std::string_view reference, std::string_view base_url) {
  if ((reference.size() >= 7 && reference.starts_with("http://")) ||
      (reference.size() >= 8 && reference.starts_with("https://")))
    return std::string(reference);
  if (!reference.empty() && reference.front() == '/') {
    if (auto base = boost::urls::parse_uri(base_url)) {
      // The port and credentials of the base belong to the same server, so they stay.
      std::string out(base->scheme());
      out += "://";
      out += base->encoded_authority();
      out += reference;
      return out;
    }
  }
  // Reached by relative references, and by "/x" when the base does not parse. It is plain joining:
  // "live/" and "v/1.m4s" give "live/v/1.m4s", and ".." parts are not folded.
  std::string out(base_url);
  out += reference;
  return out;
}

std::string mpd_base_url(std::string_view final_url) {
  const auto slash = final_url.rfind('/');
  if (slash == std::string_view::npos) return std::string(final_url);
  return std::string(final_url.substr(0, slash + 1));
}

// The stream name "cam1" and a URL ending in "v/seg-3.m4s?k=a/b" give "cam1/seg-3.m4s".
std::string dash_segment_name(std::string_view stream_name, std::string_view url) {
  // The query goes first: a "/" inside it must not pick the name.
  const auto cut = url.find_first_of("?#");
  if (cut != std::string_view::npos) url = url.substr(0, cut);
  const auto slash = url.rfind('/');
  const auto last = slash == std::string_view::npos ? url : url.substr(slash + 1);
  std::string out(stream_name);
  out += '/';
  out += last;
  return out;
}

std::chrono::milliseconds dash_refresh_interval(const MpdInfo& info) {
  if (!info.is_dynamic) return std::chrono::seconds(5);
  const double s = info.min_buffer_time;
  // strtod accepts words such as "inf" and "nan", so a parsed duration can be non-finite. NaN
  // would pass through clamp unchanged and has no meaningful rounding.
  if (!std::isfinite(s)) return std::chrono::seconds(2);
  // 0.3 s waits 1000 ms, 2.5 s waits 2500 ms and 120 s waits 60000 ms.
  const double clamped = std::clamp(s, 1.0, 60.0);
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(clamped * 1000.0)));
}

MpdInfo parse_mpd(std::string_view text, std::string_view base_url) {
  MpdInfo info;
  info.is_dynamic = false;
  for (std::size_t from = 0;;) {
    const auto hit = text.find("type=\"dynamic\"", from);
    if (hit == std::string_view::npos) break;
    // Same rule as find_attribute: subtype="dynamic" must not mark the manifest as live.
    if (hit == 0 || is_space(text[hit - 1])) {
      info.is_dynamic = true;
      break;
    }
    from = hit + 1;
  }
  info.min_buffer_time = parse_iso8601_duration(text, "minBufferTime").value_or(2.0);

  // Trims from the front because references stand in playlist order, oldest first. Numbers were
  // assigned earlier and stay: of 1200 list entries, 200 go and the first one left is number 200.
  auto keep_newest = [&](std::vector<DashSegmentRef>& refs) {
    if (refs.size() > max_mpd_references) {
      const auto extra = refs.size() - max_mpd_references;
      info.dropped_references = saturating_add<std::uint64_t>(info.dropped_references, extra);
      refs.erase(refs.begin(), refs.begin() + static_cast<std::ptrdiff_t>(extra));
    }
  };

  // Template forms.
  if (const auto tpl = text.find("<SegmentTemplate"); tpl != std::string_view::npos) {
    const auto gt = text.find('>', tpl);
    if (gt != std::string_view::npos) {
      const auto element = text.substr(tpl, gt + 1 - tpl);
      auto media = extract_xml_attribute(element, "media");
      // Every reference carries the whole template: an absurd one would multiply the memory.
      if (media && media->size() > max_media_template_bytes) media.reset();
      // Must follow the length check above, because the size arithmetic in fill_representation_id
      // depends on it. A reset template skips this whole form and leaves the list and base address
      // forms to try.
      if (media && !fill_representation_id(*media, text, tpl)) media.reset();
      if (media) {
        std::uint64_t timescale = unsigned_attribute(element, "timescale").value_or(1);
        const auto duration = unsigned_attribute(element, "duration");
        const std::uint64_t start_number = unsigned_attribute(element, "startNumber").value_or(1);
        const bool uses_time = media->find("$Time$") != std::string::npos;
        const MediaTemplate form(*media, uses_time ? MediaTemplate::Form::time : MediaTemplate::Form::number);

        const auto tl = text.find("<SegmentTimeline", tpl);
        const auto tl_end = tl == std::string_view::npos ? tl : text.find("</SegmentTimeline>", tl);
        if (tl != std::string_view::npos && tl_end != std::string_view::npos) {
          if (auto entries = read_timeline(text.substr(tl, tl_end - tl))) {
            // Only the newest references are built: walking back from the end, each entry
            // gives what room is left; the older ones are skipped arithmetically.
            std::vector<std::uint64_t> kept(entries->size());
            std::uint64_t room = max_mpd_references;
            std::uint64_t dropped = 0;
            // With counts 600, 300 and 500, the last two are kept whole, the first keeps 200 and
            // `dropped` becomes 400.
            for (std::size_t i = entries->size(); i-- > 0;) {
              kept[i] = std::min((*entries)[i].count, room);
              room -= kept[i];
              dropped = saturating_add(dropped, (*entries)[i].count - kept[i]);
            }
            std::vector<DashSegmentRef> refs;
            std::uint64_t time = 0;
            std::uint64_t number = start_number;
            for (std::size_t i = 0; i < entries->size(); ++i) {
              const auto& e = (*entries)[i];
              // An explicit start replaces the running time, which is how gaps in the timeline are
              // followed. It has to happen before the skip below, which advances from the entry's
              // own start.
              if (e.t) time = *e.t;
              const auto ms = to_duration_ms(e.d, timescale);
              // Skipped segments are the oldest of their entry, so number and time move past them
              // first. For d = 2000 with 400 skipped, number advances by 400 and time by 800000,
              // and the first kept URL is the one a full expansion would give.
              const std::uint64_t skipped = e.count - kept[i];
              number = saturating_add(number, skipped);
              time = saturating_add(time, saturating_mul(e.d, skipped));
              for (std::uint64_t k = 0; k < kept[i]; ++k) {
                refs.push_back({resolve_dash_url(form.url(number, time), base_url), number, ms});
                number = saturating_add(number, std::uint64_t{1});
                time = saturating_add(time, e.d);
              }
            }
            // `info` is filled only here, so an empty timeline leaves nothing behind and the fixed
            // duration form below gets its turn.
            if (!refs.empty()) {
              info.dropped_references = dropped;
              info.segments = std::move(refs);
              return info;
            }
          }
        }
        if (duration) {
          const auto ms = to_duration_ms(*duration, timescale);
          // Always the number form, as there is no timeline to supply times; the 0 handed to url()
          // is therefore never printed.
          const MediaTemplate numbers(*media, MediaTemplate::Form::number);
          // Nothing here tells how many segments exist, so five are listed from the start number:
          // 1 to 5 by default.
          for (std::uint64_t k = 0; k < 5; ++k) {
            const auto number = saturating_add(start_number, k);
            info.segments.push_back({resolve_dash_url(numbers.url(number, 0), base_url), number, ms});
          }
          return info;
        }
      }
    }
  }

  // List form.
  if (const auto list = text.find("<SegmentList"); list != std::string_view::npos) {
    const auto list_end = text.find("</SegmentList>", list);
    if (list_end != std::string_view::npos) {
      const auto body = text.substr(list, list_end - list);
      const auto gt = body.find('>');
      if (gt != std::string_view::npos) {
        // Only the opening tag is searched, so a duration on a child element is not mistaken for
        // the list's own.
        const auto header = body.substr(0, gt + 1);
        const std::uint64_t timescale = unsigned_attribute(header, "timescale").value_or(1);
        // Five seconds in timescale units: at timescale 1000 the default is 5000, which converts
        // to 5000 ms.
        const std::uint64_t duration = unsigned_attribute(header, "duration").value_or(5 * timescale);
        const auto ms = to_duration_ms(duration, timescale);
        std::vector<DashSegmentRef> refs;
        std::uint64_t number = 0;
        bool broken = false;
        std::size_t pos = 0;
        for (;;) {
          const auto s = body.find("<SegmentURL", pos);
          if (s == std::string_view::npos) break;
          const auto close = body.find("/>", s);
          if (close == std::string_view::npos) {
            // An unclosed entry rejects the whole list, including entries already read, and the
            // base address is tried instead.
            broken = true;
            break;
          }
          const auto element = body.substr(s, close + 2 - s);
          // Entries without `media` are passed over and use up no number, so numbering from 0 has
          // no holes.
          if (const auto media = extract_xml_attribute(element, "media")) {
            refs.push_back({resolve_dash_url(*media, base_url), number, ms});
            ++number;
          }
          pos = close + 2;
        }
        if (!broken && !refs.empty()) {
          keep_newest(refs);
          info.segments = std::move(refs);
          return info;
        }
      }
    }
  }

  // A lone BaseURL.
  if (const auto b = text.find("<BaseURL>"); b != std::string_view::npos) {
    // 9 is the length of "<BaseURL>"; an opening tag with attributes does not match this form.
    const auto from = b + 9;
    if (const auto end = text.find("</BaseURL>", from); end != std::string_view::npos) {
      auto value = text.substr(from, end - from);
      while (!value.empty() && is_space(value.front())) value.remove_prefix(1);
      while (!value.empty() && is_space(value.back())) value.remove_suffix(1);
      const auto decoded = decode_xml_entities(value);
      // The whole resource counts as one segment, number 0 with a nominal five seconds. A blank
      // element adds nothing, and the result then has an empty segment list.
      if (!decoded.empty()) info.segments.push_back({resolve_dash_url(decoded, base_url), 0, 5000});
    }
  }
  return info;
}

}  // namespace pelorin::ingest
