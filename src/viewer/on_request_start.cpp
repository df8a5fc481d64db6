/*
 * Brings a stopped channel up for a viewer who asks for it, and holds requests until its cache has
 * something to play. handle_on_request_stream spawns the runner and waits for the first of three
 * events: a change of the stop signal, the end of the runner or a 60 s time-out.
 * wait_for_stream_buffer starts nothing itself; it polls the processed cache, so a caller that
 * needs a start runs the other function first. Both follow the channel through its stop signal,
 * where true means stopped. The runner can be replaced through a process-wide slot guarded by a
 * mutex.
 */
#include "viewer/on_request_start.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "channel/runner.hpp"
#include "db/database.hpp"
#include "runtime/interval.hpp"
#include "runtime/select.hpp"

namespace pelorin::viewer {

namespace {

using namespace std::chrono_literals;

std::mutex& starter_mu() {
    static std::mutex mu;
    return mu;
}
ChannelStarter& starter_slot() {
    static ChannelStarter s;
    return s;
}

runtime::Task<void> start_channel(std::string name, server::StatePtr state, runtime::WatchReceiver<bool> rx) {
    ChannelStarter starter;
    {
        // The starter is copied out and the lock released before the co_await: a coroutine may
        // resume on another thread, and a std::mutex must be unlocked by the thread that locked
        // it.
        std::lock_guard lock(starter_mu());
        starter = starter_slot();
    }
    if (starter) {
        // The local copy outlives the awaited task, so a replacement set meanwhile cannot destroy
        // a callable that is still running.
        co_await starter(std::move(name), std::move(state), std::move(rx));
    } else {
        co_await channel::run_stream(std::move(name), std::move(state), std::move(rx));
    }
}

std::optional<std::shared_ptr<channel::StreamHandle>> find_stream(const server::ServerState& st,
                                                                  const std::string& name) {
    // A missing stream table, an unknown name and an empty handle all end as nullopt, so callers
    // can use the handle in a found result without a null test.
    auto found = st.streams ? st.streams->get(name) : std::nullopt;
    if (found && *found) return found;
    const auto text = fmt::format("Stream {} not found in state.streams", name);
    spdlog::error("{}", text);
    if (st.db) db::try_log_system(*st.db, "ERROR", text);
    return std::nullopt;
}

// Which of the three waits ended first: 0 stop signal, 1 runner ended, 2 time-out.
runtime::Task<int> first_of_start_events(runtime::WatchReceiver<bool> stop_rx,
                                         runtime::TaskHandle<void> runner) {
    auto rx = std::move(stop_rx);
    auto task = std::move(runner);
    // The handle goes in as a parameter and not as a capture, so the coroutine's own frame holds
    // it across the suspension.
    auto ended_or_timeout = [](runtime::TaskHandle<void> t) -> runtime::Task<int> {
        auto joined = co_await t.join_for(60s);
        co_return joined ? 1 : 2;
    };
    auto rest = ended_or_timeout(task);
    // Any change of the signal counts, to true or to false; the caller reads the value afterwards.
    auto got = co_await runtime::first_of(rx.changed(), std::move(rest));
    if (got.index() == 0) co_return 0;
    co_return std::get<1>(got);
}

}  // namespace

void set_channel_starter(ChannelStarter starter) {
    std::lock_guard lock(starter_mu());
    starter_slot() = std::move(starter);
}

runtime::Task<std::expected<void, std::string>> handle_on_request_stream(std::string stream_name,
                                                                         server::StatePtr state) {
    const std::string name = stream_name;
    const server::StatePtr st = state;
    auto found = find_stream(*st, name);
    if (!found) co_return std::unexpected(std::string("Stream not found"));
    const std::shared_ptr<channel::StreamHandle> handle = *found;

    // A running channel needs no start; a stopped one starts whatever its last
    // viewer time says, so a channel that once had viewers starts again.
    if (!handle->stop_rx.borrow()) {
        spdlog::info("Stream {} was active recently, not starting again", name);
        co_return std::expected<void, std::string>{};
    }
    // Both receivers exist before the runner is spawned, so a change it makes straight away is
    // still seen by watch_rx.
    auto runner_rx = handle->stop_tx.subscribe();
    auto watch_rx = handle->stop_tx.subscribe();
    auto ex = co_await boost::asio::this_coro::executor;
    auto runner = runtime::spawn(ex, start_channel(name, st, std::move(runner_rx)), "run_stream " + name);
    const int event = co_await first_of_start_events(watch_rx, runner);
    if (event == 0) {
        if (handle->stop_rx.borrow()) spdlog::info("Stream {} already stopped, skipping on-request handling", name);
    } else if (event == 1) {
        spdlog::info("Started on-request stream {}", name);
    } else {
        spdlog::info("Timeout waiting for stream {} to start or stop, terminating on-request handler", name);
    }
    // Each of the three events ends as success; the error is kept for a missing stream. A caller
    // that needs segments has to look for them itself.
    co_return std::expected<void, std::string>{};
}

runtime::Task<std::expected<void, std::string>> wait_for_stream_buffer(std::string stream_name,
                                                                       server::StatePtr state,
                                                                       runtime::Duration limit) {
    const std::string name = stream_name;
    const server::StatePtr st = state;
    const auto bound = limit;
    auto found = find_stream(*st, name);
    if (!found) co_return std::unexpected(std::string("Stream not found"));
    const std::shared_ptr<channel::StreamHandle> handle = *found;
    auto rx = handle->stop_tx.subscribe();
    auto ex = co_await boost::asio::this_coro::executor;
    runtime::Interval ticker(ex, 100ms);
    // Measured on the steady clock, so a change of the system time neither shortens nor extends
    // the wait.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        auto got = co_await runtime::first_of(ticker.tick(), rx.changed());
        if (got.index() == 1) break;
        // A viewer waiting for the buffer is the channel's activity: a run that starts
        // after an inactivity stop must not be stopped again, for its old last session,
        // before its buffer is there.
        const auto now_s = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch()).count();
        // Taking the larger value keeps the time from running backwards: with 1000 stored and a
        // clock reading 990, it stays 1000.
        handle->stream_stats_tx.send_modify(
            [&](channel::StreamStats& s) { s.last_active_session_time = std::max<std::int64_t>(s.last_active_session_time, now_s); });
        const auto segments = co_await handle->processed_cache->get_all_segments();
        // Five segments are enough, four are not. This test comes before the deadline, so a buffer
        // that fills in the last round is still accepted.
        if (segments.size() > 4) {
            spdlog::info("Buffer ready for stream {}", name);
            co_return std::expected<void, std::string>{};
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            // The limit is logged in whole seconds, rounded down: 1500 ms appears as 1s.
            spdlog::warn("Stream {} has no buffer after {}s, refusing the request", name,
                         std::chrono::duration_cast<std::chrono::seconds>(bound).count());
            co_return std::unexpected(std::string(STREAM_STARTING_MESSAGE));
        }
    }
    if (handle->stop_rx.borrow()) {
        spdlog::info("Stream {} stopped during buffer wait", name);
        co_return std::unexpected(std::string("Stream stopped"));
    }
    co_return std::expected<void, std::string>{};
}

}  // namespace pelorin::viewer
