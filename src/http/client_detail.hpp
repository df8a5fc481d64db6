#pragma once
// Internals of the HTTP client, shared by client*.cpp and curl_*.cpp only.
#include <curl/curl.h>

#include <array>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "http/client.hpp"
#include "runtime/detail/context_gate.hpp"

namespace pelorin::http::detail {

namespace asio = boost::asio;
using Strand = asio::strand<Executor>;
using Clock = std::chrono::steady_clock;

class ClientCore;

// A body gathered whole. One buffer sized by the declared length when there is one, else
// fixed-size blocks joined once at the end: it never holds its bytes twice while it grows, and
// the pages of the buffer are mapped only a little ahead of what has arrived.
class GatherBuffer {
 public:
  // Sizes the buffer for a body of `n` bytes (the declared length, at most the cap).
  void expect(std::size_t n);
  void append(const std::uint8_t* data, std::size_t n);
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The whole body in one buffer; the blocks are freed as they are copied.
  std::vector<std::uint8_t> take();
  void clear();

 private:
  std::vector<std::uint8_t> main_;
  std::deque<std::vector<std::uint8_t>> blocks_;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;  // bytes of main_ whose pages are mapped
};

// One request in flight. Fields marked "strand" are touched only on the core's strand;
// fields marked "shared" only under `mutex_`.
class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  enum class Mode { whole, stream };

  Transfer(std::shared_ptr<ClientCore> core, Mode mode);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Builds the easy handle; runs on the caller's thread before the transfer is started.
  std::optional<ClientError> prepare(ClientRequest&& request);

  // Waits for the next notify(); false when the wait was cancelled.
  Task<bool> wait();
  void notify();

  // Consumer side (any thread).
  std::optional<ClientResponseHead> take_head_if_ready();
  bool finished() const;
  std::optional<ClientError> error() const;
  ClientResult<ClientResponse> take_response();
  // nullopt: nothing buffered yet and not finished.
  std::optional<ClientResult<std::optional<std::string>>> take_chunk();
  // Switches the body to gathering into one buffer (see ClientBodyStream::rest_bytes);
  // nullopt until the body has ended.
  std::optional<ClientResult<std::vector<std::uint8_t>>> take_rest(std::size_t cap);
  std::size_t buffered() const;
  // Marks the consumer gone and aborts the transfer if it still runs.
  void abandon();

  // Strand side.
  void on_started();
  void on_done(CURLcode code);
  void fail(ClientError error);  // aborts a running transfer with this error
  void resume();

  CURL* easy() const { return easy_; }

 private:
  friend class ClientCore;
  static std::size_t header_cb(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t write_cb(char* data, std::size_t size, std::size_t count, void* self);
  std::size_t on_header(std::string_view line);
  std::size_t on_body(const char* data, std::size_t size);
  void finish_head();
  void arm_idle_timer();
  void release_handle();
  void install_waiter(asio::any_completion_handler<void(boost::system::error_code)> handler, Executor executor);
  void cancel_waiter();
  // Under mutex_: the gathered bytes are dropped or handed over; the budget gets them back.
  void release_gathered_locked(bool keep_bytes);

  std::shared_ptr<ClientCore> core_;
  const Mode mode_;

  // Set up by prepare(), then strand.
  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  std::string url_;
  std::string request_body_;
  std::array<char, CURL_ERROR_SIZE> errbuf_{};
  std::optional<Duration> head_timeout_;
  bool head_timeout_is_request_ = false;  // head_timeout_ is the request's own, not the client's
  std::optional<Duration> idle_timeout_;
  std::size_t max_body_ = 0;
  std::size_t buffer_limit_ = 0;
  bool follows_redirects_ = false;

  // strand
  bool in_multi_ = false;
  bool head_final_ = false;
  int building_status_ = 0;
  std::vector<ClientHeaders::Field> building_fields_;
  std::string body_;
  std::optional<ClientError> abort_reason_;
  std::uint64_t received_ = 0;  // body bytes handed to us by curl
  Clock::time_point last_data_{};
  std::optional<asio::steady_timer> head_timer_;
  std::optional<asio::steady_timer> idle_timer_;

  // shared
  mutable std::mutex mutex_;
  bool head_ready_ = false;
  bool head_taken_ = false;
  ClientResponseHead head_;
  std::string whole_body_;
  std::deque<std::string> chunks_;
  std::size_t buffered_ = 0;
  // Set by take_rest(): the body goes into `gathered_`, and the consumer is woken at the end only.
  bool gathering_ = false;
  std::size_t gather_cap_ = 0;
  GatherBuffer gathered_;
  // What this body holds of `budget_` (only gathered bytes count).
  std::shared_ptr<BodyBudget> budget_;
  std::size_t budget_held_ = 0;
  std::optional<std::uint64_t> content_length_;
  bool paused_ = false;
  bool resume_queued_ = false;
  bool finished_ = false;
  bool abandoned_ = false;
  std::optional<ClientError> error_;
  // In an optional: this Boost's any_completion_handler move assignment recurses forever.
  std::optional<asio::any_completion_handler<void(boost::system::error_code)>> waiter_;
  Executor waiter_executor_;
  bool wake_pending_ = false;
};

// The shared pool behind every copy of a Client: one curl multi handle driven on a strand.
class ClientCore : public std::enable_shared_from_this<ClientCore> {
 public:
  ClientCore(Executor executor, ClientOptions options);
  ~ClientCore();
  ClientCore(const ClientCore&) = delete;
  ClientCore& operator=(const ClientCore&) = delete;

  // Sets the multi options; false when curl refuses them.
  std::optional<ClientError> init();

  // Any thread: hand a prepared transfer to the strand, abort it, or resume its paused body.
  void start(std::shared_ptr<Transfer> transfer);
  void abort(std::shared_ptr<Transfer> transfer, ClientError error);
  void resume(std::shared_ptr<Transfer> transfer);

  const ClientOptions& options() const { return options_; }
  const Strand& strand() const { return strand_; }
  std::size_t active() const { return active_.load(std::memory_order_relaxed); }

  // Strand only: detach a finished or aborted easy handle from the multi handle.
  void detach(Transfer& transfer);

 private:
  struct SocketWatch;
  static int socket_cb(CURL* easy, curl_socket_t fd, int what, void* self, void* socketp);
  static int timer_cb(CURLM* multi, long timeout_ms, void* self);
  int on_socket(curl_socket_t fd, int what);
  void on_timer(long timeout_ms);
  void arm_timer(Clock::time_point at);
  void on_timer_fired();
  void arm(const std::shared_ptr<SocketWatch>& watch, bool for_read);
  void socket_action(curl_socket_t fd, int events);
  void collect_done();

  const ClientOptions options_;
  Strand strand_;
  CURLM* multi_ = nullptr;
  // curl's one timeout. The wait on timer_ is moved only when curl wants to be woken earlier
  // than it is armed for; a later deadline is kept in `deadline_` and the early wake-up re-arms.
  asio::steady_timer timer_;
  std::uint64_t timer_generation_ = 0;
  std::optional<Clock::time_point> deadline_;
  std::optional<Clock::time_point> armed_for_;
  bool timeout_posted_ = false;
  std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>> sockets_;
  std::unordered_map<Transfer*, std::shared_ptr<Transfer>> transfers_;
  std::atomic<std::size_t> active_{0};
};

// Every core of one Client: the core on the executor it was created with, and one more for
// each of the runtime's single-threaded loops that issues requests. A request made on a loop
// is driven by that loop's core, so its socket waits, curl calls and the wake-ups of the
// waiting coroutine all stay on one thread.
//
// Ownership: the cores hold sockets and a timer of their loop's reactor, so a core must never
// be destroyed on another thread or after its loop. Copies of the client travel freely (a task
// on any loop may hold the last one), so the cores are not destroyed with this object: each is
// handed to its own strand and released there, or, once its loop has gone, left alone.
// Transfers hold their core too; they live on the loop that made them.
class ClientCores {
 public:
  explicit ClientCores(std::shared_ptr<ClientCore> main);
  ~ClientCores();
  ClientCores(const ClientCores&) = delete;
  ClientCores& operator=(const ClientCores&) = delete;

  // The core for a request made on `caller`.
  std::shared_ptr<ClientCore> for_caller(const Executor& caller);
  const ClientOptions& options() const { return main_.core->options(); }
  std::size_t active() const;

 private:
  struct Held {
    std::shared_ptr<ClientCore> core;
    std::shared_ptr<runtime::detail::ContextGate> gate;  // of its loop's context
  };
  static Held hold(std::shared_ptr<ClientCore> core);
  static void release_on_its_loop(Held held);

  Held main_;
  mutable std::mutex mutex_;
  std::unordered_map<const void*, Held> loops_;  // by loop context
};

ClientError client_error_from_curl(CURLcode code, const char* detail);

}  // namespace pelorin::http::detail
