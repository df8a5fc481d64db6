/*
 * Carries a channel's newest live segments from one run to the next through a file that is read
 * once. On the way out choose_kept_segments picks them, use_announced_times swaps in the times the
 * live outputs gave, and save_kept_segments writes the list and the bytes. On the way in
 * take_kept_segments reads, removes and checks the file, and kept_listed_again hands the result to
 * the outputs. The numbers vector travels beside the segments and is matched to them by index. The
 * only shared state is one atomic pointer to the output hooks, and without hooks the segments keep
 * their own times.
 */
#include "channel/kept_segments.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <fstream>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "config/file_io.hpp"

namespace pelorin::channel {

namespace {

constexpr std::string_view kMagic = "pelorin-kept-segments 1\n";
constexpr std::int64_t kLatestKeptMs = 4'102'444'800'000;  // 2100-01-01

// Cuts to whole milliseconds, so a start at 1000.4 ms is saved as 1000. Two starts within one
// millisecond come back equal, which parse_kept accepts because it refuses only a start before the
// last one.
std::int64_t kept_millis(config::UtcTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

config::UtcTime kept_time(std::int64_t ms) { return config::UtcTime(std::chrono::milliseconds(ms)); }

void remove_kept(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) spdlog::warn("Cannot remove kept segments {}: {}", path.string(), ec.message());
}

// All or nothing: one bad entry discards the good ones before it too, and *numbers is written only
// once the whole text has passed.
std::vector<config::Segment> parse_kept(std::string_view text, const std::filesystem::path& path,
                                        std::vector<std::uint64_t>* numbers) {
  const auto damaged = [&](std::string_view why) {
    spdlog::warn("Kept segments {} are damaged ({}); starting without them", path.string(), why);
    return std::vector<config::Segment>{};
  };
  if (!text.starts_with(kMagic)) return damaged("unknown layout");
  text.remove_prefix(kMagic.size());
  const auto eol = text.find('\n');
  if (eol == std::string_view::npos) return damaged("no list");
  // With exceptions off, a syntax error gives a discarded value, which is not an array and so
  // fails the check below.
  const auto list = nlohmann::json::parse(text.substr(0, eol), nullptr, false);
  text.remove_prefix(eol + 1);
  if (!list.is_array()) return damaged("no list");
  std::vector<config::Segment> out;
  std::vector<std::uint64_t> announced;
  std::size_t offset = 0;
  for (const auto& e : list) {
    // Each key is looked for before it is read, since operator[] on a const object is undefined
    // for a missing key. The unsigned tests refuse negative durations and sizes.
    if (!e.is_object() || !e.contains("name") || !e["name"].is_string() || !e.contains("order") ||
        !e["order"].is_number_integer() || !e.contains("start_ms") || !e["start_ms"].is_number_integer() ||
        !e.contains("duration_ms") || !e["duration_ms"].is_number_unsigned() || !e.contains("size") ||
        !e["size"].is_number_unsigned())
      return damaged("an entry without its fields");
    const auto size = e["size"].get<std::uint64_t>();
    const auto duration = e["duration_ms"].get<std::uint64_t>();
    // offset never passes text.size(), so this subtraction cannot wrap, while offset + size could
    // for a huge size. With 1000 bytes and offset 700, a size of 400 is refused because 300 are
    // left.
    if (size == 0 || size > text.size() - offset) return damaged("bytes missing");
    if (duration == 0 || duration > UINT32_MAX) return damaged("a bad duration");
    // Kept windows are recent: a time outside 1970..2100 is damage, and would not fit the clock.
    const auto start_ms = e["start_ms"].get<std::int64_t>();
    if (start_ms < 0 || start_ms > kLatestKeptMs) return damaged("a bad time");
    config::Segment s;
    s.name = e["name"].get<std::string>();
    s.order = e["order"].get<std::int64_t>();
    s.duration_ms = static_cast<std::uint32_t>(duration);
    // Not stored in the file: choose_kept_segments lets only key-frame segments through.
    s.has_iframe = true;
    s.start = kept_time(start_ms);
    s.pdt = s.start;
    s.data = config::Bytes::copy_of(text.substr(offset, size));
    offset += size;
    // The cache lists by order and DASH times follow one another: anything else is not ours.
    if (!out.empty() && (s.order <= out.back().order || *s.start < *out.back().start))
      return damaged("out of order");
    out.push_back(std::move(s));
    // save_kept_segments leaves out a number of 0, so a missing one reads as 0; pushing it keeps
    // both vectors equally long.
    announced.push_back(e.contains("number") && e["number"].is_number_unsigned() ? e["number"].get<std::uint64_t>()
                                                                                 : 0);
  }
  if (offset != text.size()) return damaged("bytes left over");
  if (numbers) *numbers = std::move(announced);
  return out;
}

// A reader loads its own shared_ptr, so the hooks it calls stay alive even if another set is
// stored meanwhile. Null means none were set.
std::atomic<std::shared_ptr<const LiveOutputHooks>>& hooks() {
  static std::atomic<std::shared_ptr<const LiveOutputHooks>> h;
  return h;
}

}  // namespace

void set_live_output_hooks(LiveOutputHooks h) { hooks().store(std::make_shared<const LiveOutputHooks>(std::move(h))); }

// The result is as long as segments in every case, all zeros without a hook. A segment the hook
// does not know keeps its own start.
std::vector<std::uint64_t> use_announced_times(std::string_view channel, std::vector<config::Segment>& segments) {
  std::vector<std::uint64_t> numbers(segments.size(), 0);
  const auto h = hooks().load();
  if (!h || !h->announced) return numbers;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    auto a = h->announced(channel, segments[i].name);
    if (!a) continue;
    segments[i].start = kept_time(a->t_ms);
    numbers[i] = a->number;
  }
  return numbers;
}

void kept_listed_again(std::string_view channel, const std::vector<config::Segment>& segments,
                       const std::vector<std::uint64_t>& numbers) {
  const auto h = hooks().load();
  if (!h || !h->listed_again) return;
  // Every kept segment, the ones never announced with number 0: the outputs must know
  // them as left out, not take them for the start of another run.
  std::vector<KeptAnnounced> kept;
  bool any_announced = false;
  for (std::size_t i = 0; i < segments.size() && i < numbers.size(); ++i) {
    if (!segments[i].start) continue;
    kept.push_back({segments[i].order, segments[i].name, kept_millis(*segments[i].start), segments[i].duration_ms,
                    numbers[i]});
    any_announced = any_announced || numbers[i] > 0;
  }
  if (any_announced) h->listed_again(channel, kept);
}

std::filesystem::path kept_segments_path(const std::filesystem::path& index_root, std::string_view channel) {
  return index_root / ".live" / (std::string(channel) + ".segments");
}

// Works on pointers into cached, so only the chosen segments are copied. The sort has to be
// stable: among equal orders it leaves the one cached first in front, and that is the one unique
// keeps.
std::vector<config::Segment> choose_kept_segments(const std::vector<config::Segment>& cached, std::size_t count) {
  std::vector<const config::Segment*> usable;
  for (const auto& s : cached)
    if (s.has_iframe && s.duration_ms > 0 && s.start && !s.data.empty()) usable.push_back(&s);
  std::stable_sort(usable.begin(), usable.end(), [](auto* a, auto* b) { return a->order < b->order; });
  // The cache's first of an order, as the listings take it.
  usable.erase(std::unique(usable.begin(), usable.end(), [](auto* a, auto* b) { return a->order == b->order; }),
               usable.end());
  std::vector<config::Segment> out;
  std::uintmax_t bytes = 0;
  for (std::size_t i = usable.size(); i-- > 0 && out.size() < count;) {
    bytes += usable[i]->data.size();
    // Half the limit leaves room for the header and the list, so take_kept_segments does not
    // refuse the file as too large. With three segments of 50 MiB the sum reaches 150 at the
    // third, over 128, and two are kept. Stopping here, not skipping on to a smaller one, leaves
    // no hole in the window.
    if (bytes > kMaxKeptBytes / 2) break;
    out.push_back(*usable[i]);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// Every segment must have its start set, as those from choose_kept_segments do. numbers may be
// shorter than segments; what it lacks counts as never announced.
std::expected<void, std::string> save_kept_segments(const std::filesystem::path& path,
                                                    const std::vector<config::Segment>& segments,
                                                    const std::vector<std::uint64_t>& numbers) {
  if (segments.empty()) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) return std::unexpected(ec.message());
    return {};
  }
  nlohmann::json list = nlohmann::json::array();
  std::size_t total = 0;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& s = segments[i];
    list.push_back({{"name", s.name},
                    {"order", s.order},
                    {"start_ms", kept_millis(*s.start)},
                    {"duration_ms", s.duration_ms},
                    {"size", s.data.size()}});
    if (i < numbers.size() && numbers[i] > 0) list.back()["number"] = numbers[i];
    total += s.data.size();
  }
  std::string text(kMagic);
  text += list.dump();
  text += '\n';
  text.reserve(text.size() + total);
  // Same order as the list: parse_kept finds each segment's bytes only by adding up the sizes
  // before it.
  for (const auto& s : segments) text += s.data.view();
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  return config::write_file_atomic(path, text, config::AtomicWrite{.new_mode = 0644, .apply_umask = true, .sync = true});
}

std::vector<config::Segment> take_kept_segments(const std::filesystem::path& path, config::UtcTime now,
                                               std::vector<std::uint64_t>* numbers) {
  std::error_code ec;
  // Does not follow a link, so a symbolic link counts as not a file and is left where it is. A
  // missing file is the normal case and is not logged.
  const auto status = std::filesystem::symlink_status(path, ec);
  if (ec || !std::filesystem::exists(status)) return {};
  if (!std::filesystem::is_regular_file(status)) {
    spdlog::warn("Kept segments {} are not a file; starting without them", path.string());
    return {};
  }
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > kMaxKeptBytes) {
    spdlog::warn("Kept segments {} are too large or unreadable; starting without them", path.string());
    remove_kept(path);
    return {};
  }
  auto text = config::read_file_bytes(path);
  // Removed before the outcome of the read is looked at, so unreadable, damaged and stale files
  // are all gone for the next start.
  remove_kept(path);
  if (!text) {
    spdlog::warn("Cannot read kept segments {}: {}; starting without them", path.string(), text.error().text);
    return {};
  }
  auto segments = parse_kept(*text, path, numbers);
  if (segments.empty()) return segments;
  // The limit is the window's own length. Six segments of 4 s span 24 s: if the last ended at
  // 12:00:00 they are still used at 12:00:24 and dropped at 12:00:25.
  std::int64_t span = 0;
  for (const auto& s : segments) span += s.duration_ms;
  const auto newest_end = *segments.back().start + std::chrono::milliseconds(segments.back().duration_ms);
  if (newest_end + std::chrono::milliseconds(span) < now) {
    spdlog::debug("Kept segments {} ended too long ago; starting without them", path.string());
    return {};
  }
  return segments;
}

}  // namespace pelorin::channel
