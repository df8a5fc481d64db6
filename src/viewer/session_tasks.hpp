#pragma once
// The session layer's background tasks, each spawned once at start-up.
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "http/client.hpp"

#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "server/state.hpp"

namespace pelorin::viewer {

struct SessionUpdate {
    std::string session_id;
    std::string stream_name;
    std::uint64_t bytes = 0;
    std::chrono::system_clock::time_point timestamp;
};

inline constexpr std::size_t SESSION_UPDATE_CAPACITY = 1000;

// Applies one update to its session (dropped when the session is gone); false when absent.
bool apply_session_update(const server::ServerState& state, const SessionUpdate& update);
// Applies queued updates until the process ends.
runtime::Task<void> session_update_task(server::StatePtr state, runtime::Receiver<SessionUpdate> rx);

// One clean-up pass: closes idle sessions and republishes their channels' viewer counts.
// Returns the number of sessions removed.
runtime::Task<int> session_cleanup_pass(server::StatePtr state);
runtime::Task<void> session_cleanup_task(server::StatePtr state);

struct TokenValidationRequest;
struct TokenResponse;
// Pairs of (reply index, batch index): the k-th reply naming a token answers the
// k-th batch element of that token; replies naming no asked token are skipped.
std::vector<std::pair<std::size_t, std::size_t>> pair_replies(const std::vector<TokenValidationRequest>& batch,
                                                              const std::vector<TokenResponse>& replies);

// One re-validation pass of the tokens of active sessions.
runtime::Task<void> token_validation_pass(server::StatePtr state, http::Client client);
runtime::Task<void> token_validation_task(server::StatePtr state);
// Expired TOKEN_CACHE entries still leave on a timer when the re-validation task does not run
// (tokens are checked, and cached, with `allow_no_token` on as well).
runtime::Task<void> token_cache_cleanup_task();

}  // namespace pelorin::viewer
