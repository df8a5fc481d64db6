#pragma once
// The admin API in-process with channels: a temporary channels.json with its own
// lock, two archive roots, the channel runner reading the test's settings, and
// helpers to read the file, the running state and the channel log rows.
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "admin/channel_admin.hpp"
#include "admin/channel_routes.hpp"
#include "admin/channels_apply.hpp"
#include "admin_env.hpp"
#include "channel/runner.hpp"
#include "channel/stream_handle.hpp"
#include "http/client.hpp"
#include "runtime/broadcast.hpp"

namespace pelorin::admin::test {

// Nothing listens here: the channel's fetcher keeps failing and the channel keeps running.
inline const std::string kDeadSource = "hls://127.0.0.1:9/live/index.m3u8";

inline nlohmann::json channel_json(const std::string& name, bool active = true, std::string status = "always_active",
                                   std::vector<std::string> urls = {kDeadSource}) {
  return nlohmann::json{{"name", name},           {"title", "Title " + name}, {"source_urls", urls},
                        {"active_source_index", 0}, {"is_active", active},      {"status", status},
                        {"enable_archive", false}};
}

// The whole record as channels.json writes it (12 keys in declaration order).
inline config::StreamConfig channel_record(const std::string& name, bool active = true,
                                           std::string status = "always_active") {
  return config::deserialize_stream_config(channel_json(name, active, std::move(status))).value();
}

// A reply body against an expectation: the whole text, or a prefix ending in "*".
inline void expect_reply(const std::string& body, const std::string& expected) {
  if (expected.ends_with('*')) {
    EXPECT_TRUE(body.starts_with(expected.substr(0, expected.size() - 1))) << body;
  } else {
    EXPECT_EQ(body, expected);
  }
}

class ChannelAdminEnv : public AdminEnv {
 protected:
  ChannelAdminEnv() : archive_a_("pelorin-archive-a"), archive_b_("pelorin-archive-b") {
    settings([&](config::Settings& s) {
      s.buffer_size = 30;
      s.archive_path = {archive_a_.path().string(), archive_b_.path().string()};
    });
    channel::set_settings_source([this] { return ctx_.settings(); });
    state_->stream_cache =
        std::make_shared<server::RwLocked<std::map<std::string, std::shared_ptr<channel::StreamCacheEntry>>>>();
    state_->stream_assignments =
        std::make_shared<server::RwLocked<std::map<std::string, db::StreamAssignment>>>();
    state_->stats_tx = std::make_shared<runtime::Broadcast<channel::StatsMessage>>(100);
    stats_rx_ = state_->stats_tx->subscribe();
    state_->http_clients = std::make_shared<server::HttpClients>(server::HttpClients{
        http::Client::create(rt_.executor(), {.user_agent = "hls-stream-server"}).value(),
        http::Client::create(rt_.executor(), {.user_agent = "pelorin api"}).value(),
        http::Client::create(rt_.executor(), {.user_agent = "pelorin internal"}).value()});
    channels_ = std::make_unique<config::ChannelsFile>(dir_.path() / "channels.json", lock_);
    ctx_.channels = channels_.get();
    ctx_.index_root = dir_.path() / "indexes";
    rebuild();
    cookie_ = login();
  }
  ~ChannelAdminEnv() override {
    // Every channel stops before the runtime goes, so no supervisor outlives the test.
    for (const auto& [name, h] : state_->streams->snapshot()) h->stop_tx.send(true);
    for (const auto& [name, h] : state_->streams->snapshot()) rt_.block_on(h->run->wait_idle(10s));
    channel::set_settings_source({});
  }

  ChannelAdmin admin() const { return channel_admin(ctx_); }

  http::Response call(std::string method, std::string path, std::string body = {},
                      std::vector<http::HeaderField> headers = {}) {
    headers.push_back({"cookie", cookie_});
    return serve(std::move(method), std::move(path), std::move(body), std::move(headers));
  }

  std::filesystem::path channels_path() const { return dir_.path() / "channels.json"; }
  void write_channels_text(const std::string& text) {
    std::ofstream(channels_path(), std::ios::binary | std::ios::trunc) << text;
  }
  void write_channels(const nlohmann::json& list) { write_channels_text(list.dump(2)); }
  std::string channels_text() const {
    std::ifstream in(channels_path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The file's records, read back strictly.
  std::vector<config::StreamConfig> channels_records() const {
    return config::parse_stream_configs(channels_text()).value();
  }

  // Registers a channel as the start-up does, optionally started.
  std::shared_ptr<channel::StreamHandle> register_channel(const config::StreamConfig& cfg, bool start) {
    auto h = rt_.block_on(new_handle(admin(), cfg));
    state_->streams->insert(cfg.name, h);
    if (start) {
      EXPECT_TRUE(channel::spawn_run_stream(rt_.executor(), state_, cfg.name));
      EXPECT_TRUE(wait_until([&] { return running(cfg.name); }, 5s)) << cfg.name;
    }
    return h;
  }

  std::shared_ptr<channel::StreamHandle> handle(const std::string& name) const {
    auto h = state_->streams->get(name);
    return h ? *h : nullptr;
  }
  // A live supervisor holds the channel, and its stop signal reads false.
  bool running(const std::string& name) const {
    auto h = handle(name);
    return h && !h->stop_rx.borrow() && h->run->running();
  }
  bool settled_stopped(const std::string& name) const {
    auto h = handle(name);
    return h && h->stop_rx.borrow() && !h->run->running();
  }

  template <class Pred>
  static bool wait_until(Pred pred, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return pred();
  }

  // "LEVEL message" of the stream_logs rows the channel operations wrote for
  // `stream` (the fetcher's own rows left out), once `want` are stored.
  std::vector<std::string> stream_rows(const std::string& stream, std::size_t want = 0) {
    // The fetcher's and the source monitor's own rows come and go with timing.
    static const std::regex fetcher_row("HLS|playlist|Connecting to|fetch|source availability monitor");
    pelorin::test::SqliteReader reader(db_path());
    std::vector<std::string> out;
    for (int i = 0; i < 150; ++i) {
      out.clear();
      for (auto& row : reader.query("SELECT level, message FROM stream_logs WHERE stream_name = ? ORDER BY id",
                                    {stream})) {
        if (std::regex_search(row["message"].value_or(""), fetcher_row)) continue;
        out.push_back(row["level"].value_or("") + " " + row["message"].value_or(""));
      }
      if (out.size() >= want) break;
      std::this_thread::sleep_for(20ms);
    }
    return out;
  }

  pelorin::test::TempDir archive_a_;
  pelorin::test::TempDir archive_b_;
  runtime::AsyncMutex lock_;
  std::unique_ptr<config::ChannelsFile> channels_;
  runtime::BroadcastReceiver<channel::StatsMessage> stats_rx_;
  std::string cookie_;
};

}  // namespace pelorin::admin::test
