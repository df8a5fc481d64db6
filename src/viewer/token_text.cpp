#include "viewer/token_text.hpp"

#include <array>
#include <cstdint>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace pelorin::viewer {

std::string mask_token(std::string_view token) {
    const std::size_t shown = token.size() >= 8 ? 4 : token.size() / 2;
    return std::string(token.substr(0, shown)) + "…";
}

bool constant_time_equals(std::string_view a, std::string_view b) {
    // Hashing first keeps the comparison fixed-length, so not even the length leaks early.
    std::array<unsigned char, SHA256_DIGEST_LENGTH> ha{}, hb{};
    SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), ha.data());
    SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), hb.data());
    return CRYPTO_memcmp(ha.data(), hb.data(), ha.size()) == 0 && a.size() == b.size();
}

std::string new_uuid_v4() {
    std::array<unsigned char, 16> b{};
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) throw std::runtime_error("random source failed");
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(hex[b[i] >> 4]);
        out.push_back(hex[b[i] & 0x0F]);
    }
    return out;
}

}  // namespace pelorin::viewer
