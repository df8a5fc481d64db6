// The archive writer: one processed segment into the hour's files.
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include "archive/chunk_index.hpp"
#include "archive/recorder.hpp"
#include "archive/segment_clock.hpp"
#include "config/file_io.hpp"
#include "runtime/blocking.hpp"
#include "runtime/time_text.hpp"

namespace pelorin::archive {

namespace fs = std::filesystem;

namespace {

// A data file this long is opened again before the next segment.
constexpr std::uint64_t kReopenThreshold = 1'610'612'736;
constexpr std::size_t kMaxScannedPackets = 200'000;

using Result = std::expected<void, std::string>;

std::string errno_text(int err) { return config::os_error_text(err); }

std::int64_t now_seconds(const ArchiveSetup& setup) { return runtime::unix_seconds(setup.now()); }

// Writes all of `bytes` at the end of an O_APPEND file; the error is errno.
int append_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;  // a write that takes nothing
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return 0;
}

// Appends all of `data` to the .dvr; `start` is set to the offset it went to: the
// file position after the first write, less what it took. Another writer of the
// same file (a job that outlived its manager across a restart) moves the end, so
// what is indexed is where the bytes are, never the offset the state believes.
// The error is errno.
int append_data(int fd, std::span<const std::uint8_t> data, std::optional<std::uint64_t>& start) {
  std::uint64_t expected_end = 0;
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;  // a write that takes nothing
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    if (end < 0) return errno;
    if (end < n) return EIO;
    const auto begin = static_cast<std::uint64_t>(end) - static_cast<std::uint64_t>(n);
    if (!start) start = begin;
    else if (begin != expected_end) return EIO;  // split by another writer: not one segment
    expected_end = static_cast<std::uint64_t>(end);
    data = data.subspan(static_cast<std::size_t>(n));
  }
  if (!start) {  // nothing written: the segment starts at the end
    const off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0) return errno;
    start = static_cast<std::uint64_t>(end);
  }
  return 0;
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

int open_append(const fs::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kArchiveFileMode);
}

std::string make_dir(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return ec.message();
  return {};
}

// Creates a day directory once per manager.
Result ensure_day_dir(WriterState& state, const fs::path& dir, const char* what, const std::string& stream) {
  if (state.created_dirs.contains(dir.string())) return {};
  if (auto err = make_dir(dir); !err.empty())
    return std::unexpected(fmt::format("Failed to create {} {} for stream {}: {}", what, dir.string(), stream, err));
  state.created_dirs.insert(dir.string());
  return {};
}

// Opens a file for appending; a day directory removed behind the writer's back
// is made again once.
int open_in_day_dir(WriterState& state, const fs::path& path) {
  int fd = open_append(path);
  if (fd < 0 && errno == ENOENT) {
    state.created_dirs.erase(path.parent_path().string());
    if (make_dir(path.parent_path()).empty()) {
      state.created_dirs.insert(path.parent_path().string());
      fd = open_append(path);
    }
  }
  return fd;
}

// The root of an hour: the first root that already holds a non-empty data file
// of that hour (a restart in the middle of an hour goes on in it), else the
// channel's own root.
fs::path root_for_hour(const ArchiveSetup& setup, const HourStamp& hour) {
  for (const auto& root : setup.archive_paths) {
    auto files = hour_files(root, setup.index_root, setup.stream_name, hour);
    struct stat st {};
    if (files && ::stat(files->dvr.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) return root;
  }
  return setup.archive_paths[setup.path_index];
}

// The .idx range after merging in what the file holds: its start and the later
// of the two ends when it holds two numbers. A file holding two fields that are
// not both numbers is damaged: it is logged and rewritten from the writer's range.
Result write_range(const fs::path& path, std::int64_t start, std::int64_t end, const std::string& stream,
                   const char* log_text) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    auto text = config::read_text_file(path);
    if (!text && text.error().kind != config::ReadFailure::not_utf8)
      return std::unexpected(fmt::format("Failed to read index {} for stream {}: {}", path.string(), stream,
                                         text.error().text));
    const auto range = text ? parse_range(*text) : RangeText{};
    if (range.two_numbers()) {
      start = *range.start;
      end = std::max(end, *range.end);
    } else if (!text) {
      spdlog::error("Invalid index format in {} for stream {}: {}; rewriting it", path.string(), stream,
                    text.error().text);
    } else if (range.fields == 2 && !range.start) {
      spdlog::error("Invalid start timestamp in {} for stream {}: {}; rewriting it", path.string(), stream,
                    range.start.error());
    } else if (range.fields == 2) {
      spdlog::error("Invalid end timestamp in {} for stream {}: {}; rewriting it", path.string(), stream,
                    range.end.error());
    }
  }
  // Replaced whole, never truncated in place: a reader sees the old range or the new one.
  auto w = config::write_file_atomic(path, format_range(start, end),
                                     config::AtomicWrite{.new_mode = kArchiveFileMode, .apply_umask = true, .sync = false});
  if (!w) return std::unexpected(fmt::format("Failed to write index {} for stream {}: {}", path.string(), stream, w.error()));
  spdlog::debug(fmt::runtime(log_text), path.string(), start, end, stream);
  return {};
}

// Where the hour's index offsets end so far: past the last recorded segment, by the
// chunk index, the data file of the hour's last part, and the segment index.
std::uint64_t recorded_hour_end(const ArchiveSetup& setup, const HourFiles& files, const HourStamp& hour,
                                const std::vector<HourPart>& parts) {
  std::uint64_t end = 0;
  if (auto cidx = read_chunk_index_file(files.cidx, 0, {}))
    for (const auto& e : cidx->entries) end = std::max(end, e.offset + e.size);
  if (!parts.empty()) {
    const auto& last = parts.back();
    auto theirs = hour_files(last.root, setup.index_root, setup.stream_name, hour);
    struct stat st {};
    if (theirs && ::stat(theirs->dvr.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= last.file_offset)
      end = std::max(end, static_cast<std::uint64_t>(st.st_size) - last.file_offset + last.hour_offset);
  }
  if (auto text = config::read_text_file(files.segidx)) {
    for (auto line : index_lines(*text))
      if (auto e = parse_segidx_line(line)) end = std::max(end, e->offset + 1);
  }
  return end;
}

// The part of the hour a data file opened at `length` continues: the hour's last part
// when it is on this root, else a new one that begins where the hour's offsets end
// (archive_path changed within the hour), written down before any byte goes in.
std::expected<HourPart, std::string> continue_parts(const ArchiveSetup& setup, const HourFiles& files,
                                                    const HourStamp& hour, const fs::path& root,
                                                    std::uint64_t length, std::uint64_t segidx_length) {
  auto parts = read_hour_parts(files.parts);
  if (!parts.empty() && same_root(parts.back().root, root)) return parts.back();
  HourPart part{0, length, root};
  if (parts.empty()) {
    // A new hour, or one recorded before parts were listed: this file holds it from its
    // start, unless its index lists data this root does not have (kept elsewhere).
    part.file_offset = 0;
    if (length == 0 && segidx_length > 0) part.hour_offset = recorded_hour_end(setup, files, hour, parts);
  } else {
    part.hour_offset = recorded_hour_end(setup, files, hour, parts);
  }
  if (!parts.empty())
    spdlog::info("Hour {} of stream {} goes on on {} from offset {}; its earlier part stays on {}",
                 files.dvr.filename().string(), setup.stream_name, root.string(), part.hour_offset,
                 parts.back().root.string());
  if (auto r = append_hour_part(files.parts, part); !r)
    return std::unexpected(fmt::format("Failed to write to {} for stream {}: {}", files.parts.string(),
                                       setup.stream_name, r.error()));
  return part;
}

// Step of the writer that opens the files of the segment's hour, completing the
// range file of the hour it leaves.
Result open_hour(const ArchiveSetup& setup, WriterState& state, const HourFiles& files, const fs::path& root,
                 const HourStamp& hour, std::int64_t ts) {
  const std::string& stream = setup.stream_name;
  state.current_file.reset();
  if (state.index_start && state.index_end && state.current_segidx) {
    auto r = write_range(with_extension(*state.current_segidx, "idx"), *state.index_start, *state.index_end, stream,
                         "Completed index: {} with range {}-{} for stream {}");
    if (!r) return r;
  }
  auto open_failed = [&](const fs::path& path) {
    const int err = errno;
    return std::unexpected(fmt::format("Failed to open {} for stream {}: {}", path.string(), stream, errno_text(err)));
  };
  OpenFile dvr(open_in_day_dir(state, files.dvr));
  if (!dvr) return open_failed(files.dvr);
  OpenFile segidx(open_in_day_dir(state, files.segidx));
  if (!segidx) return open_failed(files.segidx);
  struct stat st {};
  const std::uint64_t length = ::fstat(dvr.fd(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  const std::uint64_t segidx_length = ::fstat(segidx.fd(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  auto part = continue_parts(setup, files, hour, root, length, segidx_length);
  if (!part) return std::unexpected(part.error());
  state.part_hour_offset = part->hour_offset;
  state.part_file_offset = part->file_offset;
  state.dvr_file = std::move(dvr);
  state.segidx_file = std::move(segidx);
  state.current_file = files.dvr;
  state.current_segidx = files.segidx;
  state.current_stamp = hour;
  state.current_root = root;
  state.current_offset = length;
  state.segidx_length = segidx_length;
  state.index_start = ts;
  state.index_end = ts;
  spdlog::debug("Opened new DVR file: {} with initial size: {} and segidx file: {} for stream {}, hour: {}",
                files.dvr.string(), length, files.segidx.string(), stream, hour.hour);
  return {};
}

// Cuts a file back to `length` after a failed append, so no later offset points
// into the bytes of a failed write. Returns the length the file has afterwards.
std::uint64_t cut_back(int fd, std::uint64_t length) {
  if (::ftruncate(fd, static_cast<off_t>(length)) == 0) return length;
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : length;
}

Result check_packets(std::span<const std::uint8_t> data, const std::string& stream) {
  if (data.size() % kTsPacketSize != 0) {
    spdlog::error("Invalid segment data size {} for stream {}, not multiple of TS packet size {}", data.size(), stream,
                  kTsPacketSize);
    return std::unexpected(fmt::format("Invalid segment data size for stream {}", stream));
  }
  for (std::size_t i = 0; i < data.size(); i += kTsPacketSize) {
    if (data[i] != kTsSyncByte) {
      spdlog::error("Invalid TS packet sync byte in segment for stream {}", stream);
      return std::unexpected(fmt::format("Invalid TS packet for stream {}", stream));
    }
  }
  return {};
}

// The disk check before a segment: over disk_limit (with the segment counted)
// the channel's oldest files go.
Result keep_disk_limit(const ArchiveSetup& setup, WriterState& state, const fs::path& root,
                       std::uint64_t length) {
  const std::string& stream = setup.stream_name;
  auto fig = setup.disk_figures(root);
  if (!fig || fig->total == 0) return {};  // no figures: no check
  const std::uint64_t current = fig->total - std::min(fig->available, fig->total);
  const std::uint64_t next = current + length;
  const double percent = static_cast<double>(next) * 100.0 / static_cast<double>(fig->total);
  spdlog::debug("Disk usage for stream {}: current={} bytes, new={} bytes, percent={:.2f}%", stream, current, next,
                percent);
  if (percent > static_cast<double>(setup.disk_limit())) {
    auto r = free_disk_space(setup, state, root, length);
    if (!r) return std::unexpected(fmt::format("Failed to free space for stream {}: {}", stream, r.error()));
  }
  return {};
}

bool keyframe_packet(const std::uint8_t* c, std::size_t len) {
  if (len != kTsPacketSize || c[0] != kTsSyncByte || (c[1] & 0x40) == 0) return false;
  if ((c[3] & 0x10) == 0) return false;
  const bool adaptation = (c[3] & 0x20) != 0;
  std::size_t p = 4;
  if (adaptation) {
    p = std::size_t{c[4]} + 5;
    if (p > kTsPacketSize || (c[5] & 0x40) == 0) return false;
  }
  if (p + 4 > kTsPacketSize) return false;
  if (c[p] != 0 || c[p + 1] != 0 || c[p + 2] != 1 || (c[p + 3] & 0xF0) != 0xE0) return false;  // video PES
  if (p + 9 > kTsPacketSize) return false;
  const std::size_t h = c[p + 8];
  if (p + 9 + h + 5 > kTsPacketSize) return false;
  const std::uint8_t* e = c + p + 9 + h;
  const std::size_t n = kTsPacketSize - (p + 9 + h);
  for (std::size_t i = 0; i + 5 <= n; ++i) {
    if (e[i] != 0 || e[i + 1] != 0) continue;
    std::size_t header = 0;
    if (i + 4 < n && e[i + 2] == 0) {
      if (e[i + 3] != 1) continue;
      header = i + 4;
    } else {
      if (e[i + 2] != 1) continue;
      header = i + 3;
    }
    if (header >= n) continue;
    const std::uint8_t nal = e[header];
    const unsigned type = nal & 0x1F;
    if (type == 5 || type == 7 || type == 8 || (nal & 0x70) == 0x20) return true;
  }
  return adaptation;  // random access indicator set (checked above)
}

// The latest segment second recorded in an hour, when one is not ahead of `now`: the
// chunk index's last entry, else the segment index's last line, else the range file's
// end (which is when the last segment was written, not the second it was filed under).
std::optional<std::int64_t> recorded_end(const ArchiveSetup& setup, std::int64_t second, std::int64_t now) {
  auto hour = hour_stamp(second);
  auto files = hour ? hour_files(root_for_hour(setup, *hour), setup.index_root, setup.stream_name, *hour) : std::nullopt;
  if (!files) return std::nullopt;
  auto not_ahead = [now](std::int64_t t) { return t <= now ? std::optional<std::int64_t>(t) : std::nullopt; };
  if (auto cidx = read_chunk_index_file(files->cidx, 0, {}); cidx && !cidx->entries.empty()) {
    std::int64_t last = cidx->entries.front().timestamp;
    for (const auto& e : cidx->entries) last = std::max(last, e.timestamp);
    return not_ahead(last);
  }
  if (auto text = config::read_text_file(files->segidx)) {
    std::optional<std::int64_t> last;
    for (auto line : index_lines(*text))
      if (auto e = parse_segidx_line(line)) last = std::max(last.value_or(e->timestamp), e->timestamp);
    if (last) return not_ahead(*last);
  }
  auto text = config::read_text_file(files->idx);
  if (!text) return std::nullopt;
  const auto range = parse_range(*text);
  if (!range.two_numbers() || *range.end > now) return std::nullopt;
  return *range.end;
}

// A segment's recording second: the start its caller placed it at (the pipeline's
// clock rule), else the clock's, never ahead of the clock. One before the last second
// recorded (after a restart: read back from the indexes of the hours involved) is a step back
// the caller did not catch: the clock is followed and the entry marked.
struct RecordingSecond {
  std::int64_t ts = 0;
  bool stepped_back = false;
};
RecordingSecond recording_second(const ArchiveSetup& setup, WriterState& state, std::optional<std::int64_t> start) {
  const std::int64_t now = now_seconds(setup);
  RecordingSecond out{start ? std::min(*start, now) : now, false};
  std::optional<std::int64_t> last = state.last_timestamp;
  if (!last) {
    for (std::int64_t hour_of : {out.ts, now})
      if (auto end = recorded_end(setup, hour_of, now)) last = std::max(last.value_or(*end), *end);
  }
  if (last && out.ts < *last) out = RecordingSecond{now, true};
  return out;
}

Result write_segment_locked(const ArchiveSetup& setup, WriterState& state, std::span<const std::uint8_t> data,
                            const std::string& name, double duration, std::optional<std::int64_t> start,
                            bool discontinuity) {
  const std::string& stream = setup.stream_name;
  if (auto r = check_packets(data, stream); !r) return r;

  const auto placed = recording_second(setup, state, start);
  const std::int64_t ts = placed.ts;
  if (placed.stepped_back) discontinuity = true;
  const auto hour = hour_stamp(ts);
  if (!hour) return std::unexpected(fmt::format("Invalid timestamp {} for stream {}", ts, stream));
  if (setup.archive_paths.empty()) return std::unexpected(fmt::format("No archive path for stream {}", stream));

  const bool same_hour = state.current_file && state.current_stamp == *hour;
  const fs::path root = same_hour ? state.current_root : root_for_hour(setup, *hour);
  const auto files = hour_files(root, setup.index_root, stream, *hour);
  if (!files) return std::unexpected(fmt::format("Invalid stream name {}", stream));

  if (auto r = ensure_day_dir(state, files->day_dir, "directory", stream); !r) return r;
  if (auto r = ensure_day_dir(state, files->index_day_dir, "index directory", stream); !r) return r;
  if (auto r = keep_disk_limit(setup, state, root, data.size()); !r) return r;

  const bool iframe = detect_iframe(data);
  if (!iframe) spdlog::debug("No I-frame detected in segment for stream {}, marking as non-keyframe", stream);

  if (!(state.current_file == files->dvr && state.current_offset < kReopenThreshold)) {
    if (auto r = open_hour(setup, state, *files, root, *hour, ts); !r) return r;
  }

  // The data, indexed where it went.
  std::optional<std::uint64_t> written;
  if (int err = append_data(state.dvr_file.fd(), data, written); err != 0) {
    state.current_offset = cut_back(state.dvr_file.fd(), written.value_or(state.current_offset));
    return std::unexpected(fmt::format("Failed to write to {} for stream {}: {}", files->dvr.string(), stream, errno_text(err)));
  }
  // The index counts offsets through the hour's parts.
  const std::uint64_t offset = *written + state.part_hour_offset - std::min(*written, state.part_file_offset);
  state.current_offset = *written + data.size();
  const std::int64_t end = now_seconds(setup);
  state.index_end = end;
  state.last_timestamp = ts;

  // Its line.
  const std::string line = format_segidx_line(ts, offset, duration, iframe, discontinuity);
  if (int err = append_all(state.segidx_file.fd(), as_bytes(line)); err != 0) {
    state.segidx_length = cut_back(state.segidx_file.fd(), state.segidx_length);  // never half a line
    return std::unexpected(fmt::format("Failed to write to {} for stream {}: {}", files->segidx.string(), stream, errno_text(err)));
  }
  state.segidx_length += line.size();

  ChunkIndexEntry entry;
  entry.timestamp = ts;
  entry.offset = offset;
  entry.size = static_cast<std::uint32_t>(data.size());
  entry.duration_ms = duration_ms_from_seconds(duration);
  entry.iframe = iframe ? 1 : 0;
  if (auto r = append_chunk_index_entry(files->cidx, entry); !r)
    spdlog::debug("Failed to write cidx for stream {}: {}", stream, r.error());
  spdlog::debug("Added segidx entry for stream {}: timestamp={}, offset={}, duration={:.3f}, iframe={}", stream, ts,
                offset, duration, iframe);

  if (auto r = write_range(files->idx, *state.index_start, end, stream, "Updated index: {} with range {}-{} for stream {}");
      !r)
    return r;

  if (auto r = cleanup_old_archives(setup, state, true, ts); !r) return r;
  spdlog::debug("Segment {} successfully archived for stream {}", name, stream);
  return {};
}

runtime::Task<Result> write_on_pool(std::shared_ptr<const ArchiveSetup> setup, std::shared_ptr<WriterState> state,
                                    config::Bytes data, std::string name, double duration,
                                    std::optional<std::int64_t> start, bool discontinuity) {
  auto job = [setup = std::move(setup), state = std::move(state), data = std::move(data), name = std::move(name),
              duration, start, discontinuity] {
    return write_segment(*setup, *state, data.span(), name, duration, start, discontinuity);
  };
  return runtime::spawn_blocking(std::move(job));
}

}  // namespace

OpenFile& OpenFile::operator=(OpenFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

void WriterState::forget() {
  created_dirs.clear();
  current_file.reset();
  current_segidx.reset();
  current_stamp.reset();
  current_root.clear();
  dvr_file = OpenFile();
  segidx_file = OpenFile();
  current_offset = 0;
  segidx_length = 0;
  index_start.reset();
  index_end.reset();
  oldest_seen.reset();
}

bool detect_iframe(std::span<const std::uint8_t> data) {
  std::size_t scanned = 0;
  for (std::size_t at = 0; at < data.size() && scanned < kMaxScannedPackets; at += kTsPacketSize, ++scanned) {
    const std::size_t len = std::min(kTsPacketSize, data.size() - at);
    if (keyframe_packet(data.data() + at, len)) return true;
  }
  return false;
}

std::expected<void, std::string> write_segment(const ArchiveSetup& setup, WriterState& state,
                                               std::span<const std::uint8_t> data, const std::string& name,
                                               double duration_seconds, std::optional<std::int64_t> start_second,
                                               bool discontinuity) {
  std::lock_guard lock(state.busy);
  return write_segment_locked(setup, state, data, name, duration_seconds, start_second, discontinuity);
}

runtime::Task<std::expected<void, std::string>> archive_segment(ArchiveManager& manager, config::Bytes data,
                                                                std::string name, double duration_seconds,
                                                                std::optional<std::chrono::system_clock::time_point> start,
                                                                bool discontinuity) {
  const std::string stream = manager.stream_name();
  spdlog::debug("Attempting to archive segment for stream: {}, url: {}, size: {} bytes", stream, name, data.size());
  if (!manager.enabled()) {
    spdlog::debug("Archiving disabled for stream: {}", stream);
    co_return Result{};
  }
  auto ready = co_await manager.ensure_directories_initialized();
  if (!ready) co_return ready;
  std::optional<std::int64_t> start_second;
  if (start) start_second = segment_second(*start);
  auto work = write_on_pool(manager.setup(), manager.writer(), std::move(data), std::move(name), duration_seconds,
                            start_second, discontinuity);
  co_return co_await std::move(work);
}

}  // namespace pelorin::archive
