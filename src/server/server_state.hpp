#pragma once
// Construction of the shared server state and its outgoing HTTP clients.
#include <filesystem>

#include "config/settings.hpp"
#include "db/database.hpp"
#include "http/client.hpp"
#include "runtime/task.hpp"
#include "server/state.hpp"

namespace pelorin::server {

enum class ClientRole { source, api, internal, archive_proxy };

// Options of one of the three outgoing clients for these settings.
http::ClientOptions client_options(ClientRole role, const config::Settings& settings);

// The three clients; a client that cannot be built with its options falls back to the
// library default, and one that cannot be built at all ends the process.
HttpClients make_http_clients(runtime::Executor ex, const config::Settings& settings);

// Builds the state, starts the statistics tasks and the archive-proxy clean-up.
// The system token secret lives in `data_dir`.
runtime::Task<ServerState> create_server_state(db::Database db);
runtime::Task<ServerState> create_server_state(db::Database db, std::filesystem::path data_dir);

}  // namespace pelorin::server
