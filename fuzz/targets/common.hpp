#pragma once
// Shared by the fuzz entry points: log lines are formatted in full (so their
// arguments are exercised) but go nowhere, and a broken invariant aborts so the
// fuzzer and the replay test both report it with the input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string_view>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

namespace pelorin::fuzz {

inline void quiet_logs() {
  static const bool done = [] {
    auto logger = std::make_shared<spdlog::logger>("fuzz", std::make_shared<spdlog::sinks::null_sink_mt>());
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(std::move(logger));
    return true;
  }();
  (void)done;
}

[[noreturn]] inline void broken(const char* what, const char* file, int line) {
  std::fprintf(stderr, "invariant broken at %s:%d: %s\n", file, line, what);
  std::abort();
}

#define FUZZ_CHECK(cond) \
  do {                   \
    if (!(cond)) ::pelorin::fuzz::broken(#cond, __FILE__, __LINE__); \
  } while (0)

// The first byte picks a reader, the rest is its input.
struct Split {
  std::uint8_t selector = 0;
  std::string_view text;
  std::span<const std::uint8_t> bytes;
};

inline Split split_selector(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return {};
  return {data[0], std::string_view(reinterpret_cast<const char*>(data + 1), size - 1),
          std::span<const std::uint8_t>(data + 1, size - 1)};
}

}  // namespace pelorin::fuzz
