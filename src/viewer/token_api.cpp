/*
 * Sends a batch of token questions as one JSON POST and reads the verdicts from the reply.
 * Failures come back as one of two kinds: parse when an answer came but could not be used, send
 * for the client's other errors. Nothing is retried or matched to the batch here; that is left to
 * the caller.
 */
#include "viewer/token_api.hpp"

namespace pelorin::viewer {

std::string token_validation_request_body(const std::vector<TokenValidationRequest>& batch) {
    return runtime::json::write_compact(batch);
}

std::expected<std::vector<TokenResponse>, std::string> deserialize_token_response(std::string_view body) {
    return runtime::json::read<std::vector<TokenResponse>>(body);
}

runtime::Task<std::expected<std::vector<TokenResponse>, TokenApiError>> post_token_batch(
    http::Client client, std::string url, std::vector<TokenValidationRequest> batch, runtime::Duration limit) {
    auto req = http::ClientRequest::post(url);
    req.body = token_validation_request_body(batch);
    req.header("Content-Type", "application/json");
    req.with_timeout(limit);
    auto reply = co_await client.request(std::move(req));
    if (!reply) {
        // A reply that came but is too long to read is an answer all the same: not a failed send.
        const auto kind = reply.error().kind == http::ClientErrorKind::too_large ? TokenApiError::Kind::parse
                                                                                 : TokenApiError::Kind::send;
        co_return std::unexpected(TokenApiError{kind, reply.error().message});
    }
    // With the status ignored, an error page ends as a parse failure unless its body reads as the
    // expected array.
    auto parsed = deserialize_token_response(reply->body);
    if (!parsed) co_return std::unexpected(TokenApiError{TokenApiError::Kind::parse, parsed.error()});
    co_return std::move(*parsed);
}

}  // namespace pelorin::viewer
