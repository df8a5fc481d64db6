/*
 * Looks the cause up in a mutex-guarded table and decides from the age of its last written line
 * whether the caller writes now or the occurrence is only counted.
 */
#include "runtime/repeated_warning.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace pelorin::runtime {

std::optional<std::uint64_t> RepeatedWarning::note(const std::string& cause, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = causes_.find(cause);
  if (it == causes_.end()) {
    if (causes_.size() >= max_causes_) {
      // Evicting a cause also drops its folded count, so its next occurrence counts as new and
      // returns 0.
      causes_.erase(std::ranges::min_element(causes_, {}, [](const auto& e) { return e.second.last_written; }));
    }
    causes_.emplace(cause, Entry{.last_written = now});
    return 0;
  }
  Entry& e = it->second;
  if (now - e.last_written < interval_) {
    ++e.folded;
    return std::nullopt;
  }
  const std::uint64_t folded = e.folded;
  e = Entry{.last_written = now};
  return folded;
}

std::string folded_suffix(std::uint64_t folded) {
  return folded == 0 ? std::string{} : fmt::format(" ({} more since the last line)", folded);
}

}  // namespace pelorin::runtime
