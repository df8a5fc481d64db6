// One transfer: the easy handle's set-up, its callbacks (on the core's strand) and the hand-off
// of head, body pieces and outcome to the awaiting coroutine (any thread).
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/mman.h>
#include <unistd.h>

#include "http/client_detail.hpp"

namespace pelorin::http::detail {

namespace {

// Pieces handed to a stream consumer are merged up to this size while it lags behind.
constexpr std::size_t kMaxPiece = 256 * 1024;
// A gathered body of unknown length grows by blocks of this size.
constexpr std::size_t kGatherBlock = 1u << 20;
// The pages of a gathered body's buffer are mapped this far ahead of the bytes that arrived.
constexpr std::size_t kMapAhead = 2u << 20;

ClientError too_large_error(std::size_t cap) {
  return ClientError{ClientErrorKind::too_large, fmt::format("body larger than {} bytes", cap), true};
}

ClientError budget_error(const BodyBudget& budget) {
  ClientError e{ClientErrorKind::too_large,
                fmt::format("bodies in flight would hold more than their limit of {} bytes", budget.limit()), true};
  // Tells this refusal apart from a body over its own cap, which has the same kind too_large.
  e.budget_refused = true;
  return e;
}

// Rounds up to whole milliseconds and then to at least 1, because curl does not read a timeout of
// 0 as "at once" but as no limit or as its own default.
long to_millis(Duration d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<long>(std::clamp<std::int64_t>(ms, 1, std::numeric_limits<long>::max()));
}

// Rounds up as to_millis() does, so 1500 ms gives 2 seconds, but stops at the largest int although
// the result is a long.
long to_seconds(Duration d) {
  auto s = std::chrono::ceil<std::chrono::seconds>(d).count();
  return static_cast<long>(std::clamp<std::int64_t>(s, 1, std::numeric_limits<int>::max()));
}

// Maps the pages of [from, to) of a buffer about to be filled in one call, not in one fault per
// page as the bytes arrive: for a body of some size that is most of what gathering it costs.
void map_pages(std::uint8_t* from_ptr, std::uint8_t* to_ptr) {
#ifdef MADV_POPULATE_WRITE
  constexpr std::size_t kWorthIt = 64 * 1024;
  // A short range is left to fault in by itself; the system call would not pay for it.
  if (static_cast<std::size_t>(to_ptr - from_ptr) < kWorthIt) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  // The start is rounded up and the end down, so only pages lying wholly inside the range are
  // touched. The masks rely on the page size being a power of two. With pages of 4096 bytes,
  // 0x1100 to 0x21200 becomes 0x2000 to 0x21000.
  const auto from = (reinterpret_cast<std::uintptr_t>(from_ptr) + page - 1) & ~(page - 1);
  const auto to = reinterpret_cast<std::uintptr_t>(to_ptr) & ~(page - 1);
  // Best effort: a kernel without it leaves the pages to fault in as before.
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#else
  (void)from_ptr;
  (void)to_ptr;
#endif
}

}  // namespace

// ---- gathered bodies ----

void GatherBuffer::expect(std::size_t n) {
  // Has an effect only before the first append(), and not for a length of zero. Without a sized
  // buffer the body goes into blocks instead.
  if (size_ != 0 || n == 0) return;
  main_.reserve(n);  // address space only: pages are mapped as the bytes come
  mapped_ = 0;
}

// Fills main_ up to its capacity and puts the rest into blocks. Once a block exists main_ is not
// added to again, which keeps the order of the body simple: main_ first, then the blocks from
// front to back.
void GatherBuffer::append(const std::uint8_t* data, std::size_t n) {
  size_ += n;
  if (blocks_.empty()) {
    const std::size_t room = main_.capacity() - main_.size();
    const std::size_t here = std::min(room, n);
    if (here > 0) {
      const std::size_t end = main_.size() + here;
      // Mapping runs ahead in steps, not once per piece. With a capacity of 10 MiB and a first
      // piece of 64 KiB, the pages up to 2 MiB + 64 KiB are mapped, and the next call is made only
      // when the bytes pass that mark.
      if (end > mapped_) {
        const std::size_t upto = std::min(main_.capacity(), end + kMapAhead);
        map_pages(main_.data() + mapped_, main_.data() + upto);
        mapped_ = upto;
      }
      main_.insert(main_.end(), data, data + here);  // within the capacity: never moves
      data += here;
      n -= here;
    }
  }
  while (n > 0) {
    // A new block is opened only when the last one is full, and an insert takes no more than the
    // room left, so blocks do not reallocate and no block but the last has a gap.
    if (blocks_.empty() || blocks_.back().size() == blocks_.back().capacity()) {
      blocks_.emplace_back().reserve(kGatherBlock);
    }
    auto& block = blocks_.back();
    const std::size_t here = std::min(block.capacity() - block.size(), n);
    block.insert(block.end(), data, data + here);
    data += here;
    n -= here;
  }
}

// Hands the storage over without copying when the bytes already lie in one vector, be it main_ or
// a single block; otherwise they are joined into one buffer reserved for size_ bytes. The object
// is reset afterwards, so a second call gives an empty vector.
std::vector<std::uint8_t> GatherBuffer::take() {
  std::vector<std::uint8_t> out;
  if (blocks_.empty()) {
    out = std::move(main_);
  } else if (main_.empty() && blocks_.size() == 1) {
    out = std::move(blocks_.front());
  } else {
    out.reserve(size_);
    out.insert(out.end(), main_.begin(), main_.end());
    std::vector<std::uint8_t>().swap(main_);
    while (!blocks_.empty()) {
      out.insert(out.end(), blocks_.front().begin(), blocks_.front().end());
      blocks_.pop_front();
    }
  }
  clear();
  return out;
}

void GatherBuffer::clear() {
  // Swapping with an empty vector gives the memory back, where clear() on the vector would keep
  // its capacity.
  std::vector<std::uint8_t>().swap(main_);
  blocks_.clear();
  size_ = 0;
  mapped_ = 0;
}

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Accepts the characters HTTP allows in a method or header name: visible ASCII without the
// separators. Line breaks and colons are thus refused, so a name cannot end its line early or run
// into the value. An empty name is refused as well.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 32 || c >= 127) return false;
    if (std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because tolower() is undefined for negative values other
  // than EOF, and bytes above 127 are negative where char is signed.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Checks the URL before curl sees it, so a bad one gives a clear error of its own kind.
std::optional<ClientError> check_url(const std::string& url) {
  // Uses curl's own URL parser. Flags of 0 mean no scheme is guessed, so "example.com/x" is
  // refused as invalid and not taken for http. The result is collected in a variable so that the
  // handle is freed at one place for each outcome.
  CURLU* u = curl_url();
  if (!u) return ClientError{ClientErrorKind::internal, "out of memory"};
  std::optional<ClientError> result;
  if (CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    result = ClientError{ClientErrorKind::invalid_request,
                         fmt::format("invalid URL '{}': {}", url, curl_url_strerror(rc))};
  } else {
    char* scheme = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || !scheme) {
      result = ClientError{ClientErrorKind::invalid_request, fmt::format("invalid URL '{}'", url)};
    } else {
      auto s = lower(scheme);
      if (s != "http" && s != "https") {
        result = ClientError{ClientErrorKind::unsupported_scheme,
                             fmt::format("URL scheme '{}' is not allowed (only http and https)", s)};
      }
      curl_free(scheme);
    }
  }
  curl_url_cleanup(u);
  return result;
}

bool valid_header_value(std::string_view value) {
  // The length 3 is spelled out because the literal contains a NUL, at which a view made from the
  // bare literal would stop. CR and LF would end the header line, and a NUL would cut the C string
  // handed to curl.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

// Sorts curl's codes into the client's own kinds; a code not listed stays internal. The text comes
// from `detail`, the transfer's error buffer, when that holds something, and otherwise from curl's
// general text for the code.
ClientError client_error_from_curl(CURLcode code, const char* detail) {
  ClientErrorKind kind = ClientErrorKind::internal;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: kind = ClientErrorKind::timeout; break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT: kind = ClientErrorKind::connect; break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED: kind = ClientErrorKind::tls; break;
    case CURLE_FILESIZE_EXCEEDED: kind = ClientErrorKind::too_large; break;
    case CURLE_TOO_MANY_REDIRECTS: kind = ClientErrorKind::too_many_redirects; break;
    case CURLE_UNSUPPORTED_PROTOCOL: kind = ClientErrorKind::unsupported_scheme; break;
    case CURLE_URL_MALFORMAT: kind = ClientErrorKind::invalid_request; break;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_RANGE_ERROR:
    case CURLE_BAD_DOWNLOAD_RESUME:
    case CURLE_HTTP_RETURNED_ERROR: kind = ClientErrorKind::protocol; break;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING: kind = ClientErrorKind::transport; break;
    default: break;
  }
  std::string message = detail && *detail ? std::string(detail) : std::string(curl_easy_strerror(code));
  if (kind == ClientErrorKind::unsupported_scheme) {
    message = fmt::format("{} (only http and https are allowed)", message);
  }
  ClientError e{kind, std::move(message)};
  // Set for the failures in which the peer's identity was not established. Other tls errors, such
  // as a cipher problem, leave it false.
  e.peer_unverified = code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_PINNEDPUBKEYNOTMATCH ||
                      code == CURLE_SSL_ISSUER_ERROR || code == CURLE_SSL_INVALIDCERTSTATUS;
  return e;
}

Transfer::Transfer(std::shared_ptr<ClientCore> core, Mode mode) : core_(std::move(core)), mode_(mode) {}

// Returns the budget share of a body that was gathered but never taken. release_gathered_locked()
// sets the count to zero, so a share already given back is not returned a second time.
Transfer::~Transfer() {
  release_handle();
  if (budget_ && budget_held_ > 0) budget_->give_back(budget_held_);
}

// The budget share goes back in both cases; keep_bytes only decides whether gathered_ is emptied
// too. The count is zeroed under the same lock, which makes a repeated call harmless.
void Transfer::release_gathered_locked(bool keep_bytes) {
  if (!keep_bytes) gathered_.clear();
  if (budget_ && budget_held_ > 0) budget_->give_back(budget_held_);
  budget_held_ = 0;
}

// The easy handle goes before the header list because curl does not copy the list and may use it
// as long as the handle exists. Both pointers are nulled, so the destructor can call this again
// after on_done() did. A handle still in the multi must be detached first.
void Transfer::release_handle() {
  if (easy_) {
    curl_easy_cleanup(easy_);
    easy_ = nullptr;
  }
  if (header_list_) {
    curl_slist_free_all(header_list_);
    header_list_ = nullptr;
  }
}

// Method, URL and headers are checked before the handle is made and before anything is moved out
// of the request. An error returned further down needs no clean-up here: the destructor frees the
// handle and the list.
std::optional<ClientError> Transfer::prepare(ClientRequest&& request) {
  const ClientOptions& opts = core_->options();
  if (!is_token(request.method)) {
    return ClientError{ClientErrorKind::invalid_request, fmt::format("invalid method '{}'", request.method)};
  }
  if (auto e = check_url(request.url)) return e;
  for (const auto& f : request.headers) {
    if (!is_token(f.name) || !valid_header_value(f.value)) {
      return ClientError{ClientErrorKind::invalid_request, fmt::format("invalid header '{}'", f.name)};
    }
  }

  easy_ = curl_easy_init();
  if (!easy_) return ClientError{ClientErrorKind::internal, "curl_easy_init failed"};
  url_ = std::move(request.url);
  // curl does not copy the data given as CURLOPT_POSTFIELDS, so the body lives in this member and
  // must stay unchanged until the handle is released.
  request_body_ = std::move(request.body);
  follows_redirects_ = opts.max_redirects > 0;
  max_body_ = request.max_body_size.value_or(opts.max_body_size);
  // At least 1, because on_body() pauses when buffered_ >= buffer_limit_. With a limit of 0 it
  // would pause on an empty buffer, and no chunk would ever be taken to resume it.
  buffer_limit_ = std::max<std::size_t>(request.stream_buffer, 1);
  if (mode_ == Mode::stream && request.gather) {
    // The reader's own cap is checked again when it asks; without a cap of the request's own,
    // the whole-exchange limit bounds what a source can send.
    gathering_ = true;
    gather_cap_ = request.max_body_size.value_or(std::numeric_limits<std::size_t>::max());
  }
  budget_ = std::move(request.budget);

  std::optional<Duration> whole;
  if (mode_ == Mode::whole) {
    whole = request.timeout ? request.timeout : opts.timeout;
    head_timeout_ = request.head_timeout;
  } else {
    // A stream gets an overall deadline only from its own timeout, or from the client's when it is
    // marked finite. The client's timeout still bounds the wait for the head and, if the request
    // has no idle_timeout, the silence between pieces.
    whole = request.timeout ? request.timeout : (request.finite ? opts.timeout : std::nullopt);
    head_timeout_ = request.head_timeout;
    // The shorter limit wins: a client timeout of 30 s beats a head_timeout of 60 s from the
    // request, and head_timeout_is_request_ then ends up false.
    if (opts.timeout && (!head_timeout_ || *opts.timeout < *head_timeout_)) head_timeout_ = opts.timeout;
    idle_timeout_ = request.idle_timeout ? request.idle_timeout : opts.timeout;
  }
  head_timeout_is_request_ = request.head_timeout && head_timeout_ == request.head_timeout;

  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    // After the first failure the remaining options are skipped, so rc keeps the first error and
    // one check at the end covers them all.
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy_, option, value);
  };
  set(CURLOPT_URL, url_.c_str());
  set(CURLOPT_PRIVATE, static_cast<void*>(this));
  set(CURLOPT_ERRORBUFFER, errbuf_.data());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, follows_redirects_ ? 1L : 0L);
  set(CURLOPT_MAXREDIRS, static_cast<long>(opts.max_redirects));
  if (request.pinned_public_key) {
    // The pinned key is the whole check: the handshake proves the peer holds it.
    set(CURLOPT_SSL_VERIFYPEER, 0L);
    set(CURLOPT_SSL_VERIFYHOST, 0L);
    set(CURLOPT_PINNEDPUBLICKEY, request.pinned_public_key->c_str());
  } else {
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
  }
  // Outgoing requests never take a detour through a proxy named in the environment.
  set(CURLOPT_PROXY, "");
  if (opts.extra_ca_file) set(CURLOPT_CAINFO, opts.extra_ca_file->c_str());
  if (opts.user_agent) set(CURLOPT_USERAGENT, opts.user_agent->c_str());
  if (opts.connect_timeout) set(CURLOPT_CONNECTTIMEOUT_MS, to_millis(*opts.connect_timeout));
  if (whole) set(CURLOPT_TIMEOUT_MS, to_millis(*whole));
  if (opts.tcp_keepalive) {
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    set(CURLOPT_TCP_KEEPIDLE, to_seconds(*opts.tcp_keepalive));
    set(CURLOPT_TCP_KEEPINTVL, to_seconds(*opts.tcp_keepalive));
  }
  if (opts.idle_connection_timeout) set(CURLOPT_MAXAGE_CONN, to_seconds(*opts.idle_connection_timeout));
  // In whole mode curl itself can refuse a reply whose declared length is over the cap; on_body()
  // also counts the bytes, for replies that declare none.
  if (mode_ == Mode::whole) {
    set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_body_));
  } else {
    set(CURLOPT_BUFFERSIZE, 64L * 1024);
  }
  set(CURLOPT_HEADERFUNCTION, &Transfer::header_cb);
  set(CURLOPT_HEADERDATA, static_cast<void*>(this));
  set(CURLOPT_WRITEFUNCTION, &Transfer::write_cb);
  set(CURLOPT_WRITEDATA, static_cast<void*>(this));

  const std::string& method = request.method;
  bool has_body = !request_body_.empty();
  // HEAD needs CURLOPT_NOBODY: with only the method word changed, curl would wait for a body that
  // does not come. A GET with a body goes to the last branch, where the body options would turn it
  // into a POST and CURLOPT_CUSTOMREQUEST puts the word GET back.
  if (method == "GET" && !has_body) {
    set(CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else {
    // A POST without a body comes here too, since setting CURLOPT_POSTFIELDS is what makes the
    // handle a POST. The size is given explicitly because the body may contain NUL bytes, at which
    // curl would otherwise stop counting.
    if (method == "POST" || has_body) {
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_body_.size()));
      set(CURLOPT_POSTFIELDS, request_body_.c_str());
    }
    if (method != "POST") set(CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  bool has_expect = false;
  for (const auto& f : request.headers) {
    if (lower(f.name) == "expect") has_expect = true;
    // "Name:" would make curl drop the header; "Name;" sends it empty.
    std::string line = f.value.empty() ? f.name + ";" : f.name + ": " + f.value;
    // On failure curl returns null and leaves the old list alone. Assigning the result straight to
    // header_list_ would lose that list, so it is checked first.
    auto* next = curl_slist_append(header_list_, line.c_str());
    if (!next) return ClientError{ClientErrorKind::internal, "out of memory"};
    header_list_ = next;
  }
  if (!has_expect && has_body) {
    // No "Expect: 100-continue" round trip for large bodies.
    auto* next = curl_slist_append(header_list_, "Expect:");
    if (!next) return ClientError{ClientErrorKind::internal, "out of memory"};
    header_list_ = next;
  }
  if (header_list_) set(CURLOPT_HTTPHEADER, header_list_);

  if (rc != CURLE_OK) {
    return ClientError{ClientErrorKind::internal, fmt::format("cannot set up request: {}", curl_easy_strerror(rc))};
  }
  return std::nullopt;
}

// ---- waiting (any thread) ----

Task<bool> Transfer::wait() {
  // The initiation captures a plain pointer: the caller holds the transfer for the whole wait, and
  // g++ 12 may destroy temporaries inside a co_await operand twice.
  auto [ec] = co_await asio::async_initiate<const asio::as_tuple_t<asio::use_awaitable_t<>>&,
                                            void(boost::system::error_code)>(
      [this](auto handler) {
        // A handler with an executor of its own, such as a coroutine, is resumed there; the core's
        // strand is only the fallback.
        Executor executor = asio::get_associated_executor(handler, core_->strand());
        // The type-erased handler takes over the caller's slot; listen on its own slot.
        asio::any_completion_handler<void(boost::system::error_code)> erased(std::move(handler));
        auto slot = erased.get_cancellation_slot();
        if (slot.is_connected()) {
          // The slot holds a weak pointer, so a cancellation arriving late does not touch a
          // destroyed transfer. If the waiter has already been completed, cancel_waiter() finds
          // none and does nothing.
          slot.assign([weak = weak_from_this()](asio::cancellation_type) {
            if (auto s = weak.lock()) s->cancel_waiter();
          });
        }
        install_waiter(std::move(erased), std::move(executor));
      },
      asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

namespace {
// Move-only on purpose: any_completion_handler's converting constructor would otherwise make a
// capturing lambda look copyable and wrap the handler in itself.
struct Completion {
  asio::any_completion_handler<void(boost::system::error_code)> handler;
  boost::system::error_code ec;
  Completion(asio::any_completion_handler<void(boost::system::error_code)> h, boost::system::error_code e)
      : handler(std::move(h)), ec(e) {}
  Completion(Completion&&) = default;
  Completion(const Completion&) = delete;
  // Calling the handler as an rvalue uses it up, so a Completion can run once only.
  void operator()() { std::move(handler)(ec); }
};

void complete(asio::any_completion_handler<void(boost::system::error_code)> handler, const Executor& executor,
              boost::system::error_code ec) {
  // Always through the waiter's own executor, never inline on the strand.
  asio::post(executor, Completion(std::move(handler), ec));
}
}  // namespace

// A notify() that came before the waiter left wake_pending_ set, and it is used up here. No
// wake-up is lost between a consumer's look at the state and its wait. Several early calls count
// as one, so the consumer must look at the state again after each wake-up.
void Transfer::install_waiter(asio::any_completion_handler<void(boost::system::error_code)> handler,
                              Executor executor) {
  std::unique_lock lock(mutex_);
  if (wake_pending_) {
    wake_pending_ = false;
    lock.unlock();
    complete(std::move(handler), executor, {});
    return;
  }
  // There is room for one waiter, so only one coroutine may wait on a transfer at a time.
  waiter_.emplace(std::move(handler));
  waiter_executor_ = std::move(executor);
}

// Whoever takes waiter_ out under the lock completes it, so when a cancellation and a notify()
// meet, the handler still runs once.
void Transfer::cancel_waiter() {
  std::unique_lock lock(mutex_);
  if (!waiter_) return;
  auto handler = std::move(*waiter_);
  waiter_.reset();
  auto executor = std::move(waiter_executor_);
  lock.unlock();
  complete(std::move(handler), executor, asio::error::operation_aborted);
}

void Transfer::notify() {
  std::unique_lock lock(mutex_);
  if (!waiter_) {
    wake_pending_ = true;
    return;
  }
  auto handler = std::move(*waiter_);
  waiter_.reset();
  auto executor = std::move(waiter_executor_);
  // The post happens outside the lock, so that the waiter's executor does not run its code while
  // mutex_ is held.
  lock.unlock();
  complete(std::move(handler), executor, {});
}

// ---- consumer side (any thread) ----

std::optional<ClientResponseHead> Transfer::take_head_if_ready() {
  std::lock_guard lock(mutex_);
  if (!head_ready_ || head_taken_) return std::nullopt;
  // The head is given out once. A later nullopt therefore does not mean that no head has arrived.
  head_taken_ = true;
  return head_;
}

bool Transfer::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

std::optional<ClientError> Transfer::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

// To be called once, after finished() is true: on_done() fills whole_body_ only at the end, and
// both head and body are moved out here.
ClientResult<ClientResponse> Transfer::take_response() {
  std::lock_guard lock(mutex_);
  if (error_) return std::unexpected(*error_);
  ClientResponse response;
  static_cast<ClientResponseHead&>(response) = std::move(head_);
  response.body = std::move(whole_body_);
  return response;
}

// The order of the checks matters. Pieces that arrived before a failure are handed out first, then
// the error is reported; a body that ended well gives a result holding an empty optional. The
// outer nullopt tells the caller to wait() and try again.
std::optional<ClientResult<std::optional<std::string>>> Transfer::take_chunk() {
  std::lock_guard lock(mutex_);
  if (!chunks_.empty()) {
    std::string piece = std::move(chunks_.front());
    chunks_.pop_front();
    buffered_ -= piece.size();
    // Reading goes on only when the buffer is at most half full, so curl is not paused and resumed
    // for each piece: with a limit of 1000 bytes, at 500 or fewer. resume_queued_ stops further
    // requests until Transfer::resume() has run on the strand.
    if (paused_ && !resume_queued_ && buffered_ <= buffer_limit_ / 2) {
      resume_queued_ = true;
      // This only posts to the strand, so calling it with mutex_ held cannot run into
      // Transfer::resume(), which takes the same mutex.
      core_->resume(shared_from_this());
    }
    return ClientResult<std::optional<std::string>>(std::move(piece));
  }
  if (abandoned_) {
    return ClientResult<std::optional<std::string>>(
        std::unexpected(ClientError{ClientErrorKind::cancelled, "transfer aborted", true}));
  }
  if (error_) return ClientResult<std::optional<std::string>>(std::unexpected(*error_));
  if (finished_ && !gathered_.empty()) {
    // A gathered body read by next() after all: one piece.
    auto bytes = gathered_.take();
    // take() has already emptied the buffer; this call is for the budget share.
    release_gathered_locked(false);
    std::string piece(bytes.begin(), bytes.end());
    return ClientResult<std::optional<std::string>>(std::move(piece));
  }
  if (finished_) return ClientResult<std::optional<std::string>>(std::optional<std::string>());
  return std::nullopt;
}

// Meant to be called again after each wake-up until it gives a result. The first call on a body
// not yet gathering moves the buffered pieces over; later ones only check the cap, the error and
// the end.
std::optional<ClientResult<std::vector<std::uint8_t>>> Transfer::take_rest(std::size_t cap) {
  using Result = ClientResult<std::vector<std::uint8_t>>;
  std::unique_lock lock(mutex_);
  if (abandoned_) return Result(std::unexpected(ClientError{ClientErrorKind::cancelled, "transfer aborted", true}));
  if (gathering_ && gather_cap_ != cap) {
    gather_cap_ = cap;  // gathering since the start (ClientRequest::gather)
    // on_body() checks new bytes against the new cap from here on, so only what is already held
    // has to be checked now.
    if (gathered_.size() > cap) {
      lock.unlock();
      // abandon() locks mutex_ itself, and the mutex is not recursive, so the lock has to be
      // released first.
      abandon();
      return Result(std::unexpected(too_large_error(cap)));
    }
  }
  if (!gathering_) {
    gathering_ = true;
    gather_cap_ = cap;
    // Must come before the pieces are moved over, because expect() does nothing once bytes are
    // held. A declared length above the cap gets no buffer; on_body() refuses such a body at its
    // next piece.
    if (content_length_ && *content_length_ <= cap) gathered_.expect(static_cast<std::size_t>(*content_length_));
    if (budget_ && buffered_ > 0) {
      // Bytes waiting as chunks were not counted against the budget. They become gathered bytes
      // here, so their share is taken before they move.
      if (!budget_->try_take(buffered_)) {
        lock.unlock();
        abandon();
        return Result(std::unexpected(budget_error(*budget_)));
      }
      budget_held_ += buffered_;
    }
    while (!chunks_.empty()) {
      gathered_.append(reinterpret_cast<const std::uint8_t*>(chunks_.front().data()), chunks_.front().size());
      chunks_.pop_front();
    }
    buffered_ = 0;
    if (gathered_.size() > cap) {
      lock.unlock();
      abandon();
      return Result(std::unexpected(too_large_error(cap)));
    }
    // A gathering body is no longer drained by take_chunk(), so a transfer paused earlier would
    // stay paused for good without this. Once gathering_ is set, on_body() does not pause again.
    if (paused_ && !resume_queued_) {
      resume_queued_ = true;
      core_->resume(shared_from_this());
    }
  }
  if (error_) return Result(std::unexpected(*error_));
  if (finished_) {
    auto body = gathered_.take();
    release_gathered_locked(true);  // the body is the reader's now
    return Result(std::move(body));
  }
  return std::nullopt;
}

std::size_t Transfer::buffered() const {
  std::lock_guard lock(mutex_);
  return buffered_;
}

// Drops the held data at once but leaves the curl handle to the strand, the only place where it
// may be touched. Until the posted abort runs, on_body() sees abandoned_ and ends the transfer
// itself if more data comes. A second call does nothing.
void Transfer::abandon() {
  std::unique_lock lock(mutex_);
  if (abandoned_) return;
  abandoned_ = true;
  chunks_.clear();
  buffered_ = 0;
  release_gathered_locked(false);
  bool running = !finished_;
  lock.unlock();
  if (running) {
    core_->abort(shared_from_this(), ClientError{ClientErrorKind::cancelled, "request cancelled", head_ready_});
  }
}

// ---- strand side ----

void Transfer::on_started() {
  // True from here until on_done(): the easy handle is in the multi. The timers, resume() and
  // fail() go by this flag to tell a running transfer from one that is over.
  in_multi_ = true;
  if (head_timeout_) {
    head_timer_.emplace(core_->strand());
    head_timer_->expires_after(*head_timeout_);
    head_timer_->async_wait([self = shared_from_this()](boost::system::error_code ec) {
      // Cancelling a timer does not recall a handler that is already queued with success, so the
      // state is checked as well as the error code.
      if (ec || !self->in_multi_ || self->head_final_) return;
      self->fail(ClientError{ClientErrorKind::timeout,
                             fmt::format("no response head within {} ms from {}",
                                         to_millis(*self->head_timeout_), self->url_),
                             false, self->head_timeout_is_request_});
    });
  }
}

// The timer is not moved for each piece: on_body() only records last_data_, and the handler
// re-arms for what is left. With a limit of 10 s, the head at 0 s and data at 4 s, it fires at 10
// s, finds 6 s of silence and waits until 14 s.
void Transfer::arm_idle_timer() {
  if (!idle_timeout_ || !in_multi_) return;
  if (!idle_timer_) idle_timer_.emplace(core_->strand());
  idle_timer_->expires_at(last_data_ + *idle_timeout_);
  idle_timer_->async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (ec || !self->in_multi_) return;
    auto now = Clock::now();
    bool paused;
    {
      std::lock_guard lock(self->mutex_);
      paused = self->paused_;
    }
    // A transfer held back for a slow consumer is not silent.
    if (paused) self->last_data_ = now;
    if (now - self->last_data_ >= *self->idle_timeout_) {
      self->fail(ClientError{ClientErrorKind::timeout,
                             fmt::format("no data for {} ms from {}", to_millis(*self->idle_timeout_),
                                         self->url_),
                             true});
      return;
    }
    self->arm_idle_timer();
  });
}

std::size_t Transfer::header_cb(char* data, std::size_t size, std::size_t count, void* self) {
  return static_cast<Transfer*>(self)->on_header(std::string_view(data, size * count));
}

std::size_t Transfer::write_cb(char* data, std::size_t size, std::size_t count, void* self) {
  return static_cast<Transfer*>(self)->on_body(data, size * count);
}

// Each path returns raw.size(), since any other count makes curl abort the transfer. Lines that
// cannot be used are skipped without an error.
std::size_t Transfer::on_header(std::string_view raw) {
  if (head_final_) return raw.size();  // trailers
  std::string_view line = raw;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);

  // A status line starts a new head. curl delivers the heads of interim replies and followed
  // redirects one after another, so status and fields of the previous one are cleared.
  if (line.starts_with("HTTP/")) {
    building_status_ = 0;
    building_fields_.clear();
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      // Reads up to three digits and stops at the first other character: "HTTP/1.1 404 Not Found"
      // gives 404, and "HTTP/2 200" works without a reason text. With no digits the status stays 0
      // and finish_head() asks curl for it.
      for (char c : trim(line.substr(sp + 1)).substr(0, 3)) {
        if (c < '0' || c > '9') break;
        building_status_ = building_status_ * 10 + (c - '0');
      }
    }
    return raw.size();
  }
  if (line.empty()) {
    int status = building_status_;
    bool has_location = std::ranges::any_of(building_fields_, [](const auto& f) { return lower(f.name) == "location"; });
    // A 301 with a Location is skipped while redirects are followed. With redirects off, or
    // without a Location, curl stops at that reply, so its head is the final one.
    if ((status >= 100 && status < 200) || (follows_redirects_ && status >= 300 && status < 400 && has_location)) {
      // An interim reply, or a redirect curl is about to follow: the final head is still to come.
      building_status_ = 0;
      building_fields_.clear();
    } else {
      finish_head();
    }
    return raw.size();
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // Obsolete line folding continues the previous field.
    if (!building_fields_.empty()) {
      building_fields_.back().value += ' ';
      building_fields_.back().value += trim(line);
    }
    return raw.size();
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return raw.size();
  building_fields_.push_back({std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  return raw.size();
}

// Runs once per transfer, guarded by head_final_: normally at the blank line after the final head,
// otherwise from on_body() at the first body byte or from on_done() when the transfer succeeds
// without either.
void Transfer::finish_head() {
  head_final_ = true;
  ClientResponseHead head;
  head.status = building_status_;
  if (head.status == 0 && easy_) {
    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    head.status = static_cast<int>(code);
  }
  head.reason = std::string(canonical_reason(head.status));
  for (auto& f : building_fields_) head.headers.add(std::move(f.name), std::move(f.value));
  building_fields_.clear();
  head.url = url_;
  std::optional<std::uint64_t> content_length;
  if (easy_) {
    // curl reports -1 when the length is not known, in which case content_length stays empty.
    curl_off_t length = -1;
    if (curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
      content_length = static_cast<std::uint64_t>(length);
    }
    char* effective = nullptr;
    // After redirects this is the URL that answered, not the one asked for. The string belongs to
    // the easy handle, so it has to be read before release_handle().
    if (curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
      head.url = effective;
    }
  }
  if (head_timer_) head_timer_->cancel();
  {
    std::lock_guard lock(mutex_);
    head_ = std::move(head);
    head_ready_ = true;
    content_length_ = content_length;
    // A declared length above the cap is refused at the first byte, before anything is held.
    if (gathering_ && content_length && *content_length <= gather_cap_) {
      gathered_.expect(static_cast<std::size_t>(*content_length));
    }
  }
  // The watch for silence starts with the head; until then only the head timer and the overall
  // timeout apply.
  if (mode_ == Mode::stream) {
    last_data_ = Clock::now();
    arm_idle_timer();
  }
  notify();
}

// The return value steers curl: `size` accepts the piece, 0 ends the transfer, and
// CURL_WRITEFUNC_PAUSE holds it back. Before returning 0, abort_reason_ is set, and on_done()
// reports that in place of curl's general write error.
std::size_t Transfer::on_body(const char* data, std::size_t size) {
  if (!head_final_) finish_head();
  if (mode_ == Mode::whole) {
    if (body_.size() + size > max_body_) {
      abort_reason_ = ClientError{ClientErrorKind::too_large,
                                  fmt::format("response body from {} exceeds {} bytes", url_, max_body_), true};
      return 0;
    }
    // The check above has made sure that the needed size is within the cap, so min() cannot give
    // too little. With a cap of 1000, a capacity of 600 and 700 bytes needed, doubling asks for
    // 1200 and gets 1000.
    if (body_.capacity() < body_.size() + size) {
      // Grown by doubling as strings are, but never past the cap.
      body_.reserve(std::min(max_body_, std::max(body_.size() + size, 2 * body_.capacity())));
    }
    body_.append(data, size);
    return size;
  }
  {
    std::lock_guard lock(mutex_);
    if (abandoned_) {
      abort_reason_ = ClientError{ClientErrorKind::cancelled, "request cancelled", true};
      return 0;
    }
    if (gathering_) {
      const bool declared_too_long = content_length_ && *content_length_ > gather_cap_;
      if (declared_too_long || gathered_.size() + size > gather_cap_) {
        abort_reason_ = too_large_error(gather_cap_);
        release_gathered_locked(false);
        return 0;
      }
      if (budget_) {
        // The share is taken piece by piece as bytes arrive and not by the declared length, so a
        // body that is announced but slow in coming does not use up the budget for others.
        if (!budget_->try_take(size)) {
          abort_reason_ = budget_error(*budget_);
          release_gathered_locked(false);
          return 0;
        }
        budget_held_ += size;
      }
      gathered_.append(reinterpret_cast<const std::uint8_t*>(data), size);
      last_data_ = Clock::now();
      return size;  // the consumer is woken when the body ends
    }
    // Checked before the piece is added, so the buffer can pass its limit by one piece. With a
    // limit of 100000 and 90000 held, a piece of 16384 is taken, making 106384, and the next one
    // is paused.
    if (buffered_ >= buffer_limit_) {
      paused_ = true;
      return CURL_WRITEFUNC_PAUSE;  // curl keeps this piece and offers it again on resume
    }
    if (!chunks_.empty() && chunks_.back().size() + size <= kMaxPiece) {
      chunks_.back().append(data, size);
    } else {
      // Sized for the rest of the body (up to a piece), so appends to it do not move it.
      std::string piece;
      std::size_t expected = size;
      // With a length of 1000000, 900000 received and a piece of 16384, expected becomes 100000,
      // which is below kMaxPiece and is reserved in full. The comparison comes first because the
      // subtraction is unsigned and would wrap if more bytes came than declared.
      if (content_length_ && *content_length_ > received_) expected = std::max<std::uint64_t>(size, *content_length_ - received_);
      piece.reserve(std::min(expected, kMaxPiece));
      piece.append(data, size);
      chunks_.push_back(std::move(piece));
    }
    received_ += size;
    buffered_ += size;
  }
  last_data_ = Clock::now();
  notify();
  return size;
}

// The flags are cleared before curl is unpaused because curl_easy_pause() may call write_cb on the
// spot, and on_body() may then pause again; clearing them afterwards would wipe that out and stall
// the body. The lock is released by then because on_body() takes it.
void Transfer::resume() {
  {
    std::lock_guard lock(mutex_);
    resume_queued_ = false;
    paused_ = false;
  }
  // The transfer may have ended while the resume was queued, and its handle is then gone.
  if (!in_multi_) return;
  // Time spent paused does not count as silence from the server.
  last_data_ = Clock::now();
  if (CURLcode rc = curl_easy_pause(easy_, CURLPAUSE_CONT); rc != CURLE_OK) {
    fail(ClientError{ClientErrorKind::internal, fmt::format("cannot resume transfer: {}", curl_easy_strerror(rc)),
                     true});
  }
}

// A running transfer is ended through on_done(), which reports abort_reason_ in place of the curl
// code. One that never got into the multi, as when start() is refused by curl, gets its outcome
// here, unless it already has one.
void Transfer::fail(ClientError error) {
  if (!in_multi_) {
    // Never started (or already over): report the error unless an outcome exists.
    std::unique_lock lock(mutex_);
    if (finished_) return;
    finished_ = true;
    error_ = std::move(error);
    lock.unlock();
    release_handle();
    notify();
    return;
  }
  abort_reason_ = std::move(error);
  on_done(CURLE_ABORTED_BY_CALLBACK);
}

void Transfer::on_done(CURLcode code) {
  // curl's own completion and an abort both lead here. The first clears in_multi_, and the second
  // returns without changing the outcome.
  if (!in_multi_) return;
  // detach() drops the core's reference, which may be the last one, so this one keeps the object
  // alive until the function returns.
  auto keep = shared_from_this();
  core_->detach(*this);
  in_multi_ = false;
  if (head_timer_) head_timer_->cancel();
  if (idle_timer_) idle_timer_->cancel();

  std::optional<ClientError> error;
  if (code != CURLE_OK) {
    error = abort_reason_ ? *abort_reason_ : client_error_from_curl(code, errbuf_.data());
    error->after_head = head_final_;
  } else if (!head_final_) {
    finish_head();
  }
  // Comes after finish_head(), which still asks the handle for status, length and URL, and after
  // detach(), since a handle must leave the multi before it is freed.
  release_handle();
  {
    std::lock_guard lock(mutex_);
    // The outcome is set under one lock, so a consumer that sees finished_ also finds the error or
    // the body in place.
    finished_ = true;
    // A failed body is never handed over: its memory goes back at once.
    if (error) release_gathered_locked(false);
    error_ = std::move(error);
    if (mode_ == Mode::whole) whole_body_ = std::move(body_);
  }
  notify();
}

}  // namespace pelorin::http::detail
