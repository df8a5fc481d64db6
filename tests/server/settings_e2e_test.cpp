// Settings handling and the first-run configuration, seen from outside the real binary.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "harness/files.hpp"
#include "harness/http_client.hpp"
#include "harness/paths.hpp"
#include "harness/server_process.hpp"

namespace pelorin::test {
namespace {

using namespace std::chrono_literals;

// Three cases, each with its own server: no settings file at all (the empty optional), text that
// isn't JSON, and valid JSON with port 0. Each must end with exit code 1 and the critical error
// line.
TEST(SettingsE2e, MissingOrInvalidSettingsEndTheProcess) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  for (std::optional<std::string> text : {std::optional<std::string>{}, std::optional<std::string>{"{ not json"},
                                          std::optional<std::string>{R"({"admin_port": 0})"}}) {
    SCOPED_TRACE(text.value_or("<missing>"));
    ServerProcess server;
    if (text) server.write_config_file("settings.json", *text);
    server.start();
    auto st = server.wait(30s);
    // Stops here if the process is still running after 30 s, because the next line dereferences
    // the result.
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, 1) << st->describe();
    EXPECT_NE(server.output().find("💥 Critical error: Cannot proceed with invalid settings. Exiting program."),
              std::string::npos)
        << server.output();
  }
}

TEST(SettingsE2e, ReloadOnChangeAndKeepOldSettingsOnBadFile) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  ServerProcess server;
  auto settings = server.base_settings();
  server.write_settings(settings);
  server.start();
  ASSERT_TRUE(server.wait_for_stream_port());
  // The mark is taken before the file is rewritten, so the wait below matches only output that
  // follows it.
  auto mark = server.output_mark();
  std::this_thread::sleep_for(1100ms);  // a later modification time than the first load
  settings["buffer_size"] = 40;
  server.write_settings(settings);
  EXPECT_TRUE(server.wait_for_output("🔄 Settings cache updated", 15s, mark));
  // A new mark and another pause, so the broken file is also seen as a later change.
  mark = server.output_mark();
  std::this_thread::sleep_for(1100ms);
  server.write_config_file("settings.json", "{ broken");
  EXPECT_TRUE(server.wait_for_output("❌ Failed to reload settings: ", 15s, mark));
  EXPECT_TRUE(server.running());
  // Any HTTP answer will do, as the status isn't checked; the point is that the stream port still
  // serves after the failed reload.
  EXPECT_TRUE(http_get(server.stream_url("/x")).ok());
}

TEST(SettingsE2e, FirstRunConfigurationStartsTheServer) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  ServerProcess server;
  // The script writes into this server's own config folder, and the single quotes keep paths with
  // spaces whole.
  std::string cmd = std::string("PELORIN_CONFIG_DIR='") + server.config_dir().string() + "' '" + source_dir() +
                    "/scripts/first-run-config' > /dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto written = nlohmann::json::parse(server.read_config_file("settings.json"));
  // The ports come from the file the script wrote, not from the harness, so they are handed over
  // before the start for the port waits and URLs below to use.
  ServerPorts ports{written["admin_port"].get<std::uint16_t>(), written["stream_port"].get<std::uint16_t>(),
                    written["stream_port_ssl"].get<std::uint16_t>()};
  server.set_ports(ports);
  server.start();
  ASSERT_TRUE(server.wait_for_admin_port()) << server.output();
  ASSERT_TRUE(server.wait_for_stream_port()) << server.output();
  auto r = http_get(server.admin_url("/"));
  EXPECT_TRUE(r.ok()) << r.error;
  EXPECT_TRUE(server.running());
}

}  // namespace
}  // namespace pelorin::test
