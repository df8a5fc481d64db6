#pragma once
// What one run of a channel leaves for the next, so a restart (of the channel or the
// server) goes on from it: the next order (the live media sequence and the DASH
// numbers keep rising) and the last segment committed (its media is not taken, served
// or recorded again). One small JSON file per channel beside the archive's index
// tree, {index_root}/.live/{channel}.json, replaced whole at every commit.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ingest/fetch_common.hpp"

namespace pelorin::channel {

struct RunState {
  std::uint64_t next_order = 0;
  std::optional<ingest::ResumePoint> last;
  std::optional<config::UtcTime> last_end;  // where the last segment's media ended, on the server's clock
  std::uint32_t last_duration_ms = 0;       // of the last segment; 0: not known
};

std::filesystem::path run_state_path(const std::filesystem::path& index_root, std::string_view channel);

// nullopt when missing or unreadable (a damaged file is logged and ignored).
std::optional<RunState> load_run_state(const std::filesystem::path& path);

// The error is the file system's text.
std::expected<void, std::string> save_run_state(const std::filesystem::path& path, const RunState& state);

}  // namespace pelorin::channel
