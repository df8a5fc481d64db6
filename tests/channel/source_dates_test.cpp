// Sources whose program date-times are wrong, through the pipeline, the recorder, the
// live playlist and the timeshift playlist on one shared clock: a source whose dates
// step an hour back, one whose clock lags or leads an hour from the start, one that
// loses a segment, and dates that stop advancing. At every segment, the processed
// names never step back, the live date is the segment's placed start (the second its
// name and archive entry carry), the archive lists each segment once under distinct
// increasing seconds of the server's clock, and a discontinuity stands exactly where
// the media is not continuous.
#include <atomic>
#include <regex>

#include "archive/local_playlist.hpp"
#include "archive/segment_cache.hpp"
#include "channel/pipeline.hpp"
#include "channel_env.hpp"
#include "harness/log_capture.hpp"

namespace pelorin::channel::test {
namespace {

struct Entry {
  std::int64_t second = 0;
  bool after_discontinuity = false;
};

std::int64_t parse_rfc3339_second(const std::string& text) {
  std::tm tm{};
  std::istringstream in(text);
  in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
  return static_cast<std::int64_t>(timegm(&tm));
}

// The entries of a timeshift playlist, each with whether a discontinuity precedes it.
std::vector<Entry> playlist_entries(const std::string& text) {
  std::vector<Entry> out;
  bool mark = false;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "#EXT-X-DISCONTINUITY") mark = true;
    if (line.starts_with("#EXT-X-PROGRAM-DATE-TIME:")) {
      out.push_back(Entry{parse_rfc3339_second(line.substr(25)), mark});
      mark = false;
    }
  }
  return out;
}

struct SourceCase {
  const char* what;
  // The source's date of segment k (0-based) that reaches the server at `arrival`.
  std::function<SysTime(int k, SysTime arrival)> pdt;
  std::set<int> lost;           // segments the source never delivers (their time passes)
  std::set<int> discontinuous;  // segments that must follow a discontinuity
  std::size_t jump_warnings = 0;
  std::size_t unusable_warnings = 0;
};

TEST(SourceDates, TheServerClockFilesNamesAndListsEverySegment) {
  using std::chrono::milliseconds;
  const SysTime t0 = SysTime(std::chrono::sys_days{std::chrono::year{2025} / 3 / 1}) + std::chrono::hours(10) +
                     std::chrono::minutes(59) + milliseconds(31300);  // crosses an hour on the way
  constexpr int kSegments = 20;
  constexpr auto kDuration = milliseconds(2000);
  // Each segment arrives 2 s after the one before, give or take a little fetch time.
  auto arrival_of = [&](int k) { return t0 + kDuration * k + milliseconds((k * 37) % 90); };
  const std::vector<SourceCase> cases = {
      {"dates step back an hour from the 8th entry",
       [&](int k, SysTime) { return t0 + kDuration * k - (k >= 7 ? std::chrono::hours(1) : std::chrono::hours(0)); },
       {},
       {7},
       1},
      {"a source clock an hour behind from the start",
       [&](int k, SysTime) { return t0 - std::chrono::hours(1) - milliseconds(400) + kDuration * k; },
       {},
       {},
       0},
      {"a source clock an hour ahead from the start",
       [&](int k, SysTime) { return t0 + std::chrono::hours(1) + milliseconds(250) + kDuration * k; },
       {},
       {},
       0},
      {"one lost 2-second segment", [&](int k, SysTime) { return t0 + kDuration * k; }, {9}, {10}, 1},
      {"dates frozen from the start", [&](int, SysTime) { return t0 - std::chrono::hours(3); }, {}, {}, 0, 1},
      {"dates frozen from the 5th entry, stepping again from the 13th",
       [&](int k, SysTime) { return t0 + kDuration * (k < 4 ? k : k < 12 ? 4 : k); },
       {},
       {},
       0,
       1},
      {"dates that jump about at random",
       [&](int k, SysTime) { return t0 + std::chrono::minutes((k * 7919) % 61) - std::chrono::minutes(30); },
       {},
       {1},
       1,
       0},
  };
  const auto ts = ts_bytes();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pelorin::test::CapturedLogs logs;
    ChannelEnv env;
    auto cfg = channel_config("dates");
    cfg.enable_archive = true;
    auto h = env.add_channel(cfg);
    auto clock = std::make_shared<std::atomic<std::int64_t>>(0);  // ms since the epoch
    auto read_clock = [clock] { return SysTime(milliseconds(clock->load())); };
    archive::ArchiveServices services;
    services.clock = read_clock;
    services.disk_limit = [] { return std::uint8_t{100}; };
    h->archive_manager->manager = env.rt().block_on(archive::ArchiveManager::create(
        cfg,
        archive::ArchiveLayout{.archive_paths = {env.archive_root().string()},
                               .index_root = env.archive_root() / "indexes"},
        services));
    auto ps = make_pipeline_state(h, h->config());
    ps->clock = read_clock;
    ps->last_segment_order = 0;
    const auto source = archive::playlist_source(h->archive_manager->manager);
    archive::SegmentCache cache;

    std::vector<int> delivered;
    std::optional<std::string> last_name;
    for (int k = 0; k < kSegments; ++k) {
      if (c.lost.contains(k)) continue;
      const SysTime arrival = arrival_of(k);
      clock->store(std::chrono::duration_cast<milliseconds>(arrival.time_since_epoch()).count());
      config::Segment s{fmt::format("up/{}.ts", k), ts, static_cast<std::int64_t>(delivered.size() + 1),
                        static_cast<std::uint32_t>(kDuration.count()), true, c.pdt(k, arrival)};
      env.rt().block_on(process_segments(std::move(s), ps, h, env.state(), 30));
      delivered.push_back(k);
      SCOPED_TRACE(fmt::format("after segment {}", k));

      // The processed name never steps back, and its date (the live playlists' program
      // date-time) is its placed start, not the source's.
      const auto cached = env.rt().block_on(h->processed_cache->get_all_segments());
      ASSERT_FALSE(cached.empty());
      const auto& newest = cached.back();
      if (last_name) EXPECT_GT(newest.name, *last_name);
      last_name = newest.name;
      ASSERT_TRUE(newest.start.has_value());
      EXPECT_EQ(newest.pdt, newest.start);
      EXPECT_LE(*newest.start, arrival - kDuration);  // whole when it arrived
      EXPECT_EQ(newest.name, processed_segment_name("dates", *newest.start, newest.duration_ms));


      // The timeshift playlist of everything since the first arrival, asked by the
      // server's clock: every segment once, seconds distinct and increasing, each
      // within the media of the one before, discontinuities exactly at the breaks.
      const std::int64_t first = archive::segment_second(arrival_of(delivered.front()) - kDuration);
      const std::int64_t now = archive::segment_second(arrival);
      auto text = archive::local_archive_playlist_now(source, first, now - first + 1, "", cache, now);
      ASSERT_TRUE(text) << text.error();
      const auto entries = playlist_entries(*text);
      ASSERT_EQ(entries.size(), delivered.size()) << *text;
      for (std::size_t i = 0; i < entries.size(); ++i) {
        const int seg = delivered[i];
        EXPECT_EQ(entries[i].after_discontinuity, c.discontinuous.contains(seg)) << "entry " << i << "\n" << *text;
        if (i == 0) continue;
        const std::int64_t step = entries[i].second - entries[i - 1].second;
        EXPECT_GT(step, 0) << "entry " << i << "\n" << *text;
        // Its own second on the server's clock, at most a second off the latest it began.
        const std::int64_t latest = archive::segment_second(arrival_of(seg) - kDuration);
        EXPECT_LE(entries[i].second, latest) << "entry " << i;
        EXPECT_GE(entries[i].second, latest - 1) << "entry " << i;
      }
      EXPECT_EQ(entries.front().second, first);
      if (::testing::Test::HasFailure()) return;
    }
    EXPECT_EQ(logs.count("Source dates of dates jumped"), c.jump_warnings);
    EXPECT_EQ(logs.count("Source dates of dates do not step with the media"), c.unusable_warnings);
  }
}

}  // namespace
}  // namespace pelorin::channel::test
