/*
 * Runs an HTTP server on real sockets for tests, plus the in-memory byte feed behind its streaming
 * replies. One thread accepts connections and starts a thread per connection; serve() there reads
 * a request, looks up a handler, records the request, runs the handler and sends the reply with
 * any scripted fault. Routes, the fallback, recorded requests and the connection list are shared
 * under mu_, and cv_ wakes those who wait for requests or for shutdown. stop() raises a flag and
 * makes an eventfd readable, then joins the acceptor before the connections. A streaming reply
 * subscribes to a ByteFeed and forwards chunks until the feed closes.
 */
#include "harness/fake_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "harness/files.hpp"

namespace pelorin::test {

// ---- ByteFeed -------------------------------------------------------------

struct ByteFeed::Reader::State {
  // The feed and its readers hold this struct through a shared_ptr, so a reader stays usable after
  // the feed object is gone. Without close() such a reader just keeps timing out.
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> chunks;
  std::uint64_t first_seq = 0;  // sequence number of chunks.front()
  std::size_t keep = 0;
  bool closed = false;
  std::uint64_t bytes = 0;
};

ByteFeed::ByteFeed(std::size_t keep_chunks) : state_(std::make_shared<Reader::State>()) {
  // At least one chunk is kept; with 0 the loop in publish() would drop the chunk it has just
  // added.
  state_->keep = std::max<std::size_t>(keep_chunks, 1);
}

void ByteFeed::publish(std::string chunk) {
  // To a reader an empty chunk would look like a timeout, and in chunked coding a zero size marks
  // the end of the body.
  if (chunk.empty()) return;
  std::lock_guard lk(state_->mu);
  if (state_->closed) return;
  state_->bytes += chunk.size();
  state_->chunks.push_back(std::move(chunk));
  // Dropping from the front raises first_seq, so the numbers of the remaining chunks don't change.
  // With keep 2 and three chunks published, first_seq is 1 and the deque holds chunks 1 and 2.
  while (state_->chunks.size() > state_->keep) {
    state_->chunks.pop_front();
    ++state_->first_seq;
  }
  state_->cv.notify_all();
}

void ByteFeed::close() {
  std::lock_guard lk(state_->mu);
  state_->closed = true;
  state_->cv.notify_all();
}

bool ByteFeed::closed() const {
  std::lock_guard lk(state_->mu);
  return state_->closed;
}

// Counts all bytes accepted, including those of chunks already dropped from the deque.
std::uint64_t ByteFeed::published_bytes() const {
  std::lock_guard lk(state_->mu);
  return state_->bytes;
}

ByteFeed::Reader ByteFeed::subscribe() const {
  std::lock_guard lk(state_->mu);
  // One past the newest chunk, so the reader gets only what is published from now on. With
  // first_seq 1 and two chunks kept it starts at 3.
  return Reader(state_, state_->first_seq + state_->chunks.size());
}

ByteFeed::Chunk ByteFeed::Reader::next(Duration timeout) {
  auto& s = *state_;
  std::unique_lock lk(s.mu);
  auto end_seq = [&] { return s.first_seq + s.chunks.size(); };
  // Waking on close as well as on data spares readers the rest of their timeout when the feed
  // ends.
  s.cv.wait_for(lk, timeout, [&] { return s.closed || next_seq_ < end_seq(); });
  if (next_seq_ < s.first_seq) next_seq_ = s.first_seq;  // fell behind: skip ahead
  // Kept chunks are handed out before the end is reported, so closing the feed doesn't cut off a
  // reader that still has data waiting.
  if (next_seq_ < end_seq()) {
    Chunk c{s.chunks[next_seq_ - s.first_seq], false};
    ++next_seq_;
    return c;
  }
  // Reached with nothing left to read: ended is true after close() and false after a plain
  // timeout.
  return Chunk{{}, s.closed};
}

// ---- helpers ---------------------------------------------------------------

namespace {

std::string lower(std::string_view s) {
  std::string r(s);
  // The unsigned char parameter matters, as std::tolower is undefined for negative values other
  // than EOF.
  std::ranges::transform(r, r.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return r;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // Keeps the status line complete for codes without an entry here.
    default: return "Status";
  }
}

// Connection I/O that gives up when the server stops or the peer goes away.
class Io {
 public:
  // `wake` becomes readable when the server stops, so no wait outlives it.
  Io(int fd, int wake, const std::atomic<bool>& stopping) : fd_(fd), wake_(wake), stopping_(stopping) {}

  // Appends what arrives to buf; false on end of stream, error or stop.
  bool fill(std::string& buf) {
    char tmp[16384];
    while (!stopping_) {
      // Nothing reads the eventfd, so once stop() has written to it, it stays readable for all
      // threads that poll it. Its own revents need no check, because the loop condition sees
      // stopping_.
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      int n = ::poll(p, 2, 100);
      if (n < 0 && errno != EINTR) return false;
      if (n <= 0 || p[0].revents == 0) continue;
      // A result of 0 is the peer's end of stream and ends the read below just as an error does.
      ssize_t r = ::recv(fd_, tmp, sizeof tmp, 0);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (r <= 0) return false;
      buf.append(tmp, static_cast<std::size_t>(r));
      return true;
    }
    return false;
  }

  bool send_all(std::string_view data) {
    while (!data.empty()) {
      if (stopping_) return false;
      pollfd p[2] = {{fd_, POLLOUT, 0}, {wake_, POLLIN, 0}};
      int n = ::poll(p, 2, 100);
      if (n < 0 && errno != EINTR) return false;
      if (n <= 0 || p[0].revents == 0) continue;
      if (p[0].revents & (POLLERR | POLLHUP)) return false;
      // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the
      // test process. MSG_DONTWAIT is needed because the socket itself is blocking: a slow reader
      // then gives a partial send or EAGAIN, and the loop gets back to checking stopping_.
      ssize_t w = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (w <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(w));
    }
    return true;
  }

  // True when the peer has closed its side (checked without blocking).
  bool peer_closed() {
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    // POLLRDHUP also reports a peer that has only shut down its sending side, so such a client
    // counts as gone too.
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

 private:
  int fd_;
  int wake_;
  const std::atomic<bool>& stopping_;
};

// Empty text, a leading sign and a value too large for size_t all give nullopt.
std::optional<std::size_t> parse_size(std::string_view s, int base = 10) {
  std::size_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || p == s.data()) return std::nullopt;
  return v;
}

// Reads one chunked body from buf (refilling through io); false on a broken body.
bool read_chunked(Io& io, std::string& buf, std::string& body) {
  while (true) {
    std::size_t eol;
    while ((eol = buf.find("\r\n")) == std::string::npos)
      if (!io.fill(buf)) return false;
    auto size_text = std::string_view(buf).substr(0, eol);
    // A chunk extension after ';' is cut off before the hex size is parsed: "1a;x=1" becomes "1a",
    // which is 26 bytes.
    size_text = size_text.substr(0, size_text.find(';'));
    auto size = parse_size(trim(size_text), 16);
    if (!size) return false;
    buf.erase(0, eol + 2);
    if (*size == 0) {
      // Trailers end with an empty line.
      while (true) {
        while ((eol = buf.find("\r\n")) == std::string::npos)
          if (!io.fill(buf)) return false;
        // Without trailers the empty line follows the zero-size line directly, so the first pass
        // returns. Trailer lines are dropped, and bytes after the empty line stay in buf for the
        // next request.
        bool empty = eol == 0;
        buf.erase(0, eol + 2);
        if (empty) return true;
      }
    }
    // The two extra bytes are the line break that follows the chunk data.
    while (buf.size() < *size + 2)
      if (!io.fill(buf)) return false;
    body.append(buf, 0, *size);
    buf.erase(0, *size + 2);
  }
}

// "hello" becomes "5", CRLF, "hello", CRLF. Empty data would produce the end-of-body marker, so
// callers must not pass it for an ordinary chunk.
std::string fmt_chunk(std::string_view data) {
  char size[32];
  const int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string out(size, static_cast<std::size_t>(n));
  out.append(data);
  out += "\r\n";
  return out;
}

}  // namespace

// ---- RecordedRequest / Reply ---------------------------------------------------

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  // The stored names are already in lower case, so lowering the key alone makes the lookup
  // case-insensitive. The first of several equal headers wins.
  auto key = lower(name);
  for (const auto& [k, v] : headers)
    if (k == key) return v;
  return std::nullopt;
}

nlohmann::json RecordedRequest::json() const { return nlohmann::json::parse(body); }

std::optional<std::string> RecordedRequest::query_param(std::string_view name) const {
  std::string_view q(query);
  while (!q.empty()) {
    auto amp = q.find('&');
    auto part = q.substr(0, amp);
    auto eq = part.find('=');
    // The first match wins, and a name without '=' counts as present with an empty value. For
    // "a=1&b&a=2", "a" gives "1", "b" gives an empty string and "c" gives nullopt.
    if (part.substr(0, eq) == name) return std::string(eq == std::string_view::npos ? "" : part.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

Reply Reply::json(int status, const nlohmann::json& body) {
  Reply r;
  r.status = status;
  r.body = body.dump();
  return r;
}

Reply Reply::text(int status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

Reply Reply::fault_reply(Fault fault) {
  Reply r;
  r.fault = fault;
  return r;
}

std::string content_type_for(const std::filesystem::path& file) {
  // Lower-casing makes "SEG.TS" match ".ts".
  const auto ext = lower(file.extension().string());
  if (ext == ".m3u8") return "application/vnd.apple.mpegurl";
  if (ext == ".ts") return "video/mp2t";
  if (ext == ".mpd") return "application/dash+xml";
  if (ext == ".m4s") return "video/iso.segment";
  if (ext == ".mp4") return "video/mp4";
  if (ext == ".json") return "application/json";
  if (ext == ".html") return "text/html";
  return "application/octet-stream";
}

// ---- FakeHttpServer -----------------------------------------------------------

FakeHttpServer::FakeHttpServer(std::string bind_address, std::uint16_t port) : address_(std::move(bind_address)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The destructor doesn't run when a constructor throws, so each later failure below closes the
  // listener itself.
  if (listen_fd_ < 0) throw std::runtime_error("FakeHttpServer: socket failed");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  // Only a dotted IPv4 address is accepted; a host name such as "localhost" throws.
  if (::inet_pton(AF_INET, address_.c_str(), &a.sin_addr) != 1) {
    ::close(listen_fd_);
    throw std::runtime_error("FakeHttpServer: bad address " + address_);
  }
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 128) != 0) {
    // Saved first because close() may overwrite errno before the message is built.
    const int e = errno;
    ::close(listen_fd_);
    throw std::runtime_error("FakeHttpServer: cannot listen on " + address_ + ":" + std::to_string(port) + ": " +
                             std::strerror(e));
  }
  // With port 0 the kernel picks a free port, so the real number has to be read back for port()
  // and base_url().
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    ::close(listen_fd_);
    throw std::runtime_error("FakeHttpServer: eventfd failed");
  }
  fallback_ = [](const RecordedRequest&) { return Reply::json(404, {{"error", "not found"}}); };
  // Started last, because the new thread uses the listener, wake_fd_ and fallback_ at once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeHttpServer::~FakeHttpServer() { stop(); }

std::string FakeHttpServer::base_url() const { return "http://" + address_ + ":" + std::to_string(port_); }
std::string FakeHttpServer::url(std::string_view path) const { return base_url() + std::string(path); }

// Only the first call does the work; a later one returns at once, even while the first is still
// joining threads. A handler must not call this, since it runs on a connection thread that is
// joined here.
void FakeHttpServer::stop() {
  if (stopping_.exchange(true)) return;
  {
    std::lock_guard lk(mu_);  // a waiter checks stopping_ under this lock
  }
  cv_.notify_all();
  const std::uint64_t one = 1;
  [[maybe_unused]] auto w = ::write(wake_fd_, &one, sizeof one);
  // The acceptor has to be gone before reap(true), or it could add a connection after the list was
  // emptied. wake_fd_ is closed last because connection threads poll it until they are joined.
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  reap(true);
  ::close(wake_fd_);
}

void FakeHttpServer::accept_loop() {
  while (!stopping_) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // The timeout lets finished connections be reaped even when no new client arrives.
    int n = ::poll(p, 2, 100);
    reap(false);
    if (n <= 0 || p[0].revents == 0) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // TCP_NODELAY sends small writes, such as short stream chunks, without waiting to merge them
    // with later data.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    // Shared by the thread and its Conn entry, so the flag stays valid while the entry is moved
    // between lists.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lk(mu_);
    conns_.push_back(Conn{std::thread([this, fd, done, p = std::string(text)] {
                            serve(fd, p);
                            // The descriptor is closed by reap() after the join, so a
                            // number reused by someone else is never shut down here.
                            ::shutdown(fd, SHUT_RDWR);
                            *done = true;
                          }),
                          done, fd});
  }
}

// With `all` false only connections whose thread has set its done flag are collected, so the joins
// are short. With `all` true the sockets are shut down first, which ends any wait on them.
void FakeHttpServer::reap(bool all) {
  std::list<Conn> finished;
  {
    std::lock_guard lk(mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (all || *it->done) {
        if (all) ::shutdown(it->fd, SHUT_RDWR);
        // it++ steps past the node before splice moves it to the other list, so the loop stays on
        // conns_.
        finished.splice(finished.end(), conns_, it++);
      } else {
        ++it;
      }
    }
  }
  // The joins happen without mu_, because a connection thread may still need that lock to find its
  // handler or record a request; holding it here could deadlock.
  for (auto& c : finished) {
    c.thread.join();
    ::close(c.fd);
  }
}

std::size_t FakeHttpServer::open_connections() const {
  std::lock_guard lk(mu_);
  return static_cast<std::size_t>(std::ranges::count_if(conns_, [](const Conn& c) { return !*c.done; }));
}

bool FakeHttpServer::pause(std::chrono::milliseconds d) const {
  std::unique_lock lk(mu_);
  // wait_for returns the predicate, so a full delay gives true and a stop cuts it short with
  // false.
  return !cv_.wait_for(lk, d, [&] { return stopping_.load(); });
}

void FakeHttpServer::wait_stop() const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return stopping_.load(); });
}

void FakeHttpServer::on(std::string method, std::string path, Reply reply) {
  on(std::move(method), std::move(path), [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

void FakeHttpServer::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lk(mu_);
  routes_.push_back(Route{std::move(method), std::move(path), std::move(handler)});
}

void FakeHttpServer::on_sequence(std::string method, std::string path, std::vector<Reply> replies) {
  // The index below uses size() - 1, which would wrap around for an empty list.
  if (replies.empty()) throw std::invalid_argument("on_sequence: no replies");
  struct Seq {
    std::mutex mu;
    std::vector<Reply> replies;
    std::size_t next = 0;
  };
  // The handler is copied for each request it serves; through the shared_ptr all copies advance
  // the same position. It has its own mutex because handlers run on several connection threads
  // without mu_.
  auto seq = std::make_shared<Seq>();
  seq->replies = std::move(replies);
  on(std::move(method), std::move(path), [seq](const RecordedRequest&) {
    std::lock_guard lk(seq->mu);
    // With three replies, successive requests get replies 0, 1, 2, 2, 2.
    const auto i = std::min(seq->next, seq->replies.size() - 1);
    ++seq->next;
    return seq->replies[i];
  });
}

void FakeHttpServer::set_fallback(Handler handler) {
  std::lock_guard lk(mu_);
  fallback_ = std::move(handler);
}

void FakeHttpServer::serve_directory(std::string prefix, std::filesystem::path dir) {
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  on("*", prefix + "*", [prefix, dir](const RecordedRequest& req) {
    if (req.method != "GET" && req.method != "HEAD") return Reply::text(405, "method not allowed\n");
    // The route match guarantees that the path starts with the prefix. Normalizing turns
    // "a/../x.ts" into "x.ts", while "../x.ts" keeps its leading ".." and gets the 404 below.
    const auto rel = std::filesystem::path(req.path.substr(prefix.size())).lexically_normal();
    if (rel.empty() || rel.is_absolute() || *rel.begin() == "..") return Reply::text(404, "not found\n");
    const auto file = dir / rel;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return Reply::text(404, "not found\n");
    // The file is read anew for each request, so a test may change it between two requests. HEAD
    // gets the same reply, and serve() leaves out the body.
    return Reply::text(200, read_file(file), content_type_for(file));
  });
}

// Returns a copy so that the handler runs without mu_: it may then add routes or read requests(),
// and a slow one doesn't hold up other connections.
Handler FakeHttpServer::find_handler(const std::string& method, const std::string& path) const {
  std::lock_guard lk(mu_);
  for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
    if (it->method != "*" && it->method != method) continue;
    const bool prefix = !it->path.empty() && it->path.back() == '*';
    if (prefix ? path.starts_with(std::string_view(it->path).substr(0, it->path.size() - 1)) : path == it->path)
      return it->handler;
  }
  return fallback_;
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

std::vector<RecordedRequest> FakeHttpServer::requests_to(std::string_view path) const {
  std::lock_guard lk(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_)
    if (r.path == path) out.push_back(r);
  return out;
}

std::size_t FakeHttpServer::request_count() const {
  std::lock_guard lk(mu_);
  return requests_.size();
}

// Counts the requests currently recorded, so clear_requests() starts the count again from zero.
// Stopping the server doesn't end the wait early.
bool FakeHttpServer::wait_for_requests(std::size_t n, Duration timeout, std::optional<std::string> path) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] {
    if (!path) return requests_.size() >= n;
    return static_cast<std::size_t>(std::ranges::count_if(requests_, [&](const auto& r) { return r.path == *path; })) >= n;
  });
}

void FakeHttpServer::clear_requests() {
  std::lock_guard lk(mu_);
  requests_.clear();
}

// Each return here ends the connection, as the thread then shuts the socket down. A request that
// can't be parsed gets no reply at all.
void FakeHttpServer::serve(int fd, std::string peer) {
  Io io(fd, wake_fd_, stopping_);
  std::string buf;
  while (!stopping_) {
    // Head of the request.
    std::size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      // An unfinished head beyond 64 KiB is given up, so buf can't grow without end.
      if (buf.size() > 64 * 1024) return;
      if (!io.fill(buf)) return;
    }
    RecordedRequest req;
    req.peer = peer;
    req.received = std::chrono::steady_clock::now();
    std::string_view head(buf.data(), head_end);
    auto line_end = head.find("\r\n");
    std::string_view request_line = head.substr(0, line_end);
    auto sp1 = request_line.find(' ');
    auto sp2 = request_line.rfind(' ');
    // The target lies between the first and the last space, so at least two are needed. In "GET
    // /a?b=1 HTTP/1.1" they are at 3 and 10, which gives "/a?b=1".
    if (sp1 == std::string_view::npos || sp2 == sp1) return;
    req.method = std::string(request_line.substr(0, sp1));
    req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
    const std::string_view version = request_line.substr(sp2 + 1);
    auto q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    if (line_end != std::string_view::npos) {
      std::string_view rest = head.substr(line_end + 2);
      while (!rest.empty()) {
        auto e = rest.find("\r\n");
        auto line = rest.substr(0, e);
        if (auto colon = line.find(':'); colon != std::string_view::npos)
          req.headers.emplace_back(lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
        if (e == std::string_view::npos) break;
        rest.remove_prefix(e + 2);
      }
    }
    buf.erase(0, head_end + 4);

    // Body.
    const auto te = req.header("transfer-encoding");
    // Chunked coding takes precedence, so Content-Length is ignored when both are present.
    if (te && lower(*te).find("chunked") != std::string::npos) {
      if (!read_chunked(io, buf, req.body)) return;
    } else if (auto cl = req.header("content-length")) {
      auto len = parse_size(trim(*cl));
      if (!len) return;
      // buf may already hold the start of the next request; only the body's own bytes are taken
      // and removed.
      while (buf.size() < *len)
        if (!io.fill(buf)) return;
      req.body = buf.substr(0, *len);
      buf.erase(0, *len);
    }

    const auto conn_header = lower(req.header("connection").value_or(""));
    bool keep_alive = version == "HTTP/1.1" ? conn_header.find("close") == std::string::npos
                                            : conn_header.find("keep-alive") != std::string::npos;
    const bool head_only = req.method == "HEAD";
    Handler handler = find_handler(req.method, req.path);
    {
      // Recorded once the body is complete but before the handler runs, so wait_for_requests()
      // also sees requests whose handler blocks or throws, or whose reply is a fault.
      std::lock_guard lk(mu_);
      requests_.push_back(req);
      cv_.notify_all();
    }
    Reply reply;
    try {
      reply = handler(req);
    } catch (const std::exception& e) {
      // A throwing test handler must not take the process down with it.
      reply = Reply::text(500, std::string("fake server handler failed: ") + e.what() + "\n");
    }

    // The delay comes before the fault check, so a fault reply can be delayed too.
    if (reply.delay.count() > 0 && !pause(reply.delay)) return;
    using Fault = Reply::Fault;
    if (reply.fault == Fault::close_immediately) return;
    if (reply.fault == Fault::stall_before_status) {
      // Holds this thread and the open socket until stop(), so the client sees silence rather than
      // a close.
      wait_stop();
      return;
    }
    if (reply.stream) keep_alive = false;

    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
    if (!reply.content_type.empty()) out += "Content-Type: " + reply.content_type + "\r\n";
    for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
    // A plain stream gets neither length header, because its size isn't known; closing the
    // connection marks its end.
    if (reply.chunked) out += "Transfer-Encoding: chunked\r\n";
    else if (!reply.stream) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    out += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    if (!io.send_all(out)) return;

    if (reply.fault == Fault::stall_after_headers) {
      wait_stop();
      return;
    }
    // The headers describe the body a GET would get, but it must not follow: on a kept connection
    // the client would read it as the next response.
    if (head_only) {
      if (!keep_alive) return;
      continue;
    }
    if (reply.stream) {
      // The subscription starts after the headers are sent, so chunks published earlier are not
      // part of the reply.
      auto reader = reply.stream->subscribe();
      while (!stopping_) {
        auto chunk = reader.next(std::chrono::milliseconds(100));
        if (chunk.ended) break;
        if (chunk.data.empty()) {
          // With no data to send, a departed client would go unnoticed and keep the thread until
          // the feed ends or the server stops.
          if (io.peer_closed()) return;
          continue;
        }
        std::string piece = reply.chunked ? fmt_chunk(chunk.data) : std::move(chunk.data);
        if (!io.send_all(piece)) return;
      }
      // The zero-size chunk lets the client tell a proper end from a dropped connection.
      if (reply.chunked) io.send_all("0\r\n\r\n");
      return;
    }
    if (reply.fault == Fault::truncate_body) {
      // With Content-Length framing, a 10-byte body is announced as 10 and only 5 bytes are sent
      // before the close.
      io.send_all(std::string_view(reply.body).substr(0, reply.body.size() / 2));
      return;
    }
    // An empty body skips fmt_chunk(), whose output would itself be an end marker; a second one
    // would be left over in front of the next response.
    std::string body = reply.chunked ? (reply.body.empty() ? std::string() : fmt_chunk(reply.body)) + "0\r\n\r\n"
                                     : std::move(reply.body);
    if (!io.send_all(body)) return;
    if (!keep_alive) return;
  }
}

}  // namespace pelorin::test
