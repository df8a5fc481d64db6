#pragma once
// The session environment plus what the live delivery tests need: ffmpeg-made
// segments in a channel's cache, handler calls, and reply checks.
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "config/segment.hpp"
#include "harness/media.hpp"
#include "http/router.hpp"
#include "session_env.hpp"
#include "viewer/live_handlers.hpp"
#include "viewer/viewer_query.hpp"

namespace pelorin::viewer::test {

using Handler = runtime::Task<http::Outcome> (*)(std::string, ViewerQuery, http::PeerAddress, http::HeaderMap,
                                                 server::StatePtr);

// Two seconds of 320x240 H.264 with two AAC tracks (eng, fra), one TS file made by ffmpeg.
inline const config::Bytes& ffmpeg_segment() {
  static const config::Bytes bytes = [] {
    auto path = pelorin::test::make_media({.duration_seconds = 2.0, .audio_languages = {"eng", "fra"}});
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return config::Bytes(std::move(data));
  }();
  return bytes;
}

inline std::string_view body_of(const http::Response& r) { return std::get<http::SharedBody>(r.body).view(); }

inline std::optional<std::string> header_of(const http::Response& r, std::string_view name) {
  auto v = r.headers.get(name);
  return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}

// Header names and values in order, names lower-cased.
inline std::vector<std::pair<std::string, std::string>> headers_of(const http::Response& r) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& f : r.headers) {
    std::string n = f.name;
    for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.emplace_back(std::move(n), f.value);
  }
  return out;
}

inline std::string message_of(const http::Outcome& o) {
  if (o) return {};
  auto* r = o.error().find(http::RejectionKind::custom);
  return r ? r->message : std::string();
}

class DeliveryEnv : public SessionEnv {
 protected:
  DeliveryEnv() {
    settings([](config::Settings& s) {
      s.window_size = 3;
      s.buffer_size = 30;
    });
    auto st = std::make_shared<server::ServerState>(*SessionEnv::state());
    st->total_outgoing_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
    state_ = st;
  }

  // The session environment's state with the server traffic counter the deliveries add to.
  server::StatePtr state() const { return state_; }
  std::uint64_t total_outgoing() const { return state_->total_outgoing_bytes->load(); }

  // The same state with a statistics channel nobody listens to.
  server::StatePtr state_without_stats_receiver() const {
    auto st = std::make_shared<server::ServerState>(*state_);
    st->stats_tx = std::make_shared<runtime::Broadcast<channel::StatsMessage>>(100);
    return st;
  }

  // A running channel (stop signal false) with an empty cache.
  std::shared_ptr<channel::StreamHandle> running_channel(std::string name, std::string status = "always_active") {
    auto h = add_channel(std::move(name), std::move(status));
    h->stop_tx.send(false);
    return h;
  }

  void put(const std::shared_ptr<channel::StreamHandle>& h, std::string name, std::int64_t order,
           std::uint32_t duration_ms, bool iframe = true, std::optional<config::UtcTime> pdt = std::nullopt,
           std::optional<config::Bytes> data = std::nullopt) {
    config::Segment s;
    s.name = std::move(name);
    s.data = data ? *data : ffmpeg_segment();
    s.order = order;
    s.duration_ms = duration_ms;
    s.has_iframe = iframe;
    s.pdt = pdt;
    run(h->processed_cache->add_segment(std::move(s)));
  }

  http::Outcome call(Handler handler, std::string target, std::string query = "",
                     std::optional<std::string> user_agent = "TestPlayer/1.0", server::StatePtr st = nullptr) {
    auto q = parse_viewer_query(query);
    EXPECT_TRUE(q.has_value()) << query;
    http::HeaderMap headers;
    if (user_agent) headers.add("User-Agent", *user_agent);
    return run(handler(std::move(target), q.value_or(ViewerQuery{}), peer("192.0.2.7", 50412), std::move(headers),
                       st ? st : state()));
  }

  // The one session in memory (the tests make one viewer at a time).
  ViewerSession only_session() {
    auto all = sessions().snapshot();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? ViewerSession{} : all.front();
  }

  std::vector<pelorin::test::SqliteReader::Row> rows(std::string_view sql, std::vector<std::string> params = {}) {
    pelorin::test::SqliteReader reader(db_path());
    return reader.query(sql, params);
  }

  // System token: accepted without the token API.
  static constexpr const char* kToken = "system-token-0123456789";
  static constexpr const char* kTokenQuery = "token=system-token-0123456789";

 private:
  server::StatePtr state_;
};

}  // namespace pelorin::viewer::test
