/*
 * Runs a child program without blocking the executor, collecting its stdout and stderr up to a
 * limit for each and reporting its exit code or signal. run_process spawns the child, hands it to
 * a shared Run, then races draining both pipes to end of file against reaping the child plus a
 * short grace. The child is always reaped before its status is decoded. Each concurrent step holds
 * the Run by shared_ptr, so the pipes, deadline and partial result outlive whichever step needs
 * them.
 */
#include "runtime/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

extern char** environ;

namespace pelorin::runtime {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Output that is still arriving this long after the child was reaped comes
// from a descendant holding the pipe; we stop reading then.
constexpr auto kDrainGrace = std::chrono::seconds(2);

// Sole owner of one descriptor, with -1 meaning none; moving empties the source, so no descriptor
// is closed twice.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.release()) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int release() { return std::exchange(fd, -1); }
};

// Owns the child until it is reaped; a child left behind (the awaiting task
// was cancelled) is killed and reaped on a thread of its own.
struct Child {
  // Stays -1 until the spawn succeeds, which makes the destructor do nothing for a child that
  // never started.
  pid_t pid = -1;
  bool reaped = false;
  bool killed = false;
  // Raw waitpid status, or -1 when there is none to decode.
  int status = 0;

  ~Child() {
    if (pid <= 0 || reaped) return;
    ::kill(pid, SIGKILL);
    // The thread is detached so that destruction never blocks in waitpid, and it copies pid
    // because the Child is gone by then.
    std::thread([pid = pid] {
      int st;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }

  bool try_reap() {
    if (reaped) return true;
    int st = 0;
    // With WNOHANG a child still running gives 0, which leaves reaped false.
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      reaped = true;
      status = st;
    } else if (r < 0 && errno == ECHILD) {
      reaped = true;  // somebody else reaped it; no status to report
      status = -1;
    }
    return reaped;
  }
};

struct Spawned {
  Fd out, err;
};

// Returns the read ends of both pipes and sets child.pid only on success.
std::expected<Spawned, std::string> start_child(const ProcessSpec& spec, Child& child) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(fmt::format("pipe: {}", std::strerror(errno)));
  // Wrapped at once, so a failure of the second pipe2 still closes the first pair.
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(fmt::format("pipe: {}", std::strerror(errno)));
  Fd err_r(err_pipe[0]), err_w(err_pipe[1]);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Descriptors made by dup2 lack close-on-exec, so 1 and 2 survive the exec while the original
  // pipe ends do not.
  posix_spawn_file_actions_adddup2(&fa, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&fa, err_w.fd, 2);
  if (spec.cwd) posix_spawn_file_actions_addchdir_np(&fa, spec.cwd->c_str());

  // The server ignores SIGPIPE; the child must not inherit that.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, mask;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&mask);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &mask);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // The pointers borrow the strings in spec, which outlive the spawn call; the list must end in a
  // null pointer.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, spec.program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (rc != 0) return std::unexpected(fmt::format("cannot start {}: {}", spec.program, std::strerror(rc)));
  child.pid = pid;
  // The parent's write ends close on return; if they stayed open, the readers would never see end
  // of file.
  return Spawned{Fd(out_r.release()), Fd(err_r.release())};
}

// Keeps reading past the limit and drops the excess, so the child does not block on a full pipe.
// With limit 100, 90 bytes held and 30 read, room is 10: ten are kept and truncated is set.
Task<void> drain(asio::posix::stream_descriptor& sd, std::string& into, bool& truncated,
                 std::size_t limit) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await sd.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (n > 0) {
      std::size_t room = into.size() < limit ? limit - into.size() : 0;
      into.append(buf.data(), std::min(n, room));
      if (n > room) truncated = true;
    }
    // Cancellation must propagate as an exception, or it would pass for a normal end of output.
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return;  // eof, or the pipe is unusable
  }
}

Task<void> drain_both(asio::posix::stream_descriptor& out, asio::posix::stream_descriptor& err,
                      ProcessResult& r, std::size_t limit) {
  using namespace asio::experimental::awaitable_operators;
  co_await (drain(out, r.out, r.out_truncated, limit) && drain(err, r.err, r.err_truncated, limit));
}

Task<void> sleep_until(Clock::time_point t) {
  asio::steady_timer timer(co_await asio::this_coro::executor, t);
  co_await timer.async_wait(asio::use_awaitable);
}

// Everything one run shares between its concurrent steps; on the heap, as
// g++ 12 mishandles references to aggregates living in a coroutine frame.
struct Run {
  Run(Executor ex, int out_fd, int err_fd) : out(ex, out_fd), err(std::move(ex), err_fd) {}
  Child child;
  asio::posix::stream_descriptor out, err;
  std::optional<asio::posix::stream_descriptor> pidfd;  // readable once the child has exited
  std::optional<Clock::time_point> deadline;
  std::size_t limit = 0;
  bool timed_out = false;
  ProcessResult result;
  std::function<void(int)> on_time_limit;
};

// Returning is only a hint to check again: without a pidfd it merely waits 20 ms, so wait_child
// calls try_reap after it.
Task<void> child_exited(std::shared_ptr<Run> run) {
  if (run->pidfd) {
    co_await run->pidfd->async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
  } else {
    co_await sleep_for(std::chrono::milliseconds(20));
  }
}

// Reaps the child, killing it first when the deadline passes.
Task<void> wait_child(std::shared_ptr<Run> run) {
  while (!run->child.try_reap()) {
    if (run->deadline && !run->child.killed) {
      // (Awaited into a local: g++ 12 mishandles temporaries of a co_await in a condition.)
      int first = co_await detail::race(child_exited(run), sleep_until(*run->deadline));
      if (first == 1) {
        // Called before the kill and before any reaping, so the pid still refers to this child.
        if (run->on_time_limit) run->on_time_limit(run->child.pid);
        ::kill(run->child.pid, SIGKILL);
        // Stops later rounds from racing a deadline already past; they only wait for the exit.
        run->child.killed = true;
        run->timed_out = true;
      }
    } else {
      co_await child_exited(run);
    }
  }
}

Task<void> wait_child_then_grace(std::shared_ptr<Run> run) {
  co_await wait_child(run);
  co_await sleep_for(kDrainGrace);
}

Task<void> drain_outputs(std::shared_ptr<Run> run) {
  co_await drain_both(run->out, run->err, run->result, run->limit);
}

}  // namespace

Task<std::expected<ProcessResult, std::string>> run_process(ProcessSpec spec) {
  auto ex = co_await asio::this_coro::executor;
  Child child;
  auto spawned = start_child(spec, child);
  if (!spawned) {
    spdlog::error("{}", spawned.error());
    co_return std::unexpected(spawned.error());
  }
  auto run = std::make_shared<Run>(ex, spawned->out.release(), spawned->err.release());
  // Leaves -1 in the local Child, whose destructor would otherwise kill the running process.
  std::swap(run->child.pid, child.pid);  // the run owns the child from here on
  run->limit = spec.output_limit;
  if (spec.time_limit) run->deadline = Clock::now() + *spec.time_limit;
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, run->child.pid, 0));
  if (pidfd >= 0) run->pidfd.emplace(ex, pidfd);
  run->result.pid = run->child.pid;
  run->on_time_limit = std::move(spec.on_time_limit);
  if (spec.on_started) spec.on_started(run->child.pid);

  co_await detail::race(drain_outputs(run), wait_child_then_grace(run));
  // Reached unreaped when both pipes close before the child exits; the deadline still applies
  // here.
  if (!run->child.reaped) co_await wait_child(run);

  ProcessResult result = std::move(run->result);
  result.timed_out = run->timed_out;
  int status = run->child.status;
  if (status >= 0) {
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  }
  co_return result;
}

}  // namespace pelorin::runtime
