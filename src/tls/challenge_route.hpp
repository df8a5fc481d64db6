#pragma once
// GET /.well-known/acme-challenge/<file>: serves the files certbot puts in the
// challenge folder, while Let's Encrypt is on and a server listens on port 80.
// Every other case declines, so the server's other routes still get the request.
#include <filesystem>
#include <functional>
#include <string_view>

#include "config/settings_store.hpp"
#include "http/router.hpp"

namespace pelorin::tls {

// Every character is an ASCII letter or digit, a non-ASCII letter (Unicode
// Alphabetic) or number (Nd, Nl, No), "-" or "_". True for an empty name; false for
// text that is not UTF-8.
bool is_valid_challenge_filename(std::string_view name);

// Reads the settings anew for every request.
http::Route acme_challenge_route(std::function<config::SettingsPtr()> settings, std::filesystem::path webroot);

}  // namespace pelorin::tls
