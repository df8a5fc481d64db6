/*
 * Runs real child processes through run_process and checks what comes back: exit code or signal,
 * captured output, time-out and truncation flags. Each test builds a ProcessSpec, mostly with
 * `cmd`, and awaits the run inside a coroutine. Several also check that the child was reaped,
 * either with waitpid or by probing its pid. Upper bounds on elapsed time tell a prompt return
 * from one that merely waited for a sleeping process.
 */
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "runtime/process.hpp"
#include "runtime/select.hpp"
#include "test_support.hpp"

namespace pelorin::runtime::testing {
namespace {

using ProcessTest = RuntimeTest;
using Clock = std::chrono::steady_clock;

// Without a limit the spec carries nullopt, so the run has no time limit of its own.
ProcessSpec cmd(std::string program, std::vector<std::string> args,
                std::optional<Duration> limit = std::nullopt) {
  ProcessSpec spec;
  spec.program = std::move(program);
  spec.args = std::move(args);
  spec.time_limit = limit;
  return spec;
}

// Meaningful only for a direct child of this process, since other pids give ECHILD too. WNOHANG
// keeps it from blocking on a running child. On a zombie it returns false but reaps it, so a
// second call would return true.
bool is_reaped(int pid) {
  // A reaped child is unknown to waitpid; a zombie would still be reported.
  return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

TEST_F(ProcessTest, ExitCodesSignalsAndOutputs) {
  run([&]() -> Task<void> {
    struct Case {
      std::string name;
      ProcessSpec spec;
      // A case sets just one of these: a child ends either by exiting or by a signal.
      std::optional<int> code, sig;
      std::string out, err;
    };
    auto in_tmp = cmd("pwd", {});
    in_tmp.cwd = "/tmp";
    // printf reuses its format for each argument, so "%s|" with three arguments gives three
    // pieces, and `$HOME` and `*` stay literal because no shell is involved. The cat case ends
    // only if its stdin reaches end of file.
    std::vector<Case> cases = {
        {"exit 0 with output", cmd("sh", {"-c", "printf out; printf err >&2"}), 0, {}, "out", "err"},
        {"exit code", cmd("sh", {"-c", "exit 3"}), 3, {}, "", ""},
        {"killed by signal", cmd("sh", {"-c", "kill -TERM $$"}), {}, SIGTERM, "", ""},
        {"stdin is empty", cmd("cat", {}), 0, {}, "", ""},
        {"args are not split or expanded", cmd("printf", {"%s|", "a b", "$HOME", "*"}), 0, {}, "a b|$HOME|*|", ""},
        {"cwd", in_tmp, 0, {}, "/tmp\n", ""},
    };
    for (auto& c : cases) {
      // (No SCOPED_TRACE: it is per thread, and we resume on any thread.)
      auto r = co_await run_process(c.spec);
      // gtest's ASSERT macros use a plain return, which a coroutine may not contain.
      CO_ASSERT(r, c.name << ": " << r.error());
      EXPECT_EQ(r->exit_code, c.code) << c.name;
      EXPECT_EQ(r->signal, c.sig) << c.name;
      EXPECT_EQ(r->out, c.out) << c.name;
      EXPECT_EQ(r->err, c.err) << c.name;
      EXPECT_FALSE(r->timed_out) << c.name;
      EXPECT_TRUE(is_reaped(r->pid)) << c.name;
    }
  });
}

TEST_F(ProcessTest, MissingProgramIsAnError) {
  run([&]() -> Task<void> {
    auto spec_ = cmd("/nonexistent/program-xyz", {});
    auto r = co_await run_process(spec_);
    CO_ASSERT(!(r), "");
    // A failed start comes back as an error naming the program, not as a result with an exit code.
    EXPECT_NE(r.error().find("/nonexistent/program-xyz"), std::string::npos);
  });
}

TEST_F(ProcessTest, KilledAtTimeLimitAndReaped) {
  run([&]() -> Task<void> {
    auto start = Clock::now();
    // `exec` turns the shell into the sleep, so the kill hits the process holding the pipes and
    // leaves no descendant behind.
    auto spec_ = cmd("sh", {"-c", "echo started; exec sleep 30"}, 200ms);
    auto r = co_await run_process(spec_);
    CO_ASSERT(r, r.error());
    EXPECT_TRUE(r->timed_out);
    EXPECT_EQ(r->signal, SIGKILL);
    EXPECT_FALSE(r->exit_code);
    // Output written before the kill is kept.
    EXPECT_EQ(r->out, "started\n");
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_TRUE(is_reaped(r->pid));
  });
}

// Far more output than a pipe holds, on both streams at once: the child would
// block forever if either pipe were read only after the other.
TEST_F(ProcessTest, LargeOutputOnBothStreamsDoesNotBlock) {
  run([&]() -> Task<void> {
    // stderr is filled first, so reading stdout to its end before touching stderr would leave both
    // sides waiting.
    auto spec_ = cmd("sh", {"-c", "head -c 3000000 /dev/zero >&2; head -c 5000000 /dev/zero"}, 60s);
    auto r = co_await run_process(spec_);
    CO_ASSERT(r, r.error());
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_EQ(r->err.size(), 3000000u);
    EXPECT_EQ(r->out.size(), 5000000u);
  });
}

TEST_F(ProcessTest, OutputLimitKeepsDrainingPastTheLimit) {
  run([&]() -> Task<void> {
    auto spec = cmd("sh", {"-c", "head -c 1000000 /dev/zero"}, 60s);
    spec.output_limit = 1000;
    auto r = co_await run_process(spec);
    CO_ASSERT(r, r.error());
    // If reading stopped at 1000 bytes, the child would block on a full pipe or die of SIGPIPE
    // instead of exiting with 0.
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_EQ(r->out.size(), 1000u);
    EXPECT_TRUE(r->out_truncated);
  });
}

// A grandchild that keeps the pipe open must not keep us waiting forever.
TEST_F(ProcessTest, DescendantHoldingThePipeDoesNotHang) {
  run([&]() -> Task<void> {
    auto start = Clock::now();
    // The shell exits at once, but the background sleep inherits its stdout, so end of file comes
    // only after 20 seconds. The 15 second bound below fails a run that waits for it.
    auto spec_ = cmd("sh", {"-c", "sleep 20 & echo parent"}, 30s);
    auto r = co_await run_process(spec_);
    CO_ASSERT(r, r.error());
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_EQ(r->out, "parent\n");
    EXPECT_LT(Clock::now() - start, 15s);
  });
}

TEST_F(ProcessTest, CancelledRunKillsAndReapsTheChild) {
  run([&]() -> Task<void> {
    auto pidfile = std::filesystem::temp_directory_path() /
                   ("pelorin-proc-" + std::to_string(::getpid()));
    // `exec` keeps the pid, so the number the shell writes is also that of the sleep.
    auto spec_ = cmd("sh", {"-c", "echo $$ > " + pidfile.string() + "; exec sleep 30"});
    auto h = spawn(rt.executor(), run_process(spec_),
                   "child");
    int pid = 0;
    // Polls for about two seconds or more; a file that is absent or still empty leaves pid at 0.
    for (int i = 0; i < 400 && pid == 0; ++i) {
      co_await sleep_for(5ms);
      std::ifstream f(pidfile);
      f >> pid;
    }
    CO_ASSERT((pid) > (0), "");
    h.abort();
    EXPECT_EQ((co_await h.join()).status, JoinStatus::cancelled);
    bool gone = false;
    for (int i = 0; i < 400 && !gone; ++i) {
      // Signal 0 only probes. waitpid would not do here, because it could reap the child itself
      // and hide a missing reap.
      gone = ::kill(pid, 0) != 0 && errno == ESRCH;  // reaped: not even a zombie
      if (!gone) co_await sleep_for(5ms);
    }
    EXPECT_TRUE(gone);
    std::filesystem::remove(pidfile);
  });
}

}  // namespace
}  // namespace pelorin::runtime::testing
