/*
 * Settles whether a token is good for a channel, asking the token API only when the cache holds no
 * fresh answer. validate_token looks the pair up in the shared token cache; a fresh entry, good or
 * bad, decides the call, and otherwise up to kAttempts requests go out. An API answer is cached
 * even when it is a refusal, while a failed send or an unreadable reply caches nothing. Refusals
 * come back as the error text, never as a TokenVerdict with valid false.
 */
#include "viewer/token_validate.hpp"

#include <chrono>

#include <fmt/format.h>

#include "db/database.hpp"
#include "runtime/time_text.hpp"
#include "runtime/unicode_space.hpp"
#include "viewer/session_settings.hpp"
#include "viewer/token_api.hpp"
#include "viewer/token_cache.hpp"
#include "viewer/token_text.hpp"

namespace pelorin::viewer {

namespace {

using namespace std::chrono_literals;

// Handed to each request separately, not to the loop as a whole: three attempts that use it up
// take 45 s, plus the pauses.
constexpr auto kAttemptLimit = 15s;
constexpr auto kRetryPause = 50ms;
constexpr int kAttempts = 3;

// Does nothing without a state or a database. validate_token uses the state for logging alone, so
// its verdict does not depend on either being there.
void sys_log(const server::StatePtr& state, const char* level, std::string message) {
    if (state && state->db) db::try_log_system(*state->db, level, std::move(message));
}

}  // namespace

std::string_view trim_unicode_space(std::string_view s) { return runtime::trim_unicode_space(s); }

// The texts are taken by value because this is a coroutine: its frame must own them across each
// co_await, when a caller's buffers may be gone.
runtime::Task<std::expected<TokenVerdict, std::string>> validate_token(std::string token, std::string channel,
                                                                       std::string client_ip, http::Client client,
                                                                       server::StatePtr state) {
    const std::string masked = mask_token(token);
    sys_log(state, "INFO", fmt::format("Starting token validation for token={} and stream={}", masked, channel));
    // Fetched once, so the age limit and the API address of one call come from the same settings
    // object.
    const auto settings = current_settings();
    const auto limit = static_cast<std::int64_t>(settings->token_validation_time);
    const std::string key_token(trim_unicode_space(token));
    const std::string key_channel(trim_unicode_space(channel));
    auto& cache = token_cache();

    if (auto entry = cache.get(key_token, key_channel)) {
        const auto age = entry_age_seconds(*entry, std::chrono::system_clock::now());
        // With a limit of 60, an entry aged 59 s still answers and one aged 60 s goes to the API.
        if (age < limit) {
            sys_log(state, "INFO",
                    fmt::format("Token {} for stream {} found in cache, valid={}, count_session={}, elapsed={}s", masked,
                                channel, entry->valid, entry->count_session, age));
            if (entry->valid) co_return TokenVerdict{true, entry->count_session};
            sys_log(state, "WARN", fmt::format("Cached token {} for stream {} is invalid", masked, channel));
            co_return std::unexpected(fmt::format("Forbidden: Invalid token for stream {}", channel));
        }
        // An expired entry is no fallback: if the API cannot be reached below, the call is refused
        // even when that entry said valid.
        sys_log(state, "INFO", fmt::format("Cache expired for token={} and stream={}, elapsed={}s", masked, channel, age));
    } else {
        sys_log(state, "INFO", fmt::format("No cache entry found for token={} and stream={}", masked, channel));
    }

    sys_log(state, "INFO",
            fmt::format("Sending token validation request to API for token={} and stream={}", masked, channel));
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        // Built anew in each round because the call below moves it away; a retry therefore carries
        // its own session_id and connect_time.
        std::vector<TokenValidationRequest> batch{TokenValidationRequest{
            .token = token,
            .channel_name = channel,
            .connect_time = runtime::rfc3339(std::chrono::system_clock::now()),
            .ip_address = client_ip,
            .bytes_downloaded = 0,
            .watch_duration = 0,
            .session_id = new_uuid_v4(),
        }};
        auto reply = co_await post_token_batch(client, settings->token_api_url, std::move(batch), kAttemptLimit);
        // Only a failed send is retried. Other errors end the call at once, without a cache entry.
        if (!reply && reply.error().kind == TokenApiError::Kind::send) {
            sys_log(state, "WARN",
                    fmt::format("Token validation attempt {} failed for token={} and stream={}: {}", attempt, masked,
                                channel, reply.error().message));
            co_await runtime::sleep_for(kRetryPause);
            continue;
        }
        if (!reply) {
            sys_log(state, "ERROR",
                    fmt::format("Failed to parse token response for token={} and stream={}: {}", masked, channel,
                                reply.error().message));
            co_return std::unexpected(fmt::format("Forbidden: Failed to parse token response: {}", reply.error().message));
        }
        // Has to come before front(), which needs at least one element.
        if (reply->empty()) {
            sys_log(state, "INFO",
                    fmt::format("No token response data for token={} and stream={}, defaulting to invalid", masked,
                                channel));
            // Cached as a refusal, so the same pair is turned away without another request until
            // the entry expires.
            cache.put(key_token, key_channel, TokenCacheEntry{0, false, std::chrono::system_clock::now()});
            co_return std::unexpected(fmt::format("Forbidden: Invalid token for stream {} (no response data)", channel));
        }
        const TokenResponse first = reply->front();
        sys_log(state, "INFO",
                fmt::format("Token {} for stream {} validated via API: valid={}, count_session={}", masked, channel,
                            first.valid, first.count_session));
        // Stamped after the reply has come, so the entry's age counts from the answer and not from
        // a slow request's start.
        cache.put(key_token, key_channel,
                  TokenCacheEntry{first.count_session, first.valid, std::chrono::system_clock::now()});
        if (first.valid) co_return TokenVerdict{true, first.count_session};
        sys_log(state, "WARN", fmt::format("Token {} for stream {} is invalid according to API", masked, channel));
        co_return std::unexpected(fmt::format("Forbidden: Invalid token for stream {}", channel));
    }
    // Reached only when every attempt failed to send. Nothing was cached, so the next call tries
    // the API again. The log text spells out the 3 and must change together with kAttempts.
    sys_log(state, "ERROR",
            fmt::format("Token validation failed after 3 attempts for token={} and stream={}", masked, channel));
    co_return std::unexpected(std::string("Forbidden: Token validation failed after multiple attempts"));
}

}  // namespace pelorin::viewer
