/*
 * Answers a restart request at once and leaves the work to a detached task, which pauses, runs
 * systemctl and logs how it went. One atomic flag, shared by the route, its requests and the task,
 * admits a single restart at a time: the handler sets it and the task clears it on exit.
 */
#include "admin/restart.hpp"

#include <chrono>
#include <cstring>

#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include "db/database.hpp"
#include "runtime/task.hpp"

namespace pelorin::admin {

namespace {

constexpr auto kRestartDelay = std::chrono::seconds(2);

struct RestartJob {
  server::StatePtr state;
  std::shared_ptr<std::atomic<bool>> under_way;
};

// Clears the flag however the task ends (also when the runtime cancels it).
struct ClearOnExit {
  std::shared_ptr<std::atomic<bool>> flag;
  ~ClearOnExit() { flag->store(false); }
};

runtime::Task<void> execute_server_restart(std::shared_ptr<const RestartJob> job) {
  // Declared before the first co_await, so the flag is also cleared if the task is destroyed
  // during the pause.
  ClearOnExit clear{job->under_way};
  const db::Database& dbh = *job->state->db;
  co_await runtime::sleep_for(kRestartDelay);
  spdlog::info("About to execute systemctl restart pelorin");
  co_await db::log_system(dbh, "INFO", "Executing systemctl restart pelorin command");
  auto result = co_await runtime::run_process(restart_command());
  if (!result) {
    std::string m = "Failed to execute server restart command: " + result.error();
    spdlog::warn("{}", m);
    co_await db::log_system(dbh, "ERROR", m);
  } else if (result->exit_code == 0) {
    spdlog::info("Server restart command executed successfully");
  } else {
    // An empty exit_code does not equal 0, so a command ended by a signal comes here too.
    std::string m = "Server restart command failed with status: " + exit_status_text(*result);
    spdlog::warn("{}", m);
    co_await db::log_system(dbh, "ERROR", m);
  }
}

std::shared_ptr<const RestartJob> make_job(const ApiContext& ctx, std::shared_ptr<std::atomic<bool>> under_way) {
  return std::make_shared<const RestartJob>(RestartJob{ctx.state, std::move(under_way)});
}

http::Task<http::Outcome> restart_handler(ApiContext ctx, std::shared_ptr<std::atomic<bool>> under_way,
                                          const http::Request& req) {
  const std::string ip = client_ip(req);
  spdlog::info("Server restart request from IP {}", ip);
  // exchange sets the flag and returns its old value in one step, so of two simultaneous requests
  // just one sees false. A separate load and store could let both through.
  if (under_way->exchange(true)) {
    spdlog::info("Server restart already under way; request from IP {} starts no second one", ip);
  } else {
    co_await db::log_system(*ctx.state->db, "INFO", "Server restart initiated from IP " + ip);
    auto ex = co_await boost::asio::this_coro::executor;
    // The job shares ownership of the state and the flag, as the task outlives this handler.
    runtime::spawn_detached(ex, execute_server_restart(make_job(ctx, under_way)), "server restart");
  }
  co_return json_reply(200, R"({"message":"Server restart initiated","status":"success"})");
}

}  // namespace

runtime::ProcessSpec restart_command() {
  runtime::ProcessSpec spec;
  spec.program = "systemctl";
  spec.args = {"restart", "pelorin"};
  return spec;
}

std::string exit_status_text(const runtime::ProcessResult& r) {
  if (r.exit_code) return fmt::format("exit status: {}", *r.exit_code);
  if (r.signal) {
    // For 9 this gives "KILL" without the prefix; for an unknown number it gives null and the
    // number is printed alone.
    const char* abbrev = sigabbrev_np(*r.signal);
    return abbrev ? fmt::format("signal: {} (SIG{})", *r.signal, abbrev) : fmt::format("signal: {}", *r.signal);
  }
  return "unknown status";
}

http::Route restart_server_route(const ApiContext& ctx) {
  // Made once per route and captured as a shared pointer; a flag made inside the lambda would be
  // new for each request.
  auto under_way = std::make_shared<std::atomic<bool>>(false);
  return guarded_route(ctx, "POST", "/api/restart_server", [ctx, under_way](const http::Request& req, Params) {
    return restart_handler(ctx, under_way, req);
  });
}

}  // namespace pelorin::admin
