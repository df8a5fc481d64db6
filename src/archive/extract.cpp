/*
 * Cuts one segment's transport stream packets out of the data file of its recorded hour. The
 * requested second must first lie within the range of the hour's idx file; then the segidx
 * entries, sorted by time, give the segment's start, and the entry after it gives the end. That
 * position counts within the hour, so a parts list may map it to another root and file offset
 * before the bytes are read and checked packet by packet. Parsed segidx files are kept in a cache
 * shared by all threads under one mutex, as immutable views that stay valid for a reader after
 * eviction.
 */
#include "archive/extract.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "archive/segment_names.hpp"
#include "config/file_io.hpp"
#include "runtime/time_text.hpp"

namespace pelorin::archive {

namespace fs = std::filesystem;

namespace {

// Bounds the memory of one extraction: with 188-byte packets this is 37,600,000 bytes, also for a
// last entry whose end is open.
constexpr std::size_t kMaxPackets = 200000;
constexpr std::size_t kMaxCachedHours = 256;

// A cached view counts as current only while both size and modification time equal those of the
// file on disk.
struct CachedSegidx {
  off_t size = 0;
  timespec mtime{};
  std::shared_ptr<const SegidxView> view;
};

// Guards g_segidx alone; files are read and parsed outside it, so a slow disk does not hold up
// lookups of other hours.
std::mutex g_segidx_mu;
std::map<std::string, CachedSegidx> g_segidx;

// Turns segidx text into a view. A line that does not parse is logged and left out, so one damaged
// line does not cost the rest of the hour.
std::shared_ptr<const SegidxView> parse_segidx(const std::string& text, const fs::path& path,
                                               const std::string& stream) {
  auto view = std::make_shared<SegidxView>();
  for (std::string_view line : index_lines(text)) {
    auto fields = split_index_fields(line);
    // The time is recorded before the full parse, so `times` also holds lines whose offset,
    // duration or iframe field is bad, and it stays in file order, unlike `entries`.
    if (fields.size() >= 3) {
      if (auto ts = parse_i64_field(fields[0])) view->times.push_back(*ts);
    }
    auto entry = parse_segidx_line(line);
    if (entry) {
      view->entries.push_back(*entry);
      continue;
    }
    switch (entry.error().field) {
      case SegidxField::count:
        spdlog::warn("Invalid segidx line format in {}: {} for stream {}", path.string(), line, stream);
        break;
      case SegidxField::timestamp:
        spdlog::warn("Failed to parse timestamp in {} for stream {}: {}", line, stream, entry.error().reason);
        break;
      case SegidxField::offset:
        spdlog::warn("Failed to parse offset in {} for stream {}: {}", line, stream, entry.error().reason);
        break;
      case SegidxField::duration:
        spdlog::warn("Failed to parse duration in {} for stream {}: {}", line, stream, entry.error().reason);
        break;
      case SegidxField::iframe:
        spdlog::warn("Failed to parse iframe in {} for stream {}: {}", line, stream, entry.error().reason);
        break;
    }
  }
  // The binary search and the "next entry is the end" rule both need time order. The sort must be
  // stable: segments of the same second keep their file order, which is what an ordinal counts.
  std::stable_sort(view->entries.begin(), view->entries.end(),
                   [](const SegmentIndexEntry& a, const SegmentIndexEntry& b) { return a.timestamp < b.timestamp; });
  return view;
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

// Gives the parsed view of a segidx file, from the cache when the file is unchanged. Two threads
// that miss together both parse it, and the later one's view replaces the other in the map.
std::expected<std::shared_ptr<const SegidxView>, std::string> read_segidx_view(const fs::path& path,
                                                                               const std::string& stream) {
  struct stat st {};
  // Taken before the read on purpose: if lines are appended in between, the stored size is the
  // older one, so the next call sees a difference and parses again.
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(config::os_error_text(errno));
  const std::string key = path.string();
  {
    std::lock_guard lock(g_segidx_mu);
    auto it = g_segidx.find(key);
    if (it != g_segidx.end() && it->second.size == st.st_size && same_time(it->second.mtime, st.st_mtim))
      return it->second.view;
  }
  auto text = config::read_file_bytes(path);
  if (!text) return std::unexpected(text.error().text);
  auto view = parse_segidx(*text, path, stream);
  std::lock_guard lock(g_segidx_mu);
  // Eviction drops the first key in path order, not the least recently used. Refreshing an hour
  // already in the map evicts nothing.
  if (g_segidx.size() >= kMaxCachedHours && !g_segidx.contains(key)) g_segidx.erase(g_segidx.begin());
  g_segidx[key] = CachedSegidx{st.st_size, st.st_mtim, view};
  return view;
}

// Reads the start and end of an hour's idx text. The error's flag is true only when the number of
// fields is not two, and false when a timestamp does not parse.
std::expected<IdxRange, IdxError> parse_idx_text(const std::string& text, const fs::path& path,
                                                 const std::string& stream) {
  RangeText r = parse_range(text);
  if (r.fields != 2)
    return std::unexpected(
        IdxError{true, fmt::format("Invalid index format in {} for stream {}: {}", path.string(), stream, text)});
  if (!r.start)
    return std::unexpected(IdxError{
        false, fmt::format("Invalid start timestamp in {} for stream {}: {}", path.string(), stream, r.start.error())});
  if (!r.end)
    return std::unexpected(IdxError{
        false, fmt::format("Invalid end timestamp in {} for stream {}: {}", path.string(), stream, r.end.error())});
  return IdxRange{*r.start, *r.end};
}

std::expected<DvrSegment, std::string> extract_dvr_segment_now(const ArchiveSetup& setup, std::int64_t start_time,
                                                               std::uint32_t ordinal, bool unlocked) {
  const std::string& stream = setup.stream_name;
  spdlog::info("Finding segment for stream: {}, start_time: {}", stream, start_time);
  // The name carries the requested second and ordinal, even if an earlier segment is chosen below.
  // The hour also comes from the request, so that search never leaves this hour's index.
  auto name = build_archive_segment_name(start_time, ordinal);
  auto hour = hour_stamp(start_time);
  if (!name || !hour) return std::unexpected(std::string("Invalid segment timestamp"));
  spdlog::debug("Generated segment name: {} for stream {}", *name, stream);
  // The first root only names the index files; the data file is looked for on every root.
  auto files = hour_files(setup.archive_paths.empty() ? fs::path() : fs::path(setup.archive_paths.front()),
                          setup.index_root, stream, *hour);
  if (!files) return std::unexpected(fmt::format("Invalid stream name: {}", stream));
  spdlog::debug("Checking index file: {} for stream {}", files->idx.string(), stream);
  struct stat st {};
  if (::stat(files->idx.c_str(), &st) != 0)
    return std::unexpected(fmt::format("Index file {} does not exist for stream {}", files->idx.string(), stream));
  auto idx_text = config::read_file_bytes(files->idx);
  if (!idx_text)
    return std::unexpected(
        fmt::format("Failed to read index {} for stream {}: {}", files->idx.string(), stream, idx_text.error().text));
  auto range = parse_idx_text(*idx_text, files->idx, stream);
  if (!range) return std::unexpected(std::move(range.error().text));
  // Both ends are inclusive: a request for exactly the start or end second passes.
  if (start_time < range->start || start_time > range->end)
    return std::unexpected(fmt::format("Segment at {} outside index range {}-{} for stream {}", start_time,
                                       range->start, range->end, stream));
  if (::stat(files->segidx.c_str(), &st) != 0) {
    std::string text = fmt::format("Segidx file {} does not exist for stream {}", files->segidx.string(), stream);
    spdlog::warn("{}", text);
    return std::unexpected(std::move(text));
  }
  auto view = read_segidx_view(files->segidx, stream);
  if (!view)
    return std::unexpected(
        fmt::format("Failed to read {} for stream {}: {}", files->segidx.string(), stream, view.error()));
  const auto& entries = (*view)->entries;

  // An entry of exactly the requested second wins; only without one does the
  // key-frame rule pick an earlier segment.
  std::optional<std::size_t> chosen;
  bool chosen_is_iframe = false;
  auto exact = std::lower_bound(entries.begin(), entries.end(), start_time,
                                [](const SegmentIndexEntry& e, std::int64_t t) { return e.timestamp < t; });
  // With entries at 100, 100 and 105, a request for 100 with ordinal 1 lands on index 1. Ordinal 2
  // lands on 105, which fails the time check and ends in an error, as the fallback serves ordinal
  // 0 only.
  const auto nth = static_cast<std::size_t>(exact - entries.begin()) + ordinal;
  if (nth < entries.size() && entries[nth].timestamp == start_time) {
    chosen = nth;
    chosen_is_iframe = entries[nth].iframe;
  } else if (ordinal == 0) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const auto& e = entries[i];
      if (e.timestamp > start_time) continue;
      // Strictly later, so among entries of equal time the first one taken stays. Once a key-frame
      // entry is chosen, later ones without a key frame no longer replace it: with a key frame at
      // 90 and none at 100, a request for 105 gives 90.
      const bool later = !chosen || e.timestamp > entries[*chosen].timestamp;
      if (e.iframe && later) {
        chosen = i;
        chosen_is_iframe = true;
      } else if (!e.iframe && !chosen_is_iframe && later) {
        chosen = i;
      }
    }
  }
  if (!chosen) {
    std::string text = fmt::format("No segment found in {} for timestamp {} for stream {}", files->segidx.string(),
                                   start_time, stream);
    spdlog::warn("{}", text);
    return std::unexpected(std::move(text));
  }
  const SegmentIndexEntry& sel = entries[*chosen];
  // The hour being recorded (or just ended: late segments still land in it) may grow.
  const std::int64_t hour_end = sel.timestamp - sel.timestamp % 3600 + 3600;
  // Only the last entry is refused, since its size is taken from the end of the file, which a
  // writer may still be extending. Earlier entries are bounded by their successor.
  if (unlocked && *chosen + 1 == entries.size() &&
      runtime::unix_seconds(setup.now()) < hour_end + kLateSegmentSlack)
    return std::unexpected(fmt::format("Segment at {} for stream {} is the last of its hour's index; its end is "
                                       "not known without the archive lock", sel.timestamp, stream));
  const std::uint64_t next_offset =
      *chosen + 1 < entries.size() ? entries[*chosen + 1].offset : std::numeric_limits<std::uint64_t>::max();
  // An offset that runs backwards gives size 0 instead of wrapping to a huge number, and so ends
  // in the "No data read" error.
  const std::uint64_t hour_size = next_offset < sel.offset ? 0 : next_offset - sel.offset;
  spdlog::debug("Selected {} segidx entry for stream {}: ts={}, offset={}, duration={}, size={}",
                sel.iframe ? "I-frame" : "non-I-frame", stream, sel.timestamp, sel.offset, sel.duration, hour_size);

  std::optional<fs::path> dvr;
  std::uint64_t file_size = 0;
  std::uint64_t size = hour_size;
  // The hour's offsets in the data file that holds them: the part the hour's parts list
  // names (an hour recorded across an archive_path change lies on two roots), else
  // the first root holding the hour's data.
  std::uint64_t offset = sel.offset;
  // When a part matches but its data file is missing, no other root is tried, because the offset
  // holds only for that part's file.
  if (auto at = part_at(read_hour_parts(files->parts), sel.offset)) {
    auto theirs = hour_files(at->part.root, setup.index_root, stream, *hour);
    struct stat ds {};
    if (theirs && ::stat(theirs->dvr.c_str(), &ds) == 0) {
      dvr = theirs->dvr;
      file_size = static_cast<std::uint64_t>(ds.st_size);
      // For a part starting at hour offset 1000 and file offset 0, an entry at 1500 is read from
      // 500. If the next part starts at 2000, the size is cut to 500, since the rest lies in
      // another file.
      offset = sel.offset - at->part.hour_offset + at->part.file_offset;
      if (at->next_hour_offset) size = std::min(size, *at->next_hour_offset - sel.offset);
    }
  } else {
    for (const auto& root : setup.archive_paths) {
      auto candidate = hour_files(root, setup.index_root, stream, *hour);
      if (!candidate) continue;
      struct stat ds {};
      // Without a matching part the hour offset is used as the file offset unchanged. Empty files
      // are passed over so that a later root can still supply the data.
      if (::stat(candidate->dvr.c_str(), &ds) == 0 && ds.st_size > 0) {
        dvr = candidate->dvr;
        file_size = static_cast<std::uint64_t>(ds.st_size);
        break;
      }
    }
  }
  if (!dvr)
    return std::unexpected(fmt::format("No non-empty DVR file found for stream {} at timestamp {}", stream, start_time));
  spdlog::debug("DVR file {} size: {} bytes for stream {}", dvr->string(), file_size, stream);
  const std::uint64_t to_read = std::min(file_size - offset, size);  // wraps past the end: size bounds it

  const int fd = ::open(dvr->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(
        fmt::format("Failed to open {} for stream {}: {}", dvr->string(), stream, config::os_error_text(errno)));
  // Closes the descriptor on every return below, errors included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Must precede the read, where the offset is cast to the signed off_t and could turn negative.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
    return std::unexpected(fmt::format("Failed to seek to offset {} in {} for stream {}: {}", offset,
                                       dvr->string(), stream, config::os_error_text(EINVAL)));
  // Whole packets up to the first that reaches `to_read`, within the packet cap.
  const std::uint64_t packets_wanted = std::min<std::uint64_t>(to_read / kTsPacketSize + (to_read % kTsPacketSize != 0), kMaxPackets);
  // Zero for an offset at or past the end, so the buffer stays empty even when the subtraction for
  // `to_read` has wrapped.
  const std::uint64_t available = offset < file_size ? file_size - offset : 0;
  const std::uint64_t want = std::min(packets_wanted * kTsPacketSize, available);
  std::vector<std::uint8_t> data(static_cast<std::size_t>(want));
  std::size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::pread(fd, data.data() + got, data.size() - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fmt::format("Failed to read segment at offset {} in {} for stream {}: {}",
                                         offset + got, dvr->string(), stream, config::os_error_text(errno)));
    }
    // The file can be shorter than its earlier stat said; what was read so far is still used.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // A packet cut off at the end, such as one still being written, is dropped: 500 bytes keep 376.
  const std::size_t whole = got - got % kTsPacketSize;
  if (whole < packets_wanted * kTsPacketSize)
    spdlog::debug("Reached end of segment or file at offset {} for stream {}", offset + whole, stream);
  // One packet without its sync byte rejects the whole segment, since it shows that the offset or
  // the data is out of step with packet bounds.
  for (std::size_t p = 0; p < whole; p += kTsPacketSize) {
    if (data[p] != kTsSyncByte) {
      spdlog::error("Invalid TS packet at offset {} in {} for stream {}, found byte: 0x{:02x}", offset + p,
                    dvr->string(), stream, data[p]);
      return std::unexpected(
          fmt::format("Invalid TS packet at offset {} in {} for stream {}", offset + p, dvr->string(), stream));
    }
  }
  if (whole == 0)
    return std::unexpected(
        fmt::format("No data read for segment at offset {} in {} for stream {}", offset, dvr->string(), stream));
  data.resize(whole);
  // A short segment is still returned, with a warning; this happens at the packet cap or when the
  // file ends early.
  if (whole < to_read)
    spdlog::warn("Read only {} bytes for segment at offset {} in {} for stream {}, expected {}", whole, offset,
                 dvr->string(), stream, to_read);
  spdlog::debug("Extracted segment for stream {}: size={} bytes, name={}, timestamp={}, iframe={}", stream, whole,
                *name, sel.timestamp, chosen_is_iframe);
  return DvrSegment{config::Bytes(std::move(data)), std::move(*name)};
}

}  // namespace pelorin::archive
