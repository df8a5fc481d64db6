// HTTP/1.1 connections: Beast parses requests from a buffer that a reader keeps filling,
// so the end of the connection is seen (and the handler cancelled) while a handler runs
// or a streamed body waits for data.
//
// Who holds a connection, all on its one executor:
// - Plain: its reader is plain callbacks (a readiness wait on the socket, then reads until
//   it is empty). Bytes that come while no serving task runs start one; the task ends
//   when a reply leaves nothing to read, and the connection is parked: the wait holds it
//   alone, with no task, timer or request state, and the server's sweep closes it at its
//   idle time-out (ConnSlot::parked_until). The serving state (waits, watchdog) lives
//   only while a task serves; a new task starts only after the last one's completion ran.
// - TLS: a reader task and one serving task for the connection's whole life.
// - Whoever ends it (the peer's end, a time-out, a failure, the server's abort) closes
//   the socket; finish() runs once no task serves, and the object goes with the last wait.
#include <array>
#include <cstring>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <spdlog/spdlog.h>

#include "http/server_detail.hpp"
#include "runtime/allocator.hpp"

namespace pelorin::http::detail {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view continue_line = "HTTP/1.1 100 Continue\r\n\r\n";

template <class Stream>
constexpr bool is_tls = std::is_same_v<Stream, TlsStream>;

bool status_has_no_body(unsigned status) { return status < 200 || status == 204 || status == 304; }

// What one read asks for: requests that matter here are a few hundred bytes.
constexpr std::size_t kReadChunk = 4096;
// What a request's state takes beside its body, about: its read buffer, parser, request,
// reply and the frames of its task.
constexpr std::size_t kRequestFootprint = 8 * 1024;

// A request body kept as a string whose memory is counted as bytes arrive (a head's
// declared length reserves nothing). Past its budget a put fails with not_enough_memory.
struct CountedBody {
  struct value_type {
    std::string text;
    BodyTicket* ticket = nullptr;  // the connection's, for the request being read
    std::size_t declared = 0;      // Content-Length, 0 when none
  };
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>& length, boost::system::error_code& ec) {
      body_.declared = length ? static_cast<std::size_t>(std::min<std::uint64_t>(*length, SIZE_MAX)) : 0;
      ec = {};
    }
    template <class Buffers>
    std::size_t put(const Buffers& buffers, boost::system::error_code& ec) {
      std::size_t n = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        BodyTicket none;
        if (!append_counted(body_.text, static_cast<const char*>(b.data()), b.size(),
                            body_.ticket ? *body_.ticket : none, body_.declared)) {
          ec = boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
          return n;
        }
        n += b.size();
      }
      ec = {};
      return n;
    }
    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using RequestParser = bhttp::request_parser<CountedBody>;
using RequestMessage = bhttp::request<CountedBody>;

template <class Stream>
class H1Connection : public std::enable_shared_from_this<H1Connection<Stream>> {
 public:
  H1Connection(ConnInfo info, Stream stream, std::string initial)
      : info_(std::move(info)),
        opts_(info_.shared->options),
        stream_(std::move(stream)) {
    if constexpr (is_tls<Stream>) waits_ = std::make_unique<Waits>(stream_.get_executor());
    read_ahead_limit_ = opts_.header_limit + kReadChunk;
    if (!initial.empty()) {
      auto b = in_.prepare(initial.size());
      std::memcpy(b.data(), initial.data(), initial.size());
      in_.commit(initial.size());
    }
  }

  // TLS: a reader task and one serving task for the connection's whole life.
  static Task<void> run(std::shared_ptr<H1Connection> self) {
    auto ex = self->stream_.get_executor();
    if (!set_abort(self)) co_return;
    asio::co_spawn(ex, reader(self), asio::detached);
    watch(self);
    try {
      // Requests are served under a cancellation slot of the connection's own: the reader
      // cancels a running handler through it when the client goes away.
      co_await asio::co_spawn(ex, self->serve(),
                              asio::bind_cancellation_slot(self->handler_cancel_.slot(), asio::use_awaitable));
    } catch (const std::exception& e) {
      log_end(*self, e);
    }
    self->finish();
  }

  // Plain: a held connection keeps no task at all, only its object and a readiness wait
  // on its socket. Bytes that arrive start a serving task, which ends when a reply leaves
  // nothing more to read.
  static void start(std::shared_ptr<H1Connection> self) {
    if (!set_abort(self)) {
      self->finish();
      return;
    }
    boost::system::error_code ec;
    self->stream_.non_blocking(true, ec);
    if (ec) {
      self->finish();
      return;
    }
    if (self->in_.size() > 0)
      self->start_session();
    else
      self->park();
    self->on_readable();
  }

 private:
  // The closer keeps only a weak pointer, small enough to live inside its function
  // object: a held connection pays no allocation for it. Called from any thread.
  static bool set_abort(const std::shared_ptr<H1Connection>& self) {
    std::weak_ptr<H1Connection> weak = self;
    return self->info_.shared->set_abort(*self->info_.slot, [weak] {
      if (auto s = weak.lock()) asio::post(s->stream_.get_executor(), [weak] {
          if (auto c = weak.lock()) c->abort();
        });
    });
  }

  static void log_end(const H1Connection& c, const std::exception& e) {
    if (auto* se = dynamic_cast<const boost::system::system_error*>(&e))
      spdlog::debug("{}: HTTP/1.1 connection ended: {}", c.opts_.name, se->code().message());
    else
      spdlog::debug("{}: HTTP/1.1 connection failed: {}", c.opts_.name, e.what());
  }

  void abort() {
    boost::system::error_code ec;
    stream_.lowest_layer().close(ec);
  }

  void finish() {
    done_ = true;
    abort();
    info_.slot->parked_until = 0;
    if (waits_) {
      waits_->watch.cancel();
      waits_->room.notify();
    }
  }

  // Input was consumed: a reader that stopped at the read-ahead bound goes on.
  void room_freed() {
    if constexpr (is_tls<Stream>) {
      waits_->room.notify();
    } else if (reader_paused_) {
      reader_paused_ = false;
      asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->on_readable(); });
    }
  }

  // The end of the connection's input: a running handler is cancelled (as with a race
  // against the peer per request, without a task and a timer per request).
  void on_peer_closed() {
    peer_closed_ = true;
    if (waits_) {
      waits_->data.notify();
      waits_->closed.notify();
    }
    if (in_handler_) handler_cancel_.emit(asio::cancellation_type::terminal);
    if constexpr (!is_tls<Stream>) {
      if (!serving_) finish();
    }
  }

  // Plain: reads until the socket is empty, straight into `in_` with nothing waiting
  // between prepare and commit, then waits for readiness; an idle connection holds no
  // read buffer. Runs as plain callbacks, so a held connection keeps no frame for it.
  void on_readable() {
    for (;;) {
      if (done_ || peer_closed_) return;
      if (!discard_input_ && in_.size() >= read_ahead_limit_) {
        reader_paused_ = true;  // room_freed() goes on
        return;
      }
      boost::system::error_code ec;
      const std::size_t n = stream_.read_some(in_.prepare(kReadChunk), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        if (in_.size() == 0) in_.shrink_to_fit();
        stream_.async_wait(tcp::socket::wait_read, [self = this->shared_from_this()](const boost::system::error_code& e) {
          if (self->done_) return;
          if (e)
            self->on_peer_closed();
          else
            self->on_readable();
        });
        return;
      }
      if (ec) {
        on_peer_closed();
        return;
      }
      if (discard_input_) continue;
      in_.commit(n);
      if (waits_) waits_->data.notify();
      if (!serving_) start_session();
    }
  }

  // Plain: a serving task for the bytes that came. Sessions follow one another: the next
  // starts only after the last one's completion ran (they share handler_cancel_'s slot).
  void start_session() {
    serving_ = true;
    info_.slot->parked_until = 0;
    if (!waits_) {
      waits_ = std::make_unique<Waits>(stream_.get_executor());
      watch(this->shared_from_this());
    }
    auto self = this->shared_from_this();
    auto ex = stream_.get_executor();
    asio::co_spawn(ex, serve(),
                   asio::bind_cancellation_slot(handler_cancel_.slot(), [self, ex](std::exception_ptr e, bool parked) {
                     asio::post(ex, [self, e, parked] { self->session_ended(e, parked); });
                   }));
  }

  void session_ended(std::exception_ptr e, bool parked) {
    serving_ = false;
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        log_end(*this, x);
      } catch (...) {
      }
    }
    if (e || !parked || peer_closed_ || done_) {
      finish();
      return;
    }
    if (in_.size() > 0) {
      start_session();  // came while the last one ended
      return;
    }
    park();
    // Nothing waits while parked: neither these (the watchdog goes with them) nor the
    // ended task's cancellation handler.
    waits_.reset();
    handler_cancel_.slot().clear();
    // What the request held (parser, buffers, frames) is free now, scattered between the
    // connections that stay: counted, so that the server's trim gives it back.
    runtime::note_freed(kRequestFootprint);
  }

  // TLS: decrypts into a buffer of its own, kept while it has a reader.
  static Task<void> reader(std::shared_ptr<H1Connection> self) {
    auto& s = *self;
    for (;;) {
      while (!s.done_ && !s.discard_input_ && s.in_.size() >= s.read_ahead_limit_) co_await s.waits_->room.wait();
      if (s.done_) break;
      if (!s.tls_buf_) s.tls_buf_ = std::make_unique<std::array<char, kReadChunk>>();
      auto [ec, n] = co_await s.stream_.async_read_some(asio::buffer(*s.tls_buf_), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      if (s.discard_input_) continue;
      auto b = s.in_.prepare(n);
      std::memcpy(b.data(), s.tls_buf_->data(), n);
      s.in_.commit(n);
      s.waits_->data.notify();
    }
    s.on_peer_closed();
  }

  // Plain, between requests: the server's sweep closes it once the idle time-out passed.
  void park() {
    const auto until = Clock::now() + opts_.idle_timeout;
    info_.slot->parked_until = std::max<Clock::rep>(until.time_since_epoch().count(), 1);
  }

  // Time-outs while a request is served (TLS: for good), checked by a plain timer callback
  // (no task of its own). The timer goes with the serving state; a wait it cancelled or
  // one of an earlier session's timer finds another or none and stops.
  static void watch(std::shared_ptr<H1Connection> self) {
    Waits* w = self->waits_.get();
    w->watch.expires_after(watchdog_period(self->opts_));
    w->watch.async_wait([self = std::move(self), w](const boost::system::error_code& ec) mutable {
      if (self->done_ || ec || self->waits_.get() != w) return;
      if (Clock::now() >= self->deadline_) {
        spdlog::debug("{}: closing HTTP/1.1 connection after its time-out", self->opts_.name);
        self->abort();
        return;
      }
      watch(std::move(self));
    });
  }

  // Ends quietly when cancelled: it loses the race against nearly every handler.
  Task<void> wait_peer_closed() {
    bool cancelled = false;
    while (!peer_closed_ && !cancelled) {
      const ConnEvent::Wake woke = co_await waits_->closed.wait_for();
      cancelled = woke == ConnEvent::Wake::cancelled;
    }
    co_return;
  }

  // A write within a request (100 Continue) keeps the request's deadline when that is sooner.
  template <class Buffers>
  Task<void> write(const Buffers& buffers) {
    const auto outer = deadline_;
    deadline_ = std::min(outer, Clock::now() + opts_.write_timeout);
    co_await asio::async_write(stream_, buffers, asio::use_awaitable);
    deadline_ = outer;
  }

  static unsigned status_for(const boost::system::error_code& ec) {
    if (ec == boost::system::errc::not_enough_memory) return 503;
    if (ec == bhttp::error::header_limit) return 431;
    if (ec == bhttp::error::body_limit) return 413;
    return 400;
  }

  // The body's framing must be one we read exactly: Transfer-Encoding ends in "chunked"
  // (else its length is unknown and the rest of the stream would be misread as requests),
  // and no other coding is applied, as none is decoded here.
  static std::optional<std::pair<unsigned, std::string>> check_framing(const RequestMessage& m) {
    std::vector<std::string_view> codings;
    auto [first, last] = m.equal_range(bhttp::field::transfer_encoding);
    for (auto it = first; it != last; ++it) {
      std::string_view v = it->value();
      while (!v.empty()) {
        auto comma = v.find(',');
        std::string_view item = v.substr(0, comma);
        v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (!item.empty()) codings.push_back(item);
      }
    }
    if (codings.empty()) {
      if (m.count(bhttp::field::transfer_encoding) == 0) return std::nullopt;
      return std::pair{400u, std::string("empty Transfer-Encoding")};
    }
    if (!beast::iequals(codings.back(), "chunked"))
      return std::pair{400u, std::string("Transfer-Encoding does not end in chunked")};
    if (codings.size() > 1) return std::pair{501u, std::string("unsupported transfer coding")};
    return std::nullopt;
  }

  // The request line and header fields as a Request without body.
  void fill_head(Request& req, const RequestMessage& message) const {
    req.method = std::string(message.method_string());
    std::string_view target = message.target();
    auto q = target.find('?');
    req.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
    req.headers.reserve(static_cast<std::size_t>(std::distance(message.begin(), message.end())));
    for (const auto& f : message) req.headers.add(std::string(f.name_string()), std::string(f.value()));
    req.peer = info_.peer;
    req.secure = info_.secure;
    req.http_version = static_cast<int>(message.version());
  }

  std::chrono::milliseconds stranger_timeout() const {
    return opts_.stranger_request_timeout.count() > 0 ? std::min(opts_.stranger_request_timeout, opts_.request_timeout)
                                                      : opts_.request_timeout;
  }

  // The memory a parsed head takes: the parser's fields and the request's copy of them.
  static std::size_t decoded_head_size(const RequestMessage& m) {
    std::size_t n = 2 * (m.target().size() + m.method_string().size()) + kHeaderFieldCost;
    for (const auto& f : m) n += 2 * (f.name_string().size() + f.value().size() + kHeaderFieldCost);
    return n;
  }

  // Decided once the head is in, before any body byte is taken: an answer from the head
  // alone, or the body this request may send and the pool that counts it as it arrives.
  // nullopt when it may go on, else the refusal's status and reason (or `early` is set).
  std::optional<std::pair<unsigned, std::string>> admit_body(RequestParser& parser, BodyTicket& ticket,
                                                            std::optional<Response>& early, bool& favoured) {
    const ServerOptions& o = opts_;
    HeadVerdict verdict;
    verdict.body_limit = o.body_limit;
    if (o.body_limit_for || o.body_pool_for || o.answer_head) {
      Request head;
      fill_head(head, parser.get());
      verdict = judge_head(*info_.shared, head);
      if (verdict.answer) {
        early = std::move(verdict.answer);
        return std::nullopt;
      }
    }
    if (info_.shared->pool(verdict.pool).favoured) {
      info_.slot->favoured = true;
      favoured = true;
    }
    const auto declared = parser.content_length();
    if (declared && *declared > verdict.body_limit)
      return std::pair{413u, std::string("body larger than this request may send")};
    parser.body_limit(verdict.body_limit);
    ticket = BodyTicket(info_.shared, info_.slot, verdict.pool);
    parser.get().body().ticket = &ticket;
    return std::nullopt;
  }

  // Between requests a connection keeps no buffer, parser, request or reply (serve_one
  // holds those while a request lasts). Plain: returns true when a reply left nothing to
  // read and the connection goes on, parked, without this task; false when it ends.
  Task<bool> serve() {
    for (;;) {
      if (in_.size() == 0) in_.shrink_to_fit();
      info_.slot->stage = served_ ? ConnStage::idle : ConnStage::fresh;
      deadline_ = Clock::now() + opts_.idle_timeout;
      if constexpr (is_tls<Stream>) {
        while (in_.size() == 0) {
          if (peer_closed_) co_return false;
          co_await waits_->data.wait();
        }
      } else if (in_.size() == 0) {
        co_return !peer_closed_;
      }
      const bool more = co_await serve_one();
      if (!more) co_return false;
    }
  }

  // One request from its first byte to its reply. Returns whether the connection
  // carries another.
  Task<bool> serve_one() {
    {  // the request's state ends here, before the next one is waited for
      // Declared before the parser: the body it points at must not outlive it. The
      // decoded head is counted for as long as the request lasts.
      BodyTicket head_ticket(info_.shared, info_.slot, kNoPool);
      BodyTicket body_ticket;
      RequestParser parser;
      parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(opts_.header_limit, UINT32_MAX)));
      parser.body_limit(opts_.body_limit);
      parser.eager(false);
      info_.slot->stage = ConnStage::reading;
      // One deadline for the whole request, head and body: trickling never extends it.
      // A stranger's is short; a favoured request's is known once its head is in.
      const auto first_byte = Clock::now();
      deadline_ = first_byte + stranger_timeout();
      bool header_checked = false;
      // A refused request lingers until its client has read the refusal: what its body
      // held goes back first.
      auto drop_body = [&] {
        std::string().swap(parser.get().body().text);
        body_ticket.reset();
      };
      for (;;) {
        if (in_.size() > 0) {
          boost::system::error_code ec;
          std::size_t n = parser.put(in_.data(), ec);
          in_.consume(n);
          if (n > 0) room_freed();
          if (ec == bhttp::error::need_more) {
            ec = {};
            // The head is bounded by its own limit; what else must arrive whole (a chunk
            // header with its extensions, the trailer) can never complete past the read-ahead.
            if (n == 0 && in_.size() >= read_ahead_limit_) {
              drop_body();
              co_await refuse_request(400, "chunk header or trailer too large");
              co_return false;
            }
          }
          if (ec) {
            drop_body();
            co_await refuse_request(status_for(ec), ec.message());
            co_return false;
          }
          if (parser.is_header_done() && !header_checked) {
            header_checked = true;
            if (auto refusal = check_framing(parser.get())) {
              co_await refuse_request(refusal->first, refusal->second);
              co_return false;
            }
            info_.slot->stage = ConnStage::busy;
            if (!head_ticket.take(decoded_head_size(parser.get()))) {
              co_await refuse_request(503, "no room for the request head");
              co_return false;
            }
            std::optional<Response> early;
            bool favoured = false;
            if (auto refusal = admit_body(parser, body_ticket, early, favoured)) {
              co_await refuse_request(refusal->first, refusal->second);
              co_return false;
            }
            if (favoured) deadline_ = first_byte + opts_.request_timeout;
            if (early) {
              co_await answer_early(parser.get(), *early);
              co_return false;
            }
            parser.eager(true);
            const auto& m = parser.get();
            if (m.version() >= 11 && beast::iequals(m[bhttp::field::expect], "100-continue") && !parser.is_done())
              co_await write(asio::buffer(continue_line));
          }
          if (parser.is_done()) break;
          if (n > 0 && in_.size() > 0) continue;
        }
        if (peer_closed_) co_return false;
        co_await waits_->data.wait();
      }

      info_.slot->completed = true;
      auto message = parser.release();
      Request req;
      fill_head(req, message);
      req.body = std::move(message.body().text);
      message.body().ticket = nullptr;
      bool keep = message.keep_alive();
      served_ = true;

      deadline_ = Clock::time_point::max();
      Response resp = co_await call_handler(req);
      if (peer_closed_) co_return false;
      keep = co_await send_response(req, resp, keep) && keep;
      if (!keep || peer_closed_) {
        co_await graceful_close();
        co_return false;
      }
    }
    co_return true;
  }

  // Runs in serve()'s own task: the reader cancels it (see handler_cancel_) when the client goes.
  Task<Response> call_handler(const Request& req) {
    if (peer_closed_) co_return internal_error_reply();
    try {
      in_handler_ = true;
      Response r = co_await info_.shared->service(req);
      in_handler_ = false;
      co_return r;
    } catch (const std::exception& e) {
      in_handler_ = false;
      if (!peer_closed_) spdlog::error("{}: handler for {} {} failed: {}", opts_.name, req.method, req.path, e.what());
    }
    co_return internal_error_reply();
  }

  // Beast drops a redundant "Connection: keep-alive" on HTTP/1.1; a handler that asks for
  // it gets it back once the connection really stays open.
  template <class Message>
  static void set_keep_alive(const Response& resp, Message& m, bool keep) {
    m.keep_alive(keep);
    if (!keep) return;
    for (const auto& f : resp.headers)
      if (iequals(f.name, "connection") && iequals(f.value, "keep-alive")) {
        m.set(bhttp::field::connection, "keep-alive");
        return;
      }
  }

  template <class Message>
  void copy_headers(const Response& resp, Message& m, bool keep) {
    for (const auto& f : resp.headers) {
      // A handler's keep-alive hints ride along on a connection that really stays open.
      const bool hint = keep && iequals(f.name, "keep-alive");
      if (!hint && is_connection_managed_header(f.name)) continue;
      if (!header_fit_to_send(*info_.shared, f.name, f.value)) continue;
      m.insert(f.name, f.value);
    }
  }

  // Returns false when the connection cannot carry another request.
  Task<bool> send_response(const Request& req, Response& resp, bool keep) {
    bool head = req.method == "HEAD";
    unsigned version = req.http_version == 10 ? 10 : 11;
    if (!resp.is_streamed()) {
      const SharedBody& body = std::get<0>(resp.body);
      bhttp::response<bhttp::span_body<const char>> m;
      m.version(version);
      m.result(resp.status);
      copy_headers(resp, m, keep);
      set_keep_alive(resp, m, keep);
      if (status_has_no_body(resp.status)) {
        bhttp::response_serializer<bhttp::span_body<const char>> sr(m);
        deadline_ = Clock::now() + opts_.write_timeout;
        co_await bhttp::async_write_header(stream_, sr, asio::use_awaitable);
        deadline_ = Clock::time_point::max();
        co_return true;
      }
      m.content_length(body.size());
      if (head) {
        bhttp::response_serializer<bhttp::span_body<const char>> sr(m);
        deadline_ = Clock::now() + opts_.write_timeout;
        co_await bhttp::async_write_header(stream_, sr, asio::use_awaitable);
        deadline_ = Clock::time_point::max();
        co_return true;
      }
      m.body() = {body.data(), body.size()};
      deadline_ = Clock::now() + opts_.write_timeout;
      co_await bhttp::async_write(stream_, m, asio::use_awaitable);
      deadline_ = Clock::time_point::max();
      co_return true;
    }

    auto source = std::move(std::get<1>(resp.body));
    bool chunked = version >= 11;
    bhttp::response<bhttp::empty_body> m;
    m.version(version);
    m.result(resp.status);
    if (!chunked) keep = false;  // the end of the body is the end of the connection
    copy_headers(resp, m, keep);
    if (chunked) m.chunked(true);
    set_keep_alive(resp, m, keep);
    {
      bhttp::response_serializer<bhttp::empty_body> sr(m);
      deadline_ = Clock::now() + opts_.write_timeout;
      co_await bhttp::async_write_header(stream_, sr, asio::use_awaitable);
      deadline_ = Clock::time_point::max();
    }
    if (head || status_has_no_body(resp.status)) co_return keep;
    for (;;) {
      std::optional<SharedBody> chunk;
      try {
        auto r = co_await (source->next() || wait_peer_closed());
        if (r.index() == 1) co_return false;
        chunk = std::move(std::get<0>(r));
      } catch (const std::exception& e) {
        // The producer broke off: end the connection without the closing chunk so the
        // client sees an incomplete body rather than a complete one.
        spdlog::debug("{}: streamed body of {} ended early: {}", opts_.name, req.path, e.what());
        abort();
        co_return false;
      }
      if (!chunk) break;
      if (chunk->empty()) continue;
      if (chunked)
        co_await write(bhttp::make_chunk(asio::const_buffer(chunk->data(), chunk->size())));
      else
        co_await write(asio::const_buffer(chunk->data(), chunk->size()));
    }
    if (chunked) co_await write(bhttp::make_chunk_last());
    co_return keep;
  }

  // A reply decided from the head: the body is never read, so the connection goes after it.
  Task<void> answer_early(const RequestMessage& head, Response& resp) {
    Request req;
    fill_head(req, head);
    try {
      co_await send_response(req, resp, false);
    } catch (const std::exception&) {
      co_return;
    }
    co_await graceful_close();
  }

  Task<void> refuse_request(unsigned status, std::string why) {
    spdlog::debug("{}: refused a request from {}: {}", opts_.name,
                  info_.peer ? info_.peer->to_string() : std::string("unknown"), why);
    bhttp::response<bhttp::string_body> m;
    m.version(11);
    m.result(status);
    m.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    m.body() = std::string(m.reason()) + "\n";
    m.keep_alive(false);
    m.prepare_payload();
    try {
      deadline_ = Clock::now() + opts_.write_timeout;
      co_await bhttp::async_write(stream_, m, asio::use_awaitable);
    } catch (const std::exception&) {
      co_return;
    }
    co_await graceful_close();
  }

  // Lets the client read the last reply before the connection goes (closing with unread
  // input would reset it and could destroy that reply in flight).
  Task<void> graceful_close() {
    discard_input_ = true;
    room_freed();
    in_.clear();
    auto linger = std::min<Clock::duration>(opts_.idle_timeout, std::chrono::seconds(5));
    deadline_ = Clock::now() + linger + std::chrono::seconds(1);
    boost::system::error_code ec;
    if constexpr (is_tls<Stream>) {
      asio::steady_timer t(stream_.get_executor(), linger);
      try {
        co_await (stream_.async_shutdown(asio::use_awaitable) || t.async_wait(asio::use_awaitable));
      } catch (const std::exception&) {
      }
    } else {
      stream_.shutdown(tcp::socket::shutdown_send, ec);
      auto until = Clock::now() + linger;
      while (!peer_closed_)
        if (!co_await waits_->closed.wait(until)) break;
    }
  }

  ConnInfo info_;
  const ServerOptions& opts_;
  Stream stream_;
  // Emptied of its allocation whenever a connection waits for its next request.
  beast::flat_buffer in_;
  std::unique_ptr<std::array<char, kReadChunk>> tls_buf_;
  std::size_t read_ahead_limit_ = 0;
  // What a serving task waits on: kept by a TLS connection for good, by a plain one only
  // while a task serves it.
  struct Waits {
    explicit Waits(const asio::any_io_executor& ex) : data(ex), room(ex), closed(ex), watch(ex) {}
    ConnEvent data;    // bytes came, or the input ended
    ConnEvent room;    // TLS: input was consumed
    ConnEvent closed;  // the input ended
    asio::steady_timer watch;
  };
  std::unique_ptr<Waits> waits_;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool served_ = false;  // a request was answered: the connection is no longer fresh
  bool peer_closed_ = false;
  // Set while a handler runs; the reader then cancels it through handler_cancel_ when
  // the peer goes (serve() runs under that signal's slot).
  bool in_handler_ = false;
  asio::cancellation_signal handler_cancel_;
  bool discard_input_ = false;
  bool done_ = false;
  bool serving_ = false;        // plain: a serving task runs
  bool reader_paused_ = false;  // plain: stopped at the read-ahead bound
};

template <class Stream>
Task<void> serve(ConnInfo info, Stream stream, std::string initial) {
  auto c = std::make_shared<H1Connection<Stream>>(std::move(info), std::move(stream), std::move(initial));
  if constexpr (is_tls<Stream>) {
    co_await H1Connection<Stream>::run(std::move(c));
  } else {
    // The connection carries itself from here on; this frame and its caller's end now.
    H1Connection<Stream>::start(std::move(c));
    co_return;
  }
}

}  // namespace

Task<void> serve_h1(ConnInfo info, PlainStream stream, std::string initial) {
  return serve(std::move(info), std::move(stream), std::move(initial));
}

Task<void> serve_h1(ConnInfo info, TlsStream stream, std::string initial) {
  return serve(std::move(info), std::move(stream), std::move(initial));
}

}  // namespace pelorin::http::detail
