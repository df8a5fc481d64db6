/*
 * Turns one hour's recorded segments into its text and binary index files and back. The text path
 * splits a file into lines and fields, then reads them either strictly, naming the first bad
 * field, or leniently, when a whole .segidx is loaded, sorted and given sizes derived from its
 * offsets. The binary path copies fixed 32-byte records to and from .cidx files, which are either
 * rewritten whole or extended by one entry. Both readers end in the same totals step, so an hour
 * index carries the same derived figures whichever file it came from. Failures come back as text
 * built from errno or from the parser's refusal.
 */
#include "archive/chunk_index.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "archive/layout.hpp"
#include "config/file_io.hpp"

namespace pelorin::archive {

namespace fs = std::filesystem;

static_assert(std::endian::native == std::endian::little, "the .cidx records are stored as the host holds them");

namespace {

constexpr char kMagic[4] = {'C', 'I', 'D', 'X'};
constexpr std::uint16_t kVersion = 1;
// The count follows 4 magic bytes and a 2-byte version. Appending rewrites the header from here on
// and leaves those six bytes untouched.
constexpr std::size_t kCountAt = 6;

// Owns one descriptor and closes it on every return path; -1 means there is none. Copying is
// deleted because two owners would close the same descriptor twice.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Copies through memcpy because header fields sit at unaligned positions, such as an 8-byte
// timestamp at 10. The type of `v` decides how many bytes are written, and the caller must make
// sure they fit, as nothing is checked here.
template <class T>
void put(std::string& out, std::size_t at, T v) {
  std::memcpy(out.data() + at, &v, sizeof v);
}
template <class T>
T get(std::string_view in, std::size_t at) {
  T v;
  std::memcpy(&v, in.data() + at, sizeof v);
  return v;
}

// Fields lie at 4 (version), 6 (count), 10 (first) and 18 (last), and the last one ends at byte
// 26; the rest stays zero from the fill. append_chunk_index_entry patches the same positions, so a
// change of layout must be made in both.
std::string header_bytes(std::uint32_t count, std::int64_t first, std::int64_t last) {
  std::string h(kCidxHeaderSize, '\0');
  std::memcpy(h.data(), kMagic, 4);
  put(h, 4, kVersion);
  put(h, kCountAt, count);
  put(h, 10, first);
  put(h, 18, last);
  return h;
}

// The reserved bytes are zeroed on a copy, so equal entries always give equal bytes and a file can
// be compared with a fresh encoding byte by byte.
std::string entry_bytes(const ChunkIndexEntry& e) {
  ChunkIndexEntry clean = e;
  clean.reserved = {};
  std::string out(kCidxEntrySize, '\0');
  std::memcpy(out.data(), &clean, kCidxEntrySize);
  return out;
}

// Repeats until everything is written, since pwrite may take only part of the bytes or be
// interrupted. On false, errno holds the reason for the caller's message; empty input succeeds
// without a call.
bool write_all_at(int fd, std::string_view bytes, off_t at) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write of zero bytes sets no errno, so one is supplied; this also keeps the loop from
    // spinning without progress.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    at += n;
  }
  return true;
}

bool read_all_at(int fd, char* out, std::size_t n, off_t at) {
  while (n > 0) {
    const ssize_t got = ::pread(fd, out, n, at);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // The file ended before `n` bytes were read. pread does not report that as an error, so errno
    // is set for errno_text().
    if (got == 0) {
      errno = EIO;
      return false;
    }
    out += got;
    n -= static_cast<std::size_t>(got);
    at += got;
  }
  return true;
}

// Must run directly after the failing call, before another call can change errno.
std::string errno_text() { return config::os_error_text(errno); }

// Recomputes every derived figure from `entries`, so it has to run after the last change to them.
// First and last are taken by position and are the earliest and latest only if the entries are in
// time order.
void finish_totals(HourChunkIndex& index) {
  index.entry_count = static_cast<std::uint32_t>(index.entries.size());
  index.total_size = 0;
  index.iframe_count = 0;
  for (const auto& e : index.entries) {
    index.total_size += e.size;
    if (e.has_iframe()) ++index.iframe_count;
  }
  index.first_timestamp = index.entries.empty() ? 0 : index.entries.front().timestamp;
  index.last_timestamp = index.entries.empty() ? 0 : index.entries.back().timestamp;
}

template <class T>
std::expected<T, std::string> parse_integer(std::string_view text, bool allow_minus) {
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  std::string_view digits = text;
  bool negative = false;
  // For the unsigned reader a minus sign is left in place and then refused below as an invalid
  // digit, so even "-0" fails.
  if (digits.front() == '+' || (allow_minus && digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::unexpected(std::string("invalid digit found in string"));
  // Checking all characters first refuses a second sign, as in "+-5", which from_chars would
  // otherwise accept once the plus is gone. It also means an overlong number with a stray letter
  // is reported as an invalid digit, not as too large.
  for (char c : digits)
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
  // from_chars takes the minus sign itself but never a plus sign.
  std::string_view number = negative ? text.substr(text.size() - digits.size() - 1) : digits;
  T v{};
  auto [p, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return std::unexpected(std::string(negative ? "number too small to fit in target type"
                                                : "number too large to fit in target type"));
  }
  if (ec != std::errc() || p != number.data() + number.size())
    return std::unexpected(std::string("invalid digit found in string"));
  return v;
}

}  // namespace

std::expected<std::int64_t, std::string> parse_i64_field(std::string_view text) {
  return parse_integer<std::int64_t>(text, true);
}

std::expected<std::uint64_t, std::string> parse_u64_field(std::string_view text) {
  return parse_integer<std::uint64_t>(text, false);
}

std::expected<double, std::string> parse_f64_field(std::string_view text) {
  std::string_view body = text;
  if (!body.empty() && body.front() == '+') body.remove_prefix(1);
  // from_chars takes no plus sign, so one was removed above; this refuses what a second sign would
  // leave, such as "++1" or "+-1".
  if (body.empty() || body.front() == '+' || (body.front() == '-' && text.front() == '+'))
    return std::unexpected(std::string("invalid float literal"));
  double v = 0;
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (p != body.data() + body.size() || (ec != std::errc() && ec != std::errc::result_out_of_range))
    return std::unexpected(std::string("invalid float literal"));
  // from_chars leaves `v` unchanged when the value is out of range, so strtod supplies the result.
  // It needs a terminated string, hence the copy.
  if (ec == std::errc::result_out_of_range) v = std::strtod(std::string(body).c_str(), nullptr);  // ±inf or 0
  return v;
}

// The views point into the caller's text, which must outlive them. A blank line gives one empty
// field, and "1,2," gives three, the last empty. Inner spaces stay: " 5, 6" becomes "5" and " 6",
// and the integer readers refuse the second.
std::vector<std::string_view> split_index_fields(std::string_view line) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto b = line.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {std::string_view()};
  line = line.substr(b, line.find_last_not_of(kSpace) - b + 1);
  std::vector<std::string_view> out;
  for (;;) {
    const auto comma = line.find(',');
    out.push_back(line.substr(0, comma));
    if (comma == std::string_view::npos) break;
    line.remove_prefix(comma + 1);
  }
  return out;
}

// The views point into `text`. Empty lines in the middle are kept: "a\r\n\nb\n" gives "a", "" and
// "b".
std::vector<std::string_view> index_lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// For example, second 100, offset 376, 2.5 s, no iframe and a discontinuity give
// "100,376,2.500,false,discontinuity".
std::string format_segidx_line(std::int64_t timestamp, std::uint64_t offset, double duration, bool iframe,
                               bool discontinuity) {
  return fmt::format("{},{},{:.3f},{}{}\n", timestamp, offset, duration, iframe ? "true" : "false",
                     discontinuity ? std::string(",") + std::string(kDiscontinuityField) : std::string());
}

// Fields are tried in file order, so the error names the first that fails. Extra fields are no
// error, and a fifth field with other text merely leaves `discontinuity` false.
std::expected<SegmentIndexEntry, SegidxLineError> parse_segidx_line(std::string_view line) {
  const auto f = split_index_fields(line);
  if (f.size() < 4) return std::unexpected(SegidxLineError{SegidxField::count, ""});
  SegmentIndexEntry e;
  auto ts = parse_i64_field(f[0]);
  if (!ts) return std::unexpected(SegidxLineError{SegidxField::timestamp, ts.error()});
  auto off = parse_u64_field(f[1]);
  if (!off) return std::unexpected(SegidxLineError{SegidxField::offset, off.error()});
  auto dur = parse_f64_field(f[2]);
  if (!dur) return std::unexpected(SegidxLineError{SegidxField::duration, dur.error()});
  if (f[3] != "true" && f[3] != "false")
    return std::unexpected(SegidxLineError{SegidxField::iframe, "provided string was not `true` or `false`"});
  e.timestamp = *ts;
  e.offset = *off;
  e.duration = *dur;
  e.iframe = f[3] == "true";
  e.discontinuity = f.size() > 4 && f[4] == kDiscontinuityField;
  return e;
}

std::string format_range(std::int64_t start, std::int64_t end) { return fmt::format("{},{}", start, end); }

// With any other number of fields, `start` and `end` keep their default empty errors, so
// two_numbers() is false.
RangeText parse_range(std::string_view text) {
  const auto f = split_index_fields(text);
  RangeText r;
  r.fields = f.size();
  if (f.size() == 2) {
    r.start = parse_i64_field(f[0]);
    r.end = parse_i64_field(f[1]);
  }
  return r;
}

std::uint32_t duration_ms_from_seconds(double seconds) {
  // A whole number of milliseconds that binary floating point holds a hair
  // below the whole value (6.006 s) still counts as that value.
  const double ms = seconds * 1000.0 + 1e-6;
  if (!(ms > 0)) return 0;  // NaN and negative values too
  // Casting a double beyond the target's range is undefined, so large values, and the infinity
  // parse_f64_field can return, are capped first.
  if (ms >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(ms);
}

// Unlike parse_segidx_line, this keeps a line with unreadable fields and fills in defaults, so one
// bad field does not cost the hour its index.
std::expected<HourChunkIndex, std::string> load_segidx(const fs::path& path, std::uint32_t hour, std::string date,
                                                       std::optional<std::uint64_t> data_length) {
  auto text = config::read_text_file(path);
  if (!text) return std::unexpected(fmt::format("Failed to read segidx {}: {}", path.string(), text.error().text));
  std::vector<SegmentIndexEntry> lines;
  for (auto line : index_lines(*text)) {
    const auto f = split_index_fields(line);
    if (f.size() < 4) continue;
    SegmentIndexEntry e;
    // An unreadable timestamp becomes 0, which sorts the entry ahead of all positive ones.
    e.timestamp = parse_i64_field(f[0]).value_or(0);
    e.offset = parse_u64_field(f[1]).value_or(0);
    e.duration = parse_f64_field(f[2]).value_or(5.0);
    e.iframe = f[3] == "true";
    lines.push_back(e);
  }
  // Must come before the sizes are worked out, since each size is taken from the following entry.
  // Lines with equal timestamps keep their file order.
  std::stable_sort(lines.begin(), lines.end(),
                   [](const SegmentIndexEntry& a, const SegmentIndexEntry& b) { return a.timestamp < b.timestamp; });

  HourChunkIndex index;
  index.date = std::move(date);
  index.hour = hour;
  index.entries.reserve(lines.size());
  std::uint64_t others = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    ChunkIndexEntry c;
    c.timestamp = lines[i].timestamp;
    c.offset = lines[i].offset;
    c.iframe = lines[i].iframe ? 1 : 0;
    c.duration_ms = duration_ms_from_seconds(lines[i].duration);
    // Offsets 0, 1000 and 3000 give sizes 1000 and 2000. The last entry gets 500 if the data file
    // is 3500 bytes long, or the average 1500 if the length is unknown or not beyond offset 3000.
    if (i + 1 < lines.size()) {
      c.size = static_cast<std::uint32_t>(lines[i + 1].offset - lines[i].offset);  // modulo 2^64, low 32 bits
      others += c.size;
    } else if (data_length && *data_length > c.offset) {
      c.size = static_cast<std::uint32_t>(*data_length - c.offset);
    } else {
      // The last segment has no next offset: the hour's average, at least one packet.
      const std::uint64_t avg = lines.size() > 1 ? others / (lines.size() - 1) : 0;
      c.size = static_cast<std::uint32_t>(std::max<std::uint64_t>(avg, kTsPacketSize));
    }
    index.entries.push_back(c);
  }
  finish_totals(index);
  return index;
}

std::expected<HourChunkIndex, std::string> read_chunk_index_file(const fs::path& path, std::uint32_t hour,
                                                                 std::string date) {
  auto bytes = config::read_file_bytes(path);
  if (!bytes) return std::unexpected(fmt::format("Failed to read cidx {}: {}", path.string(), bytes.error().text));
  const std::string_view b = *bytes;
  if (b.size() < kCidxHeaderSize) return std::unexpected(std::string("CIDX file too small"));
  if (std::memcmp(b.data(), kMagic, 4) != 0) return std::unexpected(std::string("Invalid CIDX magic bytes"));
  const auto count = get<std::uint32_t>(b, kCountAt);
  // Computed in 64 bits so that a large count cannot wrap. The length check comes before the
  // resize, so a damaged count cannot demand more entries than the file holds.
  const std::uint64_t expected = kCidxHeaderSize + std::uint64_t{kCidxEntrySize} * count;
  if (b.size() < expected)
    return std::unexpected(fmt::format("CIDX file truncated: expected {} bytes, got {}", expected, b.size()));
  HourChunkIndex index;
  index.date = std::move(date);
  index.hour = hour;
  index.entries.resize(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::memcpy(&index.entries[i], b.data() + kCidxHeaderSize + std::size_t{i} * kCidxEntrySize, kCidxEntrySize);
    index.entries[i].reserved = {};
  }
  // First and last come from the entries themselves; the header's copies are not consulted.
  finish_totals(index);
  return index;
}

// The count is that of `entries`, but first and last are taken from the index's fields, so a
// caller that changes the entries must update those too.
std::string encode_chunk_index(const HourChunkIndex& index) {
  std::string out = header_bytes(static_cast<std::uint32_t>(index.entries.size()), index.first_timestamp,
                                 index.last_timestamp);
  out.reserve(kCidxHeaderSize + index.entries.size() * kCidxEntrySize);
  for (const auto& e : index.entries) out += entry_bytes(e);
  return out;
}

// O_TRUNC empties the file at once, and the header goes in with the full count before the entries.
// If writing stops partway through them, the file is shorter than its count says, and
// read_chunk_index_file refuses it.
std::expected<void, std::string> write_chunk_index_file(const fs::path& path, const HourChunkIndex& index) {
  Fd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kArchiveFileMode));
  if (f.fd < 0) return std::unexpected(fmt::format("Failed to create cidx {}: {}", path.string(), errno_text()));
  const std::string bytes = encode_chunk_index(index);
  const std::string_view all = bytes;
  if (!write_all_at(f.fd, all.substr(0, kCidxHeaderSize), 0))
    return std::unexpected(fmt::format("Failed to write cidx header: {}", errno_text()));
  if (!write_all_at(f.fd, all.substr(kCidxHeaderSize), kCidxHeaderSize))
    return std::unexpected(fmt::format("Failed to write cidx entry: {}", errno_text()));
  return {};
}

std::expected<void, std::string> append_chunk_index_entry(const fs::path& path, const ChunkIndexEntry& entry) {
  // O_EXCL makes creating the file and learning that it was absent a single step. Only EEXIST
  // leads on to the update below.
  Fd f(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kArchiveFileMode));
  if (f.fd >= 0) {
    std::string bytes = header_bytes(1, entry.timestamp, entry.timestamp) + entry_bytes(entry);
    if (!write_all_at(f.fd, bytes, 0)) return std::unexpected(fmt::format("Failed to write cidx: {}", errno_text()));
    return {};
  }
  if (errno != EEXIST) return std::unexpected(fmt::format("Failed to create cidx: {}", errno_text()));
  // The failed open left -1 in `f`, so storing the new descriptor loses nothing, and `f` closes it
  // on return.
  f.fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (f.fd < 0) return std::unexpected(fmt::format("Failed to read cidx: {}", errno_text()));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return std::unexpected(fmt::format("Failed to read cidx: {}", errno_text()));
  if (st.st_size < static_cast<off_t>(kCidxHeaderSize)) return {};  // never repaired here
  std::string header(kCidxHeaderSize, '\0');
  if (!read_all_at(f.fd, header.data(), header.size(), 0))
    return std::unexpected(fmt::format("Failed to read cidx: {}", errno_text()));
  const auto count = get<std::uint32_t>(header, kCountAt);
  // With a count of 3 the entry goes to bytes 128 to 159. Anything already there is uncounted,
  // such as an entry whose append stopped before the count was raised, and is overwritten.
  const std::uint64_t end = kCidxHeaderSize + std::uint64_t{kCidxEntrySize} * count;
  if (static_cast<std::uint64_t>(st.st_size) < end) return {};  // damaged: readers use the .segidx
  if (!write_all_at(f.fd, entry_bytes(entry), static_cast<off_t>(end)))
    return std::unexpected(fmt::format("Failed to write cidx: {}", errno_text()));
  // The entry is in place; now the header admits it.
  put(header, kCountAt, static_cast<std::uint32_t>(count + 1));
  if (count == 0) put(header, 10, entry.timestamp);
  put(header, 18, entry.timestamp);
  // These 20 bytes are the count (4), first (8) and last (8), written together. For a count above
  // zero, the first timestamp goes back as it was read.
  if (!write_all_at(f.fd, std::string_view(header).substr(kCountAt, 20), kCountAt))
    return std::unexpected(fmt::format("Failed to write cidx: {}", errno_text()));
  return {};
}

// "+7" reads as 7, while "-7", "7a" and numbers too large for 32 bits give 0. There is no upper
// limit of 23, so "99.segidx" gives 99.
std::uint32_t hour_from_index_file_name(const fs::path& path) {
  std::string stem = path.stem().string();
  if (stem.empty() || !config::valid_utf8(stem)) stem = "00";
  std::string_view s = stem;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+' || s.front() == '-') return 0;
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

}  // namespace pelorin::archive
