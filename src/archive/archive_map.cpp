/*
 * Reads a channel's hour index files back into two views: a flat list of chunks for a time window,
 * and a map of the whole archive with days, hours and gaps. The listing prefers an hour's .cidx
 * and falls back to its .segidx, without taking a lock. The map works from the .segidx and
 * rewrites a .cidx that differs, so build_chunk_index holds the archive lock and the writer's busy
 * mutex for each hour it reads. Disk work runs on the pool over a shared setup, while totals are
 * added up in the coroutine.
 */
#include "archive/archive_map.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sys/stat.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "archive/layout.hpp"
#include "archive/recorder.hpp"
#include "archive/segment_names.hpp"
#include "config/file_io.hpp"
#include "runtime/blocking.hpp"
#include "runtime/utf8.hpp"

namespace pelorin::archive {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kReportedGap = 10;  // gaps of this many seconds or fewer are not gaps

// nullopt covers any stat failure, not just a missing file; callers treat both as no data file.
std::optional<std::uint64_t> file_length(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// The hour's data file: on the first root that holds it (a restart may have gone
// on with an hour on another root than the channel's own), else where the
// channel's own root would hold it; nullopt when the root index lies past the roots.
std::optional<fs::path> hour_data_file(const ArchiveSetup& setup, const std::string& year, const std::string& month,
                                       const std::string& day, const fs::path& index_file) {
  // The data file shares the index file's stem, so an index named 14.segidx leads to 14.dvr.
  const std::string name = index_file.stem().string() + ".dvr";
  if (setup.path_index >= setup.archive_paths.size()) return std::nullopt;
  // Roots are tried in configured order and the first hit wins, even if the channel's own root
  // holds a file of that name too.
  for (const auto& root : setup.archive_paths) {
    auto dir = channel_dir(root, setup.stream_name);
    if (!dir) return std::nullopt;
    fs::path file = *dir / year / month / day / name;
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0) return file;
  }
  auto dir = channel_dir(setup.archive_paths[setup.path_index], setup.stream_name);
  if (!dir) return std::nullopt;
  return *dir / year / month / day / name;
}

// Drops the fraction, so 6.9 becomes 6. Converting a double outside the 64-bit range is undefined
// in C++, hence the clamps; the bound is 2^63, the first double too large to fit. NaN becomes 0.
std::int64_t saturating_seconds(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  // An addition can overflow only when both operands have the same sign, so the sign of b alone
  // tells which end was passed.
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// For the texts shown in the map; the IndexDay also keeps the path with its original bytes for
// opening files.
std::string name_text(const fs::path& p) { return runtime::to_valid_utf8(p.filename().string()); }

// The sub-directories of `dir` (links followed), sorted by name bytes.
std::expected<std::vector<fs::path>, std::string> sorted_subdirs(const fs::path& dir, std::string_view what) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(fmt::format("Failed to read {} dir: {}", what, ec.message()));
  std::vector<fs::path> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(fmt::format("Error: {}", ec.message()));
    std::error_code sub;
    // An entry whose type cannot be read, such as a dangling link, is skipped and does not fail
    // the walk.
    if (it->is_directory(sub) && !sub) out.push_back(it->path());
  }
  if (ec) return std::unexpected(fmt::format("Error: {}", ec.message()));
  // Directory order is unspecified. Byte order puts zero-padded names in date order, with 09
  // before 10.
  std::sort(out.begin(), out.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
  return out;
}

// Whole seconds go into the timestamp and the rest is inserted before the six characters of the
// offset. A chunk at second 100 lasting 6500 ms ends at 00:01:46.500+00:00. Text without that
// offset is left without a fraction.
std::string chunk_end_time(std::int64_t timestamp, std::uint32_t duration_ms) {
  const std::int64_t second = saturating_add(timestamp, duration_ms / 1000);
  std::string text = rfc3339_seconds(second);
  const unsigned millis = duration_ms % 1000;
  if (millis != 0 && text.ends_with("+00:00")) text.insert(text.size() - 6, fmt::format(".{:03}", millis));
  return text;
}

// Whole days since the epoch, rounded towards minus infinity.
std::int64_t day_number(std::int64_t unix_seconds) {
  // Division truncates towards zero, so a negative remainder needs one day less: second -1 gives 0
  // - 1 = -1, while -86400 divides evenly and gives -1 directly.
  return unix_seconds / kSecondsPerDay - (unix_seconds % kSecondsPerDay < 0 ? 1 : 0);
}

}  // namespace

// ---------------------------------------------------------------- chunk listing

ChunkWindow chunk_window(std::string_view period, std::int64_t now) {
  // A negative duration stands for an open window that ends at now. Unknown periods, the empty one
  // included, get the last hour. With now at 100000, 12hour starts at 56800 and ends at now.
  if (period == "max") return {0, -1};
  if (period == "24hour") return {now - 86400, 86400};
  if (period == "12hour") return {now - 43200, 43200};
  return {now - 3600, 3600};
}

// Selects chunks by their start second, both ends included, so a chunk that began before the
// window is left out even if it runs into it.
std::expected<std::vector<ArchiveChunk>, std::string> list_archive_chunks(const ArchiveSetup& setup,
                                                                          ChunkWindow window, std::int64_t now) {
  const std::int64_t start = window.start;
  if (!civil_second(start)) return std::unexpected(fmt::format("Invalid start time: {}", start));
  const std::int64_t end = window.duration < 0 ? now : saturating_add(start, window.duration);
  std::vector<ArchiveChunk> chunks;
  auto index_dir = channel_dir(setup.index_root, setup.stream_name);
  std::error_code ec;
  // A channel without an index directory, or with a name that gives no path, has an empty list and
  // not an error.
  if (!index_dir || !fs::exists(*index_dir, ec)) return chunks;

  // Opens one directory per calendar day, so an end shortly after midnight also visits the new
  // day. A max window starts at 1970, and days whose directory cannot be opened are passed over.
  for (std::int64_t d = day_number(start); d <= day_number(end); ++d) {
    auto stamp = hour_stamp(d * kSecondsPerDay);
    if (!stamp) break;
    const std::string year = year_text(*stamp), month = month_text(*stamp), day = day_text(*stamp);
    const fs::path day_dir = *index_dir / year / month / day;
    fs::directory_iterator it(day_dir, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path segidx = it->path();
      if (segidx.extension() != ".segidx") continue;
      const std::uint32_t hour = hour_from_index_file_name(segidx);
      const std::string date = date_text(*stamp);
      const auto data_file = hour_data_file(setup, year, month, day, segidx);
      const auto data_length = data_file ? file_length(*data_file) : std::nullopt;
      const fs::path cidx = with_extension(segidx, "cidx");
      // Starts out as a failure, so a missing .cidx and an unreadable one both lead to the .segidx
      // below.
      std::expected<HourChunkIndex, std::string> index = std::unexpected(std::string());
      std::error_code probe;
      if (fs::exists(cidx, probe)) index = read_chunk_index_file(cidx, hour, date);
      if (!index) index = load_segidx(segidx, hour, date, data_length);
      // One hour that neither file can supply fails the whole listing, unlike the map, which
      // leaves such an hour out.
      if (!index) return std::unexpected(std::move(index.error()));

      const auto& entries = index->entries;
      auto by_time = [](const ChunkIndexEntry& e, std::int64_t t) { return e.timestamp < t; };
      // The binary searches depend on entries being in timestamp order.
      auto first = std::lower_bound(entries.begin(), entries.end(), start, by_time);
      auto last = std::upper_bound(entries.begin(), entries.end(), end,
                                   [](std::int64_t t, const ChunkIndexEntry& e) { return t < e.timestamp; });
      // Compared with < because a window that ends before it starts can put first behind last; !=
      // would then run past the entries.
      for (auto e = first; e < last; ++e) {
        // end_timestamp holds whole seconds while end_time keeps the milliseconds: 6500 ms adds 6
        // to the first and ends in .500 in the second. The status looks at whether the hour has a
        // data file and the entry a size, not at the bytes themselves.
        chunks.push_back(ArchiveChunk{
            .start_time = rfc3339_seconds(e->timestamp),
            .end_time = chunk_end_time(e->timestamp, e->duration_ms),
            .start_timestamp = e->timestamp,
            .end_timestamp = saturating_add(e->timestamp, e->duration_ms / 1000),
            .size = e->size,
            .status = data_length && e->size != 0 ? "complete" : "missing",
            .iframe = e->has_iframe(),
            .duration_ms = e->duration_ms,
            .byte_offset = e->offset,
        });
      }
    }
    // A day that could not be opened has already been skipped, so an error here comes from
    // advancing the iterator.
    if (ec) return std::unexpected(fmt::format("Error reading: {}", ec.message()));
  }

  // Hour files come in directory order, so the list needs sorting; a stable sort keeps chunks of
  // the same second in the order they were read.
  std::stable_sort(chunks.begin(), chunks.end(),
                   [](const ArchiveChunk& a, const ArchiveChunk& b) { return a.start_timestamp < b.start_timestamp; });
  if (chunks.size() > kMaxListedChunks) {
    // Rounded up so that the result cannot exceed the limit. If the limit were 1000, 2500 chunks
    // would give a step of 3 and keep 834, where a step of 2 would keep 1250. The first chunk is
    // kept; the last may fall out.
    const std::size_t step = (chunks.size() + kMaxListedChunks - 1) / kMaxListedChunks;
    std::vector<ArchiveChunk> thinned;
    thinned.reserve(kMaxListedChunks);
    for (std::size_t i = 0; i < chunks.size(); i += step) thinned.push_back(std::move(chunks[i]));
    chunks = std::move(thinned);
  }
  return chunks;
}

runtime::Task<std::expected<std::vector<ArchiveChunk>, std::string>> get_archive_chunks(const ArchiveManager& manager,
                                                                                        ChunkWindow window,
                                                                                        std::int64_t now) {
  // The job owns a share of the setup and copies of the window and time, so it does not touch the
  // manager while running on the pool.
  auto job = [setup = manager.setup(), window, now] { return list_archive_chunks(*setup, window, now); };
  co_return co_await runtime::spawn_blocking(std::move(job));
}

std::string serialize_archive_chunks(const std::vector<ArchiveChunk>& chunks) {
  return runtime::json::write_compact(chunks);
}

// ---------------------------------------------------------------- archive map

std::string serialize_archive_map(const ArchiveMap& map) { return runtime::json::write_compact(map); }

// Empty for a second outside the calendar range; build_chunk_index relies on that to leave
// first_time and last_time unset.
std::string map_time_text(std::int64_t unix_seconds) {
  return civil_second(unix_seconds) ? rfc3339_seconds(unix_seconds) : std::string();
}

double round2(double v) { return std::round(v * 100.0) / 100.0; }

// Walks year, month and day directories in sorted order. Failing to read one of them fails the
// walk, since a partial result would show up as false gaps. Days without index files are returned
// too, and dropped by build_chunk_index.
std::expected<std::vector<IndexDay>, std::string> list_index_days(const fs::path& index_dir) {
  std::vector<IndexDay> days;
  std::error_code ec;
  const auto st = fs::status(index_dir, ec);
  if (ec || st.type() == fs::file_type::not_found) return days;  // never recorded
  auto years = sorted_subdirs(index_dir, "index");
  if (!years) return std::unexpected(std::move(years.error()));
  for (const auto& y : *years) {
    auto months = sorted_subdirs(y, "year");
    if (!months) return std::unexpected(std::move(months.error()));
    for (const auto& m : *months) {
      auto month_days = sorted_subdirs(m, "month");
      if (!month_days) return std::unexpected(std::move(month_days.error()));
      for (const auto& d : *month_days) {
        IndexDay day{name_text(y), name_text(m), name_text(d), d, {}};
        fs::directory_iterator it(d, ec);
        if (ec) return std::unexpected(fmt::format("Failed to read day dir: {}", ec.message()));
        for (; it != fs::directory_iterator(); it.increment(ec)) {
          if (ec) break;
          if (it->path().extension() == ".segidx") day.segidx_files.push_back(it->path());
        }
        if (ec) return std::unexpected(fmt::format("Error: {}", ec.message()));
        std::sort(day.segidx_files.begin(), day.segidx_files.end());
        days.push_back(std::move(day));
      }
    }
  }
  return days;
}

// Builds the hour from its .segidx and brings the .cidx into line with it. Since it may write, the
// caller must keep the recorder out meanwhile. nullopt means the .segidx could not be loaded.
std::optional<HourRecord> read_archive_hour(const ArchiveSetup& setup, const IndexDay& day, const fs::path& segidx) {
  const std::uint32_t hour = hour_from_index_file_name(segidx);
  HourRecord record;
  const auto data_file = hour_data_file(setup, day.year, day.month, day.day, segidx);
  if (data_file) {
    if (auto length = file_length(*data_file)) {
      record.dvr_file_exists = true;
      record.dvr_file_size = *length;
    }
  }
  // The data file's length is passed only when the file was found, so an absent file is told apart
  // from an empty one.
  auto index = load_segidx(segidx, hour, fmt::format("{}/{}/{}", day.year, day.month, day.day),
                           record.dvr_file_exists ? std::optional(record.dvr_file_size) : std::nullopt);
  if (!index) {
    spdlog::warn("Failed to load segidx {}: {}", segidx.string(), index.error());
    return std::nullopt;
  }
  record.index = std::move(*index);

  // Rewritten only when it would change, so a map request costs the recorder no
  // writes for hours that are already right.
  const fs::path cidx = with_extension(segidx, "cidx");
  const std::string wanted = encode_chunk_index(record.index);
  auto current = config::read_file_bytes(cidx);
  // A .cidx that cannot be read counts as different, so a missing one is created here.
  if (!current || *current != wanted) {
    // A failed write is only logged: the record came from the .segidx and is complete without it.
    if (auto written = write_chunk_index_file(cidx, record.index); !written) {
      spdlog::warn("Failed to write cidx {}: {}", cidx.string(), written.error());
    } else {
      record.cidx_rewritten = true;
    }
  }
  return record;
}

// Pure arithmetic on a record already read, so it needs no lock.
ArchiveHour archive_hour(const HourRecord& record) {
  const HourChunkIndex& index = record.index;
  ArchiveHour h;
  h.hour = index.hour;
  h.segment_count = index.entry_count;
  h.iframe_count = index.iframe_count;
  h.size_bytes = index.total_size;
  for (const auto& e : index.entries) h.duration_secs += e.duration_ms / 1000.0;
  h.first_timestamp = index.first_timestamp;
  h.last_timestamp = index.last_timestamp;
  h.first_time = map_time_text(index.first_timestamp);
  h.last_time = map_time_text(index.last_timestamp);
  h.dvr_file_exists = record.dvr_file_exists;
  h.dvr_file_size = record.dvr_file_size;
  // Integer division drops the fraction; an hour without entries would otherwise divide by zero.
  h.avg_segment_size = index.entry_count == 0 ? 0 : static_cast<std::uint32_t>(index.total_size / index.entry_count);
  if (h.duration_secs > 0) {
    // Bytes to kilobits per second: 4500000 bytes over 6 seconds are 36000000 bits, or 6000 kbps.
    // The result is clamped because a tiny duration can push it past 32 bits, where the conversion
    // is undefined.
    const double kbps = static_cast<double>(index.total_size) * 8.0 / h.duration_secs / 1000.0;
    h.avg_bitrate_kbps = kbps >= 4294967295.0 ? std::numeric_limits<std::uint32_t>::max()
                         : kbps > 0           ? static_cast<std::uint32_t>(kbps)
                                              : 0;
  }
  return h;
}

// Takes pairs of start second and duration, in any order, and compares each chunk's end with the
// next start. A chunk at 100 lasting 6.9 s ends at 106: a next start of 116 leaves 10 seconds and
// is not reported, 117 leaves 11 and is.
std::vector<ArchiveGap> find_gaps(std::vector<std::pair<std::int64_t, double>> chunks) {
  std::vector<ArchiveGap> gaps;
  std::stable_sort(chunks.begin(), chunks.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Written as i + 1 < size because size - 1 would wrap around for an empty list.
  for (std::size_t i = 0; i + 1 < chunks.size(); ++i) {
    const std::int64_t end = saturating_add(chunks[i].first, saturating_seconds(chunks[i].second));
    const std::int64_t next = chunks[i + 1].first;
    if (next <= end) continue;
    std::int64_t difference = 0;
    // The distance between a very negative end and a large start may not fit in 64 bits, so it is
    // capped.
    if (__builtin_sub_overflow(next, end, &difference)) difference = std::numeric_limits<std::int64_t>::max();
    if (difference <= kReportedGap) continue;
    gaps.push_back(ArchiveGap{map_time_text(end), map_time_text(next), end, next, static_cast<double>(difference)});
  }
  return gaps;
}

// The mutex is held by reference and must outlive the task. writer may be null, in which case the
// archive lock alone guards the files.
runtime::Task<std::expected<ArchiveMap, std::string>> build_chunk_index(std::shared_ptr<const ArchiveSetup> setup,
                                                                        runtime::AsyncMutex& lock,
                                                                        std::shared_ptr<WriterState> writer) {
  const std::shared_ptr<const ArchiveSetup> s = setup;
  const std::shared_ptr<WriterState> recorder = writer;
  runtime::AsyncMutex& archive_lock = lock;
  ArchiveMap map;
  map.stream_name = s->stream_name;
  auto index_dir = channel_dir(s->index_root, s->stream_name);
  // A name that gives no path yields a map holding just the stream name.
  if (!index_dir) co_return map;

  // The walk reads only directories: it needs no lock.
  auto list = [dir = *index_dir] { return list_index_days(dir); };
  auto listed = co_await runtime::spawn_blocking(std::move(list));
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  // Shared and constant, so each pool job can refer to its day without copying the list.
  const auto days = std::make_shared<const std::vector<IndexDay>>(std::move(*listed));

  std::vector<std::pair<std::int64_t, double>> chunks;
  for (std::size_t d = 0; d < days->size(); ++d) {
    const IndexDay& day = (*days)[d];
    ArchiveDay out;
    out.date = fmt::format("{}-{}-{}", day.year, day.month, day.day);
    for (const auto& segidx : day.segidx_files) {
      // Taken anew for each hour, so recording can get in between hours and does not wait for the
      // whole archive to be read. The archive lock comes first, then busy inside the job.
      auto guard = co_await archive_lock.lock();
      auto job = [s, days, d, segidx, recorder] {
        std::unique_lock<std::mutex> busy;
        if (recorder) busy = std::unique_lock(recorder->busy);
        return read_archive_hour(*s, (*days)[d], segidx);
      };
      auto record = co_await runtime::spawn_blocking(std::move(job));
      // Released before the totals are added up, which touch nothing but local data.
      guard.unlock();
      // An unreadable hour is missing from the totals and from chunks, so its time can appear as a
      // gap.
      if (!record) continue;
      ArchiveHour hour = archive_hour(*record);
      // Collected across hours and days, so a gap over an hour or midnight boundary is found as
      // well.
      for (const auto& e : record->index.entries) chunks.emplace_back(e.timestamp, e.duration_ms / 1000.0);
      if (!map.first_timestamp || *map.first_timestamp > hour.first_timestamp)
        map.first_timestamp = hour.first_timestamp;
      if (!map.last_timestamp || *map.last_timestamp < hour.last_timestamp) map.last_timestamp = hour.last_timestamp;
      map.total_size_bytes += hour.size_bytes;
      map.total_duration_secs += hour.duration_secs;
      map.total_segments += hour.segment_count;
      map.total_iframes += hour.iframe_count;
      out.total_size_bytes += hour.size_bytes;
      out.total_duration_secs += hour.duration_secs;
      out.total_segments += hour.segment_count;
      out.hours.push_back(std::move(hour));
    }
    if (out.hours.empty()) continue;
    // The files were sorted by path, which need not match the order of the hour numbers.
    std::stable_sort(out.hours.begin(), out.hours.end(),
                     [](const ArchiveHour& a, const ArchiveHour& b) { return a.hour < b.hour; });
    // 21600 recorded seconds make 25 percent of a day. Overlapping chunks can add up to more than
    // 86400 seconds, hence the cap.
    out.coverage_percent = round2(std::min(out.total_duration_secs / 86400.0 * 100.0, 100.0));
    map.days.push_back(std::move(out));
  }
  map.gaps = find_gaps(std::move(chunks));
  // Rounded once after the last addition, so that rounding errors do not pile up over the hours.
  map.total_duration_secs = round2(map.total_duration_secs);
  if (map.first_timestamp) {
    if (auto t = map_time_text(*map.first_timestamp); !t.empty()) map.first_time = std::move(t);
  }
  if (map.last_timestamp) {
    if (auto t = map_time_text(*map.last_timestamp); !t.empty()) map.last_time = std::move(t);
  }
  co_return map;
}

}  // namespace pelorin::archive
