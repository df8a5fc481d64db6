// scripts/run as the README has an operator start it: the server it starts writes
// its relative files where the installed unit's would, not into the checkout.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "harness/files.hpp"
#include "harness/paths.hpp"
#include "harness/server_process.hpp"

namespace pelorin::test::run_script_e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::set<std::string> top_level(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

TEST(RunScriptE2e, ServerRunsInTheDataFolderAndLeavesTheCheckoutAlone) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  const fs::path checkout = source_dir();
  // The build is this tree's: a stand-in cmake leaves it as it is, and the build
  // folder the script runs from holds the binary built here.
  TempDir tools("pelorin-run-script");
  tools.write("bin/cmake", "#!/bin/sh\nexit 0\n");
  fs::permissions(tools / "bin/cmake", fs::perms::owner_all);
  fs::create_directories(tools / "build");
  fs::create_symlink(pelorin_binary(), tools / "build/pelorin");

  ServerProcess server({.binary = (checkout / "scripts/run").string(),
                        .env = {{"PATH", (tools / "bin").string() + ":/usr/sbin:/usr/bin:/sbin:/bin"},
                                {"BUILD_DIR", (tools / "build").string()}}});
  server.write_settings(server.base_settings());
  server.write_channels(nlohmann::json::array());
  const auto before = top_level(checkout);
  server.start();
  ASSERT_TRUE(server.wait_for_admin_port(60s)) << server.output();
  ASSERT_TRUE(server.wait_for_output("HTTP Stream server successfully bound to port"));

  // The database's .env lands next to it, in the unit's working directory.
  EXPECT_TRUE(wait_for_file_text(server.data_dir() / ".env", "DATABASE_URL=", 20s));
  EXPECT_EQ(top_level(checkout), before);
  EXPECT_FALSE(fs::exists(checkout / ".env"));
  EXPECT_FALSE(fs::exists(checkout / "indexes"));
  auto st = server.stop(10s);
  EXPECT_EQ(st.code, 0) << st.describe();
  EXPECT_EQ(top_level(checkout), before);
}

}  // namespace
}  // namespace pelorin::test::run_script_e2e
