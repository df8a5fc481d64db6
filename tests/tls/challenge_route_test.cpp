// The ACME challenge route: its gate, the file-name rules, the webroot checks and the reply.
#include <sys/stat.h>
#include <unistd.h>

#include "tls/challenge_route.hpp"
#include "tls/webroot.hpp"
#include "tls_env.hpp"

namespace pelorin::tls::test {
namespace {

// Drives the ACME challenge route in-process and checks its replies together with the log lines it
// leaves. One test takes the file-name check alone; the others share a fixture that builds the
// route, makes the webroot, writes challenge files straight into it and runs requests to their
// end. A declined request shows the caller just a not-found rejection, so the captured lines are
// what tells a closed gate, a bad name, a missing file and a refused webroot apart. Settings and
// folders are changed between requests on the same route, which must follow them without being
// rebuilt.
TEST(ChallengeFileName, CharacterRule) {
  struct Case {
    std::string name;
    bool valid;
  };
  for (const Case& c : {Case{"", true}, Case{"abcXYZ019-_", true}, Case{"\u00e9t\u00e9", true},
                        Case{"\u0436\u0443\u043a", true}, Case{"\u4e00\u4e8c", true}, Case{"\u0939\u093e", true},
                        Case{"x\u00b2\u00bd\u216b\u0663", true}, Case{"token.txt", false}, Case{"a b", false},
                        Case{"%2E%2E", false}, Case{"a~b", false}, Case{"a+b=", false}, Case{"a\\b", false},
                        Case{"\U0001F600", false}, Case{"a\u00b7b", false}, Case{"a\u0300", false},
                        Case{"a\tb", false}, Case{std::string("a\xff"), false}, Case{std::string("a\xc3"), false}}) {
    EXPECT_EQ(is_valid_challenge_filename(c.name), c.valid) << c.name;
  }
}

class ChallengeRoute : public TlsEnv {
 protected:
  ChallengeRoute() {
    route_ = acme_challenge_route(ctx_.settings, env_->certbot.webroot);
    EXPECT_TRUE(ensure_webroot(env_->certbot.webroot));
    // Making the webroot logs lines of its own; the gate test compares the whole list and needs
    // them gone.
    sink_->clear();
  }
  fs::path challenge_dir() const { return env_->certbot.challenge_dir(); }
  fs::path put(const std::string& name, std::string_view content) {
    auto p = challenge_dir() / name;
    pelorin::test::write_file(p, content);
    return p;
  }
  http::Outcome get(const std::string& name, std::string method = "GET") {
    return rt_.block_on(route_(request(std::move(method), "/.well-known/acme-challenge/" + name)));
  }
  // A reply, or a rejection of another kind such as a wrong method, counts as not declined.
  bool declined(const http::Outcome& o) { return !o && o.error().is_not_found(); }
  std::size_t route_lines() {
    std::size_t n = 0;
    for (const auto& l : sink_->lines())
      if (l.find("ACME") != std::string::npos) ++n;
    return n;
  }
  http::Route route_;
};

TEST_F(ChallengeRoute, ServesTheFile) {
  const std::string content(87, 'k');
  put("tok_EN-123", content);
  auto r = get("tok_EN-123");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(admin::test::body_of(*r), content);
  // Compared as an ordered list, so an extra header, another order or another letter case in a
  // name fails.
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& h : r->headers) headers.emplace_back(h.name, h.value);
  EXPECT_EQ(headers, (std::vector<std::pair<std::string, std::string>>{
                         {"content-type", "text/plain; charset=utf-8"},
                         {"cache-control", "no-cache, no-store, must-revalidate"},
                         {"X-ACME-Challenge", "served"}}));
  EXPECT_EQ(log_count("✅ Serving ACME challenge file: tok_EN-123 (size: 87 bytes)"), 1u);

  // Previews with log_level "debug": whole up to 50 bytes, else 50 bytes and "...".
  settings([](config::Settings& s) { s.log_level = "debug"; });
  put("fifty", std::string(50, 'a'));
  put("fiftyone", std::string(50, 'b') + "c");
  ASSERT_TRUE(get("fifty"));
  ASSERT_TRUE(get("fiftyone"));
  EXPECT_EQ(log_count("ACME challenge content preview: " + std::string(50, 'a')), 1u);
  EXPECT_EQ(log_count("ACME challenge content preview: " + std::string(50, 'b') + "..."), 1u);
  // A character across byte 50 is not cut in two.
  put("wide", std::string(49, 'w') + "\u00e9xyz");
  ASSERT_TRUE(get("wide"));
  EXPECT_EQ(log_count("ACME challenge content preview: " + std::string(49, 'w') + "..."), 1u);
  settings([](config::Settings& s) { s.log_level = "info"; });
  // Earlier previews stay in the sink, so the count must stay equal, not be zero.
  const auto previews = log_count("content preview");
  ASSERT_TRUE(get("fifty"));
  EXPECT_EQ(log_count("content preview"), previews);
}

TEST_F(ChallengeRoute, GateReadsTheSettingsPerRequest) {
  put("tok", "x");
  settings([](config::Settings& s) { s.letsencrypt_status = false; });
  EXPECT_TRUE(declined(get("tok")));
  // One line in the whole list: a closed gate stops before the name check and the file read.
  EXPECT_EQ(sink_->lines(),
            std::vector<std::string>{"debug|ACME challenge DISABLED - letsencrypt_status=false, port_80=true"});
  settings([](config::Settings& s) {
    s.letsencrypt_status = true;
    s.admin_port = 8088;
    s.stream_port_ssl = 80;
  });
  // Port 80 on the SSL stream port does not open the gate; plain stream_port or admin_port must
  // have it.
  EXPECT_TRUE(declined(get("tok")));
  EXPECT_EQ(log_count("ACME challenge DISABLED - letsencrypt_status=true, port_80=false"), 1u);
  settings([](config::Settings& s) { s.stream_port = 80; });
  EXPECT_TRUE(get("tok"));

  // Not this route's: no line of it at all.
  sink_->clear();
  // The file tok exists, so the trailing slashes are shown not to be trimmed away.
  for (const char* path : {"/.well-known/acme-challenge/", "/.well-known/acme-challenge/a/b", "/.well-known/x/tok",
                           "/.well-known/acme-challenge/tok/", "/.well-known/acme-challenge/tok//"})
    EXPECT_TRUE(declined(rt_.block_on(route_(request("GET", path))))) << path;
  auto post = get("tok", "POST");
  ASSERT_FALSE(post);
  EXPECT_NE(post.error().find(http::RejectionKind::method_not_allowed), nullptr);
  EXPECT_EQ(route_lines(), 0u);
}

TEST_F(ChallengeRoute, NameRules) {
  put("ok", "x");
  struct Case {
    std::string name;
    const char* line;  // the WARN line's start, or nullptr when the name passes to the read
  };
  // a..b and a\b would fail the character rule as well; their line shows that the check for double
  // dots, backslashes and length runs first. %2E%2E is not decoded, so it is stopped by its
  // percent sign. A name of 255 bytes passes and one of 256 does not.
  for (const Case& c : {Case{"a..b", "🚫 ACME challenge: Invalid filename blocked: "},
                        Case{"a\\b", "🚫 ACME challenge: Invalid filename blocked: "},
                        Case{std::string(256, 'a'), "🚫 ACME challenge: Invalid filename blocked: "},
                        Case{"token.txt", "🚫 ACME challenge: Filename contains invalid characters: "},
                        Case{"%2E%2E", "🚫 ACME challenge: Filename contains invalid characters: "},
                        Case{std::string(255, 'a'), nullptr}, Case{"\u00e9t\u00e9", nullptr}}) {
    sink_->clear();
    EXPECT_TRUE(declined(get(c.name))) << c.name;
    if (c.line) {
      EXPECT_EQ(log_count(std::string(c.line) + c.name), 1u) << c.name;
    } else {
      EXPECT_EQ(log_count("ACME challenge file not found: " + c.name + " ("), 1u) << c.name;
    }
  }
}

TEST_F(ChallengeRoute, MissingAndUnreadableFiles) {
  // A 43-byte name of the token alphabet gets the two hint lines; a shorter one does not.
  const std::string token(43, 'Z');
  EXPECT_TRUE(declined(get(token)));
  EXPECT_EQ(log_count("ACME challenge file not found: " + token + " (error: No such file or directory)"), 1u);
  EXPECT_EQ(log_count("🔍 Let's Encrypt challenge file not found: " + token), 1u);
  EXPECT_EQ(log_count("   Check that certbot has created the file in " + challenge_dir().string()), 1u);
  EXPECT_TRUE(declined(get("short")));
  EXPECT_EQ(log_count("Let's Encrypt challenge file not found: short"), 0u);

  // Not UTF-8, a link to a readable file, a folder and a FIFO: all like a missing file.
  put("latin", "caf\xe9");
  const auto secret = write("secret.txt", "secret");
  // The target is readable, so following the link would serve it.
  fs::create_symlink(secret, challenge_dir() / "link");
  fs::create_directory(challenge_dir() / "folder");
  // Opening a FIFO for reading normally blocks until a writer comes, and there is none here; the
  // request must still return.
  ASSERT_EQ(::mkfifo((challenge_dir() / "fifo").c_str(), 0644), 0);
  for (const char* name : {"latin", "link", "folder", "fifo"}) {
    EXPECT_TRUE(declined(get(name))) << name;
    EXPECT_EQ(log_count(std::string("ACME challenge file not found: ") + name + " (error: "), 1u) << name;
  }
}

TEST_F(ChallengeRoute, UnsafeWebrootIsRefused) {
  put("tok", "x");
  // Served once first, so the refusals below come from the changes and not from the setup.
  ASSERT_TRUE(get("tok"));
  const auto webroot = env_->certbot.webroot;

  // Writable by others: refused, and left as it is.
  fs::permissions(webroot / ".well-known", fs::perms(0777));
  EXPECT_TRUE(declined(get("tok")));
  EXPECT_EQ(log_count("webroot refused: Webroot directory '" + (webroot / ".well-known").string() +
                      "' is writable by group or others"),
            1u);
  EXPECT_EQ(mode_of(webroot / ".well-known"), 0777u);
  fs::permissions(webroot / ".well-known", fs::perms(0755));

  // Owned by somebody else.
  ASSERT_EQ(::chown(challenge_dir().c_str(), 65534, 65534), 0);
  EXPECT_TRUE(declined(get("tok")));
  EXPECT_EQ(log_count("is not owned by the service user"), 1u);
  // Giving a folder away needs root, so uid 0 is the service user here and the next request is
  // served again.
  ASSERT_EQ(::chown(challenge_dir().c_str(), 0, 0), 0);
  ASSERT_TRUE(get("tok"));

  // The challenge folder swapped for a link to another folder holding the same name.
  const auto other = dir_.mkdir("other");
  // The same name with other content: a route that followed the link would answer with this file.
  pelorin::test::write_file(other / "tok", "planted");
  fs::rename(challenge_dir(), dir_.path() / "moved");
  fs::create_directory_symlink(other, challenge_dir());
  EXPECT_TRUE(declined(get("tok")));
  EXPECT_EQ(log_count("webroot refused: Webroot path '" + challenge_dir().string() + "' is a symbolic link"), 1u);

  // No challenge folder at all: no read is tried.
  fs::remove(challenge_dir());
  sink_->clear();
  EXPECT_TRUE(declined(get("tok")));
  EXPECT_EQ(log_count("ACME webroot directory does not exist: " + challenge_dir().string()), 1u);
  EXPECT_EQ(log_count("ACME challenge file not found"), 0u);
}

}  // namespace
}  // namespace pelorin::tls::test
