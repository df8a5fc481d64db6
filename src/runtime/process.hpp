#pragma once
// Child processes with a fixed argument vector (never a shell).
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runtime/task.hpp"

namespace pelorin::runtime {

struct ProcessSpec {
  std::string program;  // a path, or a bare name looked up in PATH
  std::vector<std::string> args;  // without argv[0]
  std::optional<Duration> time_limit;
  std::size_t output_limit = 64 << 20;  // per stream; the rest is read and dropped
  std::optional<std::string> cwd;
  // Called with the child's pid once it runs, and at the time limit before the child is killed,
  // so callers can say so while it is still true.
  std::function<void(int pid)> on_started;
  std::function<void(int pid)> on_time_limit;
};

struct ProcessResult {
  int pid = 0;
  std::optional<int> exit_code;
  std::optional<int> signal;
  bool timed_out = false;
  std::string out;
  std::string err;
  bool out_truncated = false;
  bool err_truncated = false;
};

// Standard input is /dev/null; standard output and error are read while the
// child runs. At the time limit the child gets SIGKILL. The child is always
// reaped, also when the awaiting task is cancelled (it is killed then).
// The error text is for a child that could not be started.
Task<std::expected<ProcessResult, std::string>> run_process(ProcessSpec spec);

}  // namespace pelorin::runtime
