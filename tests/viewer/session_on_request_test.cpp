/*
 * Exercises starting a channel on a viewer's request and waiting for its first segments, with a
 * fake runner in place of the real one. Once launched, the runner sets the channel's stop signal
 * to false and feeds `processed_cache`; the buffer wait ends on enough segments, on a stop or on
 * its time limit.
 */
#include "viewer/on_request_start.hpp"

#include <atomic>

#include "config/segment.hpp"
#include "runtime/task.hpp"
#include "session_env.hpp"

namespace pelorin::viewer::test {
namespace {

// Atomic because the runner increments it on the runtime while the test thread reads it; the
// fixture resets it for each test.
std::atomic<int> g_starts{0};

// Stands in for the channel runner: marks the channel running and adds segments.
runtime::Task<void> fake_runner(std::string name, server::StatePtr state, runtime::WatchReceiver<bool> rx) {
  const std::string n = name;
  const server::StatePtr st = state;
  (void)rx;
  ++g_starts;
  auto h = *st->streams->get(n);
  // False means running. The second request in the test below relies on this to start nothing.
  h->stop_tx.send(false);
  for (int i = 0; i < 5; ++i) {
    // Five pauses of 30 ms spread the segments over about 150 ms, so the buffer wait has something
    // to wait for.
    co_await runtime::sleep_for(std::chrono::milliseconds(30));
    config::Segment s;
    s.name = n + "/" + std::to_string(i) + ".ts";
    s.order = i;
    s.duration_ms = 1000;
    co_await h->processed_cache->add_segment(std::move(s));
  }
}

class OnRequest : public SessionEnv {
 protected:
  OnRequest() {
    g_starts = 0;
    set_channel_starter(fake_runner);
  }
  ~OnRequest() override { set_channel_starter({}); }
};

TEST_F(OnRequest, UnknownChannelIsNotFound) {
  EXPECT_EQ(run(handle_on_request_stream("nope", state())).error(), "Stream not found");
  EXPECT_EQ(run(wait_for_stream_buffer("nope", state())).error(), "Stream not found");
}

TEST_F(OnRequest, StoppedChannelStartsAndTheBufferWaitEndsAtFiveSegments) {
  auto h = add_channel("od");
  // A channel that once had viewers still starts when its stop signal reads true.
  h->stream_stats_tx.send_modify([](channel::StreamStats& s) { s.last_active_session_time = 12345; });
  ASSERT_TRUE(run(handle_on_request_stream("od", state())));
  EXPECT_EQ(g_starts.load(), 1);
  ASSERT_TRUE(run(wait_for_stream_buffer("od", state())));
  EXPECT_GE(run(h->processed_cache->get_all_segments()).size(), 5u);
  // Running: no second start.
  ASSERT_TRUE(run(handle_on_request_stream("od", state())));
  EXPECT_EQ(g_starts.load(), 1);
}

TEST_F(OnRequest, BufferWaitIsBoundedAndEndsWhenTheChannelStops) {
  auto h = add_channel("slow");
  h->stop_tx.send(false);  // running but never producing
  auto r = run(wait_for_stream_buffer("slow", state(), std::chrono::milliseconds(300)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), STREAM_STARTING_MESSAGE);

  // The handle is a parameter, not a capture: the coroutine frame then owns its copy and does not
  // depend on the lambda object.
  auto stopper = [](std::shared_ptr<channel::StreamHandle> handle) -> runtime::Task<void> {
    // The delay gives the wait below time to begin, so the stop arrives during it.
    co_await runtime::sleep_for(std::chrono::milliseconds(100));
    handle->stop_tx.send(true);
  };
  runtime::spawn_detached(rt().executor(), stopper(h), "stopper");
  auto stopped = run(wait_for_stream_buffer("slow", state()));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "Stream stopped");
}

}  // namespace
}  // namespace pelorin::viewer::test
