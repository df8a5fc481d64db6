// Log channel and batch writer: sustained records per second into SQLite, and the
// cost of one non-blocking send while 8 producers share the channel.
#include <benchmark/benchmark.h>

#include <atomic>
#include <bit>
#include <filesystem>
#include <map>
#include <thread>

#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include "db/database.hpp"
#include "db/schema.hpp"
#include "db/writer.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time_text.hpp"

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

// Reference for the two above: the same six rows per request written by a plain
// sqlite3 loop (one prepared single-row INSERT per kind, 100 rows per transaction) on a
// database with the server's schema and pragmas. No channel, no pool, no tasks.
void BM_PlainSqliteReference(benchmark::State& state) {
    const auto dir = temp_dir("pelorin-db-bench-plain");
    const auto path = (dir / "data.db").string();
    sqlite3* h = nullptr;
    if (sqlite3_open(path.c_str(), &h) != SQLITE_OK) {
        state.SkipWithError("cannot open the database");
        return;
    }
    for (const char* sql : db::init_statements()) sqlite3_exec(h, sql, nullptr, nullptr, nullptr);
    auto prepare = [&](const char* sql) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(h, sql, -1, &st, nullptr);
        return st;
    };
    sqlite3_stmt* session = prepare(
        "INSERT INTO session_logs (session_id, token, ip, stream_name, request_type, start_time, last_activity, "
        "end_time, api_notified, bytes_downloaded, segments_downloaded, playlists_downloaded, duration) VALUES "
        "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(session_id) DO UPDATE SET last_activity = "
        "excluded.last_activity, end_time = excluded.end_time, api_notified = excluded.api_notified, "
        "bytes_downloaded = excluded.bytes_downloaded, segments_downloaded = excluded.segments_downloaded, "
        "playlists_downloaded = excluded.playlists_downloaded, duration = excluded.duration");
    sqlite3_stmt* system = prepare("INSERT INTO system_logs (timestamp, message, level) VALUES (?, ?, ?)");
    sqlite3_stmt* request = prepare(
        "INSERT INTO client_requests (timestamp, ip, user_agent, stream_name, token) VALUES (?, ?, ?, ?, ?)");
    sqlite3_stmt* response = prepare(
        "INSERT INTO client_responses (timestamp, session_id, stream_name, response_code, allowed_sessions) "
        "VALUES (?, ?, ?, ?, ?)");
    auto text = [](sqlite3_stmt* st, int i, const std::string& v) {
        sqlite3_bind_text(st, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    };
    auto step = [](sqlite3_stmt* st) {
        sqlite3_step(st);
        sqlite3_reset(st);
    };
    const std::int64_t requests = state.range(0);
    std::int64_t rows = 0;
    int in_tx = 0;
    for (auto _ : state) {
        for (std::int64_t i = 0; i < requests; ++i) {
            const std::string now = runtime::rfc3339(std::chrono::system_clock::now());
            const std::string id = "session-" + std::to_string(i % 500);
            const std::string token = "token-" + std::to_string(i % 500);
            for (int r = 0; r < 6; ++r) {
                if (in_tx == 0) sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr);
                switch (r) {
                case 0:
                    text(session, 1, id), text(session, 2, token), text(session, 3, "127.0.0.1");
                    text(session, 4, "news"), text(session, 5, "live-hls"), text(session, 6, now);
                    text(session, 7, now), sqlite3_bind_null(session, 8), sqlite3_bind_int64(session, 9, 0);
                    sqlite3_bind_int64(session, 10, 0), sqlite3_bind_int64(session, 11, i);
                    sqlite3_bind_int64(session, 12, 0), sqlite3_bind_int64(session, 13, 0);
                    step(session);
                    break;
                case 1:
                case 3:
                    text(system, 1, now), text(system, 2, "Session " + id + " validated: stream=news");
                    text(system, 3, "INFO");
                    step(system);
                    break;
                case 4:
                    text(request, 1, now), text(request, 2, "127.0.0.1"), text(request, 3, "wrk");
                    text(request, 4, "news"), text(request, 5, token);
                    step(request);
                    break;
                default:
                    text(response, 1, now), text(response, 2, id), text(response, 3, "news");
                    sqlite3_bind_int64(response, 4, 200), sqlite3_bind_int64(response, 5, 2);
                    step(response);
                    break;
                }
                if (++in_tx == 100) {
                    sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
                    in_tx = 0;
                }
            }
        }
        rows += requests * 6;
    }
    if (in_tx) sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
    state.SetItemsProcessed(rows);
    for (auto* st : {session, system, request, response}) sqlite3_finalize(st);
    sqlite3_close(h);
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PlainSqliteReference)->Arg(10'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The writer's ceiling: the records per second one thread gets into SQLite with the
// writer's own schema, pragmas and statements, and no channel, pool, task or record in
// between. The records are those of playlist requests of one viewer session (a wrk
// load with one token): per request the session's upsert, two system lines, the request
// row and two response rows, with the server's texts. Rows go in as the writer sends
// them: a transaction of `range(0)` records (the writer's bound on one), each kind in
// statements of at most 1,000 rows in power-of-two sizes, a session's records of one
// transaction as one row, its time texts formatted once a second. Records per second
// of wall time, as the server's are counted.
void BM_WriterCeiling(benchmark::State& state) {
    const auto dir = temp_dir("pelorin-db-bench-ceiling");
    const auto path = (dir / "data.db").string();
    sqlite3* h = nullptr;
    if (sqlite3_open(path.c_str(), &h) != SQLITE_OK) {
        state.SkipWithError("cannot open the database");
        return;
    }
    for (const char* sql : db::init_statements()) sqlite3_exec(h, sql, nullptr, nullptr, nullptr);
    // The checkpoint bound of the server's connections (a checkpoint in a commit waits for the disk).
    sqlite3_wal_autocheckpoint(h, db::ConnectionOptions{}.wal_autocheckpoint);
    const db::WriterOptions opts;
    const std::size_t per_statement = opts.max_rows_per_statement;
    // Prepared once per kind and row count, as the connection's statement cache holds them.
    std::map<std::pair<std::size_t, std::size_t>, sqlite3_stmt*> statements;
    auto statement = [&](std::size_t kind, std::size_t rows) {
        auto& st = statements[{kind, rows}];
        if (!st) sqlite3_prepare_v2(h, db::log_insert_sql(kind, rows).c_str(), -1, &st, nullptr);
        return st;
    };
    const std::string session_id = "0b7e9d4c-3f1a-4d2b-9c8e-5a6f7b8c9d0e";
    const std::string masked = "benc...cdef";
    const std::string token = "bench-token-0123456789abcdef";
    const std::string found = "Existing session " + session_id + " found: stream=bench, token=" + masked +
                              ", request_type=live-hls, duration=12s (IP ignored)";
    const std::string validated = "Session " + session_id + " validated: stream=bench, token=" + masked +
                                  ", response=200, request_type=live-hls (IP ignored)";
    runtime::Rfc3339Seconds format;
    struct TimeText {
        char buf[runtime::kRfc3339Room];
    };
    std::vector<TimeText> times;  // reserved per statement: the texts stay put until it ran
    auto time_text = [&](runtime::SysTime t) { return format(t, times.emplace_back().buf); };
    auto text = [](sqlite3_stmt* st, int i, std::string_view v) {
        sqlite3_bind_text64(st, i, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
    };
    // One kind's `n` rows in the writer's statement sizes; `bind` binds row `i` from column `col`.
    auto insert = [&](std::size_t kind, std::size_t n, int columns, auto bind) {
        for (std::size_t start = 0; start < n;) {
            const std::size_t rows = std::bit_floor(std::min(per_statement, n - start));
            sqlite3_stmt* st = statement(kind, rows);
            times.clear();
            times.reserve(rows * 3);
            for (std::size_t i = 0; i < rows; ++i) bind(st, static_cast<int>(i) * columns + 1, start + i);
            sqlite3_step(st);
            sqlite3_reset(st);
            start += rows;
        }
    };
    const auto per_tx = static_cast<std::size_t>(state.range(0));
    const std::size_t requests = std::max<std::size_t>(per_tx / 6, 1);
    std::int64_t records = 0, segments = 0;
    for (auto _ : state) {
        const auto now = std::chrono::system_clock::now();
        auto at = [&](std::size_t i) { return now + std::chrono::nanoseconds(1000 + 7919 * i); };
        sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr);
        insert(0, 2 * requests, 3, [&](sqlite3_stmt* st, int c, std::size_t i) {
            text(st, c, time_text(at(i))), text(st, c + 1, i % 2 ? validated : found), text(st, c + 2, "INFO");
        });
        insert(3, requests, 5, [&](sqlite3_stmt* st, int c, std::size_t i) {
            text(st, c, time_text(at(i))), text(st, c + 1, "127.0.0.1"), text(st, c + 2, "wrk/4.2.0");
            text(st, c + 3, "bench"), text(st, c + 4, token);
        });
        insert(4, 2 * requests, 5, [&](sqlite3_stmt* st, int c, std::size_t i) {
            text(st, c, time_text(at(i))), text(st, c + 1, session_id), text(st, c + 2, "bench");
            sqlite3_bind_int64(st, c + 3, 200), sqlite3_bind_int64(st, c + 4, 100);
        });
        segments += static_cast<std::int64_t>(requests);
        insert(2, 1, 13, [&](sqlite3_stmt* st, int c, std::size_t) {
            text(st, c, session_id), text(st, c + 1, token), text(st, c + 2, "127.0.0.1"), text(st, c + 3, "bench");
            text(st, c + 4, "live-hls"), text(st, c + 5, time_text(now)), text(st, c + 6, time_text(now));
            sqlite3_bind_null(st, c + 7), sqlite3_bind_int64(st, c + 8, 0), sqlite3_bind_int64(st, c + 9, 0);
            sqlite3_bind_int64(st, c + 10, 0), sqlite3_bind_int64(st, c + 11, segments);
            sqlite3_bind_int64(st, c + 12, 12);
        });
        sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
        records += static_cast<std::int64_t>(6 * requests);
    }
    state.SetItemsProcessed(records);
    for (auto& [key, st] : statements) sqlite3_finalize(st);
    sqlite3_close(h);
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WriterCeiling)
    ->Apply([](benchmark::internal::Benchmark* b) {
        // The writer's bound on a transaction first (compare.sh reads that one), then
        // other sizes for comparison.
        const auto most = static_cast<std::int64_t>(db::WriterOptions{}.max_transaction);
        b->Arg(most);
        for (std::int64_t n : {std::int64_t{1'000}, static_cast<std::int64_t>(db::LOG_CHANNEL_CAPACITY)})
            if (n != most) b->Arg(n);
    })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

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
