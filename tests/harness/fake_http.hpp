#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "harness/wait.hpp"

namespace pelorin::test {

// Live bytes fanned out to any number of readers. A reader starts at the newest
// data, like a viewer joining a live stream; a reader that falls more than
// `keep_chunks` behind skips ahead.
class ByteFeed {
 public:
  explicit ByteFeed(std::size_t keep_chunks = 1024);
  void publish(std::string chunk);
  void close();
  bool closed() const;
  std::uint64_t published_bytes() const;

  struct Chunk {
    std::string data;  // empty with ended=false: nothing arrived within the timeout
    bool ended = false;
  };
  class Reader {
   public:
    Chunk next(Duration timeout);

   private:
    friend class ByteFeed;
    struct State;
    Reader(std::shared_ptr<State> s, std::uint64_t seq) : state_(std::move(s)), next_seq_(seq) {}
    std::shared_ptr<State> state_;
    std::uint64_t next_seq_;
  };
  Reader subscribe() const;

 private:
  std::shared_ptr<Reader::State> state_;
};

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;
  std::string query;   // without '?'
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
  std::string body;
  std::string peer;    // client address
  std::chrono::steady_clock::time_point received;

  std::optional<std::string> header(std::string_view name) const;
  nlohmann::json json() const;  // the body parsed; throws when it is not JSON
  // Value of one query parameter (not percent-decoded), nullopt when absent.
  std::optional<std::string> query_param(std::string_view name) const;
};

struct Reply {
  enum class Fault {
    none,
    close_immediately,    // drop the connection without answering
    stall_before_status,  // keep the connection open and never answer
    stall_after_headers,  // send status line and headers, then nothing
    truncate_body,        // announce the whole length, send half, close
  };
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // before anything is sent
  Fault fault = Fault::none;
  bool chunked = false;                // chunked transfer coding instead of Content-Length
  std::shared_ptr<ByteFeed> stream;    // endless body from this feed; the connection closes at its end

  static Reply json(int status, const nlohmann::json& body);
  static Reply text(int status, std::string body, std::string content_type = "text/plain");
  static Reply fault_reply(Fault fault);
};

using Handler = std::function<Reply(const RecordedRequest&)>;

// A small HTTP/1.1 server on its own threads for standing in for systems we don't
// own (token API, notification API) and for serving upstream media. It records
// every request and answers from scripted routes. Keep-alive is supported.
class FakeHttpServer {
 public:
  explicit FakeHttpServer(std::string bind_address = "127.0.0.1", std::uint16_t port = 0);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& address() const { return address_; }
  std::string base_url() const;                    // http://address:port
  std::string url(std::string_view path) const;    // base_url() + path

  // Routes match the exact path; a path ending in '*' matches the prefix before it.
  // Method "*" matches any method. Later routes win over earlier ones.
  void on(std::string method, std::string path, Reply reply);
  void on(std::string method, std::string path, Handler handler);
  // Replies in turn; the last one repeats.
  void on_sequence(std::string method, std::string path, std::vector<Reply> replies);
  void set_fallback(Handler handler);  // default: 404
  // Serves files below `dir` under the path prefix (GET and HEAD).
  void serve_directory(std::string prefix, std::filesystem::path dir);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(std::string_view path) const;
  std::size_t request_count() const;
  // Waits until at least `n` requests (to `path`, when given) have arrived.
  bool wait_for_requests(std::size_t n, Duration timeout, std::optional<std::string> path = std::nullopt) const;
  void clear_requests();
  std::size_t open_connections() const;

  // Closes the listener and every connection. Called by the destructor.
  void stop();

 private:
  struct Route {
    std::string method;
    std::string path;
    Handler handler;
  };
  struct Conn {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
    int fd;
  };
  void accept_loop();
  void serve(int fd, std::string peer);
  Handler find_handler(const std::string& method, const std::string& path) const;
  bool pause(std::chrono::milliseconds d) const;  // false when stopping
  void wait_stop() const;
  void reap(bool all);

  std::string address_;
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Route> routes_;
  Handler fallback_;
  std::vector<RecordedRequest> requests_;
  std::list<Conn> conns_;
  std::thread acceptor_;
};

std::string content_type_for(const std::filesystem::path& file);

}  // namespace pelorin::test
