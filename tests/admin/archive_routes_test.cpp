// The archive views through the admin routes in-process: channel lookup, the
// period query, the replies and the refusals.
#include "admin_env.hpp"
#include "archive/layout.hpp"
#include "channel/stream_handle.hpp"

namespace pelorin::admin::test {
namespace {

namespace fs = std::filesystem;

// Adds one archived channel, "news", to the admin environment. The base constructor has already
// built the service by then; the channel is still found because the stream map is shared through
// state_.
class ArchiveRoutesTest : public AdminEnv {
 protected:
  ArchiveRoutesTest() {
    // The same archive directory is given to the settings, to the channel's layout and to the
    // seeded files; all three must agree.
    settings([&](config::Settings& s) { s.archive_path = {(dir_.path() / "archive").string()}; });
    // This source is not tied to the fixture object yet captures it, so the destructor has to
    // clear it.
    channel::set_settings_source([this] { return ctx_.settings(); });
    config::StreamConfig c;
    c.name = "news";
    c.enable_archive = true;
    handle_ = rt_.block_on(channel::StreamHandle::create(
        c, archive::ArchiveLayout{.archive_paths = {(dir_.path() / "archive").string()}, .index_root = indexes()}));
    state_->streams->insert("news", handle_);
    cookie_ = login();
  }
  // Runs before the base class is torn down, while ctx_ still exists.
  ~ArchiveRoutesTest() override { channel::set_settings_source({}); }

  fs::path indexes() const { return dir_.path() / "indexes"; }
  // An hour of the current day with two chunks a minute ago.
  std::int64_t seed_recent_hour() {
    // The chunks start 66 and 60 seconds before now and last 6 seconds each, so both have ended
    // and lie well inside the shortest period asked for, one hour.
    const std::int64_t t = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count() -
                           60;
    const auto stamp = *archive::hour_stamp(t);
    const auto f = *archive::hour_files(dir_.path() / "archive", indexes(), "news", stamp);
    fs::create_directories(f.index_day_dir);
    fs::create_directories(f.day_dir);
    // The index holds offsets but no sizes. With 3760 bytes of data, the chunk at offset 1880 is
    // expected to have 3760 - 1880 = 1880 bytes.
    pelorin::test::write_file(f.segidx, fmt::format("{},0,6.000,true\n{},1880,6.000,false\n", t - 6, t));
    pelorin::test::write_file(f.dvr, std::string(3760, '\x47'));
    return t;
  }

  std::shared_ptr<channel::StreamHandle> handle_;
  std::string cookie_;
};

TEST_F(ArchiveRoutesTest, ChunksOfAPeriod) {
  const std::int64_t t = seed_recent_hour();
  // Each query must give the same two chunks, including the one with no period and the one with an
  // extra parameter.
  for (std::string query : {"", "?period=1hour", "?period=24hour", "?period=max", "?period=2hour&x=1"}) {
    auto r = serve_as(cookie_, "GET", "/api/archive_chunks/news" + query);
    ASSERT_EQ(r.status, 200u) << query << " " << body_of(r);
    EXPECT_EQ(r.headers.get("content-type").value_or(""), "application/json");
    auto j = nlohmann::json::parse(body_of(r));
    ASSERT_EQ(j.size(), 2u) << query;
    EXPECT_EQ(j[1]["start_timestamp"], t);
    EXPECT_EQ(j[1]["status"], "complete");
    EXPECT_EQ(j[1]["size"], 1880);
  }
  // A count of one also shows that the request without a period is not logged as max.
  EXPECT_EQ(lines_starting("Fetching archive chunks for stream: news, period: max, start_time: 0, duration: -1").size(),
            1u);
  auto broken = serve_as(cookie_, "GET", "/api/archive_chunks/news?period=%zz");
  EXPECT_NE(broken.status, 200u);
}

TEST_F(ArchiveRoutesTest, MapOfAChannel) {
  // Must come before seeding: a channel with no recordings gets 200 with zeros, nulls and empty
  // lists, not 404. Comparing the whole body also fixes the key order.
  auto empty = serve_as(cookie_, "GET", "/api/archive_map/news");
  ASSERT_EQ(empty.status, 200u);
  EXPECT_EQ(body_of(empty),
            R"({"stream_name":"news","total_duration_secs":0.0,"total_size_bytes":0,"total_segments":0,)"
            R"("total_iframes":0,"first_timestamp":null,"last_timestamp":null,"first_time":null,"last_time":null,)"
            R"("days":[],"gaps":[]})");
  // Seeded after the first request, so the second reply has to come from a new look at the files.
  seed_recent_hour();
  auto j = nlohmann::json::parse(body_of(serve_as(cookie_, "GET", "/api/archive_map/news")));
  EXPECT_EQ(j["total_segments"], 2);
  EXPECT_EQ(j["total_size_bytes"], 3760);
  EXPECT_EQ(j["total_iframes"], 1);
  // Two chunks of 6 seconds; only the first is flagged true in the index, hence one iframe.
  EXPECT_EQ(j["total_duration_secs"], 12.0);
  EXPECT_EQ(j["days"][0]["hours"][0]["dvr_file_exists"], true);
  EXPECT_EQ(lines_starting("Building archive map for stream: news").size(), 2u);
  // The lock is free again.
  EXPECT_TRUE(handle_->archive_manager->lock.try_lock().has_value());
}

TEST_F(ArchiveRoutesTest, Refusals) {
  for (std::string path : {"/api/archive_chunks/other", "/api/archive_map/other"}) {
    auto r = serve_as(cookie_, "GET", path);
    EXPECT_EQ(r.status, 404u) << path;
    EXPECT_EQ(body_of(r), R"({"message":"Stream not found"})");
    // Without a cookie the unknown channel gives the login redirect instead of 404, so the session
    // check comes before the lookup.
    EXPECT_EQ(serve("GET", path).status, 302u);
  }
  EXPECT_EQ(serve_as(cookie_, "GET", "/api/archive_map/news/extra").status, 404u);
  // A wrong method on a known path is expected as 500, not 405.
  EXPECT_EQ(serve_as(cookie_, "POST", "/api/archive_map/news").status, 500u);

  // A plain file where the channel's index directory belongs makes reading it fail whatever rights
  // the test runs with.
  fs::remove_all(indexes() / "news");
  pelorin::test::write_file(indexes() / "news", "not a directory");
  auto failed = serve_as(cookie_, "GET", "/api/archive_map/news");
  EXPECT_EQ(failed.status, 500u);
  // Only the start is compared; the text after it, which gives the cause, is left open.
  EXPECT_TRUE(body_of(failed).starts_with(
      R"({"message":"Internal Server Error: Failed to build archive map: Failed to read index dir: )"))
      << body_of(failed);
}

}  // namespace
}  // namespace pelorin::admin::test
