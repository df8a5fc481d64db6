// Streamed bodies: pieces arrive in order, a slow reader holds back the sender, a stalled
// source ends with a time-out, and dropping the body ends the transfer.
#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/client.hpp"
#include "http/client_test_server.hpp"
#include "runtime/runtime.hpp"
#include "server_test_support.hpp"

namespace pelorin::http {
namespace {

using namespace std::chrono_literals;
using testing::IoThreads;
using testing::ScriptServer;

Task<void> pause_for(Duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

class ClientStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { server_ = std::make_unique<ScriptServer>(); }
  Client make_client(ClientOptions options = {}) { return *Client::create(io_.executor(), std::move(options)); }
  long server_written() {
    auto client = make_client();
    auto r = io_.run(client.get(server_->url("/written")));
    EXPECT_TRUE(r);
    return r ? std::stol(r->body) : -1;
  }

  std::unique_ptr<ScriptServer> server_;
  IoThreads io_;
};

TEST_F(ClientStreamTest, FiniteBodyArrivesWholeAndInOrder) {
  auto client = make_client();
  auto result = io_.run([&]() -> Task<ClientResult<std::string>> {
    auto s = co_await client.stream(ClientRequest::get(server_->url("/seq?n=50000")));
    if (!s) co_return std::unexpected(s.error());
    EXPECT_EQ(s->head.status, 200);
    EXPECT_EQ(s->head.headers.get("content-length"), "400000");
    std::string all;
    for (;;) {
      auto piece = co_await s->body.next();
      if (!piece) co_return std::unexpected(piece.error());
      if (!*piece) break;
      EXPECT_FALSE((*piece)->empty());
      all += **piece;
    }
    // After the end, the stream stays ended.
    auto again = co_await s->body.next();
    EXPECT_TRUE(again && !*again);
    co_return all;
  }());
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_EQ(result->size(), 400000u);
  for (int i = 0; i < 50000; i += 4999) EXPECT_EQ(result->substr(i * 8, 8), fmt::format("{:08}", i));
}

TEST_F(ClientStreamTest, SlowReaderHoldsBackAnEndlessSource) {
  // The client's 1 s default limit must not cut an endless body that keeps flowing.
  auto client = make_client({.timeout = 1s});
  constexpr std::size_t kBuffer = 256 * 1024;
  auto req = ClientRequest::get(server_->url("/endless"));
  req.stream_buffer = kBuffer;
  auto stream = io_.run(client.stream(std::move(req)));
  ASSERT_TRUE(stream) << stream.error().message;
  EXPECT_EQ(stream->head.headers.get("content-type"), "video/mp2t");

  // Read slowly for longer than the client's default limit; the buffer never outgrows its bound.
  std::size_t received = 0;
  std::size_t max_buffered = 0;
  for (int i = 0; i < 30; ++i) {
    auto piece = io_.run(stream->body.next());
    ASSERT_TRUE(piece) << piece.error().message;
    ASSERT_TRUE(piece->has_value());
    if (i == 0) {
      EXPECT_EQ((**piece)[0], '\x47');
    }
    received += (*piece)->size();
    io_.run(pause_for(50ms));
    max_buffered = std::max(max_buffered, stream->body.buffered());
  }
  EXPECT_LE(max_buffered, kBuffer + 64 * 1024);
  EXPECT_GT(received, 0u);

  // A reader that stops: the server is held back by TCP flow control, not buffered for.
  io_.run(pause_for(500ms));
  long before = server_written();
  io_.run(pause_for(1500ms));
  long after = server_written();
  EXPECT_EQ(before, after) << "the source kept sending into an unread stream";
  EXPECT_LE(stream->body.buffered(), kBuffer + 64 * 1024);
  // Past the client's default limit while paused, the transfer is still alive and resumes.
  for (int i = 0; i < 200; ++i) {
    auto piece = io_.run(stream->body.next());
    ASSERT_TRUE(piece) << piece.error().message;
    ASSERT_TRUE(piece->has_value());
  }
  EXPECT_GT(server_written(), after);

  // Dropping the body aborts the transfer.
  stream->body = ClientBodyStream();
  for (int i = 0; i < 100 && client.active_transfers() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(client.active_transfers(), 0u);
}

TEST_F(ClientStreamTest, StalledSourceEndsWithATimeoutAfterItsData) {
  auto client = make_client();
  auto req = ClientRequest::get(server_->url("/stall?bytes=5000"));
  req.idle_timeout = 400ms;
  auto stream = io_.run(client.stream(std::move(req)));
  ASSERT_TRUE(stream) << stream.error().message;
  std::size_t received = 0;
  ClientError error;
  for (;;) {
    auto piece = io_.run(stream->body.next());
    if (!piece) {
      error = piece.error();
      break;
    }
    ASSERT_TRUE(piece->has_value()) << "a stalled body must not look complete";
    received += (*piece)->size();
  }
  EXPECT_EQ(received, 5000u);
  EXPECT_EQ(error.kind, ClientErrorKind::timeout) << error.message;
  EXPECT_TRUE(error.after_head);
  EXPECT_EQ(client.active_transfers(), 0u);
}

// A body that ends but trickles: read as a stream it must still end at the client's limit
// for the whole exchange when the request says the body ends; an endless stream is only
// bounded by its silences.
TEST_F(ClientStreamTest, FiniteStreamsEndAtTheClientsWholeLimit) {
  auto client = make_client({.timeout = 500ms});
  for (const bool finite : {true, false}) {
    SCOPED_TRACE(finite ? "finite" : "open-ended");
    auto req = ClientRequest::get(server_->url("/slow-body?n=10&ms=150"));
    req.finite = finite;
    auto stream = io_.run(client.stream(std::move(req)));
    ASSERT_TRUE(stream) << stream.error().message;
    std::size_t received = 0;
    std::optional<ClientError> error;
    for (;;) {
      auto piece = io_.run(stream->body.next());
      if (!piece) {
        error = piece.error();
        break;
      }
      if (!*piece) break;
      received += (*piece)->size();
    }
    if (finite) {
      ASSERT_TRUE(error) << "a trickling body outlived the whole-exchange limit";
      EXPECT_EQ(error->kind, ClientErrorKind::timeout) << error->message;
      EXPECT_TRUE(error->after_head);
      EXPECT_LT(received, 10u);
    } else {
      EXPECT_FALSE(error) << error->message;
      EXPECT_EQ(received, 10u);
    }
    EXPECT_EQ(client.active_transfers(), 0u);
  }
}

TEST_F(ClientStreamTest, HeadErrorsAndStatusesOfStreams) {
  auto client = make_client();
  auto missing = io_.run(client.stream(ClientRequest::get(server_->url("/nothing-here"))));
  ASSERT_TRUE(missing) << missing.error().message;
  EXPECT_EQ(missing->head.status, 404);
  EXPECT_EQ(missing->head.reason, "Not Found");

  auto redirected = io_.run(client.stream(ClientRequest::get(server_->url("/redirect/2"))));
  ASSERT_TRUE(redirected);
  EXPECT_EQ(redirected->head.url, server_->url("/redirect/0"));
  auto body = io_.run(redirected->body.next());
  ASSERT_TRUE(body && *body);
  EXPECT_EQ(**body, "arrived");

  auto req = ClientRequest::get(server_->url("/slow-head?ms=1500"));
  req.head_timeout = 200ms;
  auto late = io_.run(client.stream(std::move(req)));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, ClientErrorKind::timeout);
  EXPECT_FALSE(late.error().after_head);
  EXPECT_TRUE(late.error().head_limit);

  auto refused = io_.run(client.stream(ClientRequest::get("http://127.0.0.1:1/")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ClientErrorKind::connect);
}

// A body read whole with rest_bytes(): gathered from the first byte (ClientRequest::gather) or
// from the call on, after pieces already taken by next(); held to the reader's cap.
TEST_F(ClientStreamTest, RestBytesGathersTheBodyIntoOneBuffer) {
  struct Case {
    const char* name;
    bool gather;
    bool one_piece_first;
    std::size_t cap;
    bool fits;
  };
  const Case cases[] = {
      {"gathered from the start", true, false, 1u << 20, true},
      {"gathered from the call", false, false, 1u << 20, true},
      {"after a piece", false, true, 1u << 20, true},
      {"gathered, read by next()", true, true, 1u << 20, true},
      {"exactly the cap", true, false, 400000, true},
      {"gathered, above the cap", true, false, 1000, false},
      {"from the call, above the cap", false, false, 399999, false},
  };
  auto client = make_client();
  for (const auto& c : cases) {
    auto result = io_.run([&]() -> Task<ClientResult<std::string>> {
      auto req = ClientRequest::get(server_->url("/seq?n=50000"));
      req.gather = c.gather;
      auto s = co_await client.stream(std::move(req));
      if (!s) co_return std::unexpected(s.error());
      std::string all;
      if (c.one_piece_first) {
        auto piece = co_await s->body.next();
        if (!piece) co_return std::unexpected(piece.error());
        if (*piece) all = **piece;
      }
      auto rest = co_await s->body.rest_bytes(c.cap);
      if (!rest) co_return std::unexpected(rest.error());
      all.append(rest->begin(), rest->end());
      co_return all;
    }());
    if (!c.fits) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().kind, ClientErrorKind::too_large) << c.name;
    } else {
      ASSERT_TRUE(result) << c.name << ": " << result.error().message;
      ASSERT_EQ(result->size(), 400000u) << c.name;
      for (int i = 0; i < 50000; i += 4999) EXPECT_EQ(result->substr(i * 8, 8), fmt::format("{:08}", i)) << c.name;
    }
    for (int i = 0; i < 100 && client.active_transfers() != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(client.active_transfers(), 0u) << c.name;
  }
}

// Requests made on one of the runtime's single-threaded loops run on a pool of that loop's own;
// they behave as any other, and are counted with the client's transfers.
TEST_F(ClientStreamTest, RequestsFromARuntimeLoop) {
  auto& rt = test::shared_runtime();
  ASSERT_GT(rt.loop_count(), 0u);
  auto client = *Client::create(rt.executor());
  auto loop = runtime::connection_executor(rt.executor());
  ASSERT_TRUE(runtime::loop_of(loop).has_value());
  EXPECT_FALSE(runtime::loop_of(rt.executor()).has_value());
  auto on_loop = [&]() -> Task<std::string> {
    auto whole = co_await client.get(server_->url("/seq?n=1000"));
    EXPECT_TRUE(whole) << whole.error().message;
    auto s = co_await client.stream(ClientRequest::get(server_->url("/endless")));
    EXPECT_TRUE(s) << s.error().message;
    if (!s) co_return std::string();
    EXPECT_EQ(client.active_transfers(), 1u);
    auto piece = co_await s->body.next();
    EXPECT_TRUE(piece && *piece);
    s->body.abort();
    co_return whole ? whole->body : std::string();
  };
  auto task = runtime::spawn(loop, on_loop(), "loop requests");
  auto joined = rt.block_on(task.join_for(10s));
  ASSERT_TRUE(joined);
  ASSERT_EQ(joined->status, runtime::JoinStatus::returned);
  EXPECT_EQ(joined->value->size(), 8000u);
  for (int i = 0; i < 100 && client.active_transfers() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(client.active_transfers(), 0u);
}


// The pool a loop's requests use belongs to that loop, whoever holds the client last. Here the
// last copy is in a handler queued on the second loop, so it is dropped only when that loop is
// destroyed, after the first loop (whose pool holds a socket and a timer) has gone.
TEST(ClientLoopPools, ThePoolOfALoopNeverOutlivesIt) {
  ScriptServer server;
  auto rt = std::make_unique<runtime::Runtime>(2);
  rt->start();
  ASSERT_EQ(rt->loop_count(), 2u);
  const auto first = runtime::connection_executor(rt->executor());
  const auto second = runtime::connection_executor(rt->executor());
  ASSERT_NE(&boost::asio::query(*runtime::loop_of(first), boost::asio::execution::context),
            &boost::asio::query(*runtime::loop_of(second), boost::asio::execution::context));
  std::optional<Client> client = *Client::create(rt->executor());
  auto on_first = [](Client c, std::string url) -> Task<bool> { co_return (co_await c.get(url)).has_value(); };
  {
    auto task = runtime::spawn(first, on_first(*client, server.url("/ok")), "request on the first loop");
    auto joined = rt->block_on(task.join_for(10s));
    ASSERT_TRUE(joined && joined->value && *joined->value);
  }
  rt->stop();
  rt->join();
  boost::asio::post(second, [kept = std::move(*client)] {});
  client.reset();
  rt.reset();  // destroys the first loop, then the second with the handler holding the client
}

// A gathered body holds each byte once, only what has arrived, within its cap and within the
// budget it names; however it ends, what it held goes back to the budget.
TEST_F(ClientStreamTest, GatheredBodiesStayWithinTheirCapAndTheirBudget) {
  struct Case {
    const char* name;
    std::string path;
    std::size_t cap;
    std::size_t budget;
    std::size_t size;          // of a body that fits; 0: it fails
    const char* error = "";    // part of the error of one that does not
  };
  const Case cases[] = {
      {"declared length", "/big?n=3000000", 4u << 20, 8u << 20, 3000000},
      {"chunked", "/big?n=3000000&chunked=1", 4u << 20, 8u << 20, 3000000},
      {"exactly the cap, chunked", "/big?n=2097152&chunked=1", 2u << 20, 8u << 20, 2097152},
      {"declared length above the cap", "/big?n=3000000", 1u << 20, 8u << 20, 0, "body larger than 1048576 bytes"},
      {"chunked above the cap", "/big?n=3000000&chunked=1", 1u << 20, 8u << 20, 0, "body larger than 1048576 bytes"},
      {"endless body at its cap", "/endless", 2u << 20, 8u << 20, 0, "body larger than 2097152 bytes"},
      {"endless body at the budget", "/endless", 16u << 20, 2u << 20, 0, "limit of 2097152 bytes"},
  };
  auto client = make_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto budget = std::make_shared<BodyBudget>(c.budget);
    auto result = io_.run([&]() -> Task<ClientResult<std::vector<std::uint8_t>>> {
      auto req = ClientRequest::get(server_->url(c.path));
      req.gather = true;
      req.finite = true;
      req.max_body_size = c.cap;
      req.budget = budget;
      auto s = co_await client.stream(std::move(req));
      if (!s) co_return std::unexpected(s.error());
      co_return co_await s->body.rest_bytes(c.cap);
    }());
    if (c.size > 0) {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(result->size(), c.size);
      EXPECT_EQ(std::count(result->begin(), result->end(), 'b'), static_cast<std::ptrdiff_t>(c.size));
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind, ClientErrorKind::too_large);
      EXPECT_NE(result.error().message.find(c.error), std::string::npos) << result.error().message;
    }
    EXPECT_EQ(budget->held(), 0u) << "handed over or dropped, a body gives its bytes back";
    EXPECT_LE(budget->peak(), std::min(c.cap, c.budget));
    if (std::string_view(c.name) == "declared length above the cap") {
      EXPECT_EQ(budget->peak(), 0u) << "a declared length above the cap is refused before anything is held";
    }
    for (int i = 0; i < 100 && client.active_transfers() != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(client.active_transfers(), 0u);
  }
}

}  // namespace
}  // namespace pelorin::http
