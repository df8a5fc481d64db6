/*
 * Fetches the master's channel list, compares digests, and writes and applies the list when it
 * differs from the local file. The state kept between cycles is the ChannelSync record, above all
 * the digest of the last list handled. A list passes through decoding, digest check, comparison
 * with the local file and validation before anything is written, and the file is written before
 * the list is applied. Each early exit decides whether the digest is remembered, and so whether
 * the same list is taken up again next cycle.
 */
#include "cluster/channel_sync.hpp"

#include <spdlog/spdlog.h>

#include "admin/channels_apply.hpp"
#include "cluster/cluster_manager.hpp"
#include "cluster/digest.hpp"
#include "cluster/messages.hpp"
#include "cluster/node_address.hpp"
#include "config/file_io.hpp"
#include "db/database.hpp"
#include "runtime/blocking.hpp"
#include "runtime/json_record.hpp"
#include "runtime/unicode_space.hpp"

namespace pelorin::cluster {

namespace {

using namespace std::chrono_literals;

constexpr auto kFirstSyncDelay = 3s;
constexpr auto kRequestLimit = 5s;

// The master's list when this cycle has one to write: fetched, decoded, "ok",
// not handled before and matching its digest.
runtime::Task<std::optional<ChannelsOut>> fetch_master_list(std::shared_ptr<ChannelSync> sync,
                                                            config::SettingsPtr settings) {
  auto host = master_host(*settings);
  if (!host) {
    spdlog::warn("channels sync: master address not configured (cluster_master_id={}, cluster_domain={})",
                 settings->cluster_master_id, settings->cluster_domain);
    co_return std::nullopt;
  }
  auto request = http::ClientRequest::get("");
  request.with_timeout(kRequestLimit);
  auto reply = co_await member_request(sync->state->http_clients->internal_client, std::move(request), *host,
                                       settings->admin_port, "/api/cluster/internal/channels");
  if (!reply) {
    spdlog::warn("channels sync: request failed: {}", reply.error().message);
    co_return std::nullopt;
  }
  if (!reply->ok()) {
    spdlog::warn("channels sync: master returned status {}", reply->status_text());
    co_return std::nullopt;
  }
  auto out = read_channels_reply(reply->body);
  if (!out) {
    // No list is no instruction: this node keeps the channels it has.
    const std::string& why = out.error();
    if (sync->last_refusal != why)
      spdlog::warn("channels sync: master sent no channel list ({}); this node keeps its channels", why);
    sync->last_refusal = why;
    co_return std::nullopt;
  }
  // A usable reply clears the stored reason, so the same refusal coming back later is logged anew.
  sync->last_refusal.reset();
  // Compared before hashing, so an unchanged list costs no digest. Before the first list is
  // handled the optional is empty and equals no string.
  if (sync->last_synced_sha256 == out->sha256) co_return std::nullopt;
  // The digest is recomputed over the received text. On a mismatch nothing is remembered, so the
  // next cycle fetches the list again.
  const std::string computed = sha256_hex(out->channels_json);
  if (computed != out->sha256) {
    spdlog::warn("channels sync: sha mismatch from master (got={}, computed={})", out->sha256, computed);
    co_return std::nullopt;
  }
  co_return std::move(*out);
}

}  // namespace

std::chrono::seconds sync_pause(const config::Settings& settings) {
  // A setting of 0 or 2 gives 5 s, which keeps the loop from spinning; 60 stays 60 s.
  return std::chrono::seconds(std::max<std::uint64_t>(settings.cluster_channels_sync_interval, 5));
}

runtime::Task<void> sync_channels_once(std::shared_ptr<ChannelSync> sync, config::SettingsPtr settings) {
  // Both switches must be on. The calling task keeps looping either way, so a switch turned on
  // later takes effect in a following cycle.
  if (!settings->cluster_enabled || !settings->cluster_channels_sync_enabled) co_return;
  auto fetched = co_await fetch_master_list(sync, settings);
  if (!fetched) co_return;
  const std::string sha = fetched->sha256;
  const std::filesystem::path path = sync->channels->path();
  const std::string path_text = path.string();

  // The job owns its copy of the path, so it does not depend on this coroutine's locals.
  auto read_job = [path] { return config::read_text_file(path); };
  auto local = co_await runtime::spawn_blocking(std::move(read_job));
  // After a restart last_synced_sha256 is empty although the file may already hold the master's
  // list; then the digest is noted and nothing is written or applied. An unreadable file falls
  // through and is replaced.
  if (local && sha256_hex(*local) == sha) {
    sync->last_synced_sha256 = sha;
    co_return;
  }

  // Nothing is written unless the whole list would apply: a broken master list
  // must not replace a working local one.
  if (auto valid = admin::check_channels_json(fetched->channels_json); !valid) {
    spdlog::warn("channels sync: master's channel list refused, nothing written: {}", valid.error());
    // A refused list counts as handled, so it is not validated and logged again until the master's
    // digest changes.
    sync->last_synced_sha256 = sha;
    co_return;
  }

  auto written = co_await sync->channels->replace_text(fetched->channels_json);
  if (!written) {
    // Not remembered as synced: the same list is written again next cycle.
    spdlog::warn("channels sync: failed to write {}: {}", path_text, written.error().message);
    co_return;
  }
  co_await db::log_system(*sync->state->db, "INFO", fmt::format("channels.json synced from master (sha256={})", sha));
  // The text is moved out only here, after replace_text has had its use of it.
  auto applied = co_await admin::apply_channels_json(sync->apply_with, std::move(fetched->channels_json));
  if (!applied) spdlog::warn("channels sync: apply_channels_json failed: {}", applied.error());
  // Reached after a failed apply as well: the file already holds this list, so it is not taken up
  // again until the master's digest changes.
  sync->last_synced_sha256 = sha;
}

runtime::Task<void> channels_sync_task(ManagerPtr manager) {
  // One record serves the whole loop; a new one per cycle would forget the digest and the last
  // refusal.
  auto sync = std::make_shared<ChannelSync>();
  sync->state = manager->state;
  sync->channels = &config::channels_store();
  sync->apply_with = admin::ChannelAdmin{.state = manager->state, .channels = sync->channels,
                                         .index_root = "indexes", .settings = {}};
  co_await runtime::sleep_for(kFirstSyncDelay);
  for (;;) {
    config::SettingsPtr settings = manager->settings();
    co_await sync_channels_once(sync, settings);
    co_await runtime::sleep_for(sync_pause(*settings));
  }
}

}  // namespace pelorin::cluster
