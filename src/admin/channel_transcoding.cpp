#include <fmt/format.h>

#include "admin/channel_admin.hpp"
#include "admin/channel_ops.hpp"

namespace pelorin::admin {

namespace {

using Configs = std::vector<config::StreamConfig>;

// Changes only the transcoding fields of the first entry of the name; a channel
// the file lacks gets the running channel's whole definition, so the file never
// holds a record that a later reload would refuse.
config::ChannelsFile::Mutator set_transcoding(config::StreamConfig running) {
  return [running = std::move(running)](Configs& stored) -> std::expected<void, std::string> {
    for (auto& c : stored) {
      if (c.name == running.name) {
        c.transcode = running.transcode;
        c.transcode_settings = running.transcode_settings;
        return {};
      }
    }
    stored.push_back(running);
    return {};
  };
}

}  // namespace

runtime::Task<http::Outcome> edit_transcoding_handler(ChannelAdmin admin, std::string name, TranscodingUpdate update) {
  const server::StatePtr state = admin.state;
  const std::string stream = name;
  auto turn = co_await channel_ops().one(stream, std::nullopt);
  stream_log(*state, stream, "INFO", "Editing transcoding for stream");
  auto found = state->streams->get(stream);
  if (!found) co_return http::not_found();
  std::shared_ptr<channel::StreamHandle> handle = *found;

  config::StreamConfig cfg = handle->config();
  cfg.transcode = update.transcode;
  cfg.transcode_settings = update.transcode_settings;
  if (auto valid = config::validate_stream_config(cfg); !valid) {
    stream_log(*state, stream, "ERROR", "Validation failed: " + valid.error());
    co_return refuse("Validation failed: " + valid.error());
  }
  if (handle->config_tx.receiver_count() == 0) co_return refuse("Failed to update config: channel closed");

  // The file first: when it fails, the running channel keeps its settings. The entry
  // is keyed by the path name.
  cfg.name = stream;
  auto mutate = set_transcoding(cfg);
  auto saved = co_await admin.channels->change(std::move(mutate), config::FileWaitBounds::none(), false);
  if (!saved) co_return channels_file_refusal(*state, stream, saved.error(), "Failed to write transcoding: ");
  if (auto sent = send_config(*handle, std::move(cfg)); !sent)
    co_return refuse("Failed to update config: " + sent.error());
  stream_log(*state, stream, "INFO", "Transcoding settings updated");
  co_return plain_reply(fmt::format("Transcoding settings for stream {} updated", stream));
}

}  // namespace pelorin::admin
