// Public face of the HTTP client: request building, header lists, the awaitable entry points.
#include <fstream>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "http/client_detail.hpp"
#include "runtime/json_record.hpp"
#include "runtime/runtime.hpp"

namespace pelorin::http {

namespace {

// The size check comes first because this form of std::equal reads as many characters of b as a
// has. The casts are needed since std::tolower is undefined for a negative char, which a byte
// above 127 can be.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

void global_init() {
  // The language runs the initializer of a local static once, even when several threads create
  // clients at the same time, so later calls pass straight through.
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

// The flag tells the caller how far the exchange got: the body readers pass true, request() and
// stream() pass false.
ClientError cancelled_error(bool after_head) {
  return ClientError{ClientErrorKind::cancelled, "request cancelled", after_head};
}

}  // namespace

// ---- headers ----

void ClientHeaders::add(std::string name, std::string value) {
  fields_.push_back({std::move(name), std::move(value)});
}

void ClientHeaders::set(std::string name, std::string value) {
  // The new field goes to the end rather than into the old place: with A, B in the list, setting A
  // leaves B, A.
  remove(name);
  add(std::move(name), std::move(value));
}

void ClientHeaders::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return iequals(f.name, name); });
}

// Returns the first match. The view points into the stored field, so it is good only until the
// list changes.
std::optional<std::string_view> ClientHeaders::get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (iequals(f.name, name)) return f.value;
  }
  return std::nullopt;
}

std::vector<std::string_view> ClientHeaders::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_) {
    if (iequals(f.name, name)) out.push_back(f.value);
  }
  return out;
}

// ---- budgets ----

bool BodyBudget::try_take(std::size_t n) {
  std::size_t held = held_.load(std::memory_order_relaxed);
  do {
    // Testing n against the limit first keeps limit_ - n from wrapping. With a limit of 100 and 70
    // held, 40 is refused (70 > 60) and 30 is taken, which fills the budget exactly. A failed
    // exchange reloads held, so the test runs again on the fresh count.
    if (n > limit_ || held > limit_ - n) return false;
  } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
  std::size_t peak = peak_.load(std::memory_order_relaxed);
  // Stops as soon as another thread has recorded a peak at least as high, so the peak never goes
  // down.
  while (held + n > peak && !peak_.compare_exchange_weak(peak, held + n, std::memory_order_relaxed)) {
  }
  return true;
}

// Nothing is checked here: callers must return exactly what try_take granted, or the unsigned
// count wraps.
void BodyBudget::give_back(std::size_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }

// ---- requests and responses ----

ClientRequest ClientRequest::get(std::string url) {
  ClientRequest r;
  r.url = std::move(url);
  return r;
}

ClientRequest ClientRequest::post(std::string url) {
  ClientRequest r;
  r.method = "POST";
  r.url = std::move(url);
  return r;
}

ClientRequest& ClientRequest::header(std::string name, std::string value) {
  headers.add(std::move(name), std::move(value));
  return *this;
}

ClientRequest& ClientRequest::json(const nlohmann::json& value) {
  body = runtime::json::write_compact(value);
  // A Content-Type set before this call is kept. One given through header() afterwards is added as
  // a second field, because header() appends.
  if (!headers.contains("content-type")) headers.add("Content-Type", "application/json");
  return *this;
}

ClientRequest& ClientRequest::with_timeout(Duration limit) {
  timeout = limit;
  return *this;
}

ClientRequest& ClientRequest::with_head_timeout(Duration limit) {
  head_timeout = limit;
  return *this;
}

// An empty body is a parse error too, not a null value.
std::expected<nlohmann::json, std::string> ClientResponse::json() const {
  try {
    return nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// ---- streamed bodies ----

ClientBodyStream::ClientBodyStream(std::shared_ptr<detail::Transfer> transfer) : transfer_(std::move(transfer)) {}
ClientBodyStream::ClientBodyStream(ClientBodyStream&&) noexcept = default;

// The transfer held so far is aborted before its pointer is replaced, as the destructor would do.
// The self check keeps a self-move from aborting the stream's own transfer.
ClientBodyStream& ClientBodyStream::operator=(ClientBodyStream&& other) noexcept {
  if (this != &other) {
    abort();
    transfer_ = std::move(other.transfer_);
  }
  return *this;
}

ClientBodyStream::~ClientBodyStream() { abort(); }

void ClientBodyStream::abort() {
  if (transfer_) transfer_->abandon();
}

std::size_t ClientBodyStream::buffered() const { return transfer_ ? transfer_->buffered() : 0; }

Task<ClientResult<std::optional<std::string>>> ClientBodyStream::next() {
  // A default-constructed or moved-from stream has no transfer and ends here.
  if (!transfer_) co_return std::unexpected(cancelled_error(true));
  // The coroutine's own reference keeps the transfer alive across the waits, and the loop no
  // longer touches the stream object.
  auto transfer = transfer_;
  for (;;) {
    // Looks before waiting, so what is already there is handed over at once; a wake-up only means
    // looking again.
    if (auto piece = transfer->take_chunk()) co_return std::move(*piece);
    bool woken = co_await transfer->wait();
    if (!woken) co_return std::unexpected(cancelled_error(true));
  }
}

Task<ClientResult<std::vector<std::uint8_t>>> ClientBodyStream::rest_bytes(std::size_t cap) {
  if (!transfer_) co_return std::unexpected(cancelled_error(true));
  auto transfer = transfer_;
  for (;;) {
    if (auto rest = transfer->take_rest(cap)) co_return std::move(*rest);
    bool woken = co_await transfer->wait();
    if (!woken) co_return std::unexpected(cancelled_error(true));
  }
}

// ---- cores ----

namespace detail {

// The gate is fetched while the core's loop still exists, because release_on_its_loop needs it
// when the loop may be gone.
ClientCores::Held ClientCores::hold(std::shared_ptr<ClientCore> core) {
  auto gate = runtime::detail::gate_of(core->strand().get_inner_executor());
  return Held{std::move(core), std::move(gate)};
}

// The gate's lock is held from the check of dead until the post is made. For a dead loop the
// reference is moved into a heap object that is deliberately never deleted, so the count cannot
// reach zero and the core's destructor never runs.
void ClientCores::release_on_its_loop(Held held) {
  if (!held.core) return;
  std::shared_lock lock(held.gate->mu);
  if (held.gate->dead) {
    // Its loop is gone or going: destroying the core would touch the loop's freed reactor.
    new std::shared_ptr<ClientCore>(std::move(held.core));
    return;
  }
  // Copied out first, since the handler below takes the core away from held.
  const Strand strand = held.core->strand();
  // Released on its strand after the transfers still queued there; a handler the loop never
  // runs is destroyed with the loop, which is still whole then.
  boost::asio::post(strand, [core = std::move(held.core)]() mutable { core.reset(); });
}

ClientCores::ClientCores(std::shared_ptr<ClientCore> main) : main_(hold(std::move(main))) {}

ClientCores::~ClientCores() {
  release_on_its_loop(std::move(main_));
  for (auto& [key, held] : loops_) release_on_its_loop(std::move(held));
}

std::shared_ptr<ClientCore> ClientCores::for_caller(const Executor& caller) {
  // Connection limits must hold over every request of the client: one pool then.
  const auto& opts = main_.core->options();
  // With max_connections at 8, separate pools on four loops could open 32 connections.
  if (opts.max_host_connections != 0 || opts.max_connections != 0) return main_.core;
  auto loop = runtime::loop_of(caller);
  if (!loop) return main_.core;
  // The address of the execution context identifies the loop, so different executors of one loop
  // find the same core.
  const void* key = &boost::asio::query(*loop, boost::asio::execution::context);
  // Held over both lookup and creation, so two callers cannot make two cores for one loop.
  std::lock_guard lock(mutex_);
  auto it = loops_.find(key);
  if (it == loops_.end()) {
    auto made = std::make_shared<ClientCore>(*loop, opts);
    // init() returns an error on failure. The main core then serves this request, and as nothing
    // was stored, the next one from this loop tries again.
    if (made->init()) return main_.core;
    it = loops_.emplace(key, hold(std::move(made))).first;
  }
  return it->second.core;
}

std::size_t ClientCores::active() const {
  std::size_t n = main_.core->active();
  std::lock_guard lock(mutex_);
  for (const auto& [key, held] : loops_) n += held.core->active();
  return n;
}

}  // namespace detail

// ---- client ----

Client::Client(std::shared_ptr<detail::ClientCores> cores) : cores_(std::move(cores)) {}

ClientResult<Client> Client::create(Executor executor, ClientOptions options) {
  global_init();
  // The explicit length 3 makes the NUL part of the searched set; a plain literal would end before
  // it.
  if (options.user_agent && options.user_agent->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return std::unexpected(ClientError{ClientErrorKind::invalid_request, "User-Agent holds a line break or NUL"});
  }
  if (options.extra_ca_file) {
    // Only shows that the file can be opened; its contents are not examined here.
    std::ifstream probe(*options.extra_ca_file);
    if (!probe) {
      return std::unexpected(ClientError{ClientErrorKind::tls,
                                         fmt::format("cannot read CA file {}", *options.extra_ca_file)});
    }
  }
  auto core = std::make_shared<detail::ClientCore>(std::move(executor), std::move(options));
  if (auto error = core->init()) return std::unexpected(*error);
  return Client(std::make_shared<detail::ClientCores>(std::move(core)));
}

const ClientOptions& Client::options() const { return cores_->options(); }

std::size_t Client::active_transfers() const { return cores_->active(); }

Task<ClientResult<ClientResponse>> Client::request(ClientRequest request) const {
  // The core follows the executor of the awaiting coroutine, not the one given to create(). The
  // Client must live until this line has run; after it only local references are used.
  auto core = cores_->for_caller(co_await boost::asio::this_coro::executor);
  auto transfer = std::make_shared<detail::Transfer>(core, detail::Transfer::Mode::whole);
  if (auto error = transfer->prepare(std::move(request))) co_return std::unexpected(*error);
  core->start(transfer);
  for (;;) {
    if (transfer->finished()) co_return transfer->take_response();
    bool woken = co_await transfer->wait();
    if (!woken) {
      // Nobody is left to collect the response, so the transfer is given up, unlike a cancelled
      // next(), which leaves it running.
      transfer->abandon();
      co_return std::unexpected(cancelled_error(false));
    }
  }
}

Task<ClientResult<ClientResponse>> Client::get(std::string url) const {
  return request(ClientRequest::get(std::move(url)));
}

Task<ClientResult<ClientResponse>> Client::post_json(std::string url, const nlohmann::json& body) const {
  auto req = ClientRequest::post(std::move(url));
  // This is not a coroutine: the body is serialised before the task is returned, so the caller's
  // JSON value need not outlive the call.
  req.json(body);
  return request(std::move(req));
}

Task<ClientResult<ClientStream>> Client::stream(ClientRequest request) const {
  auto core = cores_->for_caller(co_await boost::asio::this_coro::executor);
  auto transfer = std::make_shared<detail::Transfer>(core, detail::Transfer::Mode::stream);
  if (auto error = transfer->prepare(std::move(request))) co_return std::unexpected(*error);
  core->start(transfer);
  for (;;) {
    // Asked before finished(), because a short reply may be complete by the first look, and its
    // head must still be delivered rather than an error.
    if (auto head = transfer->take_head_if_ready()) {
      co_return ClientStream{std::move(*head), ClientBodyStream(transfer)};
    }
    if (transfer->finished()) {
      co_return std::unexpected(
          transfer->error().value_or(ClientError{ClientErrorKind::protocol, "transfer ended without a response"}));
    }
    bool woken = co_await transfer->wait();
    if (!woken) {
      transfer->abandon();
      co_return std::unexpected(cancelled_error(false));
    }
  }
}

}  // namespace pelorin::http
