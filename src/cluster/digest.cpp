/*
 * Hashes the bytes in one OpenSSL call and spells the digest in hexadecimal.
 */
#include "cluster/digest.hpp"

#include <openssl/evp.h>

#include <array>

namespace pelorin::cluster {

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md.data(), &len, EVP_sha256(), nullptr);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: byte 0xa5 becomes "a5", and 0x07 keeps its leading zero as "07".
    out += digits[md[i] >> 4];
    out += digits[md[i] & 0x0f];
  }
  return out;
}

}  // namespace pelorin::cluster
