// Many requests at once from several threads on one client, and cancellation of an awaiting
// coroutine, which must abort the transfer.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "http/client.hpp"
#include "http/client_test_server.hpp"

namespace pelorin::http {
namespace {

using namespace std::chrono_literals;
using testing::IoThreads;
using testing::ScriptServer;

// One server serves the whole suite, while each test gets its own four io threads, so that
// coroutines and transfers really run in parallel.
class ClientConcurrencyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new ScriptServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static ScriptServer* server_;
  IoThreads io_{4};
};

ScriptServer* ClientConcurrencyTest::server_ = nullptr;

TEST_F(ClientConcurrencyTest, ManyConcurrentRequestsAllComplete) {
  // The batch runs with the option at 0 and at 4. Its 200 requests to a single host go far beyond
  // 4, and they must still all complete.
  for (std::size_t per_host : {0u, 4u}) {
    auto client = *Client::create(io_.executor(), {.max_host_connections = per_host});
    constexpr int kRequests = 200;
    std::vector<std::future<ClientResult<ClientResponse>>> results;
    // Issued from the test thread and from io threads alike.
    for (int i = 0; i < kRequests; ++i) {
      // Odd requests expect status 201, even ones a body whose size depends on the index: i = 6
      // asks for 1006 bytes. A reply handed to the wrong request therefore shows up as a wrong
      // size or status.
      auto url = server_->url(i % 2 ? "/status/201" : "/big?n=" + std::to_string(1000 + i));
      results.push_back(boost::asio::co_spawn(io_.context(), client.get(url), boost::asio::use_future));
    }
    for (int i = 0; i < kRequests; ++i) {
      auto r = results[i].get();
      ASSERT_TRUE(r) << i << ": " << r.error().message;
      if (i % 2) {
        EXPECT_EQ(r->status, 201);
      } else {
        EXPECT_EQ(r->body.size(), 1000u + i);
      }
    }
    EXPECT_EQ(client.active_transfers(), 0u);
  }
}

TEST_F(ClientConcurrencyTest, CancellingTheAwaitingCoroutineAbortsTheTransfer) {
  auto client = *Client::create(io_.executor());
  for (bool streamed : {false, true}) {
    boost::asio::cancellation_signal signal;
    // The head is held back for 5 s, so the cancellation lands while the coroutine waits for it.
    // The 2 s allowed below is shorter, so an ordinary reply cannot end the wait in time.
    auto url = server_->url("/slow-head?ms=5000");
    std::future<ClientErrorKind> done = boost::asio::co_spawn(
        io_.context(),
        [&]() -> Task<ClientErrorKind> {
          if (streamed) {
            auto r = co_await client.stream(ClientRequest::get(url));
            // An unexpected success is reported as internal, which differs from the expected
            // cancelled and so fails the check.
            co_return r ? ClientErrorKind::internal : r.error().kind;
          }
          auto r = co_await client.get(url);
          co_return r ? ClientErrorKind::internal : r.error().kind;
        },
        boost::asio::bind_cancellation_slot(signal.slot(), boost::asio::use_future));
    // Waits up to 500 ms for the transfer to be counted, because a signal emitted before the
    // coroutine has begun to wait would not exercise the abort.
    for (int i = 0; i < 100 && client.active_transfers() == 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(client.active_transfers(), 1u);
    std::this_thread::sleep_for(100ms);
    // Emitted on the io_context, where the coroutine runs.
    boost::asio::post(io_.context(), [&] { signal.emit(boost::asio::cancellation_type::terminal); });
    ASSERT_EQ(done.wait_for(2s), std::future_status::ready) << "cancellation did not end the wait";
    EXPECT_EQ(done.get(), ClientErrorKind::cancelled);
    // The coroutine may resume before the transfer has been taken off the count, so the check
    // polls for up to 1 s.
    for (int i = 0; i < 100 && client.active_transfers() != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(client.active_transfers(), 0u);
  }
  // The client goes on working after cancellations.
  auto ok = io_.run(client.get(server_->url("/ok")));
  ASSERT_TRUE(ok) << ok.error().message;
}

}  // namespace
}  // namespace pelorin::http
