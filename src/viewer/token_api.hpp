#pragma once
// The token API's wire records and one POST of a batch of them.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "http/client.hpp"
#include "runtime/json_record.hpp"
#include "runtime/task.hpp"

namespace pelorin::viewer {

struct TokenValidationRequest {
    std::string token;
    std::string channel_name;
    std::string connect_time;  // RFC 3339 with "+00:00"
    std::string ip_address;
    std::uint64_t bytes_downloaded = 0;
    std::int64_t watch_duration = 0;
    std::string session_id;
};

struct TokenResponse {
    std::string token;
    bool valid = false;
    std::uint32_t count_session = 0;
};

// Body text of a request (a JSON array, keys in wire order).
std::string token_validation_request_body(const std::vector<TokenValidationRequest>& batch);
// Strict read of a reply body.
std::expected<std::vector<TokenResponse>, std::string> deserialize_token_response(std::string_view body);

struct TokenApiError {
    enum class Kind { send, parse } kind;
    std::string message;
};

// One POST of `batch` to `url` with a time limit; the HTTP status is not examined.
runtime::Task<std::expected<std::vector<TokenResponse>, TokenApiError>> post_token_batch(
    http::Client client, std::string url, std::vector<TokenValidationRequest> batch, runtime::Duration limit);

}  // namespace pelorin::viewer

template <>
struct pelorin::runtime::json::Record<pelorin::viewer::TokenValidationRequest> {
    using R = pelorin::viewer::TokenValidationRequest;
    static constexpr std::string_view name = "TokenValidationRequest";
    static constexpr auto fields = std::make_tuple(
        field("token", &R::token), field("channel_name", &R::channel_name), field("connect_time", &R::connect_time),
        field("ip_address", &R::ip_address), field("bytes_downloaded", &R::bytes_downloaded),
        field("watch_duration", &R::watch_duration), field("session_id", &R::session_id));
};

template <>
struct pelorin::runtime::json::Record<pelorin::viewer::TokenResponse> {
    using R = pelorin::viewer::TokenResponse;
    static constexpr std::string_view name = "TokenResponse";
    static constexpr auto fields = std::make_tuple(field("token", &R::token), field("valid", &R::valid),
                                                   field("count_session", &R::count_session));
};
