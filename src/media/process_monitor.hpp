#pragma once
// Samples the CPU and resident memory of a running ffmpeg child with `ps`.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/task.hpp"

namespace pelorin::media {

struct ResourcePeak {
    double cpu_percent = 0.0;     // highest %CPU sampled
    std::uint64_t memory_kb = 0;  // highest resident set size sampled, KB
};

struct PsSample {
    double cpu_percent = 0.0;
    std::uint64_t memory_kb = 0;
    bool operator==(const PsSample&) const = default;
};

// The two fields of `ps -o %cpu,rss --no-headers`; zeros for what does not parse.
PsSample parse_ps_output(std::string_view text);

struct MonitorOptions {
    std::chrono::milliseconds period{500};
    int max_checks = 20;
    std::string ps_program = "ps";
};

// Finds the pid to watch; called at each check until it answers.
using PidLookup = std::function<std::optional<int>()>;

// Samples every `period` until the process's /proc entry is gone, the pid lookup finds
// nothing, or `max_checks` samples were taken. Peaks are written into `peak` as they
// are seen, so a caller that cancels the monitor keeps what was sampled.
runtime::Task<void> monitor_ffmpeg_process(std::string stream_name, PidLookup pid, ResourcePeak& peak,
                                           MonitorOptions options = {});

// A child of this process whose command line holds `argument` (used to find the
// ffmpeg child of one job by its unique output path).
std::optional<int> find_child_with_argument(std::string_view argument);

}  // namespace pelorin::media
