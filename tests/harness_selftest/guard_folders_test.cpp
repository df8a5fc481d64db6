// scripts/guard-folders, which scripts/test runs the suite under: a run that reaches the
// machine's own folders fails, a run beside that machine's own server at work on them
// does not. Here the "machine's own folder" is a scratch folder, and the "tests" are
// shell commands that write inside their view, unmount it, or write from outside it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "harness/child_process.hpp"
#include "harness/files.hpp"
#include "harness/paths.hpp"
#include "harness/wait.hpp"

namespace pelorin::test {
namespace {

using namespace std::chrono_literals;

std::string guard() { return std::string(source_dir()) + "/scripts/guard-folders"; }

class GuardFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    auto check = run_command({std::string(source_dir()) + "/scripts/private-folders", "--check"});
    if (!check.success()) GTEST_SKIP() << "needs a private mount namespace: " << check.out;
    std::filesystem::create_directories(host_);
    write_file(host_ / "settings.json", "{}\n");
  }
  CommandResult run(const std::string& script) {
    return run_command({guard(), host_.string(), "--", "/bin/sh", "-c", script}, 120s);
  }
  // A server of this machine's own: appends to a file of the folder all along.
  std::unique_ptr<ChildProcess> service() {
    auto p = std::make_unique<ChildProcess>(ChildSpec{
        .argv = {"/bin/sh", "-c",
                 "exec 3>>'" + (host_ / "server.log").string() + "'; echo started; while :; do echo line >&3; sleep 0.05; done"}});
    EXPECT_TRUE(p->wait_for_output("started", 10s));
    return p;
  }
  TempDir dir_{"pelorin-guard"};
  std::filesystem::path host_ = dir_.path() / "host";
};

TEST_F(GuardFolders, ARunIsJudgedByWhatItReachedNotByWhatElseChanged) {
  const std::string h = host_.string();
  // From outside the run's view: the mount namespace this test runs in.
  const std::string outside = "nsenter --mount=/proc/" + std::to_string(::getpid()) + "/ns/mnt ";
  struct Case {
    const char* name;
    std::string script;
    bool with_service;
    int status;
    const char* said;  // in the output, when set
  };
  const Case cases[] = {
      {"writes only its own view", "echo x > '" + h + "/new' && test ! -e '" + h + "/settings.json'", false, 0, nullptr},
      {"its own failure", "exit 3", false, 3, nullptr},
      {"unmounts its view and writes below", "umount '" + h + "' && echo x > '" + h + "/under'", false, 1,
       "is no longer the memory folder mounted for the run"},
      {"writes from outside its view", outside + "sh -c 'echo x > \"" + h + "/through\"'", false, 1,
       "The test run changed this machine's own folders"},
      {"passes beside a server at work", "sleep 0.5", true, 0, "their changes are not the run's"},
      {"unmounts its view beside a server at work", "umount '" + h + "' && echo x > '" + h + "/under2'", true, 1,
       "is no longer the memory folder mounted for the run"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = c.with_service ? service() : nullptr;
    const auto r = run(c.script);
    if (server) server->stop();
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status.code, c.status) << r.out << r.err;
    if (c.said) {
      EXPECT_NE((r.out + r.err).find(c.said), std::string::npos) << r.out << r.err;
    }
    EXPECT_FALSE(std::filesystem::exists(host_ / "new"));
  }
}

}  // namespace
}  // namespace pelorin::test
