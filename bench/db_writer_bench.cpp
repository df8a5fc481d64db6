// Log channel and batch writer: sustained records per second into SQLite, and the
// cost of one non-blocking send while 8 producers share the channel.
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <spdlog/spdlog.h>

#include "db/database.hpp"
#include "db/writer.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace pelorin;

std::filesystem::path temp_dir(const char* name) {
    auto dir = std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

// Records per second from the first send until the last row is committed.
void BM_SustainedWrite(benchmark::State& state) {
    spdlog::set_level(spdlog::level::warn);
    const auto dir = temp_dir("pelorin-db-bench");
    runtime::Runtime rt(2);
    auto db = rt.block_on(db::init_db(dir / "data", dir / ".env"));
    if (!db) {
        state.SkipWithError(db.error().text().c_str());
        return;
    }
    const std::int64_t per_round = state.range(0);
    std::int64_t written = 0;
    for (auto _ : state) {
        for (std::int64_t i = 0; i < per_round; ++i) {
            // Producers shed records when the channel is full; here we wait instead, to
            // measure what the writer sustains.
            for (;;) {
                auto r = db::try_log_record(*db, db::StreamLog{"news", "INFO", "segment 123456 received in 12 ms",
                                                               std::chrono::system_clock::now()});
                if (r) break;
                std::this_thread::yield();
            }
        }
        written += per_round;
        // Done when the writer has taken every record and committed the last row.
        for (;;) {
            auto rows = rt.block_on(db::fetch_all(db->pool, "SELECT max(id) AS n FROM stream_logs"));
            if (rows && !rows->empty() && (*rows)[0].i64("n").value_or(0) >= written) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    state.SetItemsProcessed(written);
    rt.block_on(db::close_db(*db));
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SustainedWrite)->Arg(20'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The rows one validated viewer request queues: the session's upsert, two system
// lines, the request row and two response rows (the check's and the reply's), for 500
// viewers on one channel. Counts rows per second until the last one is committed.
void BM_ViewerRequestRows(benchmark::State& state) {
    spdlog::set_level(spdlog::level::warn);
    const auto dir = temp_dir("pelorin-db-bench-viewers");
    runtime::Runtime rt(2);
    auto db = rt.block_on(db::init_db(dir / "data", dir / ".env"));
    if (!db) {
        state.SkipWithError(db.error().text().c_str());
        return;
    }
    auto send = [&](db::LogRecord rec) {
        // Waits for room instead of shedding, to measure what the writer sustains.
        while (!db::try_log_record(*db, rec)) std::this_thread::yield();
    };
    const std::int64_t requests = state.range(0);
    std::int64_t rows = 0;
    std::int64_t responses = 0;
    for (auto _ : state) {
        for (std::int64_t i = 0; i < requests; ++i) {
            const auto now = std::chrono::system_clock::now();
            viewer::ViewerSession s;
            s.session_id = "session-" + std::to_string(i % 500);
            s.stream_name = "news";
            s.token = "token-" + std::to_string(i % 500);
            s.ip = "127.0.0.1";
            s.start_time = now;
            s.last_activity = now;
            s.segments_downloaded = static_cast<std::uint32_t>(i);
            send(db::SessionLog{s});
            send(db::SystemLog{"INFO", "Existing session " + s.session_id + " found: stream=news", now});
            send(db::ClientResponse{s.session_id, "news", now, 2, 200});
            send(db::SystemLog{"INFO", "Session " + s.session_id + " validated: stream=news", now});
            send(db::ClientRequest{"127.0.0.1", "news", std::string("wrk"), s.token, now});
            send(db::ClientResponse{s.session_id, "news", now, 2, 200});
        }
        rows += requests * 6;
        responses += requests * 2;
        for (;;) {
            auto got = rt.block_on(db::fetch_all(db->pool, "SELECT max(id) AS n FROM client_responses"));
            if (got && !got->empty() && (*got)[0].i64("n").value_or(0) >= responses) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    state.SetItemsProcessed(rows);
    rt.block_on(db::close_db(*db));
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ViewerRequestRows)->Arg(10'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// One log_stream call (time reading, text copies, one offer) with 8 producers; a
// separate thread empties the channel so sends find room.
struct Shared {
    std::unique_ptr<runtime::Runtime> rt;
    std::optional<db::Database> db;
    runtime::Receiver<db::LogRecord> rx;
    std::atomic<bool> stop{false};
    std::thread drain;
    std::atomic<std::uint64_t> full{0};
};
Shared* shared = nullptr;

void BM_TrySendEightProducers(benchmark::State& state) {
    if (state.thread_index() == 0) {
        spdlog::set_level(spdlog::level::off);
        shared = new Shared;
        auto [tx, rx] = runtime::make_channel<db::LogRecord>(db::LOG_CHANNEL_CAPACITY);
        shared->db = db::Database{db::Pool{}, std::move(tx), std::make_shared<std::atomic<std::uint64_t>>(0),
                                  db::make_writer_control()};
        shared->rx = std::move(rx);
        shared->drain = std::thread([s = shared] {
            while (!s->stop.load(std::memory_order_relaxed)) {
                if (!s->rx.try_recv()) std::this_thread::yield();
            }
        });
    }
    // Every thread waits at the start line inside the framework before timing.
    for (auto _ : state) {
        db::log_stream(*shared->db, "news", "INFO", "viewer request served");
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        shared->stop = true;
        shared->drain.join();
        delete shared;
        shared = nullptr;
    }
}
BENCHMARK(BM_TrySendEightProducers)->Threads(8)->UseRealTime();

}  // namespace
