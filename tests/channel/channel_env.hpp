#pragma once
// A hand-built ServerState on a real runtime, with the channel code reading its
// settings from here and the database log channel readable by the test.
#include <chrono>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "channel/runner.hpp"
#include "channel/stream_handle.hpp"
#include "db/database.hpp"
#include "harness/files.hpp"
#include "harness/media.hpp"
#include "http/client.hpp"
#include "runtime/runtime.hpp"
#include "server/state.hpp"

namespace pelorin::channel::test {

using namespace std::chrono_literals;

inline config::StreamConfig channel_config(std::string name, std::vector<std::string> urls = {"hls://127.0.0.1:9/x.m3u8"}) {
  config::StreamConfig c;
  c.name = std::move(name);
  c.title = "Test " + c.name;
  c.source_urls = std::move(urls);
  c.is_active = true;
  c.status = "always_active";
  return c;
}

// Bytes of an ffmpeg-made TS file (made once per build tree).
inline config::Bytes ts_bytes(const pelorin::test::MediaSpec& spec = {.duration_seconds = 1.0}) {
  auto path = pelorin::test::make_media(spec);
  auto text = pelorin::test::read_file(path);
  return config::Bytes::copy_of(std::string_view(text));
}

class ChannelEnv {
 public:
  // `source_limit`: the source client's limit of one whole fetch, when not the client's own.
  explicit ChannelEnv(std::uint64_t buffer_size = 30, std::uint64_t on_request_timeout = 60,
                      std::optional<std::chrono::milliseconds> source_limit = std::nullopt)
      : rt_(4), archive_root_("pelorin-channel-archive") {
    auto s = std::make_shared<config::Settings>();
    s->buffer_size = buffer_size;
    s->on_request_timeout = on_request_timeout;
    s->archive_path = {archive_root_.path().string()};
    settings_ = s;
    set_settings_source([s] { return config::SettingsPtr(s); });
    rt_.start();

    auto st = std::make_shared<server::ServerState>();
    st->streams = std::make_shared<server::StreamMap>();
    st->stream_cache = std::make_shared<server::RwLocked<std::map<std::string, std::shared_ptr<StreamCacheEntry>>>>();
    st->settings = s;
    st->stats_tx = std::make_shared<runtime::Broadcast<StatsMessage>>(100);
    stats_rx_ = st->stats_tx->subscribe();
    auto [tx, rx] = runtime::make_channel<db::LogRecord>(10'000);
    log_rx_ = std::move(rx);
    auto db = std::make_shared<db::Database>();
    db->log_tx = std::move(tx);
    db->pending = std::make_shared<std::atomic<std::uint64_t>>(0);
    st->db = db;
    st->total_incoming_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
    st->http_clients = std::make_shared<server::HttpClients>(server::HttpClients{
        source_limit ? http::Client::create(rt_.executor(), {.user_agent = "hls-stream-server", .timeout = *source_limit})
                           .value()
                     : http::Client::create(rt_.executor(), {.user_agent = "hls-stream-server"}).value(),
        http::Client::create(rt_.executor(), {.user_agent = "pelorin api"}).value(),
        http::Client::create(rt_.executor(), {.user_agent = "pelorin internal"}).value()});
    state_ = st;
  }
  ~ChannelEnv() {
    rt_.stop();
    rt_.join();
    set_settings_source({});
  }

  runtime::Runtime& rt() { return rt_; }
  server::StatePtr state() const { return state_; }
  const std::filesystem::path& archive_root() const { return archive_root_.path(); }

  std::shared_ptr<StreamHandle> add_channel(const config::StreamConfig& cfg) {
    auto h = rt_.block_on(StreamHandle::create(
        cfg, archive::ArchiveLayout{.archive_paths = {archive_root_.path().string()},
                                    .index_root = archive_root_.path() / "indexes"}));
    state_->streams->insert(cfg.name, h);
    return h;
  }

  std::vector<StatsMessage> stats_messages() {
    std::vector<StatsMessage> out;
    for (;;) {
      auto m = stats_rx_.try_recv();
      if (!m) {
        if (m.error().kind == runtime::RecvError::lagged) continue;
        return out;
      }
      out.push_back(std::move(*m));
    }
  }

  // Channel log rows queued so far, as "LEVEL message".
  std::vector<std::string> stream_rows() {
    for (;;) {
      auto r = log_rx_.try_recv();
      if (!r) break;
      if (auto* s = std::get_if<db::StreamLog>(&*r)) {
        rows_.push_back(s->level + " " + s->message);
        rows_by_stream_[s->stream_name].push_back(rows_.back());
      }
      if (auto* s = std::get_if<db::SystemLog>(&*r)) rows_.push_back("SYSTEM " + s->level + " " + s->message);
    }
    return rows_;
  }

  // The channel log rows of one channel so far, as "LEVEL message".
  std::vector<std::string> stream_rows_of(const std::string& stream) {
    stream_rows();
    auto it = rows_by_stream_.find(stream);
    return it == rows_by_stream_.end() ? std::vector<std::string>{} : it->second;
  }

  template <class Pred>
  bool wait_until(Pred pred, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return pred();
  }

 private:
  runtime::Runtime rt_;
  pelorin::test::TempDir archive_root_;
  config::SettingsPtr settings_;
  server::StatePtr state_;
  runtime::BroadcastReceiver<StatsMessage> stats_rx_;
  runtime::Receiver<db::LogRecord> log_rx_;
  std::vector<std::string> rows_;
  std::map<std::string, std::vector<std::string>> rows_by_stream_;
};

}  // namespace pelorin::channel::test
