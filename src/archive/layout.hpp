#pragma once
// Where the archive's files lie. The writer, the disk-limit and retention
// clean-ups and playback all take their paths from here:
//
//   {root}/{name}/YYYY/MM/DD/HH.dvr            data, on one of the archive roots
//   {index_root}/{name}/YYYY/MM/DD/HH.segidx   one line per segment
//   {index_root}/{name}/YYYY/MM/DD/HH.idx      the hour's first and last second
//   {index_root}/{name}/YYYY/MM/DD/HH.cidx     binary chunk index
//   {index_root}/{name}/YYYY/MM/DD/HH.parts    which root's data file holds which offsets
//
// YYYY, MM, DD and HH are the UTC calendar of the recording second. The index
// root is "./indexes", relative to the working directory, for every root.
#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin::archive {

inline constexpr std::size_t kTsPacketSize = 188;
inline constexpr std::uint8_t kTsSyncByte = 0x47;
// Archive files are created with these permission bits, less the umask.
inline constexpr unsigned kArchiveFileMode = 0666;

// "./indexes"
std::filesystem::path index_root_dir();

// Where a manager keeps its files: the archive roots (the archive_path setting)
// and the index root.
struct ArchiveLayout {
  std::vector<std::string> archive_paths;
  std::filesystem::path index_root = index_root_dir();
};

// `{root}/{name}`, only for a name that passes the channel-name rule; nullopt
// otherwise, so no path ever leaves its root.
std::optional<std::filesystem::path> channel_dir(const std::filesystem::path& root, std::string_view name);

// The UTC calendar hour of a Unix second.
struct HourStamp {
  int year = 1970;
  unsigned month = 1, day = 1, hour = 0;
  bool operator==(const HourStamp&) const = default;
};

// nullopt outside the years 0 to 9999.
std::optional<HourStamp> hour_stamp(std::int64_t unix_seconds);

// "YYYY", "MM", "DD", "HH" texts and the date text "YYYY/MM/DD".
std::string year_text(const HourStamp& h);
std::string month_text(const HourStamp& h);
std::string day_text(const HourStamp& h);
std::string hour_text(const HourStamp& h);
std::string date_text(const HourStamp& h);

// "2024-05-01 12:00:00 UTC"; the plain number of seconds outside the years 0 to 9999.
std::string utc_seconds_text(std::int64_t unix_seconds);

// The four files of one hour of a channel and their two day directories.
struct HourFiles {
  std::filesystem::path day_dir;        // {root}/{name}/YYYY/MM/DD
  std::filesystem::path index_day_dir;  // {index_root}/{name}/YYYY/MM/DD
  std::filesystem::path dvr;
  std::filesystem::path segidx;
  std::filesystem::path idx;
  std::filesystem::path cidx;
  std::filesystem::path parts;
};

// nullopt for a name that breaks the channel-name rule.
std::optional<HourFiles> hour_files(const std::filesystem::path& root, const std::filesystem::path& index_root,
                                    std::string_view name, const HourStamp& hour);

// The path with its last extension replaced ("07.segidx" -> "07.cidx").
std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view extension);

// The index files that belong to a data file {root}/{name}/YYYY/MM/DD/{file}:
// {index_root}/{name}/YYYY/MM/DD/{stem}.idx, .segidx and .cidx, with {stem} the
// file name without its last extension.
struct IndexCompanions {
  std::filesystem::path idx;
  std::filesystem::path segidx;
  std::filesystem::path cidx;
  std::filesystem::path parts;
};
IndexCompanions index_companions(const std::filesystem::path& index_root, std::string_view name,
                                 const std::filesystem::path& data_file);

// An hour's data may lie on more than one root (archive_path changed within the hour).
// The index's offsets count through the hour's parts in recording order; each line of
// HH.parts, "{hour offset},{file offset},{root}", says that the offsets from `hour
// offset` on are in {root}'s HH.dvr from `file offset` on, up to the next part.
struct HourPart {
  std::uint64_t hour_offset = 0;
  std::uint64_t file_offset = 0;
  std::filesystem::path root;
  bool operator==(const HourPart&) const = default;
};

// The parts listed in `path`, in file order; empty when it is missing. A line that
// does not read is passed over.
std::vector<HourPart> read_hour_parts(const std::filesystem::path& path);

// Appends one part line; the error is the system's text.
std::expected<void, std::string> append_hour_part(const std::filesystem::path& path, const HourPart& part);

// The part that holds hour offset `offset`, and where the next part begins (none: the
// last part). nullopt without parts, or for an offset before the first.
struct PartAt {
  HourPart part;
  std::optional<std::uint64_t> next_hour_offset;
};
std::optional<PartAt> part_at(const std::vector<HourPart>& parts, std::uint64_t offset);

// Two roots are the same folder as written (trailing separators and dots aside).
bool same_root(const std::filesystem::path& a, const std::filesystem::path& b);

// One entry of a day directory of a channel's data tree.
struct DayEntry {
  std::filesystem::path path;
  timespec mtime{};  // modification time, symbolic links followed
};

// Visits every entry of every day directory below `channel_dir` (years, months,
// days, files), in the order the file system lists them. Entries at the year,
// month and day levels that are not directories are passed over, and so are
// links to directories, so a walk never leaves the tree; a directory that cannot
// be listed is passed over, and a missing `channel_dir` is an empty tree. A
// failed read of a listing, or of an entry's metadata, ends the walk with
// "Error reading years|months|days|files for stream {}: {}" or "Error getting
// metadata for stream {}: {}". `visit` may remove the entry it is given.
std::expected<void, std::string> walk_day_entries(const std::filesystem::path& channel_dir, std::string_view stream,
                                                  const std::function<void(const DayEntry&)>& visit);

// a < b, seconds first, then nanoseconds.
inline bool earlier(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

}  // namespace pelorin::archive
