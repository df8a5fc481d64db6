#include <map>
#include <unordered_map>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "db/database.hpp"
#include "runtime/interval.hpp"
#include "runtime/time_text.hpp"
#include "viewer/session_settings.hpp"
#include "viewer/session_store.hpp"
#include "viewer/session_tasks.hpp"
#include "viewer/token_api.hpp"
#include "viewer/token_cache.hpp"
#include "viewer/token_text.hpp"

namespace pelorin::viewer {

namespace {

using namespace std::chrono_literals;

void sys_log(const server::ServerState& st, const char* level, std::string message) {
    if (st.db) db::try_log_system(*st.db, level, std::move(message));
}

// One element per (token, channel) of the active sessions, in a stable order. Tokens the
// token API never issued stay out: the system token (a secret the API must never see) and
// the tokens this server made up for viewers without one.
std::vector<TokenValidationRequest> collect_batch(const server::ServerState& st) {
    std::map<std::pair<std::string, std::string>, TokenValidationRequest> by_pair;
    const std::shared_ptr<const std::string> system_token = st.system_token;
    sessions().for_each_with_origin([&](const ViewerSession& s, bool generated_token) {
        if (!s.active || generated_token) return;
        if (system_token && constant_time_equals(s.token, *system_token)) return;
        const auto now = std::chrono::system_clock::now();
        by_pair.insert_or_assign(
            {s.token, s.stream_name},
            TokenValidationRequest{
                .token = s.token,
                .channel_name = s.stream_name,
                .connect_time = runtime::rfc3339(s.start_time),
                .ip_address = s.ip,
                .bytes_downloaded = s.bytes_downloaded,
                .watch_duration = std::chrono::duration_cast<std::chrono::seconds>(now - s.start_time).count(),
                .session_id = s.session_id,
            });
    });
    std::vector<TokenValidationRequest> batch;
    batch.reserve(by_pair.size());
    for (auto& [k, v] : by_pair) batch.push_back(std::move(v));
    return batch;
}

// The age at which cache entries expire, as the purge compares it.
std::int64_t validation_limit(const config::Settings& s) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(s.token_validation_time, INT64_MAX));
}

// The period of the clean-up timer: the validation time read at start, at least 1 s.
runtime::Duration validation_period() {
    const auto seconds = std::max<std::uint64_t>(1, current_settings()->token_validation_time);
    return std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(seconds, 1u << 30)));
}

}  // namespace

// The k-th reply element naming a token answers the k-th batch element of that token,
// so one channel's verdict never lands on another channel of the same token.
std::vector<std::pair<std::size_t, std::size_t>> pair_replies(const std::vector<TokenValidationRequest>& batch,
                                                              const std::vector<TokenResponse>& replies) {
    std::unordered_map<std::string, std::vector<std::size_t>> positions;
    for (std::size_t i = 0; i < batch.size(); ++i) positions[batch[i].token].push_back(i);
    std::unordered_map<std::string, std::size_t> used;
    std::vector<std::pair<std::size_t, std::size_t>> out;
    for (std::size_t r = 0; r < replies.size(); ++r) {
        auto it = positions.find(replies[r].token);
        if (it == positions.end()) continue;  // names no token we asked about
        auto& k = used[replies[r].token];
        if (k >= it->second.size()) continue;  // more answers than questions for this token
        out.emplace_back(r, it->second[k++]);
    }
    return out;
}

runtime::Task<void> token_validation_pass(server::StatePtr state, http::Client client) {
    const server::StatePtr st = state;
    const http::Client api = client;
    const auto settings = current_settings();
    purge_token_cache(validation_limit(*settings));

    auto batch = collect_batch(*st);
    if (batch.empty()) {
        sys_log(*st, "DEBUG", "No active sessions to validate");
        co_return;
    }
    sys_log(*st, "INFO", fmt::format("Validating {} active sessions", batch.size()));
    const auto sent = batch;
    auto reply = co_await post_token_batch(api, settings->token_api_url, std::move(batch), 10s);
    if (!reply) {
        const auto text = reply.error().kind == TokenApiError::Kind::send
                              ? fmt::format("Failed to send token batch: {}", reply.error().message)
                              : fmt::format("Failed to parse token batch response: {}", reply.error().message);
        sys_log(*st, "ERROR", text);
        spdlog::error("{}", text);
        co_return;
    }
    for (const auto& [r, b] : pair_replies(sent, *reply)) {
        const auto& answer = (*reply)[r];
        const auto& asked = sent[b];
        token_cache().put(answer.token, asked.channel_name,
                          TokenCacheEntry{answer.count_session, answer.valid, std::chrono::system_clock::now()});
        sys_log(*st, "INFO",
                fmt::format("Updated token cache for token={} and stream={}: valid={}, count={}",
                            mask_token(answer.token), asked.channel_name, answer.valid, answer.count_session));
    }
}

runtime::Task<void> token_cache_cleanup_task() {
    spdlog::debug("Started token cache clean-up task");
    auto ex = co_await boost::asio::this_coro::executor;
    runtime::Interval ticker(ex, validation_period());
    for (;;) {
        co_await ticker.tick();
        purge_token_cache(validation_limit(*current_settings()));
    }
}

runtime::Task<void> token_validation_task(server::StatePtr state) {
    const server::StatePtr st = state;
    spdlog::debug("Started token validation task");
    sys_log(*st, "INFO", "Started token validation task");
    auto ex = co_await boost::asio::this_coro::executor;
    runtime::Interval ticker(ex, validation_period());
    const http::Client api = st->http_clients->api_client;
    for (;;) {
        co_await ticker.tick();
        co_await token_validation_pass(st, api);
    }
}

}  // namespace pelorin::viewer
