/*
 * Turns a channel's RunState into a small JSON object on disk and back. Saving omits whatever is
 * unset, and loading checks the presence and type of each key before use, so an absent optional
 * key simply leaves its default. Only next_order is required: without a usable one the load gives
 * nullopt and the caller starts without earlier state.
 */
#include "channel/run_state.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "config/file_io.hpp"

namespace pelorin::channel {

namespace {

std::int64_t millis_of(config::UtcTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::filesystem::path run_state_path(const std::filesystem::path& index_root, std::string_view channel) {
  // No channel name starts with a dot, so this folder is never a channel's.
  return index_root / ".live" / (std::string(channel) + ".json");
}

std::optional<RunState> load_run_state(const std::filesystem::path& path) {
  std::error_code ec;
  // With the error_code overload a failed lookup also reads as absent, so it returns here without
  // a warning.
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  auto text = config::read_text_file(path);
  if (!text) {
    spdlog::warn("Cannot read run state {}: {}; starting afresh", path.string(), text.error().text);
    return std::nullopt;
  }
  // The false turns parse exceptions off: malformed text gives a discarded value, which fails
  // is_object() below.
  const auto j = nlohmann::json::parse(*text, nullptr, false);
  // contains() must come first, since operator[] on a const json may not be given a missing key. A
  // negative or fractional number, such as -1 or 5.0, is not unsigned and rejects the whole file.
  if (!j.is_object() || !j.contains("next_order") || !j["next_order"].is_number_unsigned()) {
    spdlog::warn("Run state {} is damaged; starting afresh", path.string());
    return std::nullopt;
  }
  RunState out;
  out.next_order = j["next_order"].get<std::uint64_t>();
  // The date and sequence count only alongside a URI; without one, last stays empty.
  if (j.contains("last_uri") && j["last_uri"].is_string()) {
    ingest::ResumePoint r;
    r.uri = j["last_uri"].get<std::string>();
    if (j.contains("last_pdt_ms") && j["last_pdt_ms"].is_number_integer())
      r.pdt = config::UtcTime(std::chrono::milliseconds(j["last_pdt_ms"].get<std::int64_t>()));
    if (j.contains("last_sequence") && j["last_sequence"].is_number_unsigned())
      r.sequence = j["last_sequence"].get<std::uint64_t>();
    out.last = std::move(r);
  }
  // Checked before narrowing: 4294967296 would otherwise wrap to 0.
  if (j.contains("last_duration_ms") && j["last_duration_ms"].is_number_unsigned() &&
      j["last_duration_ms"].get<std::uint64_t>() <= UINT32_MAX)
    out.last_duration_ms = static_cast<std::uint32_t>(j["last_duration_ms"].get<std::uint64_t>());
  if (j.contains("last_end_ms") && j["last_end_ms"].is_number_integer())
    out.last_end = config::UtcTime(std::chrono::milliseconds(j["last_end_ms"].get<std::int64_t>()));
  return out;
}

std::expected<void, std::string> save_run_state(const std::filesystem::path& path, const RunState& state) {
  nlohmann::json j;
  j["next_order"] = state.next_order;
  if (state.last) {
    j["last_uri"] = state.last->uri;
    if (state.last->pdt) j["last_pdt_ms"] = millis_of(*state.last->pdt);
    if (state.last->sequence) j["last_sequence"] = *state.last->sequence;
  }
  if (state.last_end) j["last_end_ms"] = millis_of(*state.last_end);
  if (state.last_duration_ms > 0) j["last_duration_ms"] = state.last_duration_ms;
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  // An existing folder is no error, so ec is tested rather than the return value.
  if (ec) return std::unexpected(ec.message());
  return config::write_file_atomic(path, j.dump(),
                                   config::AtomicWrite{.new_mode = 0644, .apply_umask = true, .sync = false});
}

}  // namespace pelorin::channel
