/*
 * Builds and dismantles the process-wide state that tests of the viewer session layer run against.
 * The constructor starts the runtime, installs a settings source, empties the global session store
 * and token cache, then opens the database and fills the server state. Tests drive coroutines from
 * their own thread through run(), and see the effects in the stores, in the stats receiver or in
 * rows polled from SQLite. Teardown closes the database while the runtime still works, and removes
 * the settings source after the runtime has been joined.
 */
#pragma once
// A hand-built ServerState with a real SQLite database, the session layer's
// settings and a fake token API on loopback.
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "channel/stream_handle.hpp"
#include "db/database.hpp"
#include "harness/fake_http.hpp"
#include "harness/files.hpp"
#include "harness/sqlite_reader.hpp"
#include "http/client.hpp"
#include "http/request.hpp"
#include "runtime/runtime.hpp"
#include "server/state.hpp"
#include "viewer/session_store.hpp"
#include "viewer/token_cache.hpp"

namespace pelorin::viewer::test {

using namespace std::chrono_literals;
using pelorin::test::FakeHttpServer;
using pelorin::test::Reply;

// The key of the tokens the state below issues.
inline constexpr const char* kIssuedTokenKey = "test-issued-token-key";

// Wraps a single verdict in an array, since the token API is answered in batches; this is the
// reply to a batch of one.
inline Reply token_reply(std::string token, bool valid, std::uint32_t count) {
  return Reply::json(200, nlohmann::json::array({{{"token", token}, {"valid", valid}, {"count_session", count}}}));
}

// make_address throws on text that is not an IP address, so a mistyped address fails the test at
// once.
inline http::PeerAddress peer(const char* ip = "127.0.0.1", std::uint16_t port = 40000) {
  return http::PeerAddress{boost::asio::ip::make_address(ip), port};
}

class SessionEnv : public ::testing::Test {
 protected:
  SessionEnv() : rt_(4), dir_("pelorin-viewer") {
    rt_.start();
    auto s = std::make_shared<config::Settings>();
    s->token_api_url = api.url("/validate");
    s->token_validation_time = 30;
    s->max_sessions_per_token = 2;
    s->clean_task_time = 20;
    settings_ = s;
    // The source reads through `this`, and may be called on runtime threads while a test changes
    // the settings, hence the lock. It must be cleared before the fixture goes away.
    channel::set_settings_source([this] {
      std::lock_guard lock(mu_);
      return settings_;
    });
    // Both stores are global, so entries of an earlier test in the same process would otherwise
    // count here.
    sessions().clear();
    token_cache().clear();

    auto st = std::make_shared<server::ServerState>();
    st->streams = std::make_shared<server::StreamMap>();
    st->stats_tx = std::make_shared<runtime::Broadcast<channel::StatsMessage>>(100);
    // Subscribing before any test code runs puts every later stats message within the receiver's
    // reach.
    stats_rx_ = st->stats_tx->subscribe();
    auto db = rt_.block_on(db::init_db(dir_.path() / "data", dir_.path() / ".env"));
    EXPECT_TRUE(db.has_value());
    db_ = std::make_shared<db::Database>(std::move(*db));
    st->db = db_;
    st->pool = db_->pool;
    st->http_clients = std::make_shared<server::HttpClients>(server::HttpClients{
        http::Client::create(rt_.executor(), {.user_agent = "hls-stream-server"}).value(),
        http::Client::create(rt_.executor(), {.user_agent = "pelorin api"}).value(),
        http::Client::create(rt_.executor(), {.user_agent = "pelorin internal"}).value()});
    st->system_token = std::make_shared<const std::string>("system-token-0123456789");
    st->issued_token_key = std::make_shared<const std::string>(kIssuedTokenKey);
    state_ = st;
  }
  ~SessionEnv() override {
    sessions().clear();
    token_cache().clear();
    // close_db is a coroutine run by this runtime, so it has to finish before stop().
    rt_.block_on(db::close_db(*db_));
    rt_.stop();
    rt_.join();
    channel::set_settings_source({});
  }

  // Changes the settings snapshot the session layer reads.
  template <class F>
  void settings(F&& f) {
    // The callback edits a copy, which then replaces the shared pointer, so a reader holding the
    // older snapshot sees no change. It runs with `mu_` held: a callback that reads the settings
    // source would deadlock.
    std::lock_guard lock(mu_);
    auto next = std::make_shared<config::Settings>(*settings_);
    f(*next);
    settings_ = next;
  }

  template <class T>
  T run(runtime::Task<T> t) {
    return rt_.block_on(std::move(t));
  }

  http::Client api_client() const { return state_->http_clients->api_client; }
  server::StatePtr state() const { return state_; }
  runtime::Runtime& rt() { return rt_; }

  // A stopped channel in state.streams.
  std::shared_ptr<channel::StreamHandle> add_channel(std::string name, std::string status = "on_request") {
    config::StreamConfig cfg;
    cfg.name = name;
    cfg.title = name;
    cfg.source_urls = {"hls://127.0.0.1:9/x.m3u8"};
    cfg.is_active = true;
    cfg.status = std::move(status);
    // Archive and indexes live in the test's temporary directory, apart from those of other tests.
    auto h = rt_.block_on(channel::StreamHandle::create(
        cfg, archive::ArchiveLayout{.archive_paths = {(dir_.path() / "archive").string()},
                                    .index_root = dir_.path() / "indexes"}));
    state_->streams->insert(name, h);
    return h;
  }

  std::filesystem::path db_path() const { return dir_.path() / "data" / "data.db"; }

  // Rows reach SQLite through the batching writer: wait for a count.
  std::int64_t wait_count(std::string_view table, std::string_view where, std::int64_t want,
                          const std::vector<std::string>& params = {}) {
    // Polls up to 150 times at 20 ms, about 3 seconds in all. The result may exceed `want`, and
    // after a timeout it is the last, smaller count, so callers compare the returned number. Rows
    // that arrive after the return are not seen.
    pelorin::test::SqliteReader reader(db_path());
    std::int64_t n = 0;
    for (int i = 0; i < 150; ++i) {
      n = reader.count(table, where, params);
      if (n >= want) return n;
      std::this_thread::sleep_for(20ms);
    }
    return n;
  }

  std::vector<channel::StatsMessage> stats_messages() {
    std::uint64_t skipped = 0;
    return stats_messages(skipped);
  }
  // The same, adding the messages the receiver missed to `skipped`.
  std::vector<channel::StatsMessage> stats_messages(std::uint64_t& skipped) {
    std::vector<channel::StatsMessage> out;
    for (;;) {
      auto m = stats_rx_.try_recv();
      if (!m) {
        // Lagging only means that messages were overwritten; later ones may still be waiting, so
        // the loop goes on. Any other error ends the drain, which is why a call with its result
        // ignored clears old messages.
        if (m.error().kind != runtime::RecvError::lagged) return out;
        skipped += m.error().skipped;
        continue;
      }
      out.push_back(std::move(*m));
    }
  }

  // Declared ahead of the private members, so it exists before the constructor asks for its URL
  // and is destroyed after them.
  FakeHttpServer api;

 private:
  // First of the private members, so it is destroyed after `state_`, whose HTTP clients were
  // created on its executor.
  runtime::Runtime rt_;
  pelorin::test::TempDir dir_;
  std::mutex mu_;
  config::SettingsPtr settings_;
  std::shared_ptr<db::Database> db_;
  server::StatePtr state_;
  runtime::BroadcastReceiver<channel::StatsMessage> stats_rx_;
};

}  // namespace pelorin::viewer::test
