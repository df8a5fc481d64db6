// A channel with two live sources through the real binary: its first source
// answering 404 moves it to the second, and it returns to the first once that
// works again after the primary monitor's waits (30 s before the first check).
// The move is made in memory only: channels.json keeps index 0 throughout.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "harness/server_process.hpp"
#include "harness/sqlite_reader.hpp"
#include "harness/wait.hpp"
#include "switchable_hls.hpp"

namespace pelorin::channel::test {
namespace {

using namespace std::chrono_literals;
using pelorin::test::eventually;

std::uint64_t file_index(const pelorin::test::ServerProcess& server) {
  const auto channels = nlohmann::json::parse(server.read_config_file("channels.json"));
  return channels.at(0).at("active_source_index").get<std::uint64_t>();
}

std::int64_t rows_with(const pelorin::test::ServerProcess& server, const std::string& message) {
  try {
    pelorin::test::SqliteReader db(server.db_path());
    return db.count("stream_logs", "stream_name = ?1 AND message = ?2", {"failover", message});
  } catch (const std::exception&) {
    return 0;  // the database is not there yet
  }
}

TEST(SourceFailoverE2e, FirstSourceDownThenBack) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  SwitchableHls first;
  SwitchableHls second;
  first.set_down(true);
  ASSERT_TRUE(first.wait_ready()) << first.log();
  ASSERT_TRUE(second.wait_ready()) << second.log();

  pelorin::test::ServerProcess server;
  server.write_settings(server.base_settings());
  server.write_channels(
      nlohmann::json::array({pelorin::test::channel_definition("failover", {first.channel_url(), second.channel_url()})}));
  server.start();
  ASSERT_TRUE(server.wait_for_stream_port()) << server.output();

  const std::string switched = "Switched to alternative source 1: " + second.channel_url();
  ASSERT_TRUE(eventually([&] { return rows_with(server, switched) == 1; }, 45s, 250ms)) << server.log_text();
  EXPECT_TRUE(server.wait_for_log("Switching stream failover from source 0 to source 1", 5s));
  EXPECT_EQ(file_index(server), 0u) << "the switch is made in memory only";
  ASSERT_TRUE(eventually([&] { return second.segment_requests() >= 2; }, 20s)) << "fed from the second source";

  first.set_down(false);
  const std::string back = "Switched back to primary source at URL: " + first.channel_url();
  ASSERT_TRUE(eventually([&] { return rows_with(server, back) >= 1; }, 60s, 500ms)) << server.log_text();
  EXPECT_TRUE(server.wait_for_log("Started primary source monitor for stream: failover", 1s));
  EXPECT_EQ(file_index(server), 0u);
  const auto first_segments = first.segment_requests();
  EXPECT_TRUE(eventually([&] { return first.segment_requests() > first_segments; }, 20s)) << "fed from the first again";
}

}  // namespace
}  // namespace pelorin::channel::test
