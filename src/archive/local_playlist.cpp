/*
 * Builds HLS playlists from the archive's index files and counts how much of a time window is
 * recorded. A playlist is made in two steps: local_playlist_snapshot reads the index into plain
 * data, and local_playlist_from_snapshot turns that data into text, extracting the first few
 * segments into the cache on the way. The second step never reads the index files for its list, so
 * it can run after the manager's lock is released. segments_status_now works from the .idx ranges
 * alone. The coroutines at the end copy what they need from the manager and run these functions on
 * the blocking pool.
 */
#include "archive/local_playlist.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "archive/extract.hpp"
#include "archive/segment_names.hpp"
#include "config/file_io.hpp"
#include "runtime/blocking.hpp"
#include "runtime/time_text.hpp"

namespace pelorin::archive {

namespace fs = std::filesystem;

namespace {

// Seconds between two synthetic entries, and the unit in which the status counts recorded time.
constexpr std::int64_t kSlot = 5;
constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kDay = 86400;
// Bounds the data file reads of one playlist: later entries are listed without being extracted.
constexpr std::uint64_t kPrecacheEntries = 5;
// Together with the 5 s slot this limits a synthetic playlist to 500 s.
constexpr std::uint64_t kMaxSyntheticEntries = 100;

std::int64_t floor_to(std::int64_t t, std::int64_t unit) {
  // The remainder is negative only for an inexact negative t, which then needs one unit less:
  // floor_to(-1, 3600) gives -3600, while -3600 stays as it is. The unit must be positive.
  std::int64_t q = t / unit;
  if (t % unit < 0) --q;
  return q * unit;
}

bool path_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

std::optional<unsigned> digits_of(const std::string& s, std::size_t width) {
  // The exact width keeps out names such as "5" or "005" where "05" is expected. The widths used
  // here, 2 and 4, cannot overflow the value.
  if (s.size() != width) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v;
}

// Subfolders of `dir` whose names are `width` digits, with their values.
std::vector<std::pair<unsigned, fs::path>> numbered_dirs(const fs::path& dir, std::size_t width) {
  std::vector<std::pair<unsigned, fs::path>> out;
  std::error_code ec;
  // A folder that cannot be opened gives an empty list, and a listing that fails midway gives what
  // was read so far. The order is that of the file system; index_days sorts later.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    // symlink_status does not follow links, so a link to a folder is left out.
    if (!fs::is_directory(it->symlink_status(sec)) || sec) continue;
    if (auto v = digits_of(it->path().filename().string(), width)) out.emplace_back(*v, it->path());
  }
  return out;
}

// The day folders of a channel's index tree that exist between two days (both
// included), oldest first. Only folders that exist are visited, so a long window
// over a short archive costs what the archive holds.
std::vector<std::pair<std::int64_t, fs::path>> index_days(const fs::path& channel_index, std::int64_t first_day,
                                                          std::int64_t last_day) {
  std::vector<std::pair<std::int64_t, fs::path>> days;
  auto lo = civil_second(first_day);
  auto hi = civil_second(last_day);
  // Bounds without a calendar date, or in the wrong order, select nothing.
  if (!lo || !hi || first_day > last_day) return days;
  for (auto& [y, ydir] : numbered_dirs(channel_index, 4)) {
    // Years are compared before their months are listed, which saves reading whole branches
    // outside the window.
    if (static_cast<int>(y) < lo->year || static_cast<int>(y) > hi->year) continue;
    for (auto& [m, mdir] : numbered_dirs(ydir, 2)) {
      if (m < 1 || m > 12) continue;
      for (auto& [d, ddir] : numbered_dirs(mdir, 2)) {
        if (d < 1 || d > 31) continue;
        const std::int64_t day = unix_of(CivilSecond{static_cast<int>(y), m, d, 0, 0, 0});
        auto back = civil_second(day);
        if (!back || back->day != d || back->month != m) continue;  // no such date (31 April)
        if (day >= first_day && day <= last_day) days.emplace_back(day, ddir);
      }
    }
  }
  // Pairs compare by day first, so this puts the days in time order whatever order the folders
  // were listed in.
  std::sort(days.begin(), days.end());
  return days;
}

// An entry claims its recorded duration; one the index gives none for (a synthetic
// slot, a line whose duration does not read as a plausible length) claims 5 s.
std::string entry_text(std::int64_t t, const std::string& uri, std::optional<double> duration = std::nullopt) {
  // A duration of 6.006 is written as "#EXTINF:6.006,", and a missing one as "#EXTINF:5.000,".
  return fmt::format("#EXT-X-PROGRAM-DATE-TIME:{}\r\n#EXTINF:{:.3f},\r\n{}\r\n", rfc3339_seconds(t),
                     duration.value_or(5.0), uri);
}

// The playlist's target duration follows its longest entry, so without this bound one bad index
// line could inflate it. Exactly 3600 still passes.
constexpr double kMaxPlausibleDuration = 3600;
std::optional<double> plausible_duration(double d) {
  if (!(d > 0) || d > kMaxPlausibleDuration) return std::nullopt;  // NaN too
  return d;
}

// A start later than the previous segment's end by more than this share of the
// target duration is a gap (a lost segment, an outage, a restart): the entry starts
// a discontinuity. Seconds are whole in the index, so a continuous recording shows
// less than one second more; the target is at least 5 s, so the allowance is at
// least that second, and below any lost segment of a channel whose segments fill
// the target.
constexpr double kGapFraction = 0.2;

// One playlist entry of a recorded second: which of the second's segments, and
// its duration when the index gives one.
struct Listed {
  std::int64_t t = 0;
  std::uint32_t ordinal = 0;
  // When empty, entry_text writes 5 s, and the next entry gets no gap test because this one's end
  // is unknown.
  std::optional<double> duration;
};

std::string duration_text(std::optional<std::int64_t> d) {
  return d ? fmt::format("Some({})", *d) : std::string("None");
}

fs::path first_root(const ArchiveSetup& s) {
  // Without roots the path is empty. That is enough for the caller below, which uses only the .idx
  // path, and that lies under the index root.
  return s.archive_paths.empty() ? fs::path() : fs::path(s.archive_paths.front());
}

void warn_no_active_path(const ArchiveSetup& s, std::int64_t hour_second) {
  // Only logs; the playlist and the status go on in the same way, since both work from the index
  // tree.
  if (!find_active_archive_path(s, hour_second))
    spdlog::warn("No active archive path found for stream {}, using first path: {}", s.stream_name,
                 s.archive_paths.empty() ? std::string() : s.archive_paths.front());
}

// End of a window, when it and an hour past it are calendar seconds.
std::optional<std::int64_t> window_end(std::int64_t start, std::int64_t duration) {
  auto end = checked_add(start, duration);
  if (!end) return std::nullopt;
  // The snapshot reads index files up to an hour past the end, so that later second has to be
  // representable as well. Both additions are checked for overflow.
  auto past = checked_add(*end, kHour);
  if (!past || !civil_second(*end) || !civil_second(*past)) return std::nullopt;
  return end;
}

}  // namespace

// Takes the setup pointer and the flag out of the manager, so the functions that work on a source
// never reach back to it.
PlaylistSource playlist_source(const ArchiveManager& manager) { return PlaylistSource{manager.setup(), manager.enabled()}; }

std::optional<std::string> find_active_archive_path(const ArchiveSetup& setup, std::int64_t hour_second) {
  auto hour = hour_stamp(hour_second);
  if (hour) {
    // The first root in configured order that has both the day folder and the data file wins. When
    // an hour is spread over several roots, only that first one is returned.
    for (const auto& root : setup.archive_paths) {
      auto files = hour_files(root, setup.index_root, setup.stream_name, *hour);
      if (files && path_exists(files->day_dir) && path_exists(files->dvr)) {
        spdlog::debug("Found active archive path for stream {}: {}", setup.stream_name, root);
        return root;
      }
    }
  }
  spdlog::debug("No active archive path found for stream {}", setup.stream_name);
  return std::nullopt;
}

std::expected<PlaylistSnapshot, std::string> local_playlist_snapshot(const PlaylistSource& source,
                                                                     std::int64_t start_time,
                                                                     std::optional<std::int64_t> duration,
                                                                     std::int64_t now) {
  // The result takes one of three forms: text is set and is the finished answer, too_long is set
  // and the times are not to be used, or the window, times, durations and marks are filled in.
  // local_playlist_from_snapshot tests them in this order.
  const ArchiveSetup& setup = *source.setup;
  PlaylistSnapshot snap;
  snap.start_time = start_time;
  // Ends the snapshot with a ready text, which the second step returns unchanged.
  auto finished = [&](std::string text) {
    snap.text = std::move(text);
    return snap;
  };
  const std::string& stream = setup.stream_name;
  spdlog::debug("Generating local archive playlist for stream: {}, start_time: {}, duration: {}", stream, start_time,
                duration_text(duration));
  if (!source.enabled) {
    spdlog::debug("Archive disabled for stream: {}", stream);
    return finished(std::string(kEmptyArchivePlaylist));
  }
  const bool streaming = !duration;
  // A start without a calendar date is replaced by the current time, so that an hour can be
  // derived from it. The range test further down still compares start_time as it was given.
  const std::int64_t start = civil_second(start_time) ? start_time : now;
  auto end = window_end(start, duration.value_or(0));
  if (!streaming && !end) return std::unexpected(fmt::format("Invalid end time for stream {}", stream));
  // The end is dereferenced only with a duration, and the line above has then made sure that it is
  // there. Without one the window runs up to now.
  const std::int64_t end_sec = streaming ? now : *end;
  spdlog::debug("Generating archive playlist for {}: start={}, end={}, streaming={}", stream, utc_seconds_text(start),
                utc_seconds_text(end_sec), streaming);

  auto start_hour = hour_stamp(start);
  auto start_files = start_hour ? hour_files(first_root(setup), setup.index_root, stream, *start_hour) : std::nullopt;
  if (!start_files) return finished(std::string(kEmptyArchivePlaylist));
  const fs::path& idx = start_files->idx;
  if (!path_exists(idx)) {
    spdlog::debug("Index file {} does not exist for stream {}", idx.string(), stream);
    return finished(std::string(kEmptyArchivePlaylist));
  }
  auto idx_text = config::read_file_bytes(idx);
  if (!idx_text) {
    std::string text = fmt::format("Failed to read index {} for stream {}: {}", idx.string(), stream,
                                   idx_text.error().text);
    spdlog::warn("{}", text);
    return std::unexpected(std::move(text));
  }
  auto range = parse_idx_text(*idx_text, idx, stream);
  if (!range) {
    spdlog::warn("{}", range.error().text);
    // A malformed .idx counts as nothing recorded and gives an empty playlist, while a timestamp
    // that does not parse is returned as an error.
    if (range.error().format_error) return finished(std::string(kEmptyArchivePlaylist));
    return std::unexpected(std::move(range.error().text));
  }
  // Only the start has to lie in the range of its own hour, with both ends included. The end of
  // the window may reach into later hours.
  if (start_time < range->start || start_time > range->end) {
    spdlog::debug("Start time {} outside index range {}-{} for stream {}", start_time, range->start, range->end,
                  stream);
    return finished(std::string(kEmptyArchivePlaylist));
  }
  warn_no_active_path(setup, start);

  snap.streaming = streaming;
  snap.start = start;
  snap.end_sec = end_sec;
  snap.range_start = range->start;
  snap.range_end = range->end;

  // Segment times of every recorded hour from the start hour to an hour past the end,
  // and the durations of each second's segments in recording order.
  std::vector<std::int64_t>& times = snap.times;
  // Keyed by second; the position in each list is the segment's ordinal within that second.
  auto& durations = snap.durations;
  // Finds the segment already running at the start. With segments at 1000 and 1006 and a start of
  // 1003, the playlist begins at 1000.
  std::optional<std::int64_t> latest_before_start;
  std::uint64_t in_window = 0;
  const std::int64_t first_hour = floor_to(start, kHour);
  // With an end at 10:30 the files of hours 10 and 11 are both read; times past end_sec are cut
  // off after the loop.
  const std::int64_t last_hour = end_sec + kHour;  // representable: checked above, or now
  auto channel_index = channel_dir(setup.index_root, stream);
  if (!channel_index) return finished(std::string(kEmptyArchivePlaylist));
  // index_days compares midnights, so both bounds are rounded down to their day. A bound of 10:00
  // would leave out the start day itself.
  for (auto& [day, dir] : index_days(*channel_index, floor_to(first_hour, kDay), floor_to(last_hour, kDay))) {
    for (std::int64_t h = 0; h < 24; ++h) {
      const std::int64_t hour_second = day + h * kHour;
      // The first and last day may lie only partly in the window, so each hour is tested on its
      // own.
      if (hour_second < first_hour || hour_second > last_hour) continue;
      const fs::path segidx = dir / fmt::format("{:02}.segidx", h);
      if (!path_exists(segidx)) continue;
      auto view = read_segidx_view(segidx, stream);
      if (!view) {
        spdlog::warn("Failed to read {} for stream {}: {}", segidx.string(), stream, view.error());
        return std::unexpected(
            fmt::format("Failed to read segidx file {} for stream {}: {}", segidx.string(), stream, view.error()));
      }
      for (std::int64_t t : (*view)->times) {
        times.push_back(t);
        if (t <= start_time && (!latest_before_start || t > *latest_before_start)) latest_before_start = t;
        // Bounded reading: a window past the limit is refused, never listed.
        if (t >= start_time && t <= end_sec && ++in_window > 2 * kMaxPlaylistEntries) {
          // The count includes repeated seconds, which are removed only after the loop, so this
          // early stop uses twice the limit that the exact test applies later.
          snap.too_long = true;
          return snap;
        }
      }
      for (const auto& e : (*view)->entries) {
        auto& of_second = durations[e.timestamp];
        // Must come before the push_back: the list's size is at this point the ordinal of the
        // entry being added. For the third segment of a second the mark is stored with ordinal 2.
        // The entries are sorted stably, which keeps recording order within a second.
        if (e.discontinuity) snap.marked.emplace(e.timestamp, static_cast<std::uint32_t>(of_second.size()));
        of_second.push_back(e.duration);
      }
    }
  }
  std::int64_t& first = snap.first;
  if (latest_before_start) {
    first = *latest_before_start;
  } else {
    spdlog::warn("No segments found before timestamp {} for stream {}, falling back to start_ts {}", start_time,
                 stream, snap.range_start);
    // The start lies inside the range, so this fallback is never later than start_time.
    first = snap.range_start;
  }
  // The loose times come in file order and may repeat. Sorting and removing duplicates lists each
  // second once, and the binary searches below and in the second step depend on the order.
  std::sort(times.begin(), times.end());
  times.erase(std::unique(times.begin(), times.end()), times.end());
  // Only what the playlist lists is kept: the times from the first one to the end.
  times.erase(times.begin(), std::lower_bound(times.begin(), times.end(), first));
  // upper_bound keeps a segment that starts exactly at end_sec.
  times.erase(std::upper_bound(times.begin(), times.end(), end_sec), times.end());
  snap.too_long = times.size() > kMaxPlaylistEntries;
  // With the times gone, the two calls below drop all durations and marks as well, so a refused
  // snapshot holds no lists.
  if (snap.too_long) times.clear();
  std::erase_if(durations, [&](const auto& d) { return !std::binary_search(times.begin(), times.end(), d.first); });
  std::erase_if(snap.marked, [&](const auto& m) { return !std::binary_search(times.begin(), times.end(), m.first); });
  return snap;
}

std::expected<std::string, std::string> local_playlist_from_snapshot(const PlaylistSource& source,
                                                                     const PlaylistSnapshot& snap,
                                                                     std::string_view encoded_token,
                                                                     SegmentCache& cache) {
  // The finished text comes first because such a snapshot has no window or range filled in.
  if (snap.text) return *snap.text;
  if (snap.too_long) return std::unexpected(std::string(kPlaylistTooLong));
  const ArchiveSetup& setup = *source.setup;
  const std::string& stream = setup.stream_name;
  const bool streaming = snap.streaming;
  const std::int64_t start = snap.start;
  const std::int64_t end_sec = snap.end_sec;
  const IdxRange bounds{snap.range_start, snap.range_end};
  const IdxRange* range = &bounds;
  const std::vector<std::int64_t>& times = snap.times;
  const std::int64_t first = snap.first;
  const auto& durations = snap.durations;

  // Every recorded segment once: a second in which several started lists each of
  // them (extraction tells them apart by the name's ordinal).
  std::vector<Listed> listed;
  for (auto it = std::lower_bound(times.begin(), times.end(), first); it != times.end() && *it <= end_sec; ++it) {
    auto d = durations.find(*it);
    // A second may be known only from the loose reading and have no full entry; it is then listed
    // once, without a duration. A second with three entries is listed with ordinals 0, 1 and 2.
    const std::size_t n = d == durations.end() ? 1 : std::max<std::size_t>(d->second.size(), 1);
    for (std::size_t k = 0; k < n; ++k) {
      std::optional<double> duration;
      if (d != durations.end() && k < d->second.size()) duration = plausible_duration(d->second[k]);
      listed.push_back(Listed{*it, static_cast<std::uint32_t>(k), duration});
    }
  }

  std::string body;
  std::uint64_t count = 0;
  std::vector<std::string> errors;
  double longest = 0;
  for (const Listed& entry : listed)
    if (entry.duration) longest = std::max(longest, *entry.duration);
  // The target is at least every entry's duration, rounded up; never below the 5 s
  // that synthetic entries claim.
  const auto target = static_cast<std::int64_t>(std::max(5.0, std::ceil(longest)));
  // With a longest segment of 6.006 s the target is 7 and the allowance 1.4 s. If that segment
  // starts at 100, one starting at 107 is continuous, since 7 is below 7.406, while one at 108
  // opens a discontinuity.
  const double gap_allowance = kGapFraction * static_cast<double>(target);
  const Listed* previous = nullptr;
  for (const Listed& entry : listed) {
    const std::int64_t t = entry.t;
    auto name = build_archive_segment_name(t, entry.ordinal);
    // Both values are dereferenced below, so a second lacking either is skipped. As previous stays
    // untouched, the next gap is measured from the last entry that was written.
    if (!name || !segment_instant(t)) continue;
    std::string uri = archive_segment_uri(*name, encoded_token);
    const bool gap = previous && previous->duration &&
                     static_cast<double>(t - previous->t) > *previous->duration + gap_allowance;
    // The first entry never gets the tag, even when marked, because nothing precedes it. A mark
    // from the index counts even without a gap in time.
    if (previous && (gap || snap.marked.contains({t, entry.ordinal}))) body += "#EXT-X-DISCONTINUITY\r\n";
    // The pointer stays valid because listed no longer grows in this loop.
    previous = &entry;
    // Entries outside the start hour's .idx range are listed without extraction, but they still
    // use up the count.
    if (count < kPrecacheEntries && t >= range->start && t <= range->end) {
      // Outside the archive lock: the recorder may be appending to this hour.
      auto seg = extract_dvr_segment_now(setup, t, entry.ordinal, /*unlocked=*/true);
      if (seg) {
        // Stored under the same URI that the playlist shows, token included. Both optionals were
        // tested at the top of the loop.
        cache.add(stream, uri, std::move(seg->data), *segment_instant(t));
        body += entry_text(t, uri, entry.duration);
        ++count;
        spdlog::debug("Cached and added segment to playlist: {} for stream {}", *name, stream);  // the URI would show the token
      } else {
        spdlog::debug("Failed to extract segment from DVR for timestamp {}: {}", t, seg.error());
        errors.push_back(fmt::format("Timestamp {}: Segment not found", t));
        // A failed extraction does not remove the entry. Without the lock, the last segment of an
        // hour still being recorded is refused and ends up here.
        body += entry_text(t, uri, entry.duration);
        ++count;
        spdlog::debug("Added missing segment to playlist: {} for stream {}", *name, stream);  // the URI would show the token
      }
    } else {
      body += entry_text(t, uri, entry.duration);
      ++count;
      spdlog::debug("Added segment to playlist: {} for stream {}", *name, stream);  // the URI would show the token
    }
  }

  if (count == 0) {
    // Slots of the window inside the start hour's range; the range bounds the walk.
    for (std::int64_t t = start; t <= end_sec && t <= range->end && count < kMaxSyntheticEntries;) {
      // Slots start at the window's start, not at a multiple of 5: a window from 1000 to 1012
      // gives 1000, 1005 and 1010. Seconds that the index lists are passed over.
      if (t >= range->start && !std::binary_search(times.begin(), times.end(), t)) {
        if (auto name = build_archive_segment_name(t)) {
          std::string uri = archive_segment_uri(*name, encoded_token);
          body += entry_text(t, uri);
          ++count;
          spdlog::debug("Added synthetic segment to playlist: {} for stream {}", *name, stream);  // the URI would show the token
        }
      }
      auto next = checked_add(t, kSlot);
      // A slot past the largest representable second ends the walk instead of wrapping round.
      if (!next) break;
      t = *next;
    }
  }
  std::string out = fmt::format("#EXTM3U\n#EXT-X-VERSION:3\r\n#EXT-X-TARGETDURATION:{}\r\n#EXT-X-MEDIA-SEQUENCE:0\n",
                                target);
  // Only a window with a duration is complete. Without one the closing ENDLIST is left out further
  // down too, so players keep reloading the playlist.
  if (!streaming) out += "#EXT-X-PLAYLIST-TYPE:VOD\n";
  out += body;
  if (count == 0) {
    std::vector<std::string> quoted;
    for (auto& e : errors) quoted.push_back(fmt::format("\"{}\"", e));
    spdlog::debug("No segments found for {} in range {} to {}. Errors: [{}]", stream, utc_seconds_text(start),
                  utc_seconds_text(end_sec), fmt::join(quoted, ", "));
    // A playlist without entries is closed even when streaming.
    out += "#EXT-X-ENDLIST\n";
    return out;
  }
  if (!streaming) out += "#EXT-X-ENDLIST\n";
  spdlog::debug("Generated local archive playlist for {} with {} segments, streaming={}", stream, count, streaming);
  return out;
}

// Runs both steps in a row on the calling thread. `now` is passed in, so the whole playlist uses a
// single reading of the clock.
std::expected<std::string, std::string> local_archive_playlist_now(const PlaylistSource& source,
                                                                   std::int64_t start_time,
                                                                   std::optional<std::int64_t> duration,
                                                                   std::string_view encoded_token,
                                                                   SegmentCache& cache, std::int64_t now) {
  auto snap = local_playlist_snapshot(source, start_time, duration, now);
  if (!snap) return std::unexpected(std::move(snap.error()));
  return local_playlist_from_snapshot(source, *snap, encoded_token, cache);
}

runtime::Task<std::expected<std::shared_ptr<const PlaylistSnapshot>, std::string>> take_local_playlist_snapshot(
    const ArchiveManager& manager, std::int64_t start_time, std::optional<std::int64_t> duration) {
  // Source and clock are read before the job is queued. The job holds only copies and never
  // touches the manager from the pool's thread.
  PlaylistSource source = playlist_source(manager);
  const std::int64_t now = runtime::unix_seconds(manager.setup()->now());
  auto job = [source = std::move(source), start_time, duration,
              now]() -> std::expected<std::shared_ptr<const PlaylistSnapshot>, std::string> {
    auto snap = local_playlist_snapshot(source, start_time, duration, now);
    if (!snap) return std::unexpected(std::move(snap.error()));
    // Shared and const, so build_local_playlist can use it from another job without copying the
    // lists.
    return std::make_shared<const PlaylistSnapshot>(std::move(*snap));
  };
  co_return co_await runtime::spawn_blocking(std::move(job));
}

runtime::Task<std::expected<std::string, std::string>> build_local_playlist(
    PlaylistSource source, std::shared_ptr<const PlaylistSnapshot> snapshot, std::string encoded_token,
    std::shared_ptr<SegmentCache> cache) {
  // The parameters were taken by value because a coroutine may outlive its caller's variables.
  // They move on into the job, which shares ownership of the snapshot and the cache.
  auto job = [source = std::move(source), snapshot = std::move(snapshot), token = std::move(encoded_token), cache] {
    return local_playlist_from_snapshot(source, *snapshot, token, *cache);
  };
  co_return co_await runtime::spawn_blocking(std::move(job));
}

runtime::Task<std::expected<std::string, std::string>> generate_local_archive_playlist(
    const ArchiveManager& manager, std::int64_t start_time, std::optional<std::int64_t> duration,
    std::string encoded_token, std::shared_ptr<SegmentCache> cache) {
  PlaylistSource source = playlist_source(manager);
  const std::int64_t now = runtime::unix_seconds(manager.setup()->now());
  // One job covers the index reading and the text, so the caller waits for the pool only once.
  auto job = [source = std::move(source), start_time, duration, token = std::move(encoded_token), cache, now] {
    return local_archive_playlist_now(source, start_time, duration, token, *cache, now);
  };
  co_return co_await runtime::spawn_blocking(std::move(job));
}

std::expected<SegmentsStatus, std::string> segments_status_now(const PlaylistSource& source,
                                                               std::int64_t start_time, std::int64_t duration) {
  const ArchiveSetup& setup = *source.setup;
  const std::string& stream = setup.stream_name;
  spdlog::debug("Checking segments status for stream: {}, start_time: {}, duration: {}", stream, start_time, duration);
  if (!source.enabled) {
    spdlog::debug("Archive disabled for stream: {}", stream);
    return SegmentsStatus{};
  }
  // Unlike the playlist, which falls back to the current time, the status refuses a start without
  // a calendar date.
  if (!civil_second(start_time)) return std::unexpected(fmt::format("Invalid start time: {} for stream {}", start_time, stream));
  auto end = window_end(start_time, duration);
  if (!end) return std::unexpected(fmt::format("Invalid end time for stream {}", stream));
  spdlog::debug("Getting segments status for {}: start={}, end={}", stream, utc_seconds_text(start_time),
                utc_seconds_text(*end));
  warn_no_active_path(setup, start_time);

  // Slots [lo, hi) counted, never listed: ceil((hi - lo) / 5).
  auto slots_between = [](std::int64_t lo, std::int64_t hi) -> std::uint64_t {
    if (lo >= hi) return 0;
    // The difference of two 64-bit seconds may not fit in 64 bits, hence the wider type. For 1000
    // to 1012 the span is 12, and (12 + 4) / 5 gives 3 slots.
    const auto span = static_cast<unsigned __int128>(static_cast<__int128>(hi) - lo);
    return static_cast<std::uint64_t>((span + kSlot - 1) / kSlot);
  };
  SegmentsStatus status;
  auto channel_index = channel_dir(setup.index_root, stream);
  if (channel_index) {
    for (auto& [day, dir] : index_days(*channel_index, floor_to(start_time, kDay), floor_to(*end, kDay))) {
      std::error_code ec;
      fs::directory_iterator it(dir, ec);
      if (ec) {
        spdlog::debug("No index files found for day: {} for stream {}", dir.string(), stream);
        continue;
      }
      // A failed increment makes the iterator equal to the end, so the loop stops as if it were
      // done. The error stays in ec, and the test behind the loop reports it.
      for (const fs::directory_iterator last; it != last; it.increment(ec)) {
        if (ec) break;
        const fs::path idx = it->path();
        if (idx.extension() != ".idx") continue;
        auto text = config::read_file_bytes(idx);
        if (!text)
          return std::unexpected(
              fmt::format("Failed to read index {} for stream {}: {}", idx.string(), stream, text.error().text));
        auto range = parse_idx_text(*text, idx, stream);
        if (!range) {
          // A malformed file is skipped with a warning, but a timestamp that does not parse fails
          // the whole request.
          if (!range.error().format_error) return std::unexpected(std::move(range.error().text));
          spdlog::warn("{}", range.error().text);
          continue;
        }
        // Serves the debug line only; the test keeps path_index within the list of roots.
        if (setup.path_index < setup.archive_paths.size()) {
          const fs::path dvr = fs::path(setup.archive_paths[setup.path_index]) / stream /
                               idx.parent_path().parent_path().parent_path().filename() /
                               idx.parent_path().parent_path().filename() / idx.parent_path().filename() /
                               (idx.stem().string() + ".dvr");
          spdlog::debug("Found DVR file {} with range {} to {} for stream {}", dvr.string(),
                        rfc3339_seconds(range->start), rfc3339_seconds(range->end), stream);
        }
        // Both ends are inclusive, so an hour that only touches the window counts as recorded
        // while adding no slots.
        if (range->end < start_time || range->start > *end) continue;
        ++status.recorded_hours;
        const std::uint64_t n = slots_between(std::max(range->start, start_time), std::min(range->end, *end));
        // Each hour is rounded up to whole slots by itself. Time covered by an .idx range counts
        // as complete, so both sums grow together.
        status.slots += n;
        status.complete += n;
      }
      if (ec) return std::unexpected(fmt::format("Error reading files for stream {}: {}", stream, ec.message()));
    }
  }
  // With nothing recorded the whole window is counted as slots and complete stays 0: a window of
  // 60 s reports 0 of 12.
  if (status.slots == 0) status.slots = slots_between(start_time, *end);
  spdlog::debug("Segments status retrieved for stream {}: {} segments found", stream, status.slots);
  return status;
}

runtime::Task<std::expected<SegmentsStatus, std::string>> get_segments_status(const ArchiveManager& manager,
                                                                              std::int64_t start_time,
                                                                              std::int64_t duration) {
  // Copied here for the same reason as in the playlist coroutines: the job must not depend on the
  // manager.
  PlaylistSource source = playlist_source(manager);
  auto job = [source = std::move(source), start_time, duration] {
    return segments_status_now(source, start_time, duration);
  };
  co_return co_await runtime::spawn_blocking(std::move(job));
}

}  // namespace pelorin::archive
