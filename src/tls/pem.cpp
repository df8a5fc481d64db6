/*
 * Checks PEM text with OpenSSL and replaces an installed certificate and key as a pair.
 * install_certificate_pair writes both texts to temporary files, runs check_pem_blocks and a trial
 * load, and then renames the certificate before the key, so a failed second rename has to undo the
 * first. The parsing helpers share OpenSSL's per-thread error queue: they empty it before a read,
 * and openssl_error_text drains it into the message, so that old entries do not show up in a new
 * error.
 */
#include "tls/pem.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "config/file_io.hpp"
#include "http/server.hpp"
#include "tls/openssl_ptr.hpp"

namespace pelorin::tls {

namespace {

// PEM_read_bio hands out memory from OpenSSL's allocator, which must go back through OPENSSL_free.
// Taking void* lets one deleter serve both char and unsigned char.
struct OpensslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};

// Never asks for a pass phrase: an encrypted key simply fails to read.
int no_pass_phrase(char*, int, int, void*) { return 0; }

// Stops at the first private key in the text, so a caller that wants exactly one has to count the
// blocks itself, as check_pem_blocks does.
std::expected<PkeyPtr, std::string> read_private_key(const std::string& text) {
  ERR_clear_error();
  auto bio = memory_bio(text);
  PkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, no_pass_phrase, nullptr) : nullptr);
  if (!key) return std::unexpected(openssl_error_text());
  return key;
}

struct PemBlock {
  std::string name;
  std::string whole;  // the block re-encoded, for the typed readers
};

// Every block of the text in order; an error for a block that is not well-formed PEM.
std::expected<std::vector<PemBlock>, std::string> pem_blocks(const std::string& text) {
  std::vector<PemBlock> out;
  auto bio = memory_bio(text);
  if (!bio) return std::unexpected(openssl_error_text());
  for (;;) {
    ERR_clear_error();
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Reading past the last block fails with PEM_R_NO_START_LINE, which is the normal end of the
    // loop; text without a block thus gives an empty list. Any other failure is returned as an
    // error.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      const unsigned long e = ERR_peek_last_error();
      if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        return out;
      }
      return std::unexpected(openssl_error_text());
    }
    // Owned at once, as the return below would otherwise leak all three.
    std::unique_ptr<char, OpensslFree> n(name), h(header);
    std::unique_ptr<unsigned char, OpensslFree> d(data);
    BioPtr again(BIO_new(BIO_s_mem()));
    if (!again || PEM_write_bio(again.get(), name, header, data, len) <= 0) return std::unexpected(openssl_error_text());
    char* mem = nullptr;
    const long size = BIO_get_mem_data(again.get(), &mem);
    out.push_back(PemBlock{name, std::string(mem, static_cast<std::size_t>(size))});
  }
}

// The suffix takes "RSA PRIVATE KEY", "EC PRIVATE KEY" and "ENCRYPTED PRIVATE KEY" as well as the
// plain name.
bool is_private_key_block(std::string_view name) { return name.ends_with("PRIVATE KEY"); }

void remove_quietly(const std::filesystem::path& p) { (void)::unlink(p.c_str()); }

// Flushing the folder helps the renames in it last through a crash. It is best effort: the new
// files are already in place, so a failure is not reported. A path with no parent, such as
// "key.pem", means the working directory.
void sync_folder(const std::filesystem::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// Files written aside and not (yet) moved into place are removed on every way out.
struct TempFiles {
  std::vector<std::filesystem::path> paths;
  ~TempFiles() {
    for (const auto& p : paths) remove_quietly(p);
  }
  void keep(const std::filesystem::path& p) { std::erase(paths, p); }
};

std::expected<void, std::string> create_parent(const std::filesystem::path& file) {
  const auto dir = file.parent_path();
  if (dir.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(config::os_error_text(ec.value()));
  return {};
}

}  // namespace

BioPtr memory_bio(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::expected<X509Ptr, std::string> read_first_certificate(const std::string& text) {
  ERR_clear_error();
  auto bio = memory_bio(text);
  X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, no_pass_phrase, nullptr) : nullptr);
  if (!cert) return std::unexpected(openssl_error_text());
  return cert;
}

std::string openssl_error_text() {
  std::string out;
  // ERR_get_error takes the oldest entry off the queue and returns 0 when none is left, so the
  // text runs from the first error to the last.
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += ", ";
    out += buf;
  }
  return out.empty() ? std::string("OpenSSL error") : out;
}

// Looks at the first certificate only; a broken one later in the chain is found by
// check_pem_blocks.
std::expected<void, std::string> validate_certificate_pem(const std::string& text) {
  auto cert = read_first_certificate(text);
  if (!cert) return std::unexpected("Invalid certificate PEM format: " + cert.error());
  return {};
}

std::expected<void, std::string> validate_private_key_pem(const std::string& text) {
  auto key = read_private_key(text);
  if (!key) return std::unexpected("Invalid private key PEM format: " + key.error());
  return {};
}

std::expected<void, std::string> verify_certificate_key_match(const std::string& cert_text,
                                                              const std::string& key_text) {
  auto cert = read_first_certificate(cert_text);
  if (!cert) return std::unexpected("Failed to parse certificate: " + cert.error());
  auto key = read_private_key(key_text);
  if (!key) return std::unexpected("Failed to parse private key: " + key.error());
  ERR_clear_error();
  PkeyPtr pub(X509_get_pubkey(cert->get()));
  if (!pub) return std::unexpected("Failed to extract public key from certificate: " + openssl_error_text());
  // EVP_PKEY_eq gives 1 for equal keys, 0 for different ones and a negative number for different
  // types or an unsupported comparison, so anything but 1 counts as no match.
  const int equal = EVP_PKEY_eq(pub.get(), key->get());
  ERR_clear_error();
  if (equal != 1) return std::unexpected(std::string("Certificate and private key do not match"));
  return {};
}

std::expected<void, std::string> check_pem_blocks(const std::string& cert_text, const std::string& key_text) {
  auto certs = pem_blocks(cert_text);
  if (!certs) return std::unexpected("the certificate file holds a broken PEM block: " + certs.error());
  if (certs->empty()) return std::unexpected(std::string("the certificate file holds no PEM block"));
  for (std::size_t i = 0; i < certs->size(); ++i) {
    const auto& block = (*certs)[i];
    // PEM_read_bio_X509 would also take a "TRUSTED CERTIFICATE", so the name is tested first.
    // Numbers in the messages start at 1: i = 1 is reported as block 2.
    if (block.name != "CERTIFICATE")
      return std::unexpected("block " + std::to_string(i + 1) + " of the certificate file is \"" + block.name +
                             "\", not a certificate");
    if (auto c = read_first_certificate(block.whole); !c)
      return std::unexpected("certificate " + std::to_string(i + 1) + " does not parse: " + c.error());
  }
  auto keys = pem_blocks(key_text);
  if (!keys) return std::unexpected("the key file holds a broken PEM block: " + keys.error());
  std::size_t found = 0;
  for (const auto& block : *keys) {
    // Skipped without counting: "EC PARAMETERS" followed by "EC PRIVATE KEY" gives found = 1 and
    // passes, while parameters alone give 0 and two keys give 2, both errors.
    if (block.name == "EC PARAMETERS") continue;
    if (!is_private_key_block(block.name))
      return std::unexpected("the key file holds a \"" + block.name + "\" block, not only a private key");
    if (auto k = read_private_key(block.whole); !k) return std::unexpected("the private key does not parse: " + k.error());
    ++found;
  }
  if (found != 1) return std::unexpected("the key file holds " + std::to_string(found) + " private keys, not one");
  return {};
}

std::expected<void, std::string> install_certificate_pair(const std::string& cert_pem, const std::string& key_pem,
                                                          const std::filesystem::path& cert_path,
                                                          const std::filesystem::path& key_path) {
  if (auto made = create_parent(cert_path); !made) return std::unexpected("Failed to create cert directory: " + made.error());
  if (auto made = create_parent(key_path); !made) return std::unexpected("Failed to create key directory: " + made.error());

  // Declared before the first write, so that each return below removes the temporary files still
  // listed.
  TempFiles temps;
  auto cert_tmp = config::write_temp_beside(cert_path, cert_pem, 0644);
  if (!cert_tmp) return std::unexpected("Failed to write certificate: " + cert_tmp.error());
  temps.paths.push_back(*cert_tmp);
  auto key_tmp = config::write_temp_beside(key_path, key_pem, 0600);
  if (!key_tmp) return std::unexpected("Failed to write private key: " + key_tmp.error());
  temps.paths.push_back(*key_tmp);

  if (auto blocks = check_pem_blocks(cert_pem, key_pem); !blocks)
    return std::unexpected("Certificate and key would not load: " + blocks.error());
  // The trial load uses the temporary files, so a pair that fails here has not touched the
  // installed one.
  if (auto loads = http::check_tls_files({cert_tmp->string(), key_tmp->string()}); !loads)
    return std::unexpected("Certificate and key would not load: " + loads.error());

  // The old certificate is kept aside until the new key is in place, so a failed
  // second rename puts the old pair back.
  std::optional<std::filesystem::path> old_cert;
  const std::filesystem::path aside = cert_tmp->string() + ".old";
  // A hard link gives the old certificate a second name while cert_path stays in place, so the
  // rename below replaces it in one step, with no moment without a certificate. Being listed in
  // temps, the link is removed once the installation succeeds.
  if (::link(cert_path.c_str(), aside.c_str()) == 0) {
    old_cert = aside;
    temps.paths.push_back(aside);
  }
  if (::rename(cert_tmp->c_str(), cert_path.c_str()) != 0)
    return std::unexpected("Failed to write certificate: " + config::os_error_text(errno));
  temps.keep(*cert_tmp);
  if (::rename(key_tmp->c_str(), key_path.c_str()) != 0) {
    // Saved first, as the rename or unlink that follows may overwrite errno.
    const int err = errno;
    if (old_cert) {
      if (::rename(old_cert->c_str(), cert_path.c_str()) == 0) temps.keep(*old_cert);
    } else {
      remove_quietly(cert_path);
    }
    return std::unexpected("Failed to write private key: " + config::os_error_text(err));
  }
  temps.keep(*key_tmp);
  sync_folder(cert_path.parent_path());
  if (key_path.parent_path() != cert_path.parent_path()) sync_folder(key_path.parent_path());
  return {};
}

}  // namespace pelorin::tls
