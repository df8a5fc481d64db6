// HTTP/2 connections on nghttp2. All nghttp2 calls happen on the connection's strand.
// Reply data is never copied: DATA frames reference the body (NO_COPY) and go out in
// gather writes. Output per connection is bounded: frames are produced only after the
// previous write finished, up to a batch limit.
// Input per connection is bounded too: the flow-control windows are opened by hand, only
// for request body bytes that are kept, and only while the connection's buffered bodies
// stay under their cap.
#include <array>
#include <charconv>
#include <deque>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <nghttp2/nghttp2.h>
#include <spdlog/spdlog.h>

#include "http/server_detail.hpp"

namespace pelorin::http::detail {

namespace {

constexpr std::size_t write_batch_limit = 512 * 1024;
constexpr std::size_t stream_chunks_ahead = 2;
constexpr std::size_t kReadBuffer = 16384;

struct H2Stream {
  explicit H2Stream(std::int32_t i, const asio::any_io_executor& ex) : id(i), room_ev(ex) {}
  std::int32_t id;
  Request req;
  std::size_t header_bytes = 0;
  BodyTicket head_ticket;  // what its decoded headers hold of the server's count
  bool headers_too_large = false;
  bool headers_refused = false;  // the count had no room for them
  bool favoured = false;  // of a favoured pool: the long deadline, never a reason to close the connection
  bool body_too_large = false;
  bool body_refused = false;  // the pending-body budget had no room for it
  std::optional<std::size_t> body_limit;  // decided from the head once it is in
  std::optional<Response> early;  // answered from the head alone; its body is dropped
  BodyTicket ticket;  // what its body holds of the server's budget
  bool request_ended = false;  // END_STREAM received
  bool started = false;
  bool closed = false;
  Clock::time_point opened;    // its request's first frame
  Clock::time_point progress;  // last reply bytes framed, or when some became ready
  asio::cancellation_signal cancel;
  // Reply body: chunks not yet fully framed; read_* tracks what nghttp2 has been offered,
  // send_offset what went into DATA frames.
  std::deque<SharedBody> chunks;
  std::size_t read_index = 0;
  std::size_t read_offset = 0;
  std::size_t send_offset = 0;
  bool eof = false;
  bool deferred = false;
  ConnEvent room_ev;
};

// One piece of pending output: bytes in the batch arena, or a slice of a reply body.
struct OutPiece {
  std::size_t arena_offset = 0;
  std::size_t arena_length = 0;
  SharedBody ref;
};

template <class Stream>
class H2Connection : public std::enable_shared_from_this<H2Connection<Stream>> {
 public:
  H2Connection(ConnInfo info, Stream stream, std::string initial)
      : info_(std::move(info)),
        opts_(info_.shared->options),
        stream_(std::move(stream)),
        initial_(std::move(initial)),
        write_ev_(stream_.get_executor()),
        watch_timer_(stream_.get_executor()) {}

  ~H2Connection() {
    if (session_) nghttp2_session_del(session_);
  }

  static Task<void> run(std::shared_ptr<H2Connection> self) {
    auto ex = self->stream_.get_executor();
    self->footprint_ = BodyTicket(self->info_.shared, self->info_.slot, kNoPool);
    if (!self->footprint_.take(kH2Footprint)) co_return;
    if (!self->init_session()) co_return;
    std::weak_ptr<H2Connection> weak = self;
    if (!self->info_.shared->set_abort(*self->info_.slot, [weak, ex] {
          asio::post(ex, [weak] {
            if (auto s = weak.lock()) s->abort();
          });
        }))
      co_return;
    self->last_active_ = Clock::now();
    asio::co_spawn(ex, writer(self), asio::detached);
    asio::co_spawn(ex, watchdog(self), asio::detached);
    try {
      co_await self->reader();
    } catch (const std::exception& e) {
      spdlog::debug("{}: HTTP/2 connection ended: {}", self->opts_.name, e.what());
    }
    self->reading_done_ = true;
    self->cancel_all_streams();
    self->write_ev_.notify();
  }

 private:
  bool init_session() {
    nghttp2_session_callbacks* cb = nullptr;
    if (nghttp2_session_callbacks_new(&cb) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &H2Connection::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cb, &H2Connection::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &H2Connection::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &H2Connection::on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &H2Connection::on_stream_close);
    nghttp2_session_callbacks_set_send_data_callback(cb, &H2Connection::on_send_data);
    nghttp2_option* opt = nullptr;
    if (nghttp2_option_new(&opt) != 0) {
      nghttp2_session_callbacks_del(cb);
      return false;
    }
    // Windows reopen only for body bytes kept (see on_data_chunk).
    nghttp2_option_set_no_auto_window_update(opt, 1);
    int rv = nghttp2_session_server_new2(&session_, cb, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    if (rv != 0) return false;
    // One byte past the body limit is enough to tell that a body is too long.
    const auto window = static_cast<std::uint32_t>(
        std::min<std::size_t>(opts_.body_limit + 1, NGHTTP2_INITIAL_WINDOW_SIZE));
    std::array<nghttp2_settings_entry, 3> iv{{
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, opts_.h2_max_concurrent_streams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
         static_cast<std::uint32_t>(std::min<std::size_t>(opts_.header_limit, UINT32_MAX))},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, window},
    }};
    return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv.data(), iv.size()) == 0;
  }

  void abort() {
    boost::system::error_code ec;
    stream_.lowest_layer().close(ec);
  }

  void cancel_all_streams() {
    for (auto& [id, st] : streams_) mark_closed(st);
  }

  // The handler and pump of a closed stream are cancelled; posted so that no cancellation
  // handler runs inside an nghttp2 callback.
  void mark_closed(const std::shared_ptr<H2Stream>& st) {
    if (st->closed) return;
    st->closed = true;
    st->room_ev.notify();
    if (st->started)
      asio::post(stream_.get_executor(), [st] { st->cancel.emit(asio::cancellation_type::terminal); });
  }

  std::shared_ptr<H2Stream> find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  Task<void> reader() {
    if (!initial_.empty()) {
      if (!feed(reinterpret_cast<const std::uint8_t*>(initial_.data()), initial_.size())) co_return;
      initial_.clear();
    }
    // Plain: a connection waiting for input holds no read buffer (the wait comes first).
    // TLS: the stream may hold decrypted bytes a readiness wait would not see.
    std::unique_ptr<std::uint8_t[]> buf;
    for (;;) {
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) co_return;
      if constexpr (std::is_same_v<Stream, PlainStream>) {
        buf.reset();
        auto [wec] = co_await stream_.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
        if (wec) co_return;
      }
      if (!buf) buf = std::make_unique_for_overwrite<std::uint8_t[]>(kReadBuffer);
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buf.get(), kReadBuffer),
                                                      asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      if (!feed(buf.get(), n)) co_return;
    }
  }

  bool feed(const std::uint8_t* data, std::size_t n) {
    auto rv = nghttp2_session_mem_recv(session_, data, n);
    write_ev_.notify();
    if (rv < 0) {
      spdlog::debug("{}: HTTP/2 input refused: {}", opts_.name, nghttp2_strerror(static_cast<int>(rv)));
      return false;
    }
    return true;
  }

  static Task<void> writer(std::shared_ptr<H2Connection> self) {
    auto& s = *self;
    try {
      for (;;) {
        s.collect_output();
        if (s.failed_) break;
        if (s.out_.empty()) {
          if (s.reading_done_) break;
          if (!nghttp2_session_want_read(s.session_) && !nghttp2_session_want_write(s.session_)) break;
          co_await s.write_ev_.wait();
          continue;
        }
        s.buffers_.clear();
        for (const auto& p : s.out_) {
          if (p.arena_length) s.buffers_.emplace_back(s.arena_.data() + p.arena_offset, p.arena_length);
          else s.buffers_.emplace_back(p.ref.data(), p.ref.size());
        }
        s.write_started_ = Clock::now();
        s.writing_ = true;
        co_await asio::async_write(s.stream_, s.buffers_, asio::use_awaitable);
        s.writing_ = false;
      }
    } catch (const std::exception& e) {
      spdlog::debug("{}: HTTP/2 write ended: {}", s.opts_.name, e.what());
    }
    s.writing_ = false;
    s.done_ = true;
    s.abort();
    s.cancel_all_streams();
    s.watch_timer_.cancel();
  }

  void collect_output() {
    out_.clear();
    arena_.clear();
    batch_bytes_ = 0;
    while (batch_bytes_ < write_batch_limit) {
      const std::uint8_t* data = nullptr;
      auto n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        spdlog::debug("{}: HTTP/2 output failed: {}", opts_.name, nghttp2_strerror(static_cast<int>(n)));
        failed_ = true;
        return;
      }
      if (n == 0) break;
      append_arena(data, static_cast<std::size_t>(n));
    }
  }

  void append_arena(const void* data, std::size_t n) {
    std::size_t off = arena_.size();
    arena_.append(static_cast<const char*>(data), n);
    if (!out_.empty() && out_.back().arena_length && out_.back().arena_offset + out_.back().arena_length == off)
      out_.back().arena_length += n;
    else
      out_.push_back({off, n, {}});
    batch_bytes_ += n;
  }

  // Time limits that hold while streams are open: a request not complete within its
  // deadline, a reply whose peer keeps its window shut, a connection with nothing in
  // progress. Pings and window updates alone keep nothing alive.
  static Task<void> watchdog(std::shared_ptr<H2Connection> self) {
    auto& s = *self;
    auto period = watchdog_period(s.opts_);
    std::vector<std::int32_t> doomed;
    while (!s.done_) {
      s.watch_timer_.expires_after(period);
      co_await s.watch_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (s.done_) break;
      auto now = Clock::now();
      if (s.writing_ && now - s.write_started_ >= s.opts_.write_timeout) {
        spdlog::debug("{}: HTTP/2 write stalled; closing", s.opts_.name);
        s.abort();
        break;
      }
      bool busy = false;
      bool favoured_open = false;
      bool stranger_late = false;
      doomed.clear();
      for (const auto& [id, st] : s.streams_) {
        if (st->closed) continue;
        if (st->favoured) favoured_open = true;
        if (!st->request_ended && now - st->opened >= s.request_timeout_of(*st)) {
          doomed.push_back(id);
          if (!st->favoured && s.opts_.stranger_request_timeout.count() > 0) stranger_late = true;
        } else if (st->started) {
          busy = true;
          if (!st->chunks.empty() && now - st->progress >= s.opts_.write_timeout) doomed.push_back(id);
        }
      }
      // A stranger's request that did not arrive in time takes its connection with it,
      // unless a favoured request is under way there.
      if (stranger_late && !favoured_open) {
        spdlog::debug("{}: HTTP/2 request did not arrive in time; closing its connection", s.opts_.name);
        s.abort();
        break;
      }
      for (auto id : doomed) {
        spdlog::debug("{}: HTTP/2 stream {} timed out; resetting it", s.opts_.name, id);
        nghttp2_submit_rst_stream(s.session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      }
      if (!doomed.empty()) s.write_ev_.notify();
      if (!busy && doomed.empty() && now - s.last_active_ >= s.opts_.idle_timeout && !s.going_away_) {
        s.going_away_ = true;
        nghttp2_session_terminate_session(s.session_, NGHTTP2_NO_ERROR);
        s.write_ev_.notify();
      }
    }
  }

  std::chrono::milliseconds request_timeout_of(const H2Stream& st) const {
    if (st.favoured || opts_.stranger_request_timeout.count() == 0) return opts_.request_timeout;
    return std::min(opts_.stranger_request_timeout, opts_.request_timeout);
  }

  // Connection-level window for body bytes no longer held.
  void give_back_window(std::size_t n) {
    if (n > 0) nghttp2_session_consume_connection(session_, n);
  }

  // Body bytes of a stream that goes: what the cap held back is let through.
  void release_body(H2Stream& st) {
    buffered_ -= st.req.body.size();
    st.req.body.clear();
    st.req.body.shrink_to_fit();
    st.ticket.reset();
    const std::size_t room = buffered_ < opts_.h2_connection_body_limit ? opts_.h2_connection_body_limit - buffered_ : 0;
    const std::size_t pay = std::min(owed_, room);
    owed_ -= pay;
    give_back_window(pay);
  }

  // ---- nghttp2 callbacks ----

  static H2Connection& self_of(void* user) { return *static_cast<H2Connection*>(user); }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& s = self_of(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto st = std::make_shared<H2Stream>(frame->hd.stream_id, s.stream_.get_executor());
    st->req.peer = s.info_.peer;
    st->req.secure = s.info_.secure;
    st->req.http_version = 20;
    st->opened = s.last_active_ = Clock::now();
    st->head_ticket = BodyTicket(s.info_.shared, s.info_.slot, kNoPool);
    s.streams_.emplace(frame->hd.stream_id, std::move(st));
    s.info_.slot->stage = ConnStage::busy;
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    auto& s = self_of(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto st = s.find(frame->hd.stream_id);
    if (!st || st->headers_too_large || st->headers_refused) return 0;
    st->header_bytes += namelen + valuelen + 32;
    if (st->header_bytes > s.opts_.header_limit) {
      st->headers_too_large = true;
      return 0;
    }
    // What the decoded field will take is counted before it is kept (an indexed field
    // costs a byte on the wire and its whole text here).
    if (!st->head_ticket.take(namelen + valuelen + kHeaderFieldCost)) {
      st->headers_refused = true;
      st->req.headers = {};
      st->head_ticket.reset();
      return 0;
    }
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
      st->req.method = std::string(v);
    } else if (n == ":path") {
      auto q = v.find('?');
      st->req.path = std::string(v.substr(0, q));
      if (q != std::string_view::npos) st->req.query = std::string(v.substr(q + 1));
    } else if (n == ":authority") {
      st->req.headers.add("host", std::string(v));
    } else if (!n.empty() && n.front() == ':') {
      // :scheme, :protocol
    } else if (n == "cookie") {
      // Split cookie fields are one header again for HTTP/1.1 semantics.
      auto existing = std::ranges::find_if(st->req.headers, [](const HeaderField& f) { return f.name == "cookie"; });
      if (existing != st->req.headers.end()) {
        std::string merged = existing->value + "; " + std::string(v);
        st->req.headers.set("cookie", std::move(merged));
      } else {
        st->req.headers.add("cookie", std::string(v));
      }
    } else {
      st->req.headers.add(std::string(n), std::string(v));
    }
    return 0;
  }

  // Body bytes are kept up to the body limit; the stream's window reopens for each byte
  // kept, the connection's only while the connection's buffered bodies stay under their
  // cap. Bytes past the limit are dropped and the request answered with 413 at once; the
  // stream's window stays shut, so the rest of that body never comes, and the stream ends
  // when the client resets it or at the request's deadline. (No reset of our own after
  // the reply: some clients then drop the reply they already have.)
  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                           std::size_t len, void* user) {
    auto& s = self_of(user);
    s.last_active_ = Clock::now();
    auto st = s.find(stream_id);
    if (!st || st->body_too_large || st->body_refused || st->headers_too_large || st->headers_refused || st->early) {
      s.give_back_window(len);
      return 0;
    }
    if (st->req.body.size() + len > s.body_limit_of(*st)) {
      st->body_too_large = true;
      s.release_body(*st);
      s.give_back_window(len);
      if (!st->started) s.start(st);
      return 0;
    }
    if (!append_counted(st->req.body, reinterpret_cast<const char*>(data), len, st->ticket, s.declared_length(*st))) {
      st->body_refused = true;
      s.release_body(*st);
      s.give_back_window(len);
      if (!st->started) s.start(st);
      return 0;
    }
    s.buffered_ += len;
    nghttp2_session_consume_stream(s.session_, stream_id, len);
    if (s.buffered_ <= s.opts_.h2_connection_body_limit)
      s.give_back_window(len);
    else
      s.owed_ += len;
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& s = self_of(user);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto st = s.find(frame->hd.stream_id);
    if (!st) return 0;
    if (st->headers_refused) {
      if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) st->request_ended = true;
      if (!st->started) s.start(st);
      return 0;
    }
    if (frame->hd.type == NGHTTP2_HEADERS && !st->body_limit) {
      HeadVerdict verdict = judge_head(*s.info_.shared, st->req);
      st->body_limit = verdict.body_limit;
      if (verdict.answer) {
        st->early = std::move(verdict.answer);
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) st->request_ended = true;
        if (!st->started) s.start(st);
        return 0;
      }
      if (s.info_.shared->pool(verdict.pool).favoured) {
        s.info_.slot->favoured = true;
        st->favoured = true;
      }
      st->ticket = BodyTicket(s.info_.shared, s.info_.slot, verdict.pool);
    }
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
      st->request_ended = true;
      s.info_.slot->completed = true;
      if (!st->started) s.start(st);
    } else if (frame->hd.type == NGHTTP2_HEADERS && !st->started && s.declares_too_long_body(*st)) {
      st->body_too_large = true;
      s.start(st);
    }
    return 0;
  }

  std::size_t body_limit_of(const H2Stream& st) const { return st.body_limit ? *st.body_limit : opts_.body_limit; }

  // The content-length a stream's head gives, 0 when none or unreadable.
  std::size_t declared_length(const H2Stream& st) const {
    auto length = st.req.headers.get("content-length");
    std::size_t n = 0;
    if (!length || std::from_chars(length->data(), length->data() + length->size(), n).ec != std::errc()) return 0;
    return n;
  }

  bool declares_too_long_body(const H2Stream& st) const {
    auto length = st.req.headers.get("content-length");
    if (!length) return false;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
    return ec == std::errc::result_out_of_range || (ec == std::errc() && n > body_limit_of(st));
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user) {
    auto& s = self_of(user);
    auto it = s.streams_.find(stream_id);
    if (it == s.streams_.end()) return 0;
    s.mark_closed(it->second);
    s.release_body(*it->second);
    s.streams_.erase(it);
    s.last_active_ = Clock::now();
    if (s.streams_.empty()) s.info_.slot->stage = ConnStage::idle;
    return 0;
  }

  static int on_send_data(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd, std::size_t length,
                          nghttp2_data_source*, void* user) {
    auto& s = self_of(user);
    auto st = s.find(frame->hd.stream_id);
    if (!st) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    s.last_active_ = st->progress = Clock::now();
    s.append_arena(framehd, 9);
    while (length > 0 && !st->chunks.empty()) {
      const SharedBody& c = st->chunks.front();
      std::size_t n = std::min(length, c.size() - st->send_offset);
      s.out_.push_back({0, 0, c.slice(st->send_offset, n)});
      s.batch_bytes_ += n;
      st->send_offset += n;
      length -= n;
      if (st->send_offset == c.size()) {
        st->chunks.pop_front();
        st->send_offset = 0;
        if (st->read_index > 0) --st->read_index;
        st->room_ev.notify();
      }
    }
    return length == 0 ? 0 : NGHTTP2_ERR_CALLBACK_FAILURE;
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t stream_id, std::uint8_t*, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto& s = *static_cast<H2Connection*>(source->ptr);
    auto st = s.find(stream_id);
    if (!st) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    while (st->read_index < st->chunks.size()) {
      const SharedBody& c = st->chunks[st->read_index];
      std::size_t n = std::min(length, c.size() - st->read_offset);
      st->read_offset += n;
      if (st->read_offset == c.size()) {
        ++st->read_index;
        st->read_offset = 0;
      }
      if (n == 0) continue;
      *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
      if (st->eof && st->read_index == st->chunks.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    }
    if (st->eof) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    st->deferred = true;
    st->room_ev.notify();
    return NGHTTP2_ERR_DEFERRED;
  }

  // ---- request handling ----

  void start(const std::shared_ptr<H2Stream>& st) {
    st->started = true;
    auto self = this->shared_from_this();
    asio::co_spawn(stream_.get_executor(), handle(self, st),
                   asio::bind_cancellation_slot(st->cancel.slot(), asio::detached));
  }

  static Task<void> handle(std::shared_ptr<H2Connection> self, std::shared_ptr<H2Stream> st) {
    auto& s = *self;
    Response resp;
    if (st->headers_too_large) {
      resp = Response::text(431, "Request Header Fields Too Large\n");
    } else if (st->headers_refused) {
      resp = Response::text(503, "Service Unavailable\n");
    } else if (st->early) {
      resp = std::move(*st->early);
    } else if (st->body_refused) {
      resp = Response::text(503, "Service Unavailable\n");
    } else if (st->body_too_large) {
      resp = Response::text(413, "Payload Too Large\n");
    } else {
      try {
        resp = co_await s.info_.shared->service(st->req);
      } catch (const std::exception& e) {
        if (st->closed) co_return;
        spdlog::error("{}: handler for {} {} failed: {}", s.opts_.name, st->req.method, st->req.path, e.what());
        resp = internal_error_reply();
      }
    }
    if (st->closed || s.done_) co_return;
    bool head = st->req.method == "HEAD";
    bool no_body = head || resp.status < 200 || resp.status == 204 || resp.status == 304;

    std::vector<std::string> storage;  // name/value texts must stay valid until submitted
    std::vector<nghttp2_nv> nva;
    std::string status = std::to_string(resp.status);
    auto push = [&](std::string_view n, std::string_view v) {
      nva.push_back({const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(n.data())),
                     const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(v.data())), n.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    };
    storage.reserve(resp.headers.size() + 1);
    push(":status", status);
    for (const auto& f : resp.headers) {
      if (is_connection_managed_header(f.name)) continue;
      if (!header_fit_to_send(*s.info_.shared, f.name, f.value)) continue;
      std::string lower = f.name;
      for (auto& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      storage.push_back(std::move(lower));
      push(storage.back(), f.value);
    }
    std::string length_text;
    std::unique_ptr<BodySource> source;
    if (!resp.is_streamed()) {
      SharedBody& body = std::get<0>(resp.body);
      if (!(resp.status < 200 || resp.status == 204 || resp.status == 304)) {
        length_text = std::to_string(body.size());
        push("content-length", length_text);
      }
      if (!no_body && !body.empty()) {
        st->progress = Clock::now();
        st->chunks.push_back(std::move(body));
      }
      st->eof = true;
    } else {
      source = std::move(std::get<1>(resp.body));
    }

    int rv;
    if (no_body || (!source && st->chunks.empty())) {
      rv = nghttp2_submit_response(s.session_, st->id, nva.data(), nva.size(), nullptr);
      source.reset();
    } else {
      nghttp2_data_provider provider{};
      provider.source.ptr = &s;
      provider.read_callback = &H2Connection::read_body;
      rv = nghttp2_submit_response(s.session_, st->id, nva.data(), nva.size(), &provider);
    }
    if (rv != 0) {
      spdlog::debug("{}: HTTP/2 reply not submitted: {}", s.opts_.name, nghttp2_strerror(rv));
      co_return;
    }
    s.write_ev_.notify();
    if (!source) co_return;

    // Pump the streamed body, staying at most a couple of chunks ahead of the frames sent.
    try {
      for (;;) {
        while (!st->closed && st->chunks.size() - st->read_index >= stream_chunks_ahead) co_await st->room_ev.wait();
        if (st->closed || s.done_) co_return;
        auto chunk = co_await source->next();
        if (st->closed || s.done_) co_return;
        if (!chunk) {
          st->eof = true;
        } else if (!chunk->empty()) {
          if (st->chunks.empty()) st->progress = Clock::now();
          st->chunks.push_back(std::move(*chunk));
        }
        if (st->deferred) {
          st->deferred = false;
          nghttp2_session_resume_data(s.session_, st->id);
        }
        s.write_ev_.notify();
        if (st->eof) co_return;
      }
    } catch (const std::exception& e) {
      if (st->closed || s.done_) co_return;
      // The producer broke off: reset the stream so the client sees an incomplete body.
      spdlog::debug("{}: streamed body of {} ended early: {}", s.opts_.name, st->req.path, e.what());
      nghttp2_submit_rst_stream(s.session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_INTERNAL_ERROR);
      s.write_ev_.notify();
    }
  }

  ConnInfo info_;
  const ServerOptions& opts_;
  Stream stream_;
  BodyTicket footprint_;  // the connection's own state in its party's count
  std::string initial_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
  ConnEvent write_ev_;
  asio::steady_timer watch_timer_;
  std::string arena_;
  std::vector<OutPiece> out_;
  std::vector<asio::const_buffer> buffers_;
  std::size_t batch_bytes_ = 0;
  std::size_t buffered_ = 0;  // request body bytes held by open streams
  std::size_t owed_ = 0;      // connection window held back by the cap
  Clock::time_point last_active_{};
  Clock::time_point write_started_{};
  bool writing_ = false;
  bool reading_done_ = false;
  bool going_away_ = false;
  bool failed_ = false;
  bool done_ = false;
};

template <class Stream>
Task<void> serve(ConnInfo info, Stream stream, std::string initial) {
  auto conn = std::make_shared<H2Connection<Stream>>(std::move(info), std::move(stream), std::move(initial));
  co_await H2Connection<Stream>::run(std::move(conn));
}

}  // namespace

Task<void> serve_h2(ConnInfo info, PlainStream stream, std::string initial) {
  return serve(std::move(info), std::move(stream), std::move(initial));
}

Task<void> serve_h2(ConnInfo info, TlsStream stream, std::string initial) {
  return serve(std::move(info), std::move(stream), std::move(initial));
}

}  // namespace pelorin::http::detail
