// Bodies that carry a sealed file copy: plain HTTP/1.1 sends them from the file, every
// other way from memory. They must arrive byte for byte either way, also to a reader
// slower than the socket, and also when the bytes' owner (a cache) lets go mid-send.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "http/router.hpp"
#include "http/server.hpp"
#include "runtime/sealed_copy.hpp"
#include "server_test_support.hpp"

namespace pelorin::http {
namespace {

using test::eventually;
using test::run_tool;

// What a cache keeps: the bytes and their sealed copy, in one owner.
struct Cached {
  explicit Cached(std::vector<std::uint8_t> v) : bytes(std::move(v)), file(bytes.data(), bytes.size()) {}
  std::vector<std::uint8_t> bytes;
  runtime::SealedCopy file;

  std::string text() const { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }
};

std::shared_ptr<Cached> make_cached(std::size_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> v(size);
  std::uint32_t x = seed;
  for (auto& b : v) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return std::make_shared<Cached>(std::move(v));
}

// Our memory files the process holds open.
int open_sealed_files() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string().starts_with("/memfd:pelorin-segment")) ++n;
  }
  return n;
}

// The one body the service hands out, swapped or dropped by the tests as a cache would.
struct Slot {
  std::mutex mutex;
  std::shared_ptr<Cached> cached;
};

Service file_service(std::shared_ptr<Slot> slot) {
  return [slot](const Request& req) -> Task<Response> {
    std::shared_ptr<Cached> c;
    {
      std::lock_guard lock(slot->mutex);
      c = slot->cached;
    }
    if (req.path == "/small") co_return Response::shared(200, SharedBody::from_string("small body\n"), "text/plain");
    if (!c) co_return Response::text(404, "gone\n");
    SharedBody body(c, c->file);
    if (req.path == "/part") body = body.slice(1000, 300 * 1024);
    Response r = Response::shared(200, std::move(body), "video/mp2t");
    r.headers.add("Connection", "keep-alive");
    r.headers.add("Keep-Alive", "timeout=10, max=20");
    co_return r;
  };
}

// A client whose small receive window makes the server's sends stop part-way.
int connect_small_window(std::uint16_t port) { return test::connect_loopback(port, 16 * 1024); }

class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}
  ~Reader() { ::close(fd_); }

  void send(std::string_view text) { ASSERT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size())); }

  // The head of the next reply, without its blank line.
  std::string head() {
    for (;;) {
      if (auto end = buf_.find("\r\n\r\n"); end != std::string::npos) {
        std::string h = buf_.substr(0, end);
        buf_.erase(0, end + 4);
        return h;
      }
      if (!fill(4096)) return {};
    }
  }

  // `n` body bytes; `pause` after each read of at most `piece` bytes makes a slow reader.
  std::string body(std::size_t n, std::size_t piece = 1 << 20,
                    std::chrono::milliseconds pause = std::chrono::milliseconds(0), int slow_reads = 0) {
    std::string out;
    while (out.size() < n) {
      if (buf_.empty() && !fill(piece)) break;
      std::size_t take = std::min({n - out.size(), buf_.size(), piece});
      out.append(buf_, 0, take);
      buf_.erase(0, take);
      if (slow_reads > 0) {
        --slow_reads;
        std::this_thread::sleep_for(pause);
      }
    }
    return out;
  }

 private:
  bool fill(std::size_t want) {
    std::string chunk(want, '\0');
    ssize_t got = ::recv(fd_, chunk.data(), chunk.size(), 0);
    if (got <= 0) return false;
    buf_.append(chunk.data(), static_cast<std::size_t>(got));
    return true;
  }

  int fd_;
  std::string buf_;
};

std::size_t content_length(const std::string& head) {
  auto at = head.find("Content-Length: ");
  if (at == std::string::npos) return std::string::npos;
  return std::stoul(head.substr(at + 16));
}

class ServerFileBody : public ::testing::Test {
 protected:
  void SetUp() override {
    slot_ = std::make_shared<Slot>();
    slot_->cached = make_cached(6 * 1024 * 1024 + 123, 7);
    server_ = std::make_unique<test::RunningServer>(test::shared_runtime(), file_service(slot_));
  }
  void TearDown() override { server_.reset(); }

  std::shared_ptr<Slot> slot_;
  std::unique_ptr<test::RunningServer> server_;
};

TEST_F(ServerFileBody, ArrivesWholeToASlowReaderWithItsHeadersAndKeepsTheConnection) {
  const std::string expected = slot_->cached->text();
  int fd = connect_small_window(server_->port());
  ASSERT_GE(fd, 0);
  Reader r(fd);
  r.send("GET /file HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string head = r.head();
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_NE(head.find("content-type: video/mp2t\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Connection: keep-alive\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Keep-Alive: timeout=10, max=20"), std::string::npos) << head;
  ASSERT_EQ(content_length(head), expected.size()) << head;
  // Pauses while the server's send buffer is full: its sends stop part-way and resume.
  std::string got = r.body(expected.size(), 16 * 1024, std::chrono::milliseconds(20), 15);
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);

  // The same connection carries on: a slice of the file, a HEAD, then a body from memory.
  r.send("GET /part HTTP/1.1\r\nHost: x\r\n\r\nHEAD /file HTTP/1.1\r\nHost: x\r\n\r\nGET /small HTTP/1.1\r\nHost: x\r\n\r\n");
  head = r.head();
  ASSERT_EQ(content_length(head), 300u * 1024) << head;
  EXPECT_TRUE(r.body(300 * 1024) == expected.substr(1000, 300 * 1024));
  head = r.head();
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_EQ(content_length(head), expected.size()) << head;
  head = r.head();
  ASSERT_EQ(content_length(head), 11u) << head;
  EXPECT_EQ(r.body(11), "small body\n");
}

TEST_F(ServerFileBody, EveryOtherWayAndCurlGetTheSameBytes) {
  auto cert = test::make_certificate(test::shared_runtime());
  test::RunningServer tls(test::shared_runtime(), file_service(slot_), {}, TlsFiles{cert.cert.string(), cert.key.string()});
  const std::string expected = slot_->cached->text();
  auto dir = test::make_temp_dir("filebody");
  struct Way {
    std::string opt;
    std::string url;
  };
  for (const auto& w : {Way{"--http1.1", server_->url("/file")}, Way{"--http2-prior-knowledge", server_->url("/file")},
                        Way{"--http2", tls.tls_url("/file")}, Way{"--http1.1", tls.tls_url("/file")}}) {
    SCOPED_TRACE(w.opt + " " + w.url);
    auto out = dir / "body";
    auto r = run_tool(test::shared_runtime(), "curl",
                      {"-s", "-S", "--cacert", cert.cert.string(), w.opt, "-o", out.string(), w.url});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto got = test::slurp(out);
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
  }
  std::filesystem::remove_all(dir);
  std::filesystem::remove_all(cert.dir);
}

TEST_F(ServerFileBody, OwnerLettingGoMidSendLeavesTheReplyWholeAndThenFreesTheFile) {
  const std::string expected = slot_->cached->text();
  std::weak_ptr<Cached> weak = slot_->cached;
  int fd = connect_small_window(server_->port());
  ASSERT_GE(fd, 0);
  Reader r(fd);
  r.send("GET /file HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string head = r.head();
  ASSERT_EQ(content_length(head), expected.size()) << head;
  std::string got = r.body(64 * 1024, 16 * 1024);
  EXPECT_EQ(open_sealed_files(), 1);

  {  // evicted: only the reply in flight holds the bytes now
    std::lock_guard lock(slot_->mutex);
    slot_->cached.reset();
  }
  EXPECT_FALSE(weak.expired());
  got += r.body(expected.size() - got.size(), 16 * 1024, std::chrono::milliseconds(20), 10);
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);

  // The send done, the bytes and their file go, while the connection stays.
  EXPECT_TRUE(eventually([&] { return weak.expired(); }));
  EXPECT_EQ(open_sealed_files(), 0);
  r.send("GET /file HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(r.head().starts_with("HTTP/1.1 404"));
}

}  // namespace
}  // namespace pelorin::http
