// What an operator meets outside the happy path, through the real binary: its
// arguments, a hang-up signal and a second instance on busy ports.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "harness/http_client.hpp"
#include "harness/server_process.hpp"

namespace pelorin::test::command_line_e2e {
namespace {

using namespace std::chrono_literals;

bool contains(const std::string& haystack, std::string_view needle) {
  return haystack.find(needle) != std::string::npos;
}

// Every entry below `dir`, so a test can show that nothing was made.
std::vector<std::string> entries(const std::filesystem::path& dir) {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) found.push_back(e.path().string());
  return found;
}

struct ArgumentCase {
  std::vector<std::string> args;
  int exit_code;
  std::string stdout_has;  // empty: stdout stays empty
  std::string stderr_has;  // empty: stderr stays empty
};

TEST(CommandLineE2e, ArgumentsEndTheProcessBeforeAnyFileIsTouched) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  const std::vector<ArgumentCase> cases = {
      {{"--version"}, 0, "pelorin 0.1.0\n", ""},
      {{"--help"}, 0, "Usage: pelorin [--version | --help]", ""},
      {{"--verbose"}, 2, "", "pelorin: unknown argument '--verbose'\nUsage: pelorin [--version | --help]\n"},
      {{"start"}, 2, "", "pelorin: unknown argument 'start'\nUsage: pelorin"},
      // Only the two spelled out in the usage line are known: no short forms.
      {{"-h"}, 2, "", "pelorin: unknown argument '-h'\nUsage: pelorin [--version | --help]\n"},
      {{"-v"}, 2, "", "pelorin: unknown argument '-v'\nUsage: pelorin"},
      {{"--version", "--help"}, 2, "", "pelorin: --version takes no further arguments\nUsage: pelorin"},
      {{""}, 2, "", "pelorin: unknown argument ''\nUsage: pelorin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args.front() + " (" + std::to_string(c.args.size()) + ")");
    ServerProcess server({.args = c.args});
    // Valid settings: were the arguments ignored, the server would start and serve.
    server.write_settings(server.base_settings());
    server.start();
    auto st = server.wait(30s);
    ASSERT_TRUE(st) << "still running: the argument was ignored";
    EXPECT_EQ(st->code, c.exit_code) << st->describe() << "\n" << server.output();
    if (c.stdout_has.empty()) {
      EXPECT_EQ(server.out(), "");
    } else {
      EXPECT_TRUE(contains(server.out(), c.stdout_has)) << server.out();
    }
    if (c.stderr_has.empty()) {
      EXPECT_EQ(server.err(), "");
    } else {
      EXPECT_TRUE(contains(server.err(), c.stderr_has)) << server.err();
    }
    // Nothing made in the fixed folders or the working directory: no ssl/, no data/, no log, no indexes/.
    EXPECT_EQ(entries(server.config_dir()), (std::vector<std::string>{(server.config_dir() / "settings.json").string()}));
    EXPECT_TRUE(entries(server.var_lib_dir()).empty());
    EXPECT_TRUE(entries(server.log_dir()).empty());
    EXPECT_TRUE(entries(server.work_dir()).empty());
  }
}

TEST(CommandLineE2e, HangupIsLoggedAndTheServiceKeepsServing) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  ServerProcess server;
  server.write_settings(server.base_settings());
  server.start();
  ASSERT_TRUE(server.wait_for_admin_port());
  ASSERT_TRUE(server.wait_for_output("HTTP Stream server successfully bound to port"));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto mark = server.output_mark();
    server.signal(SIGHUP);
    ASSERT_TRUE(server.wait_for_output("Received SIGHUP: ignored", 20s, mark)) << server.output();
    ASSERT_TRUE(server.running());
    auto reply = http_request({.url = server.admin_url("/nothing-here")});
    ASSERT_TRUE(reply.ok()) << reply.error;
  }
  EXPECT_TRUE(server.wait_for_log("Received SIGHUP: ignored"));
  // A stop afterwards is the ordinary one.
  auto st = server.stop(10s);
  EXPECT_EQ(st.code, 0) << st.describe();
}

TEST(CommandLineE2e, SecondInstanceNamesTheTakenAdminPort) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  ServerProcess first;
  first.write_settings(first.base_settings());
  first.start();
  ASSERT_TRUE(first.wait_for_admin_port());
  ASSERT_TRUE(first.wait_for_output("HTTP Stream server successfully bound to port"));

  // Its channel would record into the archive the running instance records into.
  ServerProcess second;
  second.set_ports(first.ports());
  second.write_settings(second.base_settings());
  second.write_channels(nlohmann::json::array({channel_definition("news", {"hls://127.0.0.1:9/live.m3u8"})}));
  second.start();
  auto st = second.wait(40s);
  ASSERT_TRUE(st) << "the second instance still runs";
  EXPECT_EQ(st->code, 1) << st->describe();
  const auto out = second.out();
  EXPECT_TRUE(contains(out, fmt::format("❌ Admin server could not listen on port {} (admin_port): error binding to "
                                        "127.0.0.1:{}: ",
                                        first.ports().admin, first.ports().admin)))
      << out;
  EXPECT_TRUE(contains(second.log_text(), fmt::format("Admin server could not listen on port {}", first.ports().admin)));
  EXPECT_TRUE(contains(out, fmt::format("Server startup failed: Admin server failed: error binding to 127.0.0.1:{}",
                                        first.ports().admin)))
      << out;
  EXPECT_TRUE(contains(out, "2. Check if pelorin is already running: sudo systemctl status pelorin"));
  // It stopped before starting anything that writes: no channel, no viewer listener.
  EXPECT_FALSE(contains(out, "Starting always_active stream news")) << out;
  EXPECT_FALSE(contains(out, "HTTP Stream server starting on")) << out;
  // The first one is untouched.
  EXPECT_TRUE(first.running());
  auto reply = http_request({.url = first.admin_url("/nothing-here")});
  EXPECT_TRUE(reply.ok()) << reply.error;
}

}  // namespace
}  // namespace pelorin::test::command_line_e2e
