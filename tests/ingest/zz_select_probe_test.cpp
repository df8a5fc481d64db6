#include <gtest/gtest.h>
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/watch.hpp"

namespace {
using namespace pelorin;
runtime::Task<int> immediate() { co_return 5; }
runtime::Task<int> later() { co_await runtime::sleep_for(std::chrono::milliseconds(50)); co_return 6; }
runtime::Task<bool> wait_changed(runtime::WatchReceiver<bool>& rx) { co_return co_await rx.changed(); }

TEST(SelectProbe, Single) {
  runtime::Runtime rt(2);
  auto [tx, rx] = runtime::make_watch(false);
  auto r = rt.block_on(runtime::with_timeout(std::chrono::seconds(2), runtime::first_of(wait_changed(rx), immediate())));
  EXPECT_TRUE(r.has_value());
}
TEST(SelectProbe, NestedImmediate) {
  runtime::Runtime rt(2);
  auto [tx, rx] = runtime::make_watch(false);
  auto [tx2, rx2] = runtime::make_watch(false);
  auto r = rt.block_on(runtime::with_timeout(std::chrono::seconds(2),
      runtime::first_of(runtime::first_of(wait_changed(rx), wait_changed(rx2)), immediate())));
  EXPECT_TRUE(r.has_value());
}
TEST(SelectProbe, NestedLater) {
  runtime::Runtime rt(2);
  auto [tx, rx] = runtime::make_watch(false);
  auto [tx2, rx2] = runtime::make_watch(false);
  auto r = rt.block_on(runtime::with_timeout(std::chrono::seconds(2),
      runtime::first_of(runtime::first_of(wait_changed(rx), wait_changed(rx2)), later())));
  EXPECT_TRUE(r.has_value());
}
}
namespace {
pelorin::runtime::Task<std::expected<void, std::string>> fails_now(int& x) {
  spdlog::error("fails_now");
  co_return std::unexpected(std::string("Protocol mismatch"));
}
pelorin::runtime::Task<std::optional<bool>> nv(pelorin::runtime::WatchReceiver<bool>& rx) {
  std::optional<bool> out;
  const bool changed = co_await rx.changed();
  if (changed) out = rx.borrow();
  co_return out;
}
TEST(SelectProbe, LikeMpegts) {
  pelorin::runtime::Runtime rt(2);
  rt.start();
  auto [tx, rx] = pelorin::runtime::make_watch(false);
  auto [tx2, rx2] = pelorin::runtime::make_watch(false);
  int x = 0;
  auto body = [&]() -> pelorin::runtime::Task<int> {
    auto outcome = co_await pelorin::runtime::first_of(pelorin::runtime::first_of(nv(rx), nv(rx2)), fails_now(x));
    spdlog::error("outcome {}", outcome.index());
    co_return static_cast<int>(outcome.index());
  };
  auto task = pelorin::runtime::spawn(rt.executor(), body(), "probe");
  auto r = rt.block_on(task.join_for(std::chrono::seconds(2)));
  EXPECT_TRUE(r.has_value());
}
}
