#include "tls/reload.hpp"

#include <expected>
#include <optional>

#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include "runtime/process.hpp"
#include "runtime/watch.hpp"

namespace pelorin::tls {

namespace {

using StartOutcome = std::optional<std::expected<void, std::string>>;

runtime::ProcessSpec systemctl_command(const std::string& program, const char* verb) {
  runtime::ProcessSpec spec;
  spec.program = program;
  spec.args = {verb, "pelorin"};
  return spec;
}

// Runs the restart to its end on its own (the child is reaped there); says through
// `started` whether it could be started.
runtime::Task<void> run_restart(runtime::ProcessSpec spec, runtime::WatchSender<StartOutcome> started) {
  spec.on_started = [started](int) mutable { started.send(std::expected<void, std::string>{}); };
  auto result = co_await runtime::run_process(std::move(spec));
  if (!result) started.send(std::unexpected(result.error()));
}

// Starts the restart and returns once it runs, or with the reason it could not start.
runtime::Task<std::expected<void, std::string>> start_restart(std::string program) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto [tx, rx] = runtime::make_watch<StartOutcome>(std::nullopt);
  runtime::spawn_detached(ex, run_restart(systemctl_command(program, "restart"), tx), "systemctl restart pelorin");
  while (!rx.borrow()) {
    if (!co_await rx.changed()) break;
  }
  StartOutcome outcome = rx.borrow();
  if (!outcome) co_return std::unexpected(std::string("the restart task ended before the command started"));
  co_return *outcome;
}

}  // namespace

runtime::Task<void> reload_server_for_ssl(const db::Database& db, std::string systemctl) {
  spdlog::info("🔄 Performing server reload for SSL certificate update...");
  co_await db::log_system(db, "INFO", "Performing server reload for SSL certificate update");
  // The output is of no use here and never logged.
  auto reload = co_await runtime::run_process(systemctl_command(systemctl, "reload"));
  if (reload && reload->exit_code == 0) {
    spdlog::info("✅ SSL certificates reloaded successfully via systemd reload");
    co_await db::log_system(db, "INFO", "SSL certificates reloaded successfully via systemd reload");
    co_return;
  }
  spdlog::warn("⚠️ systemctl reload failed, trying restart...");
  co_await db::log_system(db, "WARN", "systemctl reload failed, trying restart");
  auto restart = co_await start_restart(std::move(systemctl));
  if (restart) {
    spdlog::info("🔄 Server restart initiated for SSL reload");
    co_await db::log_system(db, "INFO", "Server restart initiated for SSL reload");
  } else {
    spdlog::error("❌ Failed to restart server: {}", restart.error());
    co_await db::log_system(db, "ERROR", "Failed to restart server: " + restart.error());
  }
}

}  // namespace pelorin::tls
