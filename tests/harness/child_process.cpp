/*
 * Starts a program in its own process group, collects its output on a background thread and reaps
 * it by polling waitpid. The reader thread appends to shared buffers under mu_ and notifies cv_,
 * on which the output waiters sleep. An exit is noticed only when a caller asks: try_reap stores
 * the status, and waiting, signalling and stopping go through it. The destructor stops the child
 * first and then joins the reader, which uses the object's members until it ends.
 */
#include "harness/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace pelorin::test {

std::string ExitStatus::describe() const {
  if (code) return "exit " + std::to_string(*code);
  if (signal) return "signal " + std::to_string(*signal);
  return "unknown";
}

std::string join_argv(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) {
    if (!s.empty()) s += ' ';
    // An empty argument is quoted too, or it would vanish from the message. A single quote inside
    // closes the quoting, is escaped and reopens it: it's becomes 'it'\''s'.
    if (a.find_first_of(" \t\n'\"\\$") == std::string::npos && !a.empty()) {
      s += a;
    } else {
      s += '\'';
      for (char c : a) {
        if (c == '\'') s += "'\\''";
        else s += c;
      }
      s += '\'';
    }
  }
  return s;
}

namespace {

std::vector<std::string> build_env(const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    vars[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  for (const auto& [k, v] : changes) {
    if (v) vars[k] = *v;
    else vars.erase(k);
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

// The pointers lead into the strings themselves, so the vector must stay alive and unchanged until
// the spawn call returns. The null at the end marks the end of the array.
std::vector<char*> c_array(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

ExitStatus decode(int wstatus) {
  ExitStatus st;
  if (WIFEXITED(wstatus)) st.code = WEXITSTATUS(wstatus);
  else if (WIFSIGNALED(wstatus)) st.signal = WTERMSIG(wstatus);
  return st;
}

}  // namespace

ChildProcess::ChildProcess(ChildSpec spec) : spec_(std::move(spec)) {
  if (spec_.argv.empty()) throw std::runtime_error("ChildProcess: empty argv");
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the child; the dup2 copies at 1 and 2 do not
  // carry the flag and survive the exec.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    throw std::runtime_error("pipe2 failed");
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  // Copies above any target first: a descriptor already at its target would keep its
  // close-on-exec flag through a dup2 onto itself.
  std::vector<int> copies;
  for (int fd : spec_.pass_fds) {
    // With two descriptors to pass, the targets are 3 and 4 and the copies start at 3 + 2 = 5, so
    // no dup2 below overwrites a copy that is still needed.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3 + static_cast<int>(spec_.pass_fds.size()));
    if (copy < 0) {
      for (int c : copies) ::close(c);
      throw std::runtime_error(std::string("cannot copy a descriptor to pass: ") + std::strerror(errno));
    }
    copies.push_back(copy);
  }
  for (std::size_t i = 0; i < copies.size(); ++i)
    posix_spawn_file_actions_adddup2(&fa, copies[i], 3 + static_cast<int>(i));
  if (spec_.cwd) posix_spawn_file_actions_addchdir_np(&fa, spec_.cwd->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // A blocked signal mask and ignored signals would otherwise be inherited through exec; the child
  // starts with nothing blocked and default handling, so SIGTERM can end it.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Group 0 means a new group whose id equals the child's pid, which is why kill with -pid_
  // reaches the group.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  auto args = spec_.argv;
  auto envs = build_env(spec_.env);
  auto argv_c = c_array(args);
  auto env_c = c_array(envs);
  // The error comes back as the return value, not through errno, hence strerror(rc) below.
  const int rc = ::posix_spawnp(&pid_, args[0].c_str(), &fa, &attr, argv_c.data(), env_c.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent's write ends must go as well: while one is open, the reader never sees end of file.
  for (int c : copies) ::close(c);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    pid_ = -1;
    throw std::runtime_error("cannot start " + join_argv(spec_.argv) + ": " + std::strerror(rc));
  }
  // From here on the reader thread owns both read ends and closes them itself.
  reader_ = std::thread([this, o = out_pipe[0], e = err_pipe[0]] { read_loop(o, e); });
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !exit_status()) stop(std::chrono::seconds(2));
  wait_reader(std::chrono::seconds(1));
  // The loop looks at this flag at least after each 100 ms poll timeout, so the join ends even
  // when a grandchild still holds a pipe open.
  abandon_reading_ = true;
  if (reader_.joinable()) reader_.join();
}

void ChildProcess::read_loop(int out_fd, int err_fd) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_count = 2;
  char buf[65536];
  while (open_count > 0 && !abandon_reading_) {
    int n = ::poll(fds, 2, 100);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // poll skips negative descriptors, so -1 retires a finished stream. A hangup can arrive
      // without POLLIN, and the read is then what reports the end of file.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
        continue;
      }
      std::string_view chunk(buf, static_cast<std::size_t>(r));
      // The callback runs on the reader thread without mu_ held. Its chunks reach neither out_ nor
      // all_, so the output waiters do not see them.
      if (i == 0 && spec_.on_stdout) {
        spec_.on_stdout(chunk);
        continue;
      }
      std::lock_guard lk(mu_);
      (i == 0 ? out_ : err_).append(chunk);
      all_.append(chunk);
      cv_.notify_all();
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  std::lock_guard lk(mu_);
  reader_done_ = true;
  cv_.notify_all();
}

std::string ChildProcess::out() const {
  std::lock_guard lk(mu_);
  return out_;
}
std::string ChildProcess::err() const {
  std::lock_guard lk(mu_);
  return err_;
}
std::string ChildProcess::output() const {
  std::lock_guard lk(mu_);
  return all_;
}
std::size_t ChildProcess::output_mark() const {
  std::lock_guard lk(mu_);
  return all_.size();
}

bool ChildProcess::wait_for_output(std::string_view needle, Duration timeout, std::size_t from) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] {
    // The bounds check comes first because substr throws when the offset lies past the end.
    return from <= all_.size() && std::string_view(all_).substr(from).find(needle) != std::string_view::npos;
  });
}

std::optional<std::string> ChildProcess::wait_for_line(const std::regex& pattern, Duration timeout,
                                                       std::size_t from) const {
  std::optional<std::string> found;
  std::size_t scanned = from;  // start of the first line not yet checked
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, timeout, [&] {
    // The position survives wakeups, so each line is tested once. With "ab\ncd", "ab" is tested
    // and scanned becomes 3; "cd" waits for its newline.
    while (scanned < all_.size()) {
      auto nl = all_.find('\n', scanned);
      if (nl == std::string::npos) break;
      std::string line = all_.substr(scanned, nl - scanned);
      scanned = nl + 1;
      if (std::regex_search(line, pattern)) {
        found = std::move(line);
        return true;
      }
    }
    return false;
  });
  return found;
}

bool ChildProcess::try_reap() const {
  // Holding this across waitpid lets one caller collect the status; a concurrent one then finds
  // status_ set instead of failing with ECHILD. The order is reap_mu_ before mu_.
  std::lock_guard rl(reap_mu_);
  {
    std::lock_guard lk(mu_);
    if (status_) return true;
  }
  int ws = 0;
  pid_t r = ::waitpid(pid_, &ws, WNOHANG);
  if (r == pid_) {
    std::lock_guard lk(mu_);
    status_ = decode(ws);
    cv_.notify_all();
    return true;
  }
  return false;
}

bool ChildProcess::running() { return !try_reap(); }

void ChildProcess::wait_reader(Duration timeout) {
  // Output written just before the exit is still in the pipes; a grandchild that
  // keeps them open must not hold us up for long.
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, timeout, [&] { return reader_done_; });
}

std::optional<ExitStatus> ChildProcess::wait(Duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!try_reap()) {
    // Checked after a reap attempt, so even a zero timeout notices a child that has already ended.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  wait_reader(std::chrono::seconds(2));
  return exit_status();
}

void ChildProcess::signal(int sig, bool whole_group) {
  // Once reaped, the pid may belong to another process, so nothing is sent after that.
  if (pid_ <= 0 || exit_status()) return;
  ::kill(whole_group ? -pid_ : pid_, sig);
}

ExitStatus ChildProcess::stop(Duration grace) {
  if (auto st = exit_status()) return *st;
  ::kill(-pid_, SIGTERM);
  ::kill(pid_, SIGCONT);  // a stopped child must see its SIGTERM
  if (auto st = wait(grace)) {
    ::kill(-pid_, SIGKILL);  // leftovers of the group
    return *st;
  }
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  auto st = wait(std::chrono::seconds(30));
  return st.value_or(ExitStatus{});
}

std::optional<ExitStatus> ChildProcess::exit_status() const {
  if (pid_ > 0) try_reap();
  std::lock_guard lk(mu_);
  return status_;
}

CommandResult run_command(const std::vector<std::string>& argv, Duration timeout,
                          std::map<std::string, std::optional<std::string>> env) {
  CommandResult r;
  ChildProcess child(ChildSpec{.argv = argv, .env = std::move(env)});
  if (auto st = child.wait(timeout)) {
    r.status = *st;
  } else {
    r.timed_out = true;
    // Output is read only after this, so a command that timed out still returns what it had
    // written.
    r.status = child.stop(std::chrono::milliseconds(200));
  }
  r.out = child.out();
  r.err = child.err();
  return r;
}

std::uint64_t resident_bytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The kernel reports kB: "VmRSS: 2048 kB" gives 2048 * 1024 = 2097152. stoull skips the
    // leading blanks and stops at the unit.
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

}  // namespace pelorin::test
