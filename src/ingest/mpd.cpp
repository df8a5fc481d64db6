#include "ingest/mpd.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "runtime/saturating.hpp"

namespace pelorin::ingest {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.' || c == ':' || static_cast<unsigned char>(c) >= 0x80;
}

bool is_name_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
         static_cast<unsigned char>(c) >= 0x80;
}

std::string_view local_name(std::string_view qname) {
  const auto colon = qname.rfind(':');
  return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

void append_escaped(std::string& out, std::string_view s, bool in_attribute) {
  for (const char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"':
        if (in_attribute) out += "&quot;";
        else out.push_back(c);
        break;
      default: out.push_back(c);
    }
  }
}

// Raw attribute values keep their entities; only characters that would break the plain
// form are escaped.
void append_attr_value(std::string& out, std::string_view raw) {
  for (const char c : raw) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
}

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
    if (hit == 0 || is_space(text[hit - 1])) return hit + needle.size();
    from = hit + 1;
  }
}

std::optional<std::string_view> raw_attribute(std::string_view text, std::string_view name) {
  const auto start = find_attribute(text, name);
  if (start == std::string_view::npos) return std::nullopt;
  const auto end = text.find('"', start);
  if (end == std::string_view::npos) return std::nullopt;
  return text.substr(start, end - start);
}

std::optional<std::uint64_t> read_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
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
  if (neg) return v == static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
                      ? std::numeric_limits<std::int64_t>::min()
                      : -static_cast<std::int64_t>(v);
  return static_cast<std::int64_t>(v);
}

std::optional<std::uint64_t> unsigned_attribute(std::string_view element, std::string_view name) {
  const auto v = extract_xml_attribute(element, name);
  if (!v) return std::nullopt;
  return read_unsigned(*v);
}

std::uint32_t to_duration_ms(std::uint64_t value, std::uint64_t timescale) {
  const double ms = static_cast<double>(value) / static_cast<double>(timescale) * 1000.0;
  if (std::isnan(ms)) return 0;
  if (ms >= 4294967295.0) return 4294967295u;
  if (ms <= 0.0) return 0;
  return static_cast<std::uint32_t>(ms);
}

void replace_all(std::string& s, std::string_view pattern, std::string_view with) {
  std::size_t pos = 0;
  while ((pos = s.find(pattern, pos)) != std::string::npos) {
    s.replace(pos, pattern.size(), with);
    pos += with.size();
  }
}

std::string number_form(std::string_view media, std::uint64_t number) {
  std::string s(media);
  replace_all(s, "$Number$", std::to_string(number));
  replace_all(s, "$Number%05d$", fmt::format("{:05}", number));
  replace_all(s, "$Number%06d$", fmt::format("{:06}", number));
  return s;
}

std::string time_form(std::string_view media, std::uint64_t time, std::uint64_t number) {
  std::string s(media);
  replace_all(s, "$Time$", std::to_string(time));
  replace_all(s, "$Number$", std::to_string(number));
  return s;
}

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
    const auto s = timeline.find("<S ", pos);
    if (s == std::string_view::npos) break;
    const auto close = timeline.find("/>", s);
    if (close == std::string_view::npos) return std::nullopt;
    const auto element = timeline.substr(s, close + 2 - s);
    TimelineEntry e;
    e.t = unsigned_attribute(element, "t");
    const auto d = unsigned_attribute(element, "d");
    if (!d) return std::nullopt;
    e.d = *d;
    std::int64_t r = 0;
    if (const auto rv = extract_xml_attribute(element, "r")) r = read_signed(*rv).value_or(0);
    e.count = r >= 1 ? static_cast<std::uint64_t>(r) + 1 : 1;
    entries.push_back(e);
    pos = close + 2;
  }
  return entries;
}

using runtime::saturating_add;

}  // namespace

std::string canonicalize_xml(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  const auto n = in.size();
  while (i < n) {
    const char c = in[i];
    if (c != '<') {
      out.push_back(c);
      ++i;
      continue;
    }
    const auto rest = in.substr(i);
    if (rest.starts_with("<!--")) {
      const auto end = in.find("-->", i + 4);
      i = end == std::string_view::npos ? n : end + 3;
      continue;
    }
    if (rest.starts_with("<![CDATA[")) {
      const auto end = in.find("]]>", i + 9);
      const auto stop = end == std::string_view::npos ? n : end;
      append_escaped(out, in.substr(i + 9, stop - (i + 9)), false);
      i = end == std::string_view::npos ? n : end + 3;
      continue;
    }
    if (rest.starts_with("<?")) {
      const auto end = in.find("?>", i + 2);
      i = end == std::string_view::npos ? n : end + 2;
      continue;
    }
    if (rest.starts_with("<!")) {  // DOCTYPE and friends, with an optional internal subset
      std::size_t j = i + 2;
      int depth = 0;
      while (j < n && !(in[j] == '>' && depth == 0)) {
        if (in[j] == '[') ++depth;
        else if (in[j] == ']' && depth > 0) --depth;
        ++j;
      }
      i = j < n ? j + 1 : n;
      continue;
    }
    const bool closing = rest.size() > 1 && rest[1] == '/';
    std::size_t j = i + (closing ? 2 : 1);
    if (j >= n || !is_name_start(in[j])) {
      out += "&lt;";  // a stray '<' in text
      ++i;
      continue;
    }
    const auto name_start = j;
    while (j < n && is_name_char(in[j])) ++j;
    const auto name = local_name(in.substr(name_start, j - name_start));
    if (closing) {
      const auto end = in.find('>', j);
      if (end == std::string_view::npos) break;  // unterminated at the end: dropped
      out += "</";
      out += name;
      out += '>';
      i = end + 1;
      continue;
    }
    std::string tag = "<";
    tag += name;
    bool self_closing = false;
    bool terminated = false;
    while (j < n) {
      while (j < n && is_space(in[j])) ++j;
      if (j >= n) break;
      if (in[j] == '>') {
        terminated = true;
        ++j;
        break;
      }
      if (in[j] == '/' && j + 1 < n && in[j + 1] == '>') {
        self_closing = terminated = true;
        j += 2;
        break;
      }
      if (!is_name_char(in[j])) {  // junk inside a tag
        ++j;
        continue;
      }
      const auto an_start = j;
      while (j < n && is_name_char(in[j])) ++j;
      const auto attr_name = in.substr(an_start, j - an_start);
      std::size_t k = j;
      while (k < n && is_space(in[k])) ++k;
      if (k >= n || in[k] != '=') continue;  // attribute without a value: ignored
      ++k;
      while (k < n && is_space(in[k])) ++k;
      if (k >= n) {
        j = k;
        break;
      }
      std::string_view value;
      if (in[k] == '"' || in[k] == '\'') {
        const auto q = in[k];
        const auto end = in.find(q, k + 1);
        if (end == std::string_view::npos) {
          j = n;
          break;
        }
        value = in.substr(k + 1, end - k - 1);
        j = end + 1;
      } else {  // unquoted value, up to white space or the tag's end
        auto e = k;
        while (e < n && !is_space(in[e]) && in[e] != '>' && !(in[e] == '/' && e + 1 < n && in[e + 1] == '>')) ++e;
        value = in.substr(k, e - k);
        j = e;
      }
      tag += ' ';
      tag += attr_name;
      tag += "=\"";
      append_attr_value(tag, value);
      tag += '"';
    }
    if (!terminated) break;  // unterminated tag at the end: dropped
    tag += self_closing ? " />" : ">";
    out += tag;
    i = j;
  }
  return out;
}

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
        if (d < 0 || v > 0x10FFFF) {
          ok = false;
          break;
        }
        v = v * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
      }
      if (ok && v > 0 && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) cp = v;
    }
    if (!cp) {
      out.push_back(s[i++]);
      continue;
    }
    append_utf8(out, *cp);
    i = semi + 1;
  }
  return out;
}

std::optional<std::string> extract_xml_attribute(std::string_view element, std::string_view name) {
  const auto raw = raw_attribute(element, name);
  if (!raw) return std::nullopt;
  return decode_xml_entities(*raw);
}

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
  std::string out(base_url);
  out += reference;
  return out;
}

std::string mpd_base_url(std::string_view final_url) {
  const auto slash = final_url.rfind('/');
  if (slash == std::string_view::npos) return std::string(final_url);
  return std::string(final_url.substr(0, slash + 1));
}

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
  if (!std::isfinite(s)) return std::chrono::seconds(2);
  const double clamped = std::clamp(s, 1.0, 60.0);
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(clamped * 1000.0)));
}

MpdInfo parse_mpd(std::string_view raw_text, std::string_view base_url) {
  const std::string canonical = canonicalize_xml(raw_text);
  const std::string_view text = canonical;
  MpdInfo info;
  info.is_dynamic = false;
  for (std::size_t from = 0;;) {
    const auto hit = text.find("type=\"dynamic\"", from);
    if (hit == std::string_view::npos) break;
    if (hit == 0 || is_space(text[hit - 1])) {
      info.is_dynamic = true;
      break;
    }
    from = hit + 1;
  }
  info.min_buffer_time = parse_iso8601_duration(text, "minBufferTime").value_or(2.0);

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
      if (auto media = extract_xml_attribute(element, "media")) {
        std::uint64_t timescale = unsigned_attribute(element, "timescale").value_or(1);
        const auto duration = unsigned_attribute(element, "duration");
        const std::uint64_t start_number = unsigned_attribute(element, "startNumber").value_or(1);
        // Packagers (ffmpeg's among them) name files by representation; without its id
        // every URL would be wrong.
        if (media->find("$RepresentationID$") != std::string::npos) {
          auto rep = text.rfind("<Representation ", tpl);
          if (rep == std::string_view::npos) rep = text.find("<Representation ", tpl);
          if (rep != std::string_view::npos) {
            const auto rep_end = text.find('>', rep);
            if (const auto id = extract_xml_attribute(text.substr(rep, rep_end == std::string_view::npos ? std::string_view::npos : rep_end - rep + 1), "id"))
              replace_all(*media, "$RepresentationID$", *id);
          }
        }
        const bool uses_time = media->find("$Time$") != std::string::npos;

        const auto tl = text.find("<SegmentTimeline", tpl);
        const auto tl_end = tl == std::string_view::npos ? tl : text.find("</SegmentTimeline>", tl);
        if (tl != std::string_view::npos && tl_end != std::string_view::npos) {
          if (auto entries = read_timeline(text.substr(tl, tl_end - tl))) {
            std::uint64_t total = 0;
            for (const auto& e : *entries) total = saturating_add<std::uint64_t>(total, e.count);
            // Only the newest references are built; the older ones are skipped arithmetically.
            std::uint64_t skip = total > max_mpd_references ? total - max_mpd_references : 0;
            info.dropped_references = skip;
            std::vector<DashSegmentRef> refs;
            std::uint64_t time = 0;
            std::uint64_t number = start_number;
            for (const auto& e : *entries) {
              if (e.t) time = *e.t;
              const auto ms = to_duration_ms(e.d, timescale);
              std::uint64_t count = e.count;
              const auto skipped = std::min(skip, count);
              number += skipped;
              time += e.d * skipped;
              skip -= skipped;
              count -= skipped;
              for (std::uint64_t k = 0; k < count; ++k) {
                const auto url = uses_time ? time_form(*media, time, number) : number_form(*media, number);
                refs.push_back({resolve_dash_url(url, base_url), number, ms});
                ++number;
                time += e.d;
              }
            }
            if (!refs.empty()) {
              info.segments = std::move(refs);
              return info;
            }
            info.dropped_references = 0;
          }
        }
        if (duration) {
          const auto ms = to_duration_ms(*duration, timescale);
          for (std::uint64_t k = 0; k < 5; ++k) {
            const auto number = start_number + k;
            info.segments.push_back({resolve_dash_url(number_form(*media, number), base_url), number, ms});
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
        const auto header = body.substr(0, gt + 1);
        const std::uint64_t timescale = unsigned_attribute(header, "timescale").value_or(1);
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
            broken = true;
            break;
          }
          const auto element = body.substr(s, close + 2 - s);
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

  // A lone BaseURL (attributes on the element are allowed).
  for (std::size_t from = 0;;) {
    const auto b = text.find("<BaseURL", from);
    if (b == std::string_view::npos) break;
    const auto after = b + 8;
    if (after < text.size() && (text[after] == '>' || text[after] == ' ')) {
      const auto gt = text.find('>', b);
      if (gt == std::string_view::npos || text[gt - 1] == '/') break;
      const auto end = text.find("</BaseURL>", gt);
      if (end == std::string_view::npos) break;
      auto value = text.substr(gt + 1, end - gt - 1);
      while (!value.empty() && is_space(value.front())) value.remove_prefix(1);
      while (!value.empty() && is_space(value.back())) value.remove_suffix(1);
      const auto decoded = decode_xml_entities(value);
      if (!decoded.empty()) info.segments.push_back({resolve_dash_url(decoded, base_url), 0, 5000});
      break;
    }
    from = after;
  }
  return info;
}

}  // namespace pelorin::ingest
