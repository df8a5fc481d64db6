#pragma once
// A bare HTTP/2 client on a blocking socket: enough to reset one stream while the
// connection stays open, to shut its own flow-control window, to leave request bodies
// unfinished and to count what it managed to send.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <nghttp2/nghttp2.h>

namespace pelorin::http::test {

class RawH2Client {
 public:
  // `initial_window`: the window this client grants the server's replies (0 shuts it).
  // `source`: the loopback address it connects from (127.0.0.x).
  explicit RawH2Client(std::uint16_t port, std::optional<std::uint32_t> initial_window = std::nullopt,
                       std::optional<std::string> source = std::nullopt) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (source) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      ::inet_pton(AF_INET, source->c_str(), &from.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) throw std::runtime_error("bind");
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    timeval tv{0, 20'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_send_callback(
        cb, [](nghttp2_session*, const std::uint8_t* data, std::size_t len, int, void* user) -> ssize_t {
          auto n = ::send(static_cast<RawH2Client*>(user)->fd_, data, len, MSG_NOSIGNAL);
          return n < 0 ? static_cast<ssize_t>(NGHTTP2_ERR_CALLBACK_FAILURE) : n;
        });
    nghttp2_session_callbacks_set_on_header_callback(
        cb, [](nghttp2_session*, const nghttp2_frame* f, const std::uint8_t* n, std::size_t nl, const std::uint8_t* v,
               std::size_t vl, std::uint8_t, void* user) -> int {
          if (std::string_view(reinterpret_cast<const char*>(n), nl) == ":status")
            static_cast<RawH2Client*>(user)->status_[f->hd.stream_id] =
                std::string(reinterpret_cast<const char*>(v), vl);
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        cb, [](nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) -> int {
          static_cast<RawH2Client*>(user)->closed_[id] = code;
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_send_callback(
        cb, [](nghttp2_session*, const nghttp2_frame* f, void* user) -> int {
          if (f->hd.type == NGHTTP2_DATA) static_cast<RawH2Client*>(user)->data_sent_ += f->hd.length;
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        cb, [](nghttp2_session*, const nghttp2_frame* f, void* user) -> int {
          if (f->hd.type == NGHTTP2_GOAWAY) static_cast<RawH2Client*>(user)->goaway_ = true;
          return 0;
        });
    nghttp2_session_client_new(&session_, cb, this);
    nghttp2_session_callbacks_del(cb);
    std::vector<nghttp2_settings_entry> iv;
    if (initial_window) iv.push_back({NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, *initial_window});
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv.data(), iv.size());
    nghttp2_session_send(session_);
  }
  ~RawH2Client() {
    nghttp2_session_del(session_);
    ::close(fd_);
  }
  RawH2Client(const RawH2Client&) = delete;
  RawH2Client& operator=(const RawH2Client&) = delete;

  std::int32_t get(const std::string& path) { return submit("GET", path, nullptr); }

  // A POST whose body never ends: bytes go out as fast as the server's windows allow.
  std::int32_t post_endless(const std::string& path) {
    nghttp2_data_provider p{};
    p.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t*,
                         nghttp2_data_source*, void*) -> ssize_t {
      std::memset(buf, 'b', length);
      return static_cast<ssize_t>(length);
    };
    return submit("POST", path, &p);
  }

  // A POST that sends `n` body bytes and then nothing, ever.
  std::int32_t post_partial(const std::string& path, std::size_t n) {
    auto left = std::make_unique<std::size_t>(n);
    nghttp2_data_provider p{};
    p.source.ptr = left.get();
    p.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t*,
                         nghttp2_data_source* source, void*) -> ssize_t {
      auto& rest = *static_cast<std::size_t*>(source->ptr);
      if (rest == 0) return NGHTTP2_ERR_DEFERRED;
      const std::size_t k = std::min(rest, length);
      std::memset(buf, 'b', k);
      rest -= k;
      return static_cast<ssize_t>(k);
    };
    partial_left_.push_back(std::move(left));
    return submit("POST", path, &p);
  }

  // A POST that sends its head and then nothing, ever.
  std::int32_t post_stalled(const std::string& path) {
    nghttp2_data_provider p{};
    p.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t, std::uint32_t*,
                         nghttp2_data_source*, void*) -> ssize_t { return NGHTTP2_ERR_DEFERRED; };
    return submit("POST", path, &p);
  }

  void reset(std::int32_t id) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    nghttp2_session_send(session_);
  }

  // Reads and writes for up to `bound`; true when stream `id` completed.
  bool pump_until_closed(std::int32_t id, std::chrono::milliseconds bound) {
    return pump_until([&] { return closed_.contains(id); }, bound);
  }

  // Reads and writes until `done()` holds, the server ends the connection, or `bound`
  // passes; returns done().
  template <class Pred>
  bool pump_until(Pred done, std::chrono::milliseconds bound) {
    auto until = std::chrono::steady_clock::now() + bound;
    std::uint8_t buf[16384];
    while (!done() && !connection_closed_ && std::chrono::steady_clock::now() < until) {
      if (nghttp2_session_send(session_) != 0) connection_closed_ = true;
      auto n = ::read(fd_, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        connection_closed_ = true;
        break;
      }
      if (n > 0 && nghttp2_session_mem_recv(session_, buf, static_cast<std::size_t>(n)) < 0) connection_closed_ = true;
    }
    return done();
  }
  void pump_for(std::chrono::milliseconds bound) {
    pump_until([] { return false; }, bound);
  }

  std::string status(std::int32_t id) { return status_[id]; }
  bool closed(std::int32_t id) const { return closed_.contains(id); }
  // The stream's close code (RST_STREAM code, NO_ERROR for a clean end).
  std::optional<std::uint32_t> close_code(std::int32_t id) const {
    auto it = closed_.find(id);
    if (it == closed_.end()) return std::nullopt;
    return it->second;
  }
  std::uint64_t data_sent() const { return data_sent_; }
  bool connection_closed() const { return connection_closed_; }
  bool got_goaway() const { return goaway_; }

 private:
  std::int32_t submit(const char* method, const std::string& path, const nghttp2_data_provider* body) {
    auto nv = [](const char* n, const std::string& v) {
      return nghttp2_nv{(std::uint8_t*)n, (std::uint8_t*)v.data(), std::strlen(n), v.size(), NGHTTP2_NV_FLAG_NONE};
    };
    std::string m = method, s = "http", a = "127.0.0.1";
    std::vector<nghttp2_nv> h = {nv(":method", m), nv(":scheme", s), nv(":authority", a), nv(":path", path)};
    auto id = nghttp2_submit_request(session_, nullptr, h.data(), h.size(), body, nullptr);
    nghttp2_session_send(session_);
    return id;
  }

  int fd_ = -1;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::string> status_;
  std::vector<std::unique_ptr<std::size_t>> partial_left_;  // post_partial's bytes still to send
  std::map<std::int32_t, std::uint32_t> closed_;
  std::uint64_t data_sent_ = 0;
  bool connection_closed_ = false;
  bool goaway_ = false;
};

}  // namespace pelorin::http::test
