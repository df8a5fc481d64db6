// The curl multi handle driven by Asio: curl tells us which sockets to watch and when to wake
// it; every call into curl happens on one strand, so any number of transfers share the runtime.
#include <boost/asio/post.hpp>
#include <spdlog/spdlog.h>

#include "http/client_detail.hpp"

namespace pelorin::http::detail {

struct ClientCore::SocketWatch {
  SocketWatch(const Strand& strand, curl_socket_t fd) : descriptor(strand), fd(fd) {}
  asio::posix::stream_descriptor descriptor;
  curl_socket_t fd;
  int what = 0;
  bool read_armed = false;
  bool write_armed = false;
  bool removed = false;
  std::uint64_t generation = 0;
};

ClientCore::ClientCore(Executor executor, ClientOptions options)
    : options_(std::move(options)), strand_(asio::make_strand(executor)), timer_(strand_) {}

ClientCore::~ClientCore() {
  // Transfers hold the core alive, so none is left here; only pooled connections remain.
  if (multi_) curl_multi_cleanup(multi_);
  for (auto& [fd, watch] : sockets_) {
    watch->removed = true;
    watch->descriptor.release();  // curl owns the descriptor
  }
}

std::optional<ClientError> ClientCore::init() {
  multi_ = curl_multi_init();
  if (!multi_) return ClientError{ClientErrorKind::internal, "curl_multi_init failed"};
  auto check = [](CURLMcode rc) { return rc == CURLM_OK; };
  bool ok = check(curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &ClientCore::socket_cb)) &&
            check(curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this)) &&
            check(curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &ClientCore::timer_cb)) &&
            check(curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this)) &&
            check(curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS,
                                    static_cast<long>(options_.max_idle_connections))) &&
            check(curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS,
                                    static_cast<long>(options_.max_host_connections))) &&
            check(curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS,
                                    static_cast<long>(options_.max_connections)));
  if (!ok) return ClientError{ClientErrorKind::internal, "curl refused the connection pool options"};
  return std::nullopt;
}

void ClientCore::start(std::shared_ptr<Transfer> transfer) {
  asio::post(strand_, [self = shared_from_this(), transfer = std::move(transfer)] {
    self->transfers_.emplace(transfer.get(), transfer);
    self->active_.fetch_add(1, std::memory_order_relaxed);
    if (CURLMcode rc = curl_multi_add_handle(self->multi_, transfer->easy()); rc != CURLM_OK) {
      self->transfers_.erase(transfer.get());
      self->active_.fetch_sub(1, std::memory_order_relaxed);
      transfer->fail(ClientError{ClientErrorKind::internal,
                                 fmt::format("cannot start request: {}", curl_multi_strerror(rc))});
      return;
    }
    transfer->on_started();
  });
}

void ClientCore::abort(std::shared_ptr<Transfer> transfer, ClientError error) {
  asio::post(strand_, [transfer = std::move(transfer), error = std::move(error)]() mutable {
    transfer->fail(std::move(error));
  });
}

void ClientCore::resume(std::shared_ptr<Transfer> transfer) {
  asio::post(strand_, [transfer = std::move(transfer)] { transfer->resume(); });
}

void ClientCore::detach(Transfer& transfer) {
  auto it = transfers_.find(&transfer);
  if (it == transfers_.end()) return;
  curl_multi_remove_handle(multi_, transfer.easy());
  auto keep = std::move(it->second);  // the erase must not destroy the transfer under our feet
  transfers_.erase(it);
  active_.fetch_sub(1, std::memory_order_relaxed);
}

int ClientCore::socket_cb(CURL*, curl_socket_t fd, int what, void* self, void*) {
  return static_cast<ClientCore*>(self)->on_socket(fd, what);
}

int ClientCore::timer_cb(CURLM*, long timeout_ms, void* self) {
  static_cast<ClientCore*>(self)->on_timer(timeout_ms);
  return 0;
}

int ClientCore::on_socket(curl_socket_t fd, int what) {
  if (what == CURL_POLL_REMOVE) {
    // curl reports removal before it closes a socket, so the descriptor is still open here.
    if (auto it = sockets_.find(fd); it != sockets_.end()) {
      it->second->removed = true;
      it->second->descriptor.release();
      sockets_.erase(it);
    }
    return 0;
  }
  auto& watch = sockets_[fd];
  if (!watch) {
    watch = std::make_shared<SocketWatch>(strand_, fd);
    boost::system::error_code ec;
    watch->descriptor.assign(fd, ec);
    if (ec) {
      spdlog::error("HTTP client cannot watch socket {}: {}", fd, ec.message());
      sockets_.erase(fd);
      return -1;
    }
  }
  watch->what = what;
  bool want_read = what & CURL_POLL_IN;
  bool want_write = what & CURL_POLL_OUT;
  if ((watch->read_armed && !want_read) || (watch->write_armed && !want_write)) {
    ++watch->generation;  // outstanding waits become stale
    watch->read_armed = watch->write_armed = false;
    boost::system::error_code ignored;
    watch->descriptor.cancel(ignored);
  }
  if (want_read && !watch->read_armed) arm(watch, true);
  if (want_write && !watch->write_armed) arm(watch, false);
  return 0;
}

void ClientCore::arm(const std::shared_ptr<SocketWatch>& watch, bool for_read) {
  (for_read ? watch->read_armed : watch->write_armed) = true;
  auto generation = watch->generation;
  auto kind = for_read ? asio::posix::stream_descriptor::wait_read
                       : asio::posix::stream_descriptor::wait_write;
  watch->descriptor.async_wait(
      kind, [weak = weak_from_this(), watch, generation, for_read](boost::system::error_code ec) {
        auto self = weak.lock();
        if (!self || watch->removed || watch->generation != generation) return;
        (for_read ? watch->read_armed : watch->write_armed) = false;
        int events = ec ? CURL_CSELECT_ERR : (for_read ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
        self->socket_action(watch->fd, events);
        // curl may have changed or dropped its interest in this socket meanwhile.
        if (watch->removed) return;
        bool wanted = watch->what & (for_read ? CURL_POLL_IN : CURL_POLL_OUT);
        bool armed = for_read ? watch->read_armed : watch->write_armed;
        if (wanted && !armed) self->arm(watch, for_read);
      });
}

void ClientCore::on_timer(long timeout_ms) {
  // curl calls this on most of its steps, often with the same or a later deadline; moving the
  // Asio timer each time would cancel and re-queue a wait (and reprogram the reactor's timer)
  // per call.
  if (timeout_ms < 0) {
    deadline_.reset();
    return;
  }
  if (timeout_ms == 0) {
    // "Now": run curl's timeout step right after this callback, once however often it asks.
    deadline_.reset();
    if (timeout_posted_) return;
    timeout_posted_ = true;
    asio::post(strand_, [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      self->timeout_posted_ = false;
      self->socket_action(CURL_SOCKET_TIMEOUT, 0);
    });
    return;
  }
  const auto at = Clock::now() + std::chrono::milliseconds(timeout_ms);
  deadline_ = at;
  if (!armed_for_ || *armed_for_ > at) arm_timer(at);
}

void ClientCore::arm_timer(Clock::time_point at) {
  armed_for_ = at;
  timer_.expires_at(at);  // cancels a wait that is still armed for a later time
  timer_.async_wait([weak = weak_from_this(), generation = ++timer_generation_](boost::system::error_code ec) {
    auto self = weak.lock();
    if (!self || ec || self->timer_generation_ != generation) return;
    self->armed_for_.reset();
    self->on_timer_fired();
  });
}

void ClientCore::on_timer_fired() {
  if (!deadline_) return;  // curl dropped its timeout meanwhile
  if (*deadline_ > Clock::now()) {
    arm_timer(*deadline_);  // curl moved it later while we waited
    return;
  }
  deadline_.reset();
  socket_action(CURL_SOCKET_TIMEOUT, 0);
}

void ClientCore::socket_action(curl_socket_t fd, int events) {
  int running = 0;
  if (CURLMcode rc = curl_multi_socket_action(multi_, fd, events, &running); rc != CURLM_OK) {
    spdlog::error("HTTP client: curl_multi_socket_action failed: {}", curl_multi_strerror(rc));
  }
  collect_done();
}

void ClientCore::collect_done() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    Transfer* raw = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
    CURLcode code = msg->data.result;
    auto it = transfers_.find(raw);
    if (it == transfers_.end()) continue;
    auto transfer = it->second;
    transfer->on_done(code);
  }
}

}  // namespace pelorin::http::detail
