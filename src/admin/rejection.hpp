#pragma once
// The common rejection handler of the admin and viewer servers: turns the refusal
// left over when no route answered into a JSON error reply.
#include "config/settings.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "runtime/repeated_warning.hpp"
#include "runtime/task.hpp"

namespace pelorin::admin {

// Reads the current settings snapshot (the admin path of the login redirect).
runtime::Task<http::Response> handle_rejection(const http::Request& req, http::Rejection rejection);

// The decision itself, against a given snapshot; logs as handle_rejection does. Its
// warning lines are written once per cause and interval (a flood of refusals repeats
// them), through `warnings` or the process-wide rejection_warnings().
http::Response rejection_reply(const http::Rejection& rejection, const config::Settings& settings);
http::Response rejection_reply(const http::Rejection& rejection, const config::Settings& settings,
                               runtime::RepeatedWarning& warnings);
runtime::RepeatedWarning& rejection_warnings();

}  // namespace pelorin::admin
