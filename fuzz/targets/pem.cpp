// Certificate and key texts as the manual certificate upload takes them: the PEM
// checks of the upload (certificate, private key, the pair's match), the block check
// and the installation of a pair as cert.pem and key.pem (over a pair already in
// place, in a scratch folder), which also loads the pair as the listeners do. The
// input is the certificate text, a NUL byte, the key text.
//
// An installation either puts both texts in place or leaves the old pair as it was,
// with no temporary file left behind.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "common.hpp"
#include "tls/pem.hpp"

using namespace pelorin;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOldCert = "old certificate\n";
constexpr std::string_view kOldKey = "old key\n";

const fs::path& folder() {
  static const fs::path dir = [] {
    fs::path d = (fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path()) /
                 ("pelorin-fuzz-pem-" + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d / "ssl");
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(folder(), ec);
    });
    return d;
  }();
  return dir;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary | std::ios::trunc) << text; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logs();
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const auto nul = all.find('\0');
  const std::string cert(all.substr(0, nul));
  const std::string key(nul == std::string_view::npos ? std::string_view() : all.substr(nul + 1));

  (void)tls::validate_certificate_pem(cert);
  (void)tls::validate_private_key_pem(key);
  (void)tls::verify_certificate_key_match(cert, key);
  const bool blocks_fit = tls::check_pem_blocks(cert, key).has_value();

  const fs::path ssl = folder() / "ssl";
  const fs::path cert_path = ssl / "cert.pem", key_path = ssl / "key.pem";
  put(cert_path, kOldCert);
  put(key_path, kOldKey);
  const bool installed = tls::install_certificate_pair(cert, key, cert_path, key_path).has_value();
  if (installed) {
    FUZZ_CHECK(blocks_fit);
    FUZZ_CHECK(read(cert_path) == cert);
    FUZZ_CHECK(read(key_path) == key);
  } else {
    FUZZ_CHECK(read(cert_path) == kOldCert);
    FUZZ_CHECK(read(key_path) == kOldKey);
  }
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(ssl)) ++entries;
  FUZZ_CHECK(entries == 2);
  return 0;
}
