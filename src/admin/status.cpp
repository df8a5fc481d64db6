/*
 * Reports and resets the server's traffic totals and describes its TLS certificate. The totals are
 * atomic counters in the shared ServerState, read and zeroed here without a lock, while the
 * current rates come from the stats code. The certificate handler combines the configured ports
 * and Let's Encrypt settings with what it reads from cert.pem, doing that reading through
 * spawn_blocking.
 */
#include "admin/status.hpp"

#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "db/database.hpp"
#include "runtime/blocking.hpp"
#include "runtime/json_record.hpp"
#include "runtime/time_text.hpp"
#include "stats/traffic_rates.hpp"
#include "tls/certificate_file.hpp"

namespace pelorin::admin {

namespace {

// The writer emits members in call order, whereas a nlohmann::json object would sort them by key.
// The comma operator guarantees that each key is written before its value.
http::Response traffic_stats(const server::ServerState& state, stats::TrafficRates rates) {
  runtime::json::Writer w(false);
  w.begin_object();
  // The two relaxed loads are independent, so under traffic the totals may come from slightly
  // different moments.
  w.key("total_incoming_bytes"), w.unsigned_integer(state.total_incoming_bytes->load(std::memory_order_relaxed));
  w.key("total_outgoing_bytes"), w.unsigned_integer(state.total_outgoing_bytes->load(std::memory_order_relaxed));
  w.key("session_start_time"), w.string(runtime::rfc3339_z(state.start_time));
  w.key("incoming_rate_mbps"), w.floating(rates.incoming_mbps);
  w.key("outgoing_rate_mbps"), w.floating(rates.outgoing_mbps);
  w.key("last_updated"), w.string(runtime::rfc3339_z(std::chrono::system_clock::now()));
  w.end_object();
  return json_reply(200, w.take());
}

http::Task<http::Outcome> traffic_reply(ApiContext ctx) {
  const stats::TrafficRates rates = co_await stats::current_traffic_rates(*ctx.state);
  co_return traffic_stats(*ctx.state, rates);
}

// Only the two totals are zeroed. start_time is left alone, so session_start_time still names the
// original start after a reset. A reader between the two stores can see one total cleared and the
// other not yet.
http::Task<http::Outcome> traffic_reset(ApiContext ctx) {
  ctx.state->total_incoming_bytes->store(0, std::memory_order_relaxed);
  ctx.state->total_outgoing_bytes->store(0, std::memory_order_relaxed);
  spdlog::info("Traffic counters reset via API");
  co_await db::log_system(*ctx.state->db, "INFO", "Traffic counters reset via API");
  co_return json_reply(200, R"({"message":"Traffic counters have been reset","status":"success"})");
}

// Looks at the entry itself without following a link, so a link counts even if its target is
// missing. An error such as a denied directory gives a type other than not_found, which is why ec
// is tested as well, after the call has set it.
bool entry_exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found && !ec;
}

http::Task<http::Outcome> certificate_status(ApiContext ctx) {
  const auto cert = ctx.ssl_dir / "cert.pem";
  const auto key = ctx.ssl_dir / "key.pem";
  const config::SettingsPtr s = ctx.settings();
  const bool has_certificate = entry_exists(cert) && entry_exists(key);
  // Decided from the configured ports alone; no socket is opened to try it.
  const bool port80 = s->stream_port == 80 || s->admin_port == 80;
  nlohmann::json out = {
      {"has_certificate", has_certificate}, {"auto_renewal", s->letsencrypt_status}, {"domain", s->letsencrypt_domain},
      {"staging", s->letsencrypt_staging},  {"port_80_available", port80},         {"stream_port", s->stream_port},
      {"admin_port", s->admin_port},
  };
  if (!port80)
    out["port_80_warning"] =
        "Let's Encrypt requires port 80 for domain validation. Please configure one of your servers to use port 80.";
  if (has_certificate) {
    // File reads and parsing stay off the I/O threads.
    auto read = [cert] {
      // An empty result means the certificate couldn't be summarised. If only the expiry check
      // gives no value, the dates and issuer are still returned and the day count is -1.
      std::optional<std::pair<tls::CertificateSummary, std::int64_t>> found;
      if (auto summary = tls::read_certificate_summary(cert)) {
        auto days = tls::check_certificate_expiry(cert.string());
        found.emplace(std::move(*summary), days.value_or(-1));
      }
      return found;
    };
    auto found = co_await runtime::spawn_blocking(std::move(read));
    // If the read fails, has_certificate stays true and these four keys are absent, so clients
    // must treat them as optional.
    if (found) {
      out["issued_date"] = found->first.issued_date;
      out["expiry_date"] = found->first.expiry_date;
      out["issuer"] = found->first.issuer;
      out["days_until_expiry"] = found->second;
    }
  }
  co_await db::log_system(*ctx.state->db, "INFO", "SSL status requested");
  co_return json_reply(200, runtime::json::write_compact(out));
}

}  // namespace

http::Route traffic_and_certificate_routes(const ApiContext& ctx) {
  return http::first_of({
      guarded_route(ctx, "GET", "/api/traffic/stats", [ctx](const http::Request&, Params) { return traffic_reply(ctx); }),
      guarded_route(ctx, "POST", "/api/traffic/reset", [ctx](const http::Request&, Params) { return traffic_reset(ctx); }),
      guarded_route(ctx, "GET", "/api/ssl/status", [ctx](const http::Request&, Params) { return certificate_status(ctx); }),
  });
}

}  // namespace pelorin::admin
