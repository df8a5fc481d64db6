#pragma once
// Certificate management in-process: the admin environment (real SQLite database,
// settings the test changes, the admin request handling) with a certificate env
// whose webroot, certbot live folder, certbot and systemctl are the test's own.
// The stand-in certbot and systemctl are shell scripts that record their argument
// lists and act as files in the folder say.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "admin/admin_env.hpp"
#include "harness/server_process.hpp"
#include "tls/environment.hpp"
#include "tls/manager.hpp"

namespace pelorin::tls::test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline void make_executable(const fs::path& p) {
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

inline unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A certificate and key made by openssl (self-signed, `days` left).
struct Pair {
  std::string cert;
  std::string key;
};

class TlsEnv : public admin::test::AdminEnv {
 protected:
  TlsEnv() {
    tools_ = dir_.mkdir("tools");
    // certbot: records "$*", writes the files stdout/stderr, exits with the code in
    // "certbot-code" (0 when missing); certonly then copies issue/* into live/<domain>/.
    write("tools/certbot",
          "#!/bin/sh\nd='" + dir_.path().string() + "'\necho \"$*\" >> \"$d/certbot-record\"\n"
          "if [ \"$1\" = --version ]; then echo ' certbot 2.1.0 '; exit 0; fi\n"
          "domain=; prev=\nfor a in \"$@\"; do [ \"$prev\" = -d ] && domain=$a; prev=$a; done\n"
          "[ -f \"$d/certbot-stdout\" ] && cat \"$d/certbot-stdout\"\n"
          "[ -f \"$d/certbot-stderr\" ] && cat \"$d/certbot-stderr\" >&2\n"
          "code=0; [ -f \"$d/certbot-code\" ] && read code < \"$d/certbot-code\"\n"
          "[ \"$code\" = 0 ] || exit \"$code\"\n"
          "if [ \"$1\" = certonly ] && [ -d \"$d/issue\" ]; then mkdir -p \"$d/live/$domain\" && cp \"$d/issue/\"* \"$d/live/$domain/\"; fi\n"
          "exit 0\n");
    make_executable(tools_ / "certbot");
    // systemctl: records "$*"; reload exits with the code in "reload-code" (1 when missing).
    write("tools/systemctl",
          "#!/bin/sh\nd='" + dir_.path().string() + "'\necho \"$*\" >> \"$d/systemctl-record\"\n"
          "if [ \"$1\" = reload ]; then code=1; [ -f \"$d/reload-code\" ] && read code < \"$d/reload-code\"; exit $code; fi\n"
          "exit 0\n");
    make_executable(tools_ / "systemctl");

    auto env = std::make_shared<CertificateEnv>();
    env->state = state_;
    env->settings = ctx_.settings;
    env->ssl_dir = dir_.path() / "ssl";
    env->certbot.program = (tools_ / "certbot").string();
    env->certbot.webroot = dir_.path() / "acme-challenge";
    env->certbot.live_dir = dir_.path() / "live";
    env->systemctl = (tools_ / "systemctl").string();
    env_ = env;
    ctx_.certificates = env_;
    ctx_.ssl_dir = env_->ssl_dir;
    rebuild();
    settings([](config::Settings& s) {
      s.admin_port = 80;
      s.stream_port = 8080;
      s.letsencrypt_status = true;
      s.letsencrypt_domain = "example.test";
      s.letsencrypt_email = "ops@example.test";
      s.letsencrypt_staging = false;
    });
  }

  fs::path write(std::string_view relative, std::string_view text) { return dir_.write(relative, text); }

  // A fresh self-signed pair with `days` left, made with openssl.
  Pair make_pair(int days = 60, std::string_view cn = "127.0.0.1") {
    const auto d = dir_.path() / ("pair-" + std::to_string(pairs_++));
    pelorin::test::make_self_signed_certificate(d / "cert.pem", d / "key.pem", cn, days);
    return Pair{pelorin::test::read_file(d / "cert.pem"), pelorin::test::read_file(d / "key.pem")};
  }
  // What certbot "issues" on certonly (copied into its live folder).
  void certbot_issues(const Pair& p) {
    write("issue/fullchain.pem", p.cert);
    write("issue/privkey.pem", p.key);
  }
  // The live folder as certbot would have left it after a renewal.
  void certbot_live(const Pair& p, const std::string& domain = "example.test") {
    write("live/" + domain + "/fullchain.pem", p.cert);
    write("live/" + domain + "/privkey.pem", p.key);
  }
  void install(const Pair& p) {
    write("ssl/cert.pem", p.cert);
    write("ssl/key.pem", p.key);
  }

  std::vector<std::string> runs(const char* record) { return pelorin::test::read_lines(dir_.path() / record); }
  std::vector<std::string> certbot_runs() { return runs("certbot-record"); }
  std::vector<std::string> systemctl_runs() { return runs("systemctl-record"); }

  std::string installed_cert() { return pelorin::test::read_file(env_->cert_path()); }
  std::string installed_key() { return pelorin::test::read_file(env_->key_path()); }

  LetsEncryptManager manager(std::string domain = "example.test", std::string email = "ops@example.test",
                             bool staging = false) {
    return LetsEncryptManager::create(std::move(domain), std::move(email), staging, env_);
  }
  template <class T>
  T run(runtime::Task<T> t) {
    return rt_.block_on(std::move(t));
  }

  // "LEVEL message" rows, once at least `want` are stored.
  std::vector<std::string> rows(std::size_t want) { return system_rows(want); }
  bool has_row(const std::string& row, std::size_t want = 1) {
    auto all = system_rows(want);
    return std::find(all.begin(), all.end(), row) != all.end();
  }
  // Waits (up to 10 s) for a system-log row.
  bool wait_row(const std::string& row) {
    for (int i = 0; i < 500; ++i) {
      pelorin::test::SqliteReader reader(db_path());
      for (auto& r : reader.query("SELECT level, message FROM system_logs ORDER BY id"))
        if (r["level"].value_or("") + " " + r["message"].value_or("") == row) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::size_t log_count(std::string_view needle) { return sink_->count(needle); }

  fs::path tools_;
  std::shared_ptr<CertificateEnv> env_;
  int pairs_ = 0;
};

}  // namespace pelorin::tls::test
