#pragma once
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "harness/wait.hpp"

namespace pelorin::test {

struct ExitStatus {
  std::optional<int> code;    // set when the process exited
  std::optional<int> signal;  // set when a signal ended it
  bool success() const { return code == 0; }
  std::string describe() const;  // "exit 0", "signal 9"
};

struct ChildSpec {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH
  // Environment changes on top of this process's environment; nullopt removes a variable.
  std::map<std::string, std::optional<std::string>> env;
  std::optional<std::filesystem::path> cwd;
  // Descriptors the child gets as 3, 4, … in this order (the caller keeps its own).
  std::vector<int> pass_fds;
  // When set, standard output goes here chunk by chunk instead of into out().
  std::function<void(std::string_view)> on_stdout;
};

// A child process with standard input from /dev/null and both output pipes read
// by a background thread as they arrive. It leads its own process group, so
// stop() also ends whatever it started.
class ChildProcess {
 public:
  explicit ChildProcess(ChildSpec spec);  // throws std::runtime_error when it cannot start
  ~ChildProcess();                        // stops it when still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::vector<std::string>& argv() const { return spec_.argv; }

  std::string out() const;     // standard output so far
  std::string err() const;     // standard error so far
  std::string output() const;  // both, in arrival order
  // Size of output(); pass it as `from` to wait for something that comes later.
  std::size_t output_mark() const;

  // Waits until output() from offset `from` contains `needle`.
  bool wait_for_output(std::string_view needle, Duration timeout, std::size_t from = 0) const;
  // Waits for a complete line of output() from `from` on that matches `pattern`; returns it.
  std::optional<std::string> wait_for_line(const std::regex& pattern, Duration timeout,
                                           std::size_t from = 0) const;

  bool running();
  // Waits for the exit; nullopt when it is still running at the deadline.
  std::optional<ExitStatus> wait(Duration timeout);
  // SIGTERM to the group, then SIGKILL after `grace`; returns how it ended.
  ExitStatus stop(Duration grace = std::chrono::seconds(5));
  // Sends `sig` to the child only (or to its whole group).
  void signal(int sig, bool whole_group = false);
  // How it ended, or nullopt while it runs (reaps the child when it has ended).
  std::optional<ExitStatus> exit_status() const;

 private:
  void read_loop(int out_fd, int err_fd);
  bool try_reap() const;
  void wait_reader(Duration timeout);

  ChildSpec spec_;
  pid_t pid_ = -1;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string out_, err_, all_;
  bool reader_done_ = false;
  mutable std::optional<ExitStatus> status_;
  mutable std::mutex reap_mu_;
  std::atomic<bool> abandon_reading_{false};
  std::thread reader_;
};

struct CommandResult {
  ExitStatus status;
  bool timed_out = false;
  std::string out;
  std::string err;
  bool success() const { return !timed_out && status.success(); }
};

// Runs a command to its end (killed at `timeout`) and returns its status and output.
CommandResult run_command(const std::vector<std::string>& argv, Duration timeout = std::chrono::seconds(60),
                          std::map<std::string, std::optional<std::string>> env = {});

// Quotes argv for messages.
std::string join_argv(const std::vector<std::string>& argv);

// Resident bytes of a process (VmRSS); 0 once it is gone.
std::uint64_t resident_bytes(pid_t pid);

}  // namespace pelorin::test
