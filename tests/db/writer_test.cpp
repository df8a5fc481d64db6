/*
 * Tests the path a log record takes from a sender's call to its row in SQLite. The early tests
 * check the helpers and write_log_batch directly on a batch: what it stores, retries, puts back or
 * gives up. The later ones queue records on a channel, and most of them hand its receiver to
 * start_log_writer, after which the test sees the queue only through counters. Several put a lock,
 * a taken connection or a closed pool in the writer's way, then compare rows, counters and the
 * lines in sink_. A started writer is stopped by close_db, whose result is the number of accepted
 * records left unwritten.
 */
#include <thread>

#include "db/writer.hpp"
#include "db_test_support.hpp"
#include "harness/sqlite_reader.hpp"
#include "runtime/time_text.hpp"

namespace pelorin::db::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// The cast truncates nanos to the system clock's own tick. The expectation of nine fractional
// digits further down therefore holds only where that tick is one nanosecond.
SysTime at(std::int64_t unix_s, std::int64_t nanos = 0) {
    return SysTime(std::chrono::seconds(unix_s)) + std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(nanos));
}

// Callers vary the id, the times and the byte count; the rest is the same for every session. A
// test that looks for a changed identity column must therefore set that field itself, as the
// upsert test does with token, ip and stream_name.
viewer::ViewerSession session(std::string id, SysTime start, SysTime last, std::uint64_t bytes) {
    viewer::ViewerSession s;
    s.session_id = std::move(id);
    s.stream_name = "news";
    s.token = "tok";
    s.ip = "10.0.0.7";
    s.start_time = start;
    s.last_activity = last;
    s.bytes_downloaded = bytes;
    s.request_type = viewer::RequestType::Dvr;
    return s;
}

// The verdict follows the message text and not the kind of error: an io error that contains
// "database is locked" counts as busy. "database table is locked" does not, because the words
// "database is locked" never stand together in it.
TEST(BusyDetection, MatchesTheThreeTextsInAnyCase) {
    struct Case {
        DbError error;
        bool busy;
    };
    const Case cases[] = {
        {DbError::sqlite(5, "database is locked"), true},
        {DbError::sqlite(5, "DATABASE IS LOCKED"), true},
        {DbError::sqlite(5, "something SQLITE_BUSY here"), true},
        {DbError::sqlite(5, "Database is busy"), true},
        {DbError::sqlite(6, "database table is locked"), false},
        {DbError::io("database is locked elsewhere"), true},
        {DbError::pool_timeout(), false},
        {DbError::pool_closed(), false},
        {DbError::sqlite(1, "no such table: stream_logs"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_database_busy(c.error), c.busy) << c.error.text();
}

// KindLists sorts records by kind, which would lose the order between kinds. This checks that add
// also remembers the arrival, so that requeue_log_records can merge the lists back.
TEST(Requeue, PutsRecordsBackInTheOrderTheyCame) {
    LogBatch in;
    in.push_back(ClientResponse{"s", "c", {}, 1, 200});
    in.push_back(SystemLog{"INFO", "a", {}});
    in.push_back(ClientRequest{"ip", "c", {}, {}, {}});
    in.push_back(SessionLog{});
    in.push_back(SystemLog{"INFO", "b", {}});
    in.push_back(StreamLog{"c", "WARN", "x", {}});
    KindLists lists;
    // Adds a copy, so the input batch stays as it was and can be read beside the expected order.
    for (auto& r : in) lists.add(LogRecord(r));
    LogBatch batch;
    requeue_log_records(std::move(lists), batch);
    ASSERT_EQ(batch.size(), 6u);
    std::vector<std::size_t> kinds;
    for (auto& r : batch) kinds.push_back(r.index());
    // The numbers are variant positions: system 0, stream 1, session 2, request 3, response 4. The
    // input was response, system, request, session, system, stream, which reads 4, 0, 3, 2, 0, 1.
    EXPECT_EQ(kinds, (std::vector<std::size_t>{4, 0, 3, 2, 0, 1}));
    EXPECT_EQ(std::get<SystemLog>(batch[1]).message, "a");
    EXPECT_EQ(std::get<SystemLog>(batch[4]).message, "b");

    // Lists filled by hand, without their arrival, go back kind by kind.
    KindLists by_hand;
    // Filled straight into the lists and not through add, so no arrival order exists. The response
    // goes in first here, yet comes back last, since the fallback order is that of the kinds: 0,
    // 1, 4.
    by_hand.responses.push_back(ClientResponse{"s", "c", {}, 1, 200});
    by_hand.system.push_back(SystemLog{"INFO", "a", {}});
    by_hand.stream.push_back(StreamLog{"c", "WARN", "x", {}});
    LogBatch back;
    requeue_log_records(std::move(by_hand), back);
    kinds.clear();
    for (auto& r : back) kinds.push_back(r.index());
    EXPECT_EQ(kinds, (std::vector<std::size_t>{0, 1, 4}));
}

TEST_F(DbTest, AllFiveKindsAreWrittenInOneBatch) {
    auto pool = open_pool();
    LogBatch batch;
    // The sample times cover each length of fraction: half a second is stored as ".500",
    // 123,456,789 ns with nine digits, 1,000 ns as ".000001", and a whole second with no fraction
    // at all.
    batch.push_back(SystemLog{"INFO", "started", at(1797408841, 500'000'000)});
    batch.push_back(StreamLog{"news", "WARNING", "gap", at(1797408841, 123'456'789)});
    batch.push_back(ClientRequest{"10.0.0.7", "news", std::nullopt, std::nullopt, at(1797408842)});
    batch.push_back(ClientRequest{"10.0.0.8", "news", "VLC/3", "tok", at(1797408842, 1000)});
    batch.push_back(ClientResponse{"sid-1", "news", at(1797408843), 4, 403});
    auto s = session("sid-1", at(1797416000), at(1797408843), 5'000'000'000ull);
    s.api_notified = true;
    // Above the largest signed 32-bit value of 2,147,483,647, as the byte count is above the
    // unsigned one. A bind through a 32-bit integer would store a different number.
    s.segments_downloaded = 4'000'000'000u;
    s.duration = 43;
    batch.push_back(SessionLog{s});

    run(write_log_batch(pool, batch));
    // Records that were written leave the batch. The caller may then fill the same object again,
    // as the session tests do between two writes.
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(sink_->count("debug|Committed transaction with logs: system=1, stream=1, session=1, requests=2, responses=1"), 1u);

    test::SqliteReader r(db_path());
    auto sys = r.query("SELECT * FROM system_logs");
    ASSERT_EQ(sys.size(), 1u);
    EXPECT_EQ(sys[0]["timestamp"], "2026-12-16T08:14:01.500+00:00");
    EXPECT_EQ(sys[0]["message"], "started");
    EXPECT_EQ(sys[0]["level"], "INFO");
    auto st = r.query("SELECT * FROM stream_logs");
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(st[0]["timestamp"], "2026-12-16T08:14:01.123456789+00:00");
    EXPECT_EQ(st[0]["stream_name"], "news");
    EXPECT_EQ(st[0]["level"], "WARNING");
    auto req = r.query("SELECT * FROM client_requests ORDER BY id");
    ASSERT_EQ(req.size(), 2u);
    EXPECT_EQ(req[0]["timestamp"], "2026-12-16T08:14:02+00:00");
    // An absent optional must reach the column as NULL and not as an empty string; the reader
    // hands NULL back as nullopt.
    EXPECT_EQ(req[0]["user_agent"], std::nullopt);
    EXPECT_EQ(req[0]["token"], std::nullopt);
    EXPECT_EQ(req[1]["timestamp"], "2026-12-16T08:14:02.000001+00:00");
    EXPECT_EQ(req[1]["user_agent"], "VLC/3");
    EXPECT_EQ(req[1]["token"], "tok");
    auto resp = r.query("SELECT * FROM client_responses");
    ASSERT_EQ(resp.size(), 1u);
    EXPECT_EQ(resp[0]["response_code"], "403");
    EXPECT_EQ(resp[0]["allowed_sessions"], "4");
    auto ses = r.query("SELECT * FROM session_logs");
    ASSERT_EQ(ses.size(), 1u);
    EXPECT_EQ(ses[0]["request_type"], "dvr");
    EXPECT_EQ(ses[0]["api_notified"], "1");
    EXPECT_EQ(ses[0]["end_time"], std::nullopt);
    EXPECT_EQ(ses[0]["bytes_downloaded"], "5000000000");
    EXPECT_EQ(ses[0]["segments_downloaded"], "4000000000");
    EXPECT_EQ(ses[0]["duration"], "43");
    // The reader returns values as text, so "43" alone would not tell an integer from a string.
    // typeof asks SQLite for the storage class itself.
    EXPECT_EQ(r.scalar("SELECT typeof(duration) FROM session_logs"), "integer");
}

// Two records of one session id must end as one row. Start time, token, ip, stream name and
// request type come from the first record; last activity, byte and segment counts and duration
// come from the last.
TEST_F(DbTest, SessionUpsertKeepsFirstIdentityAndLastCounters) {
    auto pool = open_pool();
    LogBatch batch;
    auto first = session("sid-9", at(1797416000), at(1797416010), 100);
    auto second = session("sid-9", at(1797419999), at(1797416020), 300);
    second.token = "other-token";
    second.ip = "10.9.9.9";
    second.stream_name = "sports";
    second.request_type = viewer::RequestType::Live;
    second.segments_downloaded = 3;
    second.duration = 20;
    batch.push_back(SessionLog{first});
    batch.push_back(SessionLog{second});
    run(write_log_batch(pool, batch));

    test::SqliteReader r(db_path());
    auto rows = r.query("SELECT * FROM session_logs");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["start_time"], runtime::rfc3339(at(1797416000)));
    EXPECT_EQ(rows[0]["token"], "tok");
    EXPECT_EQ(rows[0]["ip"], "10.0.0.7");
    EXPECT_EQ(rows[0]["stream_name"], "news");
    EXPECT_EQ(rows[0]["request_type"], "dvr");
    EXPECT_EQ(rows[0]["last_activity"], runtime::rfc3339(at(1797416020)));
    EXPECT_EQ(rows[0]["bytes_downloaded"], "300");
    EXPECT_EQ(rows[0]["segments_downloaded"], "3");
    EXPECT_EQ(rows[0]["duration"], "20");
    EXPECT_EQ(rows[0]["end_time"], std::nullopt);

    // A later record with an end time replaces the NULL.
    second.end_time = at(1797416030);
    // The row now exists from an earlier transaction, so this goes through the conflict with a
    // stored row and not with a record of the same batch. The row count must stay at one.
    batch.push_back(SessionLog{second});
    run(write_log_batch(pool, batch));
    EXPECT_EQ(r.scalar("SELECT end_time FROM session_logs"), runtime::rfc3339(at(1797416030)));
    EXPECT_EQ(r.count("session_logs"), 1);
}

// Several records of one session can meet within a single transaction, with other sessions and
// other kinds between them. The result must be the same as if each record had been written alone
// and in order.
TEST_F(DbTest, InterleavedSessionsOfOneTransactionEachKeepFirstIdentityAndLastCounters) {
    auto pool = open_pool();
    LogBatch batch;
    // "old" has a row from an earlier transaction: its identity there stays.
    batch.push_back(SessionLog{session("old", at(1797415000), at(1797415001), 1)});
    run(write_log_batch(pool, batch));

    // The argument last sets both the start and the last activity as seconds past 1797416000. Each
    // later record thus carries a start time that must be ignored once the session has a row.
    auto variant = [](std::string id, std::int64_t last, std::uint64_t bytes, std::string token) {
        auto s = session(std::move(id), at(1797416000 + last), at(1797416000 + last), bytes);
        s.token = std::move(token);
        return s;
    };
    // Session a comes at seconds 1, 4 and 7 with 10, 40 and 70 bytes. Its row must keep start 1
    // and "a-first" from the first record, and take activity 7 and 70 bytes from the third.
    for (auto s : {variant("a", 1, 10, "a-first"), variant("b", 2, 20, "b-first"), variant("old", 3, 30, "changed"),
                   variant("a", 4, 40, "a-later"), variant("c", 5, 50, "c-first"), variant("b", 6, 60, "b-later"),
                   variant("a", 7, 70, "a-last")}) {
        batch.push_back(SessionLog{s});
        // Puts a system record between any two session records, so the sessions are not neighbours
        // in the batch. Seven session records give the seven system rows counted at the end.
        batch.push_back(SystemLog{"INFO", "between " + s.session_id, Clock::now()});
    }
    run(write_log_batch(pool, batch));
    EXPECT_TRUE(batch.empty());

    test::SqliteReader r(db_path());
    auto rows = r.query("SELECT session_id, token, start_time, last_activity, bytes_downloaded FROM session_logs "
                        "ORDER BY id");
    ASSERT_EQ(rows.size(), 4u);
    struct Want {
        const char* id;
        const char* token;
        std::int64_t start, last;
        const char* bytes;
    };
    // Ordered by row id: "old" stands first because an update keeps the id of its earlier row, and
    // a, b and c follow in order of first appearance. Its start of -1000 is 1797415000 relative to
    // the base of 1797416000.
    const Want want[] = {{"old", "tok", -1000, -999, "30"},
                         {"a", "a-first", 1, 7, "70"},
                         {"b", "b-first", 2, 6, "60"},
                         {"c", "c-first", 5, 5, "50"}};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i]["session_id"], want[i].id);
        EXPECT_EQ(rows[i]["token"], want[i].token) << want[i].id;
        EXPECT_EQ(rows[i]["start_time"], runtime::rfc3339(at(1797416000 + want[i].start))) << want[i].id;
        EXPECT_EQ(rows[i]["bytes_downloaded"], want[i].bytes) << want[i].id;
    }
    EXPECT_EQ(rows[0]["last_activity"], runtime::rfc3339(at(1797416003)));
    EXPECT_EQ(rows[1]["last_activity"], runtime::rfc3339(at(1797416007)));
    EXPECT_EQ(r.count("system_logs"), 7);
}

TEST_F(DbTest, BusyDatabaseRetriesThenRequeuesInArrivalOrder) {
    // A short wait inside SQLite makes each attempt fail quickly, so the time measured below comes
    // mainly from the writer's own pauses between attempts.
    auto pool = open_pool({.busy_timeout = 20ms});
    RawDb holder(db_path());
    // Takes the write lock at once, without having written anything. Readers are not held up in
    // WAL mode, but every attempt by the writer to begin a write transaction finds the database
    // locked.
    holder.exec("BEGIN IMMEDIATE");

    LogBatch batch;
    batch.push_back(ClientResponse{"s", "news", at(1797416000), 1, 200});
    batch.push_back(SystemLog{"INFO", "one", at(1797416000)});
    batch.push_back(StreamLog{"news", "INFO", "two", at(1797416000)});
    batch.push_back(SystemLog{"INFO", "three", at(1797416000)});
    const auto started = std::chrono::steady_clock::now();
    run(write_log_batch(pool, batch));
    const auto took = std::chrono::steady_clock::now() - started;

    EXPECT_EQ(sink_->count("warning|SQLite busy/locked after retries; re-queueing logs"), 1u);
    // The pauses add up to 10 + 20 + 40 + 80 + 160 + 320 + 640 + 1280 = 2550 ms. Only a lower
    // bound is checked, since the failed attempts themselves add time on top.
    EXPECT_GE(took, 2550ms) << "eight waits of 10 ms doubling";
    ASSERT_EQ(batch.size(), 4u);
    std::vector<std::size_t> kinds;
    for (auto& rec : batch) kinds.push_back(rec.index());
    // Response, system, stream, system: the order of arrival is kept through the failed attempts,
    // and the two system messages are still "one" before "three".
    EXPECT_EQ(kinds, (std::vector<std::size_t>{4, 0, 1, 0}));
    EXPECT_EQ(std::get<SystemLog>(batch[1]).message, "one");
    EXPECT_EQ(std::get<SystemLog>(batch[3]).message, "three");

    holder.exec("COMMIT");
    // Sends the same batch again, now that the lock is gone. Exact counts afterwards show that the
    // requeued records were complete and that no earlier attempt had stored part of them.
    run(write_log_batch(pool, batch));
    EXPECT_TRUE(batch.empty());
    test::SqliteReader r(db_path());
    EXPECT_EQ(r.count("system_logs"), 2) << "a rolled-back attempt leaves nothing behind";
    EXPECT_EQ(r.count("stream_logs"), 1);
    EXPECT_EQ(r.count("client_responses"), 1);
}

TEST_F(DbTest, BusyDatabaseThatFreesUpIsWrittenOnce) {
    auto pool = open_pool({.busy_timeout = 20ms});
    auto holder = std::make_unique<RawDb>(db_path());
    holder->exec("BEGIN IMMEDIATE");
    // The lock lasts 150 ms, well inside the 2550 ms of pauses a write may go through, so the
    // retries must outlast it. While this thread runs, only it uses holder; the join comes before
    // holder is destroyed.
    std::thread release([&] {
        std::this_thread::sleep_for(150ms);
        holder->exec("COMMIT");
    });
    LogBatch batch;
    for (int i = 0; i < 10; ++i) batch.push_back(SystemLog{"INFO", std::to_string(i), Clock::now()});
    run(write_log_batch(pool, batch));
    release.join();
    EXPECT_TRUE(batch.empty());
    test::SqliteReader r(db_path());
    EXPECT_EQ(r.count("system_logs"), 10);
    EXPECT_EQ(sink_->count("warning|SQLite busy/locked after retries"), 0u);
}

TEST_F(DbTest, FailedStatementLosesOnlyItsKindAndSaysSo) {
    auto pool = open_pool();
    {
        // The raw connection is closed at the end of this block, before the writer begins, so the
        // dropped table is the only thing that can go wrong.
        RawDb raw(db_path());
        raw.exec("DROP TABLE stream_logs");
    }
    LogBatch batch;
    batch.push_back(SystemLog{"INFO", "kept", Clock::now()});
    batch.push_back(StreamLog{"news", "INFO", "lost-1", Clock::now()});
    batch.push_back(StreamLog{"news", "INFO", "lost-2", Clock::now()});
    batch.push_back(ClientRequest{"ip", "news", std::nullopt, std::nullopt, Clock::now()});
    run(write_log_batch(pool, batch));
    // A missing table is not a busy database, so trying again would not help. The two stream
    // records are given up and reported instead of going back into the batch, where they would
    // fail at every later write.
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(sink_->count("error|Failed to batch insert stream logs: no such table: stream_logs"), 1u);
    EXPECT_EQ(sink_->count("error|Lost 2 stream log records"), 1u);
    // The transaction still commits with the other kinds, and the line counts what was stored:
    // stream=0 although two stream records came in.
    EXPECT_EQ(sink_->count("Committed transaction with logs: system=1, stream=0, session=0, requests=1, responses=0"), 1u);
    test::SqliteReader r(db_path());
    EXPECT_EQ(r.count("system_logs"), 1);
    EXPECT_EQ(r.count("client_requests"), 1);
}

TEST_F(DbTest, LargeBatchesAreSplitUnderTheVariableLimit) {
    auto pool = open_pool();
    {
        // Even a small engine limit must not make a kind's records fail.
        auto c = pool.acquire_blocking();
        ASSERT_TRUE(c.has_value());
        EXPECT_GT((*c)->max_variables(), 0);
    }
    LogBatch batch;
    const int n = 40'000;  // 40,000 × 5 bound values: past SQLite's default limit of 32,766
    for (int i = 0; i < n; ++i) {
        batch.push_back(ClientRequest{"10.0.0.1", "news", "UA", std::to_string(i), Clock::now()});
    }
    for (int i = 0; i < 3000; ++i) {
        // Each of the 1,500 ids comes twice, 1,500 records apart, with i as its byte count. The id
        // sid-7 is written for i = 7 and i = 1507, so 1507 must remain.
        batch.push_back(SessionLog{session("sid-" + std::to_string(i % 1500), at(1797416000), at(1797416000 + i), 
                                           static_cast<std::uint64_t>(i))});
    }
    WriterOptions opts;
    // 40,000 requests do not divide evenly by 777: 51 full statements cover 39,627 rows and 373
    // are left over. A slip at a chunk's edge would show in the row count or in the lowest and
    // highest token.
    opts.max_rows_per_statement = 777;  // uneven chunks
    run(write_log_batch(pool, batch, opts));
    EXPECT_TRUE(batch.empty());
    test::SqliteReader r(db_path());
    EXPECT_EQ(r.count("client_requests"), n);
    EXPECT_EQ(r.scalar("SELECT min(CAST(token AS INTEGER)) || '-' || max(CAST(token AS INTEGER)) FROM client_requests"),
              "0-39999");
    EXPECT_EQ(r.count("session_logs"), 1500);
    // Chunks run in order, so every session keeps its last record.
    EXPECT_EQ(r.scalar("SELECT bytes_downloaded FROM session_logs WHERE session_id = 'sid-7'"), "1507");
}

// Another connection that holds the write lock for `hold`, then lets go for `pause`,
// until stopped: a slow disk as the writer sees it.
class LockSpells {
public:
    // The thread captures this, so the object has to stay where it is until stop has joined it.
    // The atomic member already rules out copying and moving.
    LockSpells(std::string path, std::chrono::milliseconds hold, std::chrono::milliseconds pause)
        : thread_([this, path = std::move(path), hold, pause] {
              // Opened inside the thread, so the connection is used by this thread alone and is
              // closed when the loop ends.
              RawDb raw(path);
              // Checked only between rounds: a stop lets the current hold and pause run out, and
              // the loop leaves after a COMMIT, never with the lock held.
              while (!done_) {
                  raw.exec("BEGIN IMMEDIATE");
                  std::this_thread::sleep_for(hold);
                  raw.exec("COMMIT");
                  std::this_thread::sleep_for(pause);
              }
          }) {}
    ~LockSpells() { stop(); }
    // May be called more than once: the tests stop the lock early and the destructor calls this
    // again. Without the join, destroying a running std::thread would end the process.
    void stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    // Declared before thread_ because members are built in that order: the thread reads the flag
    // as soon as it starts.
    std::atomic<bool> done_{false};
    std::thread thread_;
};

TEST_F(DbTest, FullChannelDropsWithoutWaiting) {
    auto u = wire_log(open_pool());  // nobody drains the channel: the queueing calls alone
    for (std::size_t i = 0; i < LOG_CHANNEL_CAPACITY; ++i) {
        ASSERT_TRUE(try_log_record(u.db, SystemLog{"INFO", "x", Clock::now()}).has_value());
    }
    EXPECT_EQ(u.db.pending->load(), LOG_CHANNEL_CAPACITY);
    // A full channel must turn the record away and not wait for room, because with nobody draining
    // the channel a wait would never end.
    run(log_system(u.db, "INFO", "one too many"));
    EXPECT_EQ(sink_->count("error|Log channel full or closed: no available capacity"), 1u);
    log_stream(u.db, "news", "INFO", "also too many");
    EXPECT_EQ(sink_->count("error|Log channel full or closed: no available capacity"), 2u);
    // System and stream calls report a refusal as a line in the log. Request, session and response
    // calls return it to the caller instead, which is why the number of lines stays at two below.
    auto r = run(log_client_request(u.db, "1.2.3.4", "news", std::nullopt, std::nullopt));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, DbError::Kind::io);
    EXPECT_EQ(r.error().message, "no available capacity");
    auto r2 = run(log_session(u.db, viewer::ViewerSession{}));
    EXPECT_FALSE(r2.has_value());
    EXPECT_EQ(u.db.pending->load(), LOG_CHANNEL_CAPACITY) << "failed sends leave the counter as it was";
    EXPECT_EQ(sink_->count("Log channel full or closed"), 2u) << "session/request/response failures are not logged";
}

TEST_F(DbTest, QueuedRecordIsACopyStampedAtTheCall) {
    auto u = wire_log(open_pool());  // nobody drains the channel: the queueing calls alone
    auto s = session("sid-1", at(1797416000), at(1797416001), 1);
    const auto before = Clock::now();
    ASSERT_TRUE(run(log_session(u.db, s)).has_value());
    ASSERT_TRUE(run(log_client_response(u.db, "sid-1", "news", 200, 3)).has_value());
    // Changed after queueing: the queued record must still hold 1 byte, so it cannot share state
    // with the caller's session.
    s.bytes_downloaded = 999;
    auto first = u.rx.try_recv();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(std::get<SessionLog>(*first).session.bytes_downloaded, 1u);
    auto second = u.rx.try_recv();
    ASSERT_TRUE(second.has_value());
    const auto& resp = std::get<ClientResponse>(*second);
    // The call takes no time argument. The stamp is set when the record is queued, so a later
    // write does not shift it.
    EXPECT_GE(resp.timestamp, before);
    EXPECT_EQ(resp.response_code, 200);
    EXPECT_EQ(resp.allowed_sessions, 3u);
}

TEST_F(DbTest, WriterFlushesAtHundredOrAtTheTickAndDrainsAtShutdown) {
    auto db = run(init_db(dir_ / "data", dir_ / ".env"));
    ASSERT_TRUE(db.has_value());
    test::SqliteReader r(dir_ / "data/data.db");

    // One record short of the hundred that wakes the writer, so a tick has to carry at least the
    // last of them to the database.
    for (int i = 0; i < 99; ++i) run(log_system(*db, "INFO", "m" + std::to_string(i)));
    EXPECT_TRUE(test::eventually([&] { return r.count("system_logs") == 99; }, 5s)) << "written at a tick";

    for (int i = 0; i < 300; ++i) log_stream(*db, "news", "INFO", "s" + std::to_string(i));
    EXPECT_TRUE(test::eventually([&] { return r.count("stream_logs") == 300; }, 5s));
    // Waited for on its own: pending counts what is in the channel, which is a different thing
    // from the rows the reader sees.
    EXPECT_TRUE(test::eventually([&] { return db->pending->load() == 0; }, 5s));

    // Order of one caller's records is kept.
    EXPECT_EQ(r.scalar("SELECT group_concat(message, ',') FROM (SELECT message FROM stream_logs ORDER BY id LIMIT 3)"),
              "s0,s1,s2");

    // Records queued right before shutdown still reach the database.
    for (int i = 0; i < 500; ++i) run(log_system(*db, "ERROR", "late " + std::to_string(i)));
    // No wait before the close: close_db itself must have the rest written. Zero means that none
    // of the accepted records was left over, and the 500 rows confirm it.
    EXPECT_EQ(run(close_db(*db)), 0u);
    EXPECT_EQ(r.count("system_logs", "message LIKE 'late %'"), 500);
}

TEST_F(DbTest, BatchBoundDropsOldestWhileWritesFail) {
    auto pool = open_pool();
    WriterOptions opts;
    opts.max_batch = 50;
    opts.flush_at = 10;
    auto [db, rx] = wire_log(pool, opts);
    auto control = db.writer;
    // Every write fails at once: the pool is closed.
    pool.close_blocking();
    // Takes over the receiving end of the channel. The pool is already closed, so not even the
    // first write can succeed.
    start_log_writer(rt_.executor(), std::move(rx), db);
    for (int i = 0; i < 120; ++i) run(log_system(db, "INFO", std::to_string(i)));
    // 120 records are accepted and 50 may wait for a retry, so exactly 70 must be dropped. Polled,
    // since the writer works through the channel on its own.
    EXPECT_TRUE(test::eventually([&] { return dropped_log_records(*control) == 70; }, 5s))
        << dropped_log_records(*control);
    EXPECT_TRUE(test::eventually([&] { return sink_->count("warning|Log batch over 50 records") >= 1; }, 5s));
    EXPECT_GE(sink_->count("error|Failed to start transaction: attempted to acquire a connection on a closed pool"), 1u);
    // Were a closed pool taken for a busy one, each write would go through all the pauses between
    // retries before giving up.
    EXPECT_EQ(sink_->count("Failed to start transaction (busy/locked)"), 0u) << "a closed pool is not busy";
    run(close_db(db));
}

// Past the bound the oldest records go, whatever their kind: a batch that went back
// after a failed write must not put newer system rows in front of older channel rows.
TEST_F(DbTest, BatchBoundDropsTheOldestWhateverTheirKind) {
    // One connection and a short wait for it: while the test holds that connection, each write
    // fails after about 20 ms for want of one.
    auto pool = open_pool({.max_connections = 1, .min_connections = 1, .acquire_timeout = 20ms});
    WriterOptions opts;
    opts.max_batch = 50;
    opts.flush_at = 10;
    opts.tick = 50ms;
    auto [db, rx] = wire_log(pool, opts);
    auto control = db.writer;
    // The pool's only connection is taken: every write fails to begin and goes back.
    auto held = std::make_optional(pool.acquire_blocking());
    ASSERT_TRUE(held->has_value());
    start_log_writer(rt_.executor(), std::move(rx), db);
    // The 60 stream records are older than the 60 system records. Of 120, the 70 oldest must go:
    // all stream records plus "new 0" to "new 9", which leaves "new 10" to "new 59".
    for (int i = 0; i < 60; ++i) log_stream(db, "news", "INFO", "old " + std::to_string(i));
    for (int i = 0; i < 60; ++i) run(log_system(db, "INFO", "new " + std::to_string(i)));
    ASSERT_TRUE(test::eventually([&] { return dropped_log_records(*control) == 70; }, 15s))
        << dropped_log_records(*control);
    // Gives the connection back to the pool. Nothing new is sent after this, so the 50 kept
    // records must be written by a retry at a later tick.
    held.reset();
    test::SqliteReader r(db_path());
    ASSERT_TRUE(test::eventually([&] { return r.count("system_logs") + r.count("stream_logs") == 50; }, 5s))
        << r.count("system_logs") << " + " << r.count("stream_logs");
    EXPECT_EQ(r.count("stream_logs"), 0) << "older channel rows outlived newer system rows";
    EXPECT_EQ(r.scalar("SELECT min(message) FROM system_logs WHERE message LIKE 'new 1_'"), "new 10");
    EXPECT_EQ(r.count("system_logs", "message IN ('new 0', 'new 9')"), 0);
    run(close_db(db));
}

// The writer stuck in a write (another connection holds the write lock): a burst of
// three channels' worth is shed at the channel, each refusal told to its sender. The
// senders never move records out of the channel themselves, so what waits between
// them and SQLite stays at the channel plus one transaction at every send; once the
// lock goes, every accepted record is stored once.
TEST_F(DbTest, AStuckWriterShedsAtTheChannelAndKeepsWhatItAccepted) {
    auto pool = open_pool();
    auto [db, rx] = wire_log(pool);
    auto control = db.writer;
    RawDb locker(db_path());
    locker.exec("BEGIN IMMEDIATE");
    start_log_writer(rt_.executor(), std::move(rx), db);

    // The most that can wait at once: a full channel, plus the one transaction the writer has
    // already taken out of it.
    const std::size_t bound = LOG_CHANNEL_CAPACITY + control->opts.max_transaction;
    const int n = 3 * static_cast<int>(LOG_CHANNEL_CAPACITY);
    std::vector<int> accepted;
    std::size_t over_bound = 0;
    for (int i = 0; i < n; ++i) {
        auto r = try_log_record(db, StreamLog{"news", "INFO", std::to_string(i), Clock::now()});
        if (r) {
            accepted.push_back(i);
        } else {
            EXPECT_EQ(r.error().message, "no available capacity");
        }
        // Checked after each send, accepted or refused, so a peak between two sends of this thread
        // is not missed at the end of the loop.
        if (unwritten_log_records(*control) > bound) ++over_bound;
    }
    EXPECT_EQ(over_bound, 0u) << "more than the channel and one transaction waited";
    // The lock is held through the whole loop, so nothing accepted has reached the disk yet and
    // all of it must fit into the bound. The lower limit holds because the channel starts out
    // empty.
    EXPECT_LE(accepted.size(), bound);
    EXPECT_GE(accepted.size(), LOG_CHANNEL_CAPACITY);
    locker.exec("COMMIT");

    test::SqliteReader r(db_path());
    EXPECT_TRUE(test::eventually([&] { return r.count("stream_logs") == static_cast<std::int64_t>(accepted.size()); },
                                 30s))
        << r.count("stream_logs") << " of " << accepted.size();
    EXPECT_EQ(run(close_db(db)), 0u);
    EXPECT_EQ(r.count("stream_logs"), static_cast<std::int64_t>(accepted.size()));
    // The row count and the count of distinct messages must both equal the accepted number. A lost
    // record and a doubled one could cancel out in the first alone.
    EXPECT_EQ(r.scalar("SELECT count(DISTINCT message) FROM stream_logs"), std::to_string(accepted.size()));
    EXPECT_EQ(r.scalar("SELECT max(CAST(message AS INTEGER)) FROM stream_logs"), std::to_string(accepted.back()));
    EXPECT_EQ(sink_->count("Log batch over"), 0u) << "an accepted record was dropped without a failed write";
}

// Four senders as fast as they go against the real writer on a slow disk (another
// connection holds the write lock most of the time): every record a sender was told is
// accepted is stored, exactly once, and at no sample does more than the channel and
// one transaction wait.
TEST_F(DbTest, FourFastSendersOnASlowDiskGetEveryAcceptedRecordStored) {
    auto pool = open_pool();
    auto [db, rx] = wire_log(pool);
    auto control = db.writer;
    start_log_writer(rt_.executor(), std::move(rx), db);

    // Locked for 45 ms of every 50, so the writer gets about a tenth of the time while the senders
    // fill the channel.
    LockSpells locker(db_path(), 45ms, 5ms);
    const std::size_t bound = LOG_CHANNEL_CAPACITY + control->opts.max_transaction;
    constexpr int kSenders = 4;
    constexpr int kEach = 25'000;
    std::atomic<std::int64_t> accepted{0}, refused{0};
    std::atomic<std::size_t> over_bound{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < kSenders; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Sender t uses the numbers from t * 25,000 to t * 25,000 + 24,999. No two senders
                // share a token, so counting distinct tokens finds any record stored twice.
                auto id = std::to_string(t * kEach + i);
                auto r = try_log_record(db, ClientRequest{"10.0.0.1", "news", "UA", std::move(id), Clock::now()});
                ++(r ? accepted : refused);
                if (unwritten_log_records(*control) > bound) ++over_bound;
            }
        });
    }
    // Only after the join is accepted final; the wait below compares the row count with it.
    for (auto& s : senders) s.join();
    locker.stop();
    test::SqliteReader r(db_path());
    const bool all = test::eventually([&] { return r.count("client_requests") >= accepted.load(); }, 60s);
    // Closed before the ASSERT, which leaves the test at once on failure: the writer is stopped
    // either way.
    EXPECT_EQ(run(close_db(db)), 0u);
    ASSERT_TRUE(all) << r.count("client_requests") << " of " << accepted.load();
    EXPECT_EQ(r.count("client_requests"), accepted.load()) << refused.load() << " refused";
    EXPECT_EQ(r.scalar("SELECT count(DISTINCT token) FROM client_requests"), std::to_string(accepted.load()));
    EXPECT_EQ(accepted.load() + refused.load(), kSenders * kEach);
    EXPECT_EQ(over_bound.load(), 0u);
    EXPECT_EQ(db.pending->load(), 0u);
    EXPECT_EQ(sink_->count("Log batch over"), 0u);
    EXPECT_EQ(sink_->count("re-queueing logs"), 0u);
}

// The 100th record wakes the writer: with a tick an hour away nothing else could
// write them.
TEST_F(DbTest, TheHundredthRecordStartsAWrite) {
    auto pool = open_pool();
    WriterOptions opts;
    opts.tick = std::chrono::hours(1);
    auto [db, rx] = wire_log(pool, opts);
    auto control = db.writer;
    start_log_writer(rt_.executor(), std::move(rx), db);
    // The first tick comes at once; the writer then naps.
    ASSERT_TRUE(test::eventually([&] { return control->asleep.load(); }, 10s));
    test::SqliteReader r(db_path());
    // The next round starts only when the last hundred is in the database, so each hundred has to
    // wake the writer anew. Records left over from an earlier round would wait an hour for the
    // tick.
    for (int round = 1; round <= 3; ++round) {
        for (int i = 0; i < 100; ++i) run(log_system(db, "INFO", std::to_string(i)));
        EXPECT_TRUE(test::eventually([&] { return r.count("system_logs") == 100 * round; }, 20s))
            << "round " << round << ": " << r.count("system_logs");
    }
    EXPECT_EQ(run(close_db(db)), 0u);
}

// A stop that cannot wait for the write says how many accepted records it lost: the
// count is exactly what is missing from the database.
TEST_F(DbTest, CloseCountsTheRecordsItCouldNotWrite) {
    // The wait for the lock is longer than the 200 ms given to close_db, so a write begun under
    // the lock cannot come to an end in time.
    auto pool = open_pool({.busy_timeout = 300ms});
    auto [db, rx] = wire_log(pool);
    RawDb locker(db_path());
    locker.exec("BEGIN IMMEDIATE");
    start_log_writer(rt_.executor(), std::move(rx), db);
    for (int i = 0; i < 500; ++i) ASSERT_TRUE(try_log_record(db, SystemLog{"INFO", std::to_string(i), Clock::now()}));
    const auto unwritten = run(close_db(db, 200ms));
    // The lock goes before the rows are counted. A record already reported as unwritten that still
    // got stored afterwards could then show as a mismatch in the sum.
    locker.exec("COMMIT");
    test::SqliteReader r(db_path());
    EXPECT_EQ(unwritten, 500u - static_cast<std::uint64_t>(r.count("system_logs")));
    EXPECT_GT(unwritten, 0u);
    EXPECT_EQ(sink_->count("Log writer did not finish within 200 ms"), 1u);
}

// Writes that fail (the pool is closed): the writer keeps emptying the channel, so
// senders are not turned away, and what waits for the failed write stays under its
// bound at every sample, the oldest dropped with their line. Every accepted record is
// either counted as dropped or as unwritten at the stop.
TEST_F(DbTest, FailingWritesKeepTheChannelOpenAndTheBatchBounded) {
    auto pool = open_pool();
    auto [db, rx] = wire_log(pool);
    auto control = db.writer;
    // Closing this pool also closes it for the writer, so the pool given to wire_log shares its
    // state with this one.
    pool.close_blocking();
    start_log_writer(rt_.executor(), std::move(rx), db);
    // Larger than in the tests where writes succeed: records whose write failed wait in a batch of
    // their own, up to max_batch, beside the channel and the transaction in hand.
    const std::size_t bound = control->opts.max_batch + LOG_CHANNEL_CAPACITY + control->opts.max_transaction;
    std::int64_t accepted = 0;
    std::size_t over_bound = 0;
    for (int round = 0; round < 25; ++round) {
        for (int i = 0; i < 1000; ++i) {
            if (try_log_record(db, StreamLog{"news", "INFO", std::to_string(round * 1000 + i), Clock::now()}))
                ++accepted;
            if (unwritten_log_records(*control) > bound) ++over_bound;
        }
        // Pending falls to zero although nothing is written, because it counts only the channel.
        // Waiting for it gives every round of 1,000 an empty channel to start with.
        ASSERT_TRUE(test::eventually([&] { return db.pending->load() == 0; }, 10s)) << "round " << round;
    }
    EXPECT_EQ(accepted, 25'000) << "a failing disk turned senders away";
    EXPECT_EQ(over_bound, 0u);
    // 25,000 accepted less the 10,000 that may wait leaves 15,000 dropped.
    EXPECT_TRUE(test::eventually([&] { return dropped_log_records(*control) == 15'000; }, 10s))
        << dropped_log_records(*control);
    EXPECT_LE(unwritten_log_records(*control), control->opts.max_batch);
    EXPECT_GE(sink_->count("warning|Log batch over 10000 records while writes fail; dropped the "), 1u);
    const auto unwritten = run(close_db(db));
    // Drops during the run and what is left at the stop must together cover each accepted record
    // once: 15,000 + 10,000 = 25,000 when the batch is full at the end.
    EXPECT_EQ(static_cast<std::int64_t>(dropped_log_records(*control) + unwritten), accepted);
}

// Senders that never let up, against a database another connection keeps locking for
// a moment: every record still lands once, in its order, while the writer takes the
// records that pile up in the channel in the middle of its writes.
TEST_F(DbTest, FloodedWriterLosesNothingAndKeepsOrderThroughBusySpells) {
    auto pool = open_pool({.busy_timeout = 20ms});
    auto [db, rx] = wire_log(pool);
    start_log_writer(rt_.executor(), std::move(rx), db);

    LockSpells locker(db_path(), 30ms, 60ms);  // holds past the writer's busy wait
    const int n = 20'000;
    std::size_t refused = 0;
    for (int i = 0; i < n; ++i) {
        // Waits for room instead of shedding, so that every record must arrive.
        LogRecord rec = i % 3 == 0 ? LogRecord{SystemLog{"INFO", std::to_string(i), Clock::now()}}
                                   : LogRecord{StreamLog{"news", "INFO", std::to_string(i), Clock::now()}};
        // The record is passed without a move, so a refused one is still whole and can be sent
        // again. No later record goes out before it is accepted, which keeps the sending order
        // equal to the numbering.
        while (!try_log_record(db, rec)) {
            ++refused;
            std::this_thread::yield();
        }
    }
    test::SqliteReader r(db_path());
    const bool all = test::eventually([&] { return r.count("system_logs") + r.count("stream_logs") >= n; }, 60s);
    locker.stop();
    run(close_db(db));
    ASSERT_TRUE(all) << r.count("system_logs") << " + " << r.count("stream_logs") << " of " << n;
    // Every third number from 0 on is a system record. Rounded up, 20,000 / 3 gives 6,667 system
    // rows and leaves 13,333 stream rows.
    EXPECT_EQ(r.count("system_logs"), (n + 2) / 3);
    EXPECT_EQ(r.count("stream_logs"), n - (n + 2) / 3);
    // Each kind in the order it was sent, each record once.
    for (const char* table : {"system_logs", "stream_logs"}) {
        // Subtracts from each message number the one in the row before it by id. Zero means a
        // repeated neighbour and a negative value a swap. The first row has no predecessor, so its
        // difference is NULL and the WHERE leaves it out.
        const std::string out_of_order = std::string("SELECT count(*) FROM (SELECT CAST(message AS INTEGER) - ") +
                                         "lag(CAST(message AS INTEGER)) OVER (ORDER BY id) AS d FROM " + table +
                                         ") WHERE d <= 0";
        EXPECT_EQ(r.scalar(out_of_order), "0") << table;
    }
    EXPECT_EQ(r.scalar("SELECT count(DISTINCT message) FROM stream_logs"), std::to_string(n - (n + 2) / 3));
    EXPECT_EQ(db.pending->load(), 0u);
    // The lock spells are short enough for the retries inside a write to get past them. A batch
    // going back would mean that all of its pauses had been used up.
    EXPECT_EQ(sink_->count("re-queueing logs"), 0u);
    EXPECT_EQ(sink_->count("error|"), 0u);
}

// Four senders as fast as they go, each sending all five kinds in turn and waiting for
// room whenever the channel is full: whether a take holds the channel's whole queue
// (swapped out) or only its oldest records (moved out), every record is stored once,
// each sender's records of a kind in the order it sent them, and at no send does more
// than the channel and one transaction wait.
TEST_F(DbTest, EveryKindFromFastSendersIsStoredOnceInOrderWhetherATakeHoldsTheWholeQueueOrNot) {
    // With 150 a take from a fuller channel can move out only its oldest records. With the
    // channel's own capacity a take may hold the whole queue.
    const std::size_t transactions[] = {150, LOG_CHANNEL_CAPACITY};
    for (const std::size_t most : transactions) {
        SCOPED_TRACE("max_transaction " + std::to_string(most));
        test::TempDir dir("pelorin-db-kinds");
        // Opened and closed only to create the database and its tables. The pool is then opened
        // directly, so that the writer can be wired with this round's own options.
        auto opened = run(init_db(dir.path(), dir / ".env"));
        ASSERT_TRUE(opened.has_value());
        run(close_db(*opened));
        const std::string path = (dir / "data.db").string();
        auto pool = run(Pool::open(path, {}));
        ASSERT_TRUE(pool.has_value());
        WriterOptions opts;
        opts.max_transaction = most;
        auto [db, rx] = wire_log(*pool, opts);
        auto control = db.writer;
        start_log_writer(rt_.executor(), std::move(rx), db);

        constexpr int kSenders = 4;
        constexpr int kEach = 10'000;  // 2,000 of each kind
        // The larger of the two, because flush_at can exceed a small max_transaction and then sets
        // how much the writer may have in hand.
        const std::size_t bound = LOG_CHANNEL_CAPACITY + std::max(most, opts.flush_at);
        std::atomic<std::size_t> over_bound{0};
        std::vector<std::thread> senders;
        for (int t = 0; t < kSenders; ++t) {
            senders.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i) {
                    // The number carries the sender and its count for the kind: i = 5003 from
                    // sender 2 gives 2,001,000. The count stays below 2,000, so dividing by
                    // 1,000,000 gives the sender back.
                    const std::string n = std::to_string(t * 1'000'000 + i / 5);
                    const auto now = Clock::now();
                    LogRecord rec;
                    switch (i % 5) {
                    case 0: rec = SystemLog{"INFO", n, now}; break;
                    case 1: rec = StreamLog{"news", "INFO", n, now}; break;
                    // Each session id is used once, so no two records merge into one row and this
                    // table must reach the same count as the others.
                    case 2: rec = SessionLog{session("s" + n, now, now, static_cast<std::uint64_t>(i))}; break;
                    case 3: rec = ClientRequest{"10.0.0.1", "news", "UA", n, now}; break;
                    default: rec = ClientResponse{n, "news", now, 2, 200}; break;
                    }
                    while (!try_log_record(db, rec)) {
                        if (unwritten_log_records(*control) > bound) ++over_bound;
                        std::this_thread::yield();
                    }
                    if (unwritten_log_records(*control) > bound) ++over_bound;
                }
            });
        }
        for (auto& s : senders) s.join();
        test::SqliteReader r(path);
        // 4 * 10,000 / 5 = 8,000 rows in each table.
        const std::int64_t per_kind = kSenders * kEach / 5;
        const bool all = test::eventually([&] { return r.count("client_responses") == per_kind &&
                                                       r.count("session_logs") == per_kind; }, 60s);
        // After a close that leaves nothing unwritten, the three kinds the wait did not look at
        // must be complete too, so the exact counts below need no polling.
        EXPECT_EQ(run(close_db(db)), 0u);
        ASSERT_TRUE(all) << r.count("client_responses") << ", " << r.count("session_logs") << " of " << per_kind;
        EXPECT_EQ(over_bound.load(), 0u);
        struct Table {
            const char* name;
            const char* number;  // the column that carries the sender's count
        };
        const Table tables[] = {{"system_logs", "message"},
                                {"stream_logs", "message"},
                                {"session_logs", "substr(session_id, 2)"},
                                {"client_requests", "token"},
                                {"client_responses", "session_id"}};
        for (const auto& tb : tables) {
            const std::string num = std::string("CAST(") + tb.number + " AS INTEGER)";
            EXPECT_EQ(r.count(tb.name), per_kind) << tb.name;
            EXPECT_EQ(r.scalar(std::string("SELECT count(DISTINCT ") + num + ") FROM " + tb.name),
                      std::to_string(per_kind))
                << tb.name;
            // Compared within one sender only, since rows of different senders may interleave
            // freely. The partition is the number divided by 1,000,000, and a difference of zero
            // or less is a repeat or a swap.
            const std::string out_of_order = "SELECT count(*) FROM (SELECT " + num + " - lag(" + num +
                                             ") OVER (PARTITION BY " + num + " / 1000000 ORDER BY id) AS d FROM " +
                                             tb.name + ") WHERE d <= 0";
            EXPECT_EQ(r.scalar(out_of_order), "0") << tb.name;
        }
        EXPECT_EQ(db.pending->load(), 0u);
        // The sink is shared by both rounds, so in the second round these zeros cover the first as
        // well.
        EXPECT_EQ(sink_->count("error|"), 0u);
        EXPECT_EQ(sink_->count("Log batch over"), 0u);
    }
}

}  // namespace
}  // namespace pelorin::db::testing
