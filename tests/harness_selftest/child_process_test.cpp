/*
 * Checks the child process helper against small shell commands: captured output, exit status,
 * signals, environment and timeouts. Tests that need a live child construct ChildProcess and wait
 * for a printed word before acting, while the others use run_command and inspect the finished
 * result. The long sleeps only keep a child alive until it is stopped.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "harness/child_process.hpp"

namespace pelorin::test {
namespace {

TEST(ChildProcess, KeepsStdoutAndStderrApartAndReportsExitCode) {
  auto r = run_command({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status.code, 3);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
}

TEST(ChildProcess, OutputIsReadWhileTheChildRuns) {
  ChildProcess p({.argv = {"/bin/sh", "-c", "echo first; sleep 0.3; echo second; sleep 30"}});
  ASSERT_TRUE(p.wait_for_output("first", 5s));
  // The mark limits later searches to output after this point. The 50 ms wait then misses because
  // the child sleeps 300 ms before printing the second word.
  const auto mark = p.output_mark();
  EXPECT_FALSE(p.wait_for_output("second", 50ms, mark));
  auto line = p.wait_for_line(std::regex("^sec.nd$"), 5s, mark);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "second");
  EXPECT_TRUE(p.running());
}

TEST(ChildProcess, WaitForOutputTimesOutWhenNothingMatches) {
  ChildProcess p({.argv = {"/bin/sh", "-c", "echo ready; sleep 30"}});
  ASSERT_TRUE(p.wait_for_output("ready", 5s));
  EXPECT_FALSE(p.wait_for_output("never", 100ms));
  EXPECT_FALSE(p.wait_for_line(std::regex("never"), 100ms));
}

TEST(ChildProcess, StopEscalatesToSigkillWhenSigtermIsIgnored) {
  // The trap is set before ready is printed, so the stop below cannot reach a shell that would
  // still die from SIGTERM.
  ChildProcess p({.argv = {"/bin/sh", "-c", "trap '' TERM; echo ready; while :; do sleep 0.1; done"}});
  ASSERT_TRUE(p.wait_for_output("ready", 5s));
  auto st = p.stop(300ms);
  EXPECT_EQ(st.signal, SIGKILL) << st.describe();
  EXPECT_FALSE(p.running());
}

TEST(ChildProcess, StopEndsAPlainChildWithSigterm) {
  ChildProcess p({.argv = {"sleep", "30"}});
  auto st = p.stop(5s);
  EXPECT_EQ(st.signal, SIGTERM) << st.describe();
}

TEST(ChildProcess, EnvironmentAndWorkingDirectoryAreApplied) {
  // A nullopt value removes HOME from the child's environment, so the shell's fallback prints
  // unset.
  ChildProcess p({.argv = {"/bin/sh", "-c", "echo \"$HARNESS_X-${HOME:-unset}\"; pwd"},
                  .env = {{"HARNESS_X", "x1"}, {"HOME", std::nullopt}},
                  .cwd = "/tmp"});
  ASSERT_TRUE(p.wait(10s));
  EXPECT_EQ(p.out(), "x1-unset\n/tmp\n");
}

TEST(ChildProcess, StdinIsEmpty) {
  // cat returns only at end of input, so an open, silent stdin would hold the child until the 10 s
  // limit.
  auto r = run_command({"/bin/sh", "-c", "cat; echo done"}, 10s);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out, "done\n");
}

TEST(ChildProcess, LargeOutputDoesNotBlockTheChild) {
  // Both sizes are far beyond what a pipe buffers, so the child can finish only if the two streams
  // are drained while it runs.
  auto r = run_command({"/bin/sh", "-c", "head -c 3000000 /dev/zero; head -c 1000000 /dev/zero >&2"}, 30s);
  ASSERT_TRUE(r.success());
  EXPECT_EQ(r.out.size(), 3000000u);
  EXPECT_EQ(r.err.size(), 1000000u);
}

TEST(ChildProcess, RunCommandKillsAtItsTimeout) {
  auto r = run_command({"sleep", "30"}, 200ms);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.success());
}

TEST(ChildProcess, MissingProgramThrows) {
  EXPECT_THROW(ChildProcess({.argv = {"/nonexistent/program"}}), std::runtime_error);
}

}  // namespace
}  // namespace pelorin::test
