#pragma once
// The live segments a cleanly stopped run leaves for the next one, so that a restart
// lists a whole window at once (the same names, orders, times and durations) instead
// of waiting for new segments while its players give up. One file per channel beside
// the run state, {index_root}/.live/{channel}.segments, written whole and atomically
// at the end of a run and removed by the next run's start as it reads it: a crash
// leaves nothing of them behind, and a run never takes another run's leftovers twice.
// The layout: a JSON line listing the segments, then their bytes one after another.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/segment.hpp"

namespace pelorin::channel {

// More than this on disk is not ours (the window never holds as much); refused unread.
inline constexpr std::uintmax_t kMaxKeptBytes = 256ull * 1024 * 1024;

std::filesystem::path kept_segments_path(const std::filesystem::path& index_root, std::string_view channel);

// The newest `count` placed key-frame segments of `cached` (oldest first, as cached),
// within kMaxKeptBytes. An empty choice removes the file instead.
std::vector<config::Segment> choose_kept_segments(const std::vector<config::Segment>& cached, std::size_t count);

// What the live outputs (DASH) announced for a segment: a window served again keeps
// those times and numbers, not the pipeline's own.
struct Announced {
  std::int64_t t_ms = 0;  // from the epoch
  std::uint64_t number = 0;
};
// A kept segment as the live outputs announced it, listed again after a restart.
struct KeptAnnounced {
  std::int64_t order = 0;
  std::string name;
  std::int64_t t_ms = 0;
  std::uint32_t d_ms = 0;
  std::uint64_t number = 0;
};
struct LiveOutputHooks {
  std::function<std::optional<Announced>(std::string_view channel, std::string_view name)> announced;
  // A kept window is listed again: its segments by order, with the number each was
  // announced with (0: never announced); called only when one was.
  std::function<void(std::string_view channel, const std::vector<KeptAnnounced>& kept)> listed_again;
};
// Set once at startup, before any channel runs.
void set_live_output_hooks(LiveOutputHooks hooks);
// Each segment's start set to its announced time where there is one; each segment's
// announced number (0: never announced).
std::vector<std::uint64_t> use_announced_times(std::string_view channel, std::vector<config::Segment>& segments);
// `numbers` as use_announced_times gave them; only the announced segments are told.
void kept_listed_again(std::string_view channel, const std::vector<config::Segment>& segments,
                       const std::vector<std::uint64_t>& numbers);

// The error is the file system's text.
std::expected<void, std::string> save_kept_segments(const std::filesystem::path& path,
                                                    const std::vector<config::Segment>& segments,
                                                    const std::vector<std::uint64_t>& numbers = {});

// Reads and removes the file. The segments come back oldest first when the newest one
// ended no longer ago than the segments span (the live window would still hold them);
// none when missing, stale, or damaged (logged and ignored).
std::vector<config::Segment> take_kept_segments(const std::filesystem::path& path, config::UtcTime now,
                                               std::vector<std::uint64_t>* numbers = nullptr);

}  // namespace pelorin::channel
