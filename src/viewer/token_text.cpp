#include "viewer/token_text.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <fmt/format.h>
#include <openssl/sha.h>

#include "config/file_io.hpp"

namespace pelorin::viewer {

namespace {

// One character: a whole UTF-8 sequence, or a single byte that does not start one.
std::string_view next_char(std::string_view text) {
    const auto lead = static_cast<unsigned char>(text.front());
    const std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (len > 1 && len <= text.size() && config::valid_utf8(text.substr(0, len))) return text.substr(0, len);
    return text.substr(0, 1);
}

}  // namespace

std::string mask_token(std::string_view token) {
    std::size_t count = 0;
    for (std::string_view rest = token; !rest.empty(); rest.remove_prefix(next_char(rest).size())) ++count;
    std::size_t shown = count >= 8 ? 4 : count / 2;
    std::string out;
    // The token is the viewer's text: control characters and stray bytes are written as
    // escapes, so a masked token can neither split a log line nor break stored text.
    for (std::string_view rest = token; shown > 0; --shown) {
        std::string_view c = next_char(rest);
        rest.remove_prefix(c.size());
        const auto b = static_cast<unsigned char>(c.front());
        if (c.size() > 1 || (b >= 0x20 && b < 0x7F)) out += c;
        else if (b == '\r') out += "\\r";
        else if (b == '\n') out += "\\n";
        else if (b == '\t') out += "\\t";
        else out += fmt::format("\\x{:02x}", b);
    }
    return out + "…";
}

namespace {
// Fetched once: OpenSSL's one-shot SHA256() looks the algorithm up (under a global lock) on
// every call, and every viewer request compares its token.
const EVP_MD* sha256() {
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
}

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

void digest(std::string_view text, Digest& out) {
    // One context per thread, reset for each use: EVP_Digest allocates and frees one per call.
    struct Ctx {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        ~Ctx() { EVP_MD_CTX_free(ctx); }
    };
    thread_local Ctx holder;
    if (const EVP_MD* md = sha256(); md && holder.ctx && EVP_DigestInit_ex(holder.ctx, md, nullptr) == 1 &&
                                     EVP_DigestUpdate(holder.ctx, text.data(), text.size()) == 1 &&
                                     EVP_DigestFinal_ex(holder.ctx, out.data(), nullptr) == 1)
        return;
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
}

// A digest kept per thread with the text it is of.
struct CachedDigest {
    std::string text;
    Digest value{};
    bool set = false;

    const Digest& of(std::string_view t, bool same) {
        if (!same) {
            digest(t, value);
            text.assign(t);
            set = true;
        }
        return value;
    }
};

// The known side (a setting, the system token), which every request compares against
// and which seldom changes.
const Digest& known_digest(std::string_view known) {
    thread_local CachedDigest cached;
    return cached.of(known, cached.set && cached.text == known);
}

// The presented side: a viewer's requests present the same token again and again. The
// text is matched in constant time, so whether it matches tells no more than its length
// and a whole guess.
const Digest& presented_digest(std::string_view presented) {
    thread_local CachedDigest cached;
    return cached.of(presented, cached.set && cached.text.size() == presented.size() &&
                                    CRYPTO_memcmp(cached.text.data(), presented.data(), presented.size()) == 0);
}
}  // namespace

bool constant_time_equals(std::string_view a, std::string_view b) {
    // Hashing first keeps the comparison fixed-length, so not even the length leaks early.
    const Digest& ha = presented_digest(a);
    const Digest& hb = known_digest(b);
    return CRYPTO_memcmp(ha.data(), hb.data(), ha.size()) == 0 && a.size() == b.size();
}

namespace {

using UuidBytes = std::array<unsigned char, 16>;

void set_version_and_variant(UuidBytes& b) {
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
}

std::string uuid_text(const UuidBytes& b) {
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

// The lowercase hyphenated text back to its bytes; nothing for any other text.
std::optional<UuidBytes> uuid_bytes(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    UuidBytes b{};
    std::size_t at = 0;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            if (text[at++] != '-') return std::nullopt;
        }
        const int hi = nibble(text[at]), lo = nibble(text[at + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        b[i] = static_cast<unsigned char>(hi << 4 | lo);
        at += 2;
    }
    return b;
}

// The token's last 8 bytes as they must be for its first 8 (variant bits set).
void seal(std::string_view key, UuidBytes& b) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), b.data(), 8, mac, &len) || len < 8)
        throw std::runtime_error("HMAC failed");
    std::copy(mac, mac + 8, b.begin() + 8);
    set_version_and_variant(b);
}

}  // namespace

std::string new_uuid_v4() {
    UuidBytes b{};
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) throw std::runtime_error("random source failed");
    set_version_and_variant(b);
    return uuid_text(b);
}

std::string issue_viewer_token(std::string_view key) {
    UuidBytes b{};
    if (RAND_bytes(b.data(), 8) != 1) throw std::runtime_error("random source failed");
    set_version_and_variant(b);
    seal(key, b);
    return uuid_text(b);
}

bool issued_with(std::string_view key, std::string_view token) {
    auto given = uuid_bytes(token);
    if (!given || (*given)[6] >> 4 != 4) return false;
    UuidBytes expected = *given;
    seal(key, expected);
    return CRYPTO_memcmp(expected.data() + 8, given->data() + 8, 8) == 0;
}

}  // namespace pelorin::viewer
