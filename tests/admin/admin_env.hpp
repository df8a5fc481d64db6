/*
 * Runs the admin API inside the test process, so that a test builds a request, hands it to the
 * service and gets the response back on its own thread. The constructor starts the runtime, opens
 * a database in a temporary directory, fills the context the routes work on and builds the service
 * last. Requests pass through serve(), which blocks until the reply is there. Settings, sessions,
 * throttle and database are shared with the running service, so a test can change or inspect them
 * between requests. Teardown closes the database while the runtime still runs.
 */
#pragma once
// The admin API in-process: a hand-built ServerState with a real SQLite database,
// a settings snapshot the test changes, and the admin server's whole request
// handling (CORS, request log, route table, rejection handler).
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "admin/auth.hpp"
#include "admin/routes.hpp"
#include "db/database.hpp"
#include "db/db_test_support.hpp"
#include "harness/files.hpp"
#include "harness/sqlite_reader.hpp"
#include "runtime/runtime.hpp"
#include "server/state.hpp"

namespace pelorin::admin::test {

using namespace std::chrono_literals;

inline http::PeerAddress peer(const char* ip = "127.0.0.1", std::uint16_t port = 40000) {
  return http::PeerAddress{boost::asio::ip::make_address(ip), port};
}

inline std::string body_of(const http::Response& r) {
  if (r.is_streamed()) return "<streamed>";
  return std::string(std::get<http::SharedBody>(r.body).view());
}

inline http::CorsPolicy admin_cors() {
  return http::CorsPolicy{{"GET", "PUT", "DELETE", "POST"}, {"Content-Type", "Cookie"}, std::nullopt};
}

class AdminEnv : public ::testing::Test {
 protected:
  AdminEnv() : rt_(4), dir_("pelorin-admin") {
    rt_.start();
    auto s = std::make_shared<config::Settings>();
    s->address = "127.0.0.1";
    s->admin_port = 8088;
    // Ends in a slash, and the redirect tests expect it joined to "/panel/login" with a single
    // slash.
    s->admin_path = "/panel/";
    s->admin_username = "admin";
    s->admin_password = "secret-pass";
    cell_ = std::make_unique<config::SettingsCell>(s);

    auto st = std::make_shared<server::ServerState>();
    st->streams = std::make_shared<server::StreamMap>();
    auto db = rt_.block_on(db::init_db(dir_.path() / "data", dir_.path() / ".env"));
    EXPECT_TRUE(db.has_value());
    db_ = std::make_shared<db::Database>(std::move(*db));
    st->db = db_;
    st->pool = db_->pool;
    st->total_incoming_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
    st->total_outgoing_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
    st->start_time = std::chrono::system_clock::now();
    state_ = st;

    // The settings lambda captures this and settings_cell is a raw pointer, so cell_ must stay the
    // same object for as long as the context is used; change its content through settings()
    // instead.
    ctx_ = ApiContext{
        .state = state_,
        .settings = [this] { return cell_->get(); },
        .sessions = std::make_shared<AdminSessions>(),
        .login_throttle = std::make_shared<LoginThrottle>(),
        .ssl_dir = dir_.path() / "ssl",
        .settings_file = dir_.path() / "settings.json",
        .settings_cell = cell_.get(),
    };

    sink_ = std::make_shared<db::testing::CaptureSink>();
    auto logger = std::make_shared<spdlog::logger>("admin-test", sink_);
    // A new spdlog logger starts at info, which would drop the debug lines that tests look for
    // through lines_starting().
    logger->set_level(spdlog::level::debug);
    previous_ = spdlog::default_logger();
    spdlog::set_default_logger(logger);
    rebuild();
  }
  ~AdminEnv() override {
    // Closing runs as a task on the runtime, so it has to come before stop().
    rt_.block_on(db::close_db(*db_));
    rt_.stop();
    rt_.join();
    // Only once nothing runs that may still be writing through the capture logger.
    spdlog::set_default_logger(previous_);
  }

  // The server's handling of the admin port, minus the web application.
  void rebuild() { service_ = admin_service(admin_api_routes(admin_cors(), ctx_), ctx_.settings); }

  template <class F>
  void settings(F&& f) {
    // Covers the whole read, copy and write, so that two changes made at once cannot lose one
    // another.
    std::lock_guard lock(mu_);
    // Works on a copy: code that already holds the earlier snapshot keeps seeing it unchanged, and
    // f's edits appear together at set().
    auto next = std::make_shared<config::Settings>(*cell_->get());
    f(*next);
    cell_->set(next);
  }

  static http::Request request(std::string method, std::string path, std::string body = {},
                               std::vector<http::HeaderField> headers = {}) {
    http::Request req;
    req.method = std::move(method);
    // Splits at the first question mark: "/api/archive_chunks/news?period=max" gives that path and
    // the query "period=max". Nothing is percent-decoded here, so a malformed escape reaches the
    // service as written.
    auto q = path.find('?');
    if (q != std::string::npos) {
      req.query = path.substr(q + 1);
      path.resize(q);
    }
    req.path = std::move(path);
    req.body = std::move(body);
    for (auto& h : headers) req.headers.add(h.name, h.value);
    // Loopback by default; a test of other addresses replaces or resets peer before calling
    // serve().
    req.peer = peer();
    return req;
  }

  http::Response serve(const http::Request& req) { return rt_.block_on(service_(req)); }
  http::Response serve(std::string method, std::string path, std::string body = {},
                       std::vector<http::HeaderField> headers = {}) {
    return serve(request(std::move(method), std::move(path), std::move(body), std::move(headers)));
  }

  // Logs in with the configured credentials; returns "session_id=<id>".
  std::string login() {
    // The credentials are fixed here, so log in before a test changes them in the settings.
    auto r = serve("POST", "/api/auth", R"({"username":"admin","password":"secret-pass"})");
    EXPECT_EQ(r.status, 200u) << body_of(r);
    auto set = std::string(r.headers.get("set-cookie").value_or(""));
    // Cuts off the attributes: "session_id=ab; Path=/" becomes "session_id=ab", ready to send as a
    // cookie header. A missing header gives an empty string.
    return set.substr(0, set.find(';'));
  }
  http::Response serve_as(const std::string& cookie, std::string method, std::string path, std::string body = {}) {
    return serve(std::move(method), std::move(path), std::move(body), {{"cookie", cookie}});
  }

  std::vector<std::string> lines_starting(std::string_view prefix) {
    std::vector<std::string> out;
    for (auto& l : sink_->lines()) {
      // Captured lines read "level|message". The prefix is compared with the message alone, but
      // the returned line keeps its level.
      auto text = l.substr(l.find('|') + 1);
      if (text.starts_with(prefix)) out.push_back(l);
    }
    return out;
  }

  std::filesystem::path db_path() const { return dir_.path() / "data" / "data.db"; }
  // "LEVEL message" of the system_logs rows, once the batching writer has stored `want` of them.
  std::vector<std::string> system_rows(std::size_t want) {
    pelorin::test::SqliteReader reader(db_path());
    std::vector<std::string> out;
    // Polls up to 150 times, 20 ms apart, so about 3 seconds at most. On running out it returns
    // the rows found so far, and the caller's comparison then shows what is missing.
    for (int i = 0; i < 150; ++i) {
      out.clear();
      for (auto& row : reader.query("SELECT level, message FROM system_logs ORDER BY id"))
        out.push_back(row["level"].value_or("") + " " + row["message"].value_or(""));
      if (out.size() >= want) break;
      std::this_thread::sleep_for(20ms);
    }
    return out;
  }

  // Members are destroyed in reverse order, so the runtime and the directory outlive the database,
  // the context and the service.
  runtime::Runtime rt_;
  pelorin::test::TempDir dir_;
  std::mutex mu_;
  // SETTINGS of the server under test; ctx_.settings reads it.
  std::unique_ptr<config::SettingsCell> cell_;
  std::shared_ptr<db::Database> db_;
  std::shared_ptr<server::ServerState> state_;
  ApiContext ctx_;
  std::shared_ptr<db::testing::CaptureSink> sink_;
  std::shared_ptr<spdlog::logger> previous_;
  http::Service service_;
};

}  // namespace pelorin::admin::test
