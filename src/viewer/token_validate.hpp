#pragma once
// validate_token: the verdict of the token API for one (token, channel), from
// TOKEN_CACHE while fresh.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "http/client.hpp"
#include "runtime/task.hpp"
#include "server/state.hpp"

namespace pelorin::viewer {

struct TokenVerdict {
    bool valid = true;
    std::uint32_t count_session = 0;
};

// Leading and trailing white space (Unicode White_Space) removed.
std::string_view trim_unicode_space(std::string_view s);

// Success: valid is true. Error: the refusal message ("Forbidden: ...").
runtime::Task<std::expected<TokenVerdict, std::string>> validate_token(std::string token, std::string channel,
                                                                       std::string client_ip, http::Client client,
                                                                       server::StatePtr state);

}  // namespace pelorin::viewer
