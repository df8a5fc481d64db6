#pragma once
// A warning that a flood can raise thousands of times a second is written once per
// cause and interval: the first occurrence at once, later ones folded into a count
// that the next line written for that cause carries. Thread-safe; the table of
// causes is bounded (the stalest cause goes first).
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace pelorin::runtime {

class RepeatedWarning {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RepeatedWarning(std::chrono::milliseconds interval = std::chrono::seconds(10), std::size_t max_causes = 256)
      : interval_(interval), max_causes_(max_causes) {}

  // nullopt: fold this occurrence into the count. Otherwise write the line now; the
  // value is how many occurrences of the cause were folded since its last line.
  std::optional<std::uint64_t> note(const std::string& cause, Clock::time_point now = Clock::now());

 private:
  struct Entry {
    Clock::time_point last_written;
    std::uint64_t folded = 0;
  };
  std::chrono::milliseconds interval_;
  std::size_t max_causes_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> causes_;
};

// " (N more since the last line)" for a count above zero, else "".
std::string folded_suffix(std::uint64_t folded);

}  // namespace pelorin::runtime
