/*
 * Builds the paths of a channel's archive files from a root, a name and a UTC hour, and reads or
 * walks what lies there. A Unix second goes through civil to an HourStamp, whose zero-padded texts
 * become the folders and the file stem. hour_files leads from name and hour to paths, while
 * index_companions leads from a data file back to its index files. read_hour_parts,
 * append_hour_part and part_at handle an hour spread over several roots. No state is kept between
 * calls, and the path builders do not touch the disk.
 */
#include "archive/layout.hpp"

#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <fcntl.h>
#include <unistd.h>
#include <regex>
#include <sys/stat.h>
#include <system_error>

#include <fmt/format.h>

#include "config/stream_config.hpp"

namespace pelorin::archive {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
// Days from 1970-01-01 to 0000-01-01 and to 9999-12-31.
constexpr std::int64_t kFirstDay = -719528;
constexpr std::int64_t kLastDay = 2932896;

// Division in C++ truncates toward zero, so an inexact negative quotient is lowered by one.
// floor_div(-1, 86400) gives -1, which puts the last second of 1969 on the day before the epoch.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

struct Civil {
  HourStamp hour;
  unsigned minute = 0, second = 0;
};

std::optional<Civil> civil(std::int64_t secs) {
  const std::int64_t days = floor_div(secs, kSecondsPerDay);
  // Checked before the chrono conversion, so the year fits both the calendar type and the
  // four-digit folder name.
  if (days < kFirstDay || days > kLastDay) return std::nullopt;
  // Lies in 0 to 86399 even for seconds before 1970, because days was rounded down.
  const std::int64_t sod = secs - days * kSecondsPerDay;
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
  Civil c;
  c.hour.year = static_cast<int>(ymd.year());
  c.hour.month = static_cast<unsigned>(ymd.month());
  c.hour.day = static_cast<unsigned>(ymd.day());
  c.hour.hour = static_cast<unsigned>(sod / 3600);
  c.minute = static_cast<unsigned>(sod % 3600 / 60);
  c.second = static_cast<unsigned>(sod % 60);
  return c;
}

// One level of the walk. The listing's own read errors end the walk; entries
// that are not real directories are passed over.
enum class Level { years, months, days, files };

const char* level_word(Level l) {
  switch (l) {
    case Level::years: return "years";
    case Level::months: return "months";
    case Level::days: return "days";
    case Level::files: return "files";
  }
  return "";
}

std::expected<void, std::string> walk_level(const fs::path& dir, Level level, std::string_view stream,
                                            const std::function<void(const DayEntry&)>& visit) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return {};  // cannot be listed: passed over
  const fs::directory_iterator end;
  while (it != end) {
    const fs::path p = it->path();
    if (level == Level::files) {
      struct stat st {};
      // stat follows links, so a link whose target is gone fails here and ends the walk.
      if (::stat(p.c_str(), &st) != 0) {
        return std::unexpected(
            fmt::format("Error getting metadata for stream {}: {}", stream, std::error_code(errno, std::generic_category()).message()));
      }
      visit(DayEntry{p, st.st_mtim});
    } else {
      // symlink_status: a link to a directory elsewhere is not walked into.
      std::error_code sec;
      if (fs::is_directory(it->symlink_status(sec)) && !sec) {
        // The level rises by one per folder depth; the files level never recurses, so the cast
        // stays inside the enum.
        auto r = walk_level(p, static_cast<Level>(static_cast<int>(level) + 1), stream, visit);
        if (!r) return r;
      }
    }
    it.increment(ec);
    // A failed increment also turns the iterator into the end one. Without this test the loop
    // would take a broken listing for a finished one.
    if (ec) return std::unexpected(fmt::format("Error reading {} for stream {}: {}", level_word(level), stream, ec.message()));
  }
  return {};
}

}  // namespace

fs::path index_root_dir() { return fs::path("./indexes"); }

std::optional<fs::path> channel_dir(const fs::path& root, std::string_view name) {
  // The name becomes one path component: checked here again, whatever the caller did.
  if (!std::regex_match(name.begin(), name.end(), config::stream_name_pattern())) return std::nullopt;
  // The whole name had to match the pattern, not just a part of it.
  return root / fs::path(std::string(name));
}

std::optional<HourStamp> hour_stamp(std::int64_t unix_seconds) {
  auto c = civil(unix_seconds);
  if (!c) return std::nullopt;
  return c->hour;
}

std::string year_text(const HourStamp& h) { return fmt::format("{:04}", h.year); }
std::string month_text(const HourStamp& h) { return fmt::format("{:02}", h.month); }
std::string day_text(const HourStamp& h) { return fmt::format("{:02}", h.day); }
std::string hour_text(const HourStamp& h) { return fmt::format("{:02}", h.hour); }
std::string date_text(const HourStamp& h) { return fmt::format("{:04}/{:02}/{:02}", h.year, h.month, h.day); }

std::string utc_seconds_text(std::int64_t unix_seconds) {
  auto c = civil(unix_seconds);
  if (!c) return fmt::format("{}", unix_seconds);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", c->hour.year, c->hour.month, c->hour.day, c->hour.hour,
                     c->minute, c->second);
}

std::optional<HourFiles> hour_files(const fs::path& root, const fs::path& index_root, std::string_view name,
                                    const HourStamp& hour) {
  auto data = channel_dir(root, name);
  auto index = channel_dir(index_root, name);
  // Both trees apply the same name rule, so a refused name yields no paths at all.
  if (!data || !index) return std::nullopt;
  const fs::path day = fs::path(year_text(hour)) / month_text(hour) / day_text(hour);
  const std::string hh = hour_text(hour);
  HourFiles f;
  f.day_dir = *data / day;
  f.index_day_dir = *index / day;
  f.dvr = f.day_dir / (hh + ".dvr");
  f.segidx = f.index_day_dir / (hh + ".segidx");
  f.idx = f.index_day_dir / (hh + ".idx");
  f.cidx = f.index_day_dir / (hh + ".cidx");
  f.parts = f.index_day_dir / (hh + ".parts");
  return f;
}

std::vector<HourPart> read_hour_parts(const fs::path& path) {
  std::vector<HourPart> out;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    const auto c1 = line.find(',');
    const auto c2 = c1 == std::string::npos ? std::string::npos : line.find(',', c1 + 1);
    // The root is everything behind the second comma, so commas inside a root path survive.
    // "4096,0,/mnt/b" reads as hour offset 4096, file offset 0 and root /mnt/b; a line with an
    // empty root is skipped.
    if (c2 == std::string::npos || c2 + 1 >= line.size()) continue;
    HourPart p;
    const char* b = line.data();
    if (std::from_chars(b, b + c1, p.hour_offset).ec != std::errc{} ||
        std::from_chars(b + c1 + 1, b + c2, p.file_offset).ec != std::errc{})
      continue;
    p.root = line.substr(c2 + 1);
    out.push_back(std::move(p));
  }
  return out;
}

std::expected<void, std::string> append_hour_part(const fs::path& path, const HourPart& part) {
  const std::string line = fmt::format("{},{},{}\n", part.hour_offset, part.file_offset, part.root.string());
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kArchiveFileMode);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  const ssize_t n = ::write(fd, line.data(), line.size());
  // Saved before close, which may set errno itself.
  const int err = errno;
  ::close(fd);
  // A short write sets no errno, so it is reported as EIO.
  if (n != static_cast<ssize_t>(line.size())) return std::unexpected(std::string(std::strerror(n < 0 ? err : EIO)));
  return {};
}

std::optional<PartAt> part_at(const std::vector<HourPart>& parts, std::uint64_t offset) {
  std::optional<PartAt> out;
  // Relies on parts being in ascending hour offset. With parts at 0, 1000 and 2500, offset 1200
  // first takes part 0, then part 1000, and 2500 becomes the next offset. Of two parts with the
  // same offset the later one wins.
  for (const auto& p : parts) {
    if (p.hour_offset <= offset) {
      out = PartAt{p, std::nullopt};
    } else if (out && !out->next_hour_offset) {
      out->next_hour_offset = p.hour_offset;
    }
  }
  return out;
}

bool same_root(const fs::path& a, const fs::path& b) {
  // Works on the text alone: links are not resolved and relative paths are not made absolute.
  // "/a/./b/" becomes "/a/b", and a lone "/" keeps its slash.
  auto norm = [](const fs::path& p) {
    auto s = p.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
  };
  return norm(a) == norm(b);
}

fs::path with_extension(const fs::path& path, std::string_view extension) {
  fs::path p = path;
  p.replace_extension(fs::path(std::string(extension)));
  return p;
}

IndexCompanions index_companions(const fs::path& index_root, std::string_view name, const fs::path& data_file) {
  // Only the stem and the three parent folders are taken from the data file; its root is dropped.
  // /mnt/a/cam/2024/05/01/07.dvr leads to cam/2024/05/01/07.idx under the index root.
  const fs::path day = data_file.parent_path();
  const fs::path month = day.parent_path();
  const fs::path year = month.parent_path();
  const fs::path idx = index_root / fs::path(std::string(name)) / year.filename() / month.filename() /
                       day.filename() / (data_file.stem().native() + ".idx");
  return IndexCompanions{idx, with_extension(idx, "segidx"), with_extension(idx, "cidx"), with_extension(idx, "parts")};
}

std::expected<void, std::string> walk_day_entries(const fs::path& channel_dir, std::string_view stream,
                                                  const std::function<void(const DayEntry&)>& visit) {
  return walk_level(channel_dir, Level::years, stream, visit);
}

}  // namespace pelorin::archive
