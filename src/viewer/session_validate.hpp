#pragma once
// validate_session: ties a viewer request to a session, or refuses it.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "http/client.hpp"
#include "http/request.hpp"
#include "runtime/task.hpp"
#include "server/state.hpp"
#include "viewer/session_record.hpp"

namespace pelorin::viewer {

struct ValidatedSession {
    ViewerSession session;           // with this call's changes; its token is the chosen one
    std::uint32_t allowed_sessions = 0;
};

// Error: the refusal message (a CustomRejection text, "Forbidden: ..." or a queueing failure).
runtime::Task<std::expected<ValidatedSession, std::string>> validate_session(
    std::string stream_name, std::optional<std::string> token, std::optional<http::PeerAddress> client_address,
    std::optional<std::string> user_agent, server::StatePtr state, http::Client client, RequestType request_type);

// True when this server issued `token` to a viewer that came without one: a session
// holds it, or it carries the seal of the server's key (an earlier run's too).
bool issued_by_this_server(const server::ServerState& st, std::string_view token);

}  // namespace pelorin::viewer
