/*
 * Plays an HLS server over raw sockets so that a test can hold a download open just short of its
 * end. The constructor listens on a port the kernel picks and starts the acceptor, which gives
 * each connection a thread running serve(). The socket calls in those threads are non-blocking or
 * follow wait(), which looks at stop_ at least every 100 ms; that is how the destructor gets them
 * to return. Atomic counters let the test thread follow progress without a lock.
 */
#pragma once
// A hostile live source on loopback: its playlist names one segment whose reply declares
// `declared` bytes, sends all but the last `withheld` of them and then holds the connection
// until the client gives up. Each connection has a thread of its own; all end with the object.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelorin::ingest::test {

class HoldingSource {
 public:
  explicit HoldingSource(std::size_t declared, std::size_t withheld = 1, int target_seconds = 2)
      : declared_(declared), withheld_(withheld), target_(target_seconds) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // sin_port stays 0, so bind picks a free port and getsockname below reads it back for url().
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, because accept_loop() needs the listening socket.
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~HoldingSource() {
    stop_ = true;
    // The acceptor is joined first, so no connection can be added while the list is walked.
    // Joining under mu_ cannot deadlock, as serve() does not take it. fd_ is closed last because
    // the acceptor polls it.
    acceptor_.join();
    std::lock_guard lock(mu_);
    for (auto& t : connections_) t.join();
    ::close(fd_);
  }
  HoldingSource(const HoldingSource&) = delete;
  HoldingSource& operator=(const HoldingSource&) = delete;

  std::string url() const { return "hls://127.0.0.1:" + std::to_string(port_) + "/index.m3u8"; }
  std::size_t segment_requests() const { return segment_requests_.load(); }
  std::size_t playlist_requests() const { return playlist_requests_.load(); }
  // Connections now holding their segment, all but the withheld bytes sent.
  std::size_t holding() const { return holding_.load(); }

 private:
  bool wait(int fd, short events) const {
    pollfd p{fd, events, 0};
    while (!stop_) {
      const int r = ::poll(&p, 1, 100);
      // An error or hang-up without the wanted event counts as failure. A timeout returns 0 and
      // loops to look at stop_ again.
      if (r > 0) return (p.revents & events) != 0;
      if (r < 0) return false;
    }
    return false;
  }
  bool send_all(int fd, const char* data, std::size_t n) const {
    while (n > 0) {
      if (!wait(fd, POLLOUT)) return false;
      // MSG_NOSIGNAL turns a closed peer into an error where SIGPIPE would end the test program. A
      // partial send moves the pointer on and loops.
      const auto sent = ::send(fd, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (sent <= 0) return false;
      data += sent;
      n -= static_cast<std::size_t>(sent);
    }
    return true;
  }
  void accept_loop() {
    while (wait(fd_, POLLIN)) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard lock(mu_);
      connections_.emplace_back([this, c] {
        // serve() has many early returns; closing here covers each of them.
        serve(c);
        ::close(c);
      });
    }
  }
  void serve(int c) {
    // Kept across requests: bytes read past one header are the start of the next on the same
    // connection.
    std::string request;
    char buf[4096];
    for (;;) {
      while (request.find("\r\n\r\n") == std::string::npos) {
        if (!wait(c, POLLIN)) return;
        const auto n = ::recv(c, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return;
        request.append(buf, static_cast<std::size_t>(n));
      }
      const auto head = request.substr(0, request.find("\r\n\r\n"));
      request.erase(0, head.size() + 4);
      if (head.find(".m3u8") != std::string::npos) {
        ++playlist_requests_;
        // The list is the same on each request and has no end tag, so it reads as live with one
        // segment numbered 1.
        const std::string body = "#EXTM3U\n#EXT-X-TARGETDURATION:" + std::to_string(target_) +
                                 "\n#EXT-X-MEDIA-SEQUENCE:1\n#EXTINF:" + std::to_string(target_) + ".0,\nseg.ts\n";
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.apple.mpegurl\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body;
        if (!send_all(c, reply.data(), reply.size())) return;
        continue;
      }
      ++segment_requests_;
      const std::string reply_head = "HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nContent-Length: " +
                                     std::to_string(declared_) + "\r\n\r\n";
      if (!send_all(c, reply_head.data(), reply_head.size())) return;
      // TS null packets.
      std::string block;
      // A 4-byte header and 184 filler bytes make a 188-byte packet; 1024 of them are 192512
      // bytes.
      for (int i = 0; i < 1024; ++i) block += std::string("\x47\x1f\xff\x10", 4) + std::string(184, '\xff');
      // With 1000 declared and 1 withheld, 999 bytes go out. withheld must not exceed declared, or
      // the unsigned difference wraps.
      std::size_t left = declared_ - withheld_;
      while (left > 0) {
        const auto n = std::min(left, block.size());
        if (!send_all(c, block.data(), n)) return;
        left -= n;
      }
      // Raised only after the last byte is handed to the socket, so a test that sees it knows the
      // download has stalled.
      ++holding_;
      while (wait(c, POLLIN)) {  // until the client closes
        const auto n = ::recv(c, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
      }
      --holding_;
      return;
    }
  }

  const std::size_t declared_;
  const std::size_t withheld_;
  const int target_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> segment_requests_{0};
  std::atomic<std::size_t> playlist_requests_{0};
  std::atomic<std::size_t> holding_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> connections_;
};

}  // namespace pelorin::ingest::test
