// The admin panel in a real browser (headless Chromium driven by playwright-core)
// against the real binary and a live ffmpeg source: log in, add a channel and see it
// run, an API error on screen, toggle, the edit form, logs, the System page with its units,
// the pages that show replies as tables (the archive map with its time bar), delete, log
// out. Screenshots of the main
// pages are kept in the build tree's test-artifacts/admin-panel folder.
#include <gtest/gtest.h>

#include <filesystem>

#include "harness/harness.hpp"

namespace pelorin::test {
namespace {

using namespace std::chrono_literals;

TEST(AdminPanelBrowser, ChannelLifecycleThroughThePanel) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  const std::filesystem::path chromium = "/usr/bin/chromium";
  if (!std::filesystem::exists(chromium))
    GTEST_SKIP() << "needs Debian's chromium (scripts/install-deps installs it), absent here";
  const std::filesystem::path playwright = std::filesystem::path(PELORIN_WEB_BUILD_DIR) / "node_modules" / "playwright-core";
  ASSERT_TRUE(std::filesystem::exists(playwright / "package.json")) << "the admin panel build installs it";
  const std::filesystem::path shots = std::filesystem::path(PELORIN_TEST_ARTIFACTS_DIR) / "admin-panel";
  std::filesystem::remove_all(shots);
  std::filesystem::create_directories(shots);

  LiveHlsSource source;
  ASSERT_TRUE(source.wait_ready()) << source.ffmpeg_log();

  ServerProcess server;
  server.write_settings(server.base_settings());
  server.write_channels(nlohmann::json::array());
  server.start();
  ASSERT_TRUE(server.wait_for_admin_port()) << server.output();

  std::string base = server.admin_url("/");
  base.pop_back();
  ChildProcess browser(ChildSpec{
      .argv = {"node", std::string(source_dir()) + "/tests/admin/panel_browser.cjs", base, "test-password",
               source.channel_url(), shots.string()},
      .env = {{"PANEL_PLAYWRIGHT", playwright.string()}, {"PANEL_CHROMIUM", chromium.string()}},
  });
  auto status = browser.wait(150s);
  if (!status) browser.stop();
  ASSERT_TRUE(status && status->success()) << (status ? status->describe() : "timed out") << "\n" << browser.output();
  EXPECT_NE(browser.out().find("panel: all steps passed"), std::string::npos) << browser.output();
  for (const char* name : {"login", "channels", "add-error", "channel-logs", "system", "system-table", "settings", "traffic", "cluster", "archive"})
    EXPECT_TRUE(std::filesystem::exists(shots / (std::string(name) + ".png"))) << name;
}

}  // namespace
}  // namespace pelorin::test
