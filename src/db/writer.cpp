#include "db/writer.hpp"

#include <algorithm>
#include <bit>
#include <cctype>
#include <limits>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <spdlog/spdlog.h>

#include "runtime/blocking.hpp"
#include "runtime/select.hpp"
#include "runtime/time_text.hpp"

namespace pelorin::db {

std::shared_ptr<WriterControl> make_writer_control(WriterOptions opts) {
    return std::make_shared<WriterControl>(opts);
}

std::uint64_t dropped_log_records(const WriterControl& control) { return control.dropped.load(); }

bool is_database_busy(const DbError& e) {
    std::string text = e.kind == DbError::Kind::sqlite ? e.message : e.text();
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text.find("database is locked") != std::string::npos || text.find("sqlite_busy") != std::string::npos ||
           text.find("database is busy") != std::string::npos;
}

void KindLists::add(LogRecord&& rec) {
    arrival.push_back(static_cast<std::uint8_t>(rec.index()));
    std::visit(
        [this](auto&& r) {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, SystemLog>) system.push_back(std::move(r));
            else if constexpr (std::is_same_v<R, StreamLog>) stream.push_back(std::move(r));
            else if constexpr (std::is_same_v<R, SessionLog>) sessions.push_back(std::move(r));
            else if constexpr (std::is_same_v<R, ClientRequest>) requests.push_back(std::move(r));
            else responses.push_back(std::move(r));
        },
        std::move(rec));
}

void requeue_log_records(KindLists&& lists, LogBatch& batch) {
    if (lists.arrival.size() == lists.size()) {
        std::size_t next[5] = {};
        for (auto kind : lists.arrival) {
            const std::size_t i = next[kind]++;
            switch (kind) {
            case 0: batch.emplace_back(std::move(lists.system[i])); break;
            case 1: batch.emplace_back(std::move(lists.stream[i])); break;
            case 2: batch.emplace_back(std::move(lists.sessions[i])); break;
            case 3: batch.emplace_back(std::move(lists.requests[i])); break;
            default: batch.emplace_back(std::move(lists.responses[i])); break;
            }
        }
        lists = KindLists{};
        return;
    }
    for (auto& r : lists.system) batch.emplace_back(std::move(r));
    for (auto& r : lists.stream) batch.emplace_back(std::move(r));
    for (auto& r : lists.sessions) batch.emplace_back(std::move(r));
    for (auto& r : lists.requests) batch.emplace_back(std::move(r));
    for (auto& r : lists.responses) batch.emplace_back(std::move(r));
    lists = KindLists{};
}

namespace {

// ---- statements ----

struct KindSql {
    const char* name;     // for the loss line
    const char* head;
    const char* group;
    const char* tail;
    std::size_t columns;
    const char* failure;  // the kind's failure message
};

constexpr KindSql SYSTEM_SQL{"system log", "INSERT INTO system_logs (timestamp, message, level) VALUES ",
                             "(?, ?, ?)", "", 3, "Failed to batch insert system logs: {}"};
constexpr KindSql STREAM_SQL{"stream log",
                             "INSERT INTO stream_logs (timestamp, stream_name, level, message) VALUES ",
                             "(?, ?, ?, ?)", "", 4, "Failed to batch insert stream logs: {}"};
constexpr KindSql REQUEST_SQL{
    "client request", "INSERT INTO client_requests (timestamp, ip, user_agent, stream_name, token) VALUES ",
    "(?, ?, ?, ?, ?)", "", 5, "Failed to batch insert client requests: {}"};
constexpr KindSql RESPONSE_SQL{"client response",
                               "INSERT INTO client_responses (timestamp, session_id, stream_name, response_code, "
                               "allowed_sessions) VALUES ",
                               "(?, ?, ?, ?, ?)", "", 5, "Failed to batch insert client responses: {}"};
constexpr KindSql SESSION_SQL{
    "session",
    "INSERT INTO session_logs (session_id, token, ip, stream_name, request_type, start_time, last_activity, "
    "end_time,api_notified, bytes_downloaded, segments_downloaded, playlists_downloaded, duration) VALUES ",
    "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
    " ON CONFLICT(session_id) DO UPDATE SET last_activity = excluded.last_activity,end_time = "
    "excluded.end_time,api_notified = excluded.api_notified,bytes_downloaded = "
    "excluded.bytes_downloaded,segments_downloaded = excluded.segments_downloaded,playlists_downloaded = "
    "excluded.playlists_downloaded,duration = excluded.duration",
    13, "Failed to upsert session logs: {}"};

std::string build_sql(const KindSql& k, std::size_t rows) {
    std::string sql;
    sql.reserve(std::char_traits<char>::length(k.head) + rows * (std::char_traits<char>::length(k.group) + 2) +
                std::char_traits<char>::length(k.tail));
    sql += k.head;
    for (std::size_t i = 0; i < rows; ++i) {
        if (i) sql += ", ";
        sql += k.group;
    }
    sql += k.tail;
    return sql;
}

// Statements hold a power-of-two number of rows, so a handful of texts serve every
// batch; they are built once per process and come prepared from the connection's cache.
constexpr std::size_t SQL_TEXTS = 11;  // 1 to 1024 rows

struct SqlTexts {
    explicit SqlTexts(const KindSql& k) {
        for (std::size_t i = 0; i < SQL_TEXTS; ++i) texts[i] = build_sql(k, std::size_t{1} << i);
    }
    // The text for `rows`, a power of two; `spare` holds one built on the spot past the table.
    const std::string& get(const KindSql& k, std::size_t rows, std::string& spare) const {
        const auto i = static_cast<std::size_t>(std::countr_zero(rows));
        if (i < SQL_TEXTS) return texts[i];
        spare = build_sql(k, rows);
        return spare;
    }
    std::string texts[SQL_TEXTS];
};

// Never destroyed: a write job still under way while the process exits (a test's end,
// a program that returns from main) reads them after the exit's destructors ran.
const SqlTexts& sql_texts(const KindSql& k) {
    static const SqlTexts* const texts = new SqlTexts[5]{SqlTexts(SYSTEM_SQL), SqlTexts(STREAM_SQL),
                                                          SqlTexts(REQUEST_SQL), SqlTexts(RESPONSE_SQL),
                                                          SqlTexts(SESSION_SQL)};
    if (&k == &SYSTEM_SQL) return texts[0];
    if (&k == &STREAM_SQL) return texts[1];
    if (&k == &REQUEST_SQL) return texts[2];
    if (&k == &RESPONSE_SQL) return texts[3];
    return texts[4];
}

const KindSql& kind_sql(std::size_t kind) {
    static constexpr const KindSql* by_index[] = {&SYSTEM_SQL, &STREAM_SQL, &SESSION_SQL, &REQUEST_SQL, &RESPONSE_SQL};
    return *by_index[std::min<std::size_t>(kind, 4)];
}

// Rows are bound in place from the records; only the time texts are made here, in
// `texts` (reserved beforehand, so that they stay put) until the statement ran: fixed
// buffers, so a row's times cost no allocation. Rows come in runs of one second, whose
// date and time of day are formatted once.
struct TimeText {
    char buf[runtime::kRfc3339Room];
};
struct Times {
    std::vector<TimeText> texts;
    runtime::Rfc3339Seconds format;
};

std::string_view time_text(Times& times, SysTime t) { return times.format(t, times.texts.emplace_back().buf); }

void bind_row(Statement& st, const SystemLog& r, Times& times) {
    st.text(time_text(times, r.timestamp)).text(r.message).text(r.level);
}
void bind_row(Statement& st, const StreamLog& r, Times& times) {
    st.text(time_text(times, r.timestamp)).text(r.stream_name).text(r.level).text(r.message);
}
void bind_row(Statement& st, const ClientRequest& r, Times& times) {
    st.text(time_text(times, r.timestamp)).text(r.ip).opt_text(r.user_agent).text(r.stream_name).opt_text(r.token);
}
void bind_row(Statement& st, const ClientResponse& r, Times& times) {
    st.text(time_text(times, r.timestamp))
        .text(r.session_id)
        .text(r.stream_name)
        .integer(std::int64_t{r.response_code})
        .integer(std::int64_t{r.allowed_sessions});
}
// One session's row of a transaction: what its first record fixes and what its last
// record brings (the same record when the session came once).
struct SessionRow {
    const viewer::ViewerSession* first;
    const viewer::ViewerSession* last;
};

void bind_row(Statement& st, const SessionRow& row, Times& times) {
    const auto& f = *row.first;
    const auto& l = *row.last;
    st.text(f.session_id).text(f.token).text(f.ip).text(f.stream_name).text(viewer::request_type_text(f.request_type));
    st.text(time_text(times, f.start_time)).text(time_text(times, l.last_activity));
    if (l.end_time) {
        st.text(time_text(times, *l.end_time));
    } else {
        st.null();
    }
    st.integer(std::int64_t{l.api_notified ? 1 : 0})
        .integer(std::uint64_t{l.bytes_downloaded})
        .integer(std::int64_t{l.segments_downloaded})
        .integer(std::int64_t{l.playlists_downloaded})
        .integer(std::int64_t{l.duration});
}

// The session records of a transaction, one row per session. In one upsert the first
// record of a session inserts its row (when there is none yet) and each later one
// only replaces the columns that change; a row made of the first record's identity and
// the last record's activity writes the same. Rows keep the order of each session's
// first record, so new sessions get their ids in the order they came.
std::vector<SessionRow> session_rows(const std::vector<SessionLog>& recs) {
    std::vector<SessionRow> out;
    out.reserve(recs.size());
    std::unordered_map<std::string_view, std::size_t> at;
    at.reserve(recs.size());
    for (const auto& r : recs) {
        auto [it, fresh] = at.try_emplace(r.session.session_id, out.size());
        if (fresh) {
            out.push_back({&r.session, &r.session});
        } else {
            out[it->second].last = &r.session;
        }
    }
    return out;
}

struct Lost {
    std::size_t system = 0, stream = 0, sessions = 0, requests = 0, responses = 0;
    std::size_t total() const { return system + stream + sessions + requests + responses; }
};

enum class Outcome {
    begin_failed,    // error in `error`
    busy,            // a statement reported busy; rolled back
    aborted,         // SQLite ended the transaction itself after a failure; nothing kept
    committed,       // `lost` counts records of failed statements
    commit_failed,   // error in `error`
};

struct Attempt {
    Outcome outcome = Outcome::committed;
    DbError error;
    Lost lost;
    Lost held;  // records of each kind the transaction carried
};

enum class StmtResult { ok, busy, aborted };

// One statement with the `n` rows from `from`.
template <class Rec>
DbResult<std::uint64_t> run_rows(Connection& conn, const std::string& sql, const std::vector<Rec>& recs,
                                 std::size_t from, std::size_t n, Times& times) {
    auto st = conn.statement(sql);
    if (!st) return std::unexpected(st.error());
    times.texts.clear();
    times.texts.reserve(n * 3);
    for (std::size_t i = from; i < from + n; ++i) bind_row(*st, recs[i], times);
    return st->run();
}

// Inserts one kind's rows in statements of bounded size; failed statements lose
// their own rows only. `records_of` says how many records a run of rows stands for.
template <class Rec, class Count>
StmtResult insert_rows(Connection& conn, const KindSql& k, const std::vector<Rec>& recs, std::size_t max_rows,
                       std::size_t& lost, Times& times, Count records_of) {
    if (recs.empty()) return StmtResult::ok;
    const std::size_t limit = static_cast<std::size_t>(std::max(conn.max_variables(), 1));
    const std::size_t per = std::max<std::size_t>(1, std::min(max_rows, limit / k.columns));
    const SqlTexts& texts = sql_texts(k);
    std::string spare;
    for (std::size_t start = 0; start < recs.size();) {
        const std::size_t n = std::bit_floor(std::min(per, recs.size() - start));
        auto r = run_rows(conn, texts.get(k, n, spare), recs, start, n, times);
        const std::size_t first = start;
        start += n;
        if (r) continue;
        if (is_database_busy(r.error())) return StmtResult::busy;
        spdlog::error(fmt::runtime(k.failure), r.error());
        if (!conn.in_transaction()) return StmtResult::aborted;
        lost += records_of(first, start);
    }
    return StmtResult::ok;
}

template <class Rec>
StmtResult insert_kind(Connection& conn, const KindSql& k, const std::vector<Rec>& recs, std::size_t max_rows,
                       std::size_t& lost, Times& times) {
    return insert_rows(conn, k, recs, max_rows, lost, times, [](std::size_t from, std::size_t to) { return to - from; });
}

StmtResult insert_sessions(Connection& conn, const std::vector<SessionLog>& recs, std::size_t max_rows,
                           std::size_t& lost, Times& times) {
    if (recs.empty()) return StmtResult::ok;
    const auto rows = session_rows(recs);
    // A failed statement loses every record of the sessions it carried.
    auto records_of = [&](std::size_t from, std::size_t to) {
        std::size_t n = 0;
        for (const auto& r : recs) {
            for (std::size_t i = from; i < to; ++i) {
                if (rows[i].first->session_id == r.session.session_id) {
                    ++n;
                    break;
                }
            }
        }
        return n;
    };
    return insert_rows(conn, SESSION_SQL, rows, max_rows, lost, times, records_of);
}

Attempt run_attempt(Connection& c, const KindLists& lists, std::size_t max_rows, Times& times) {
    Attempt a;
    a.held = {lists.system.size(), lists.stream.size(), lists.sessions.size(), lists.requests.size(),
              lists.responses.size()};
    if (auto r = c.execute("BEGIN"); !r) {
        a.outcome = Outcome::begin_failed;
        a.error = r.error();
        return a;
    }
    // Kind order of the statements: system, stream, requests, responses, sessions.
    StmtResult s = insert_kind(c, SYSTEM_SQL, lists.system, max_rows, a.lost.system, times);
    if (s == StmtResult::ok) s = insert_kind(c, STREAM_SQL, lists.stream, max_rows, a.lost.stream, times);
    if (s == StmtResult::ok) s = insert_kind(c, REQUEST_SQL, lists.requests, max_rows, a.lost.requests, times);
    if (s == StmtResult::ok) s = insert_kind(c, RESPONSE_SQL, lists.responses, max_rows, a.lost.responses, times);
    if (s == StmtResult::ok) s = insert_sessions(c, lists.sessions, max_rows, a.lost.sessions, times);
    if (s == StmtResult::busy) {
        (void)c.exec_script("ROLLBACK");
        a.outcome = Outcome::busy;
        return a;
    }
    if (s == StmtResult::aborted) {
        a.outcome = Outcome::aborted;
        return a;
    }
    if (auto r = c.execute("COMMIT"); !r) {
        a.outcome = Outcome::commit_failed;
        a.error = r.error();
        // The pool rolls back whatever is left open when the connection comes back.
        return a;
    }
    a.outcome = Outcome::committed;
    return a;
}

void report_lost(const Lost& lost) {
    auto one = [](std::size_t n, const char* what) {
        if (n) spdlog::error("Lost {} {} records: their statement failed", n, what);
    };
    one(lost.system, SYSTEM_SQL.name);
    one(lost.stream, STREAM_SQL.name);
    one(lost.sessions, SESSION_SQL.name);
    one(lost.requests, REQUEST_SQL.name);
    one(lost.responses, RESPONSE_SQL.name);
}

}  // namespace

RecordDisposer::RecordDisposer() : thread_([this](std::stop_token st) { run(st); }) {}

RecordDisposer::~RecordDisposer() {
    thread_.request_stop();
    thread_.join();
}

void RecordDisposer::dispose(KindLists&& written) {
    {
        std::lock_guard lock(mu_);
        if (trash_.size() < kMaxWaiting) {
            trash_.push_back(std::move(written));
            if (trash_.size() == 1) cv_.notify_one();
            return;
        }
    }
    KindLists gone = std::move(written);  // freed here, outside the lock
}

void RecordDisposer::run(std::stop_token st) {
    std::vector<KindLists> gone;
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
        cv_.wait(lock, st, [this] { return !trash_.empty(); });
        gone.swap(trash_);
        lock.unlock();
        gone.clear();  // freed outside the lock
        lock.lock();
    }
}

void wake_log_writer(WriterControl& control) {
    // One exchange per nap: senders that find the writer awake pay one load.
    if (control.asleep.load() && control.asleep.exchange(false)) (void)control.wake_tx.try_send(0);
}

namespace {

// Where the write job takes its next transactions from: the channel itself, so that
// no record leaves the channel before its transaction is about to run.
struct Source {
    std::shared_ptr<WriterControl> control;
    std::shared_ptr<std::atomic<std::uint64_t>> pending;
    runtime::Duration budget{};  // the job hands back to the task after this long
    // The first take may be short (a tick, a wake-up, shutdown); later ones wait for a
    // whole transaction, except at shutdown, where whatever is left goes.
    bool first_may_be_short = false;
    bool closing = false;
};

// Sorts records into transactions of `per_chunk` records, appended to `chunks`.
// A chunk that was already written or failed is never topped up.
template <class Records>
void add_chunks(Records& records, std::vector<KindLists>& chunks, std::size_t per_chunk) {
    for (std::size_t i = 0; i < records.size();) {
        const std::size_t end = std::min(records.size(), i + per_chunk);
        KindLists& chunk = chunks.emplace_back();
        std::size_t kinds[std::variant_size_v<LogRecord>] = {};
        for (std::size_t j = i; j < end; ++j) ++kinds[records[j].index()];
        chunk.system.reserve(kinds[0]);
        chunk.stream.reserve(kinds[1]);
        chunk.sessions.reserve(kinds[2]);
        chunk.requests.reserve(kinds[3]);
        chunk.responses.reserve(kinds[4]);
        chunk.arrival.reserve(end - i);
        for (; i < end; ++i) chunk.add(std::move(records[i]));
    }
    records.clear();
}

// Takes at most `max` records out of the channel into `control.taken`; the writer holds
// them from here until they are written or dropped. A channel that holds no more than
// `max` hands its whole queue over, for the emptied buffer of the take before.
std::size_t take_from_channel(WriterControl& control, std::atomic<std::uint64_t>& pending, std::size_t max) {
    const std::size_t n = control.rx->take_front(control.taken, max);
    if (n == 0) return 0;
    control.held.fetch_add(n);
    pending.fetch_sub(n, std::memory_order_relaxed);
    return n;
}

// Takes the next transaction from the channel into `chunks`: a whole one, or with
// `short_ok` whatever waits. While records keep coming it waits for them here, in
// short naps, so that under load the writer does not depend on how soon its task is
// scheduled again; false once they stop coming or the budget is spent.
bool take_next(const Source& s, std::vector<KindLists>& chunks, std::size_t per_chunk, bool short_ok,
               std::chrono::steady_clock::time_point until) {
    std::size_t seen = 0;
    for (;;) {
        if (s.control->stop.load()) return false;
        const std::size_t waiting = s.control->rx->size();
        if (waiting >= per_chunk || (short_ok && waiting > 0)) {
            // What waits goes in one transaction, up to its bound: a backlog costs fewer commits.
            const std::size_t most = std::max(per_chunk, s.control->opts.max_transaction);
            const std::size_t n = take_from_channel(*s.control, *s.pending, most);
            add_chunks(s.control->taken, chunks, std::max<std::size_t>(n, 1));
            return n != 0;
        }
        if (s.closing || waiting <= seen || std::chrono::steady_clock::now() >= until) return false;
        seen = waiting;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Under a steady load the WAL never finds a moment by itself in which every frame is in
// the database file, which it needs to start over, and a commit's own checkpoint would
// then stall the writer on disk flushes. So between two transactions the writer lets the
// checkpointer finish one pass first, a few ms, once the WAL has grown this long.
constexpr int kWalRestartFrames = 16384;  // 64 MiB of 4 KiB pages
constexpr std::chrono::milliseconds kSettleLimit{20};
// Asked while a pass was under way, or the pass fell short: soon again, between passes.
constexpr std::chrono::milliseconds kSettleAgain{5};

// Also where a WAL that grew behind a long reader is cut back, a short step at a time:
// here no commit of this writer waits for it, and the records wait in the channel.
void settle_wal_between(const Pool& pool, WriterControl& control, Connection& conn) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= control.next_settle && !pool.settle_wal(kWalRestartFrames, kSettleLimit))
        control.next_settle = now + kSettleAgain;
    pool.cut_wal(conn);
}

// Runs the transactions of `chunks` from `first` on, one after another, until one does
// not commit; returns the outcome of each one run (all but the last committed). With a
// source, it goes on with records from the channel, one transaction at a time, while
// they come and the budget lasts. Committed chunks are emptied.
std::vector<Attempt> run_chunks(const Pool& pool, std::vector<KindLists>& chunks, std::size_t first,
                                std::size_t max_rows, std::size_t per_chunk, const Source* source, bool take) {
    std::vector<Attempt> out;
    const auto until = std::chrono::steady_clock::now() + (source ? source->budget : runtime::Duration{});
    bool short_ok = source && (source->first_may_be_short || source->closing);
    auto next_from_channel = [&] {
        if (!source || !take || source->control->stop.load()) return false;
        if (!take_next(*source, chunks, per_chunk, short_ok, until)) return false;
        short_ok = source->closing;
        return true;
    };
    // The first transaction is taken before the connection, so that a write that cannot
    // begin still puts its records in the batch (and the writer then keeps the channel
    // emptied).
    if (first == chunks.size() && !next_from_channel()) return out;
    // One connection serves the whole run: a backlog of transactions costs one
    // acquire (and its liveness check), not one per transaction.
    auto conn = pool.acquire_blocking();
    Times times;
    if (!conn) {
        Attempt a;
        a.outcome = Outcome::begin_failed;
        a.error = conn.error();
        out.push_back(std::move(a));
        return out;
    }
    for (std::size_t i = first;; ++i) {
        // close_db gave up waiting: no new transaction starts.
        if (source && source->control->stop.load()) break;
        if (i == chunks.size() && !next_from_channel()) break;
        // A path that no longer names the opened file: nothing more goes into that file.
        if (!pool.file_in_place()) {
            Attempt a;
            a.outcome = Outcome::begin_failed;
            a.error = DbError::file_replaced(pool.path());
            out.push_back(std::move(a));
            break;
        }
        out.push_back(run_attempt(**conn, chunks[i], max_rows, times));
        if (out.back().outcome != Outcome::committed) break;
        const std::size_t written = chunks[i].size();
        if (source) {
            source->control->held.fetch_sub(written);
            source->control->disposer.dispose(std::move(chunks[i]));
        }
        chunks[i] = KindLists{};
        if (source) settle_wal_between(pool, *source->control, **conn);
    }
    return out;
}

// Gives up on the chunk at `next` and all after it: back into the batch, in order.
void requeue_chunks(std::vector<KindLists>& chunks, std::size_t next, LogBatch& batch) {
    for (std::size_t i = next; i < chunks.size(); ++i) requeue_log_records(std::move(chunks[i]), batch);
}

Task<void> write_batch(const Pool& pool, LogBatch& batch, const WriterOptions& opts, std::optional<Source> from) {
    // One transaction per `flush_at` records; the transactions of one call run in one
    // blocking job, so a backlog costs no thread hand-over per transaction.
    // Shared with the blocking job, which outlives this frame if the writer is aborted.
    auto shared = std::make_shared<std::vector<KindLists>>();
    std::vector<KindLists>& chunks = *shared;
    const std::size_t per_chunk = std::max<std::size_t>(opts.flush_at, 1);
    add_chunks(batch, chunks, per_chunk);
    if (chunks.empty() && !from) co_return;

    auto wait = opts.first_wait;
    const int last = std::max(opts.attempts, 1) - 1;
    const std::size_t max_rows = std::max<std::size_t>(opts.max_rows_per_statement, 1);
    auto source = from ? std::make_shared<const Source>(std::move(*from)) : nullptr;
    std::size_t next = 0;
    for (int attempt = 0; attempt <= last; ++attempt) {
        const std::size_t first = next;
        // A retry only writes what it already holds: new records wait in the channel.
        const bool take = attempt == 0;
        auto job = [pool, shared, first, max_rows, per_chunk, source, take] {
            return run_chunks(pool, *shared, first, max_rows, per_chunk, source.get(), take);
        };
        std::vector<Attempt> results = co_await runtime::spawn_blocking(std::move(job));
        for (const Attempt& a : results) {
            if (a.outcome != Outcome::committed) break;
            spdlog::debug("Committed transaction with logs: system={}, stream={}, session={}, requests={}, responses={}",
                          a.held.system - a.lost.system, a.held.stream - a.lost.stream,
                          a.held.sessions - a.lost.sessions, a.held.requests - a.lost.requests,
                          a.held.responses - a.lost.responses);
            report_lost(a.lost);
            ++next;
        }
        if (next == chunks.size()) co_return;
        if (results.empty() || results.back().outcome == Outcome::committed) {
            // Stopped between transactions (shutdown gave up on it): what is left goes back.
            requeue_chunks(chunks, next, batch);
            co_return;
        }
        if (next != first) {
            // Progress: the chunk that failed starts its own count of tries.
            attempt = 0;
            wait = opts.first_wait;
        }
        const Attempt& a = results.back();
        if (a.outcome == Outcome::begin_failed && a.error.kind == DbError::Kind::file_replaced && source) {
            // The pool said it once; the records are counted as lost, and the channel
            // keeps emptying so that senders are not turned away.
            std::size_t n = 0;
            for (std::size_t i = next; i < chunks.size(); ++i) {
                n += chunks[i].size();
                chunks[i] = KindLists{};
            }
            source->control->held.fetch_sub(n);
            source->control->discarded.fetch_add(n);
            co_return;
        }
        switch (a.outcome) {
        case Outcome::begin_failed:
            if (is_database_busy(a.error) && attempt < last) {
                spdlog::warn("Failed to start transaction (busy/locked), retrying: {}", a.error);
                break;
            }
            spdlog::error("Failed to start transaction: {}", a.error);
            requeue_chunks(chunks, next, batch);
            co_return;
        case Outcome::busy:
            if (attempt < last) break;
            spdlog::warn("SQLite busy/locked after retries; re-queueing logs");
            requeue_chunks(chunks, next, batch);
            co_return;
        case Outcome::aborted:
            // SQLite rolled the whole transaction back (disk full and the like): nothing
            // was kept, so everything goes back rather than being lost.
            spdlog::warn("Transaction rolled back after a failed statement; re-queueing logs");
            requeue_chunks(chunks, next, batch);
            co_return;
        case Outcome::committed:
            co_return;  // not reached: handled above
        case Outcome::commit_failed:
            if (!is_database_busy(a.error)) {
                spdlog::error("Failed to commit transaction: {}", a.error);
                requeue_chunks(chunks, next, batch);
                co_return;
            }
            if (attempt < last) {
                spdlog::warn("Commit failed (busy/locked), retrying: {}", a.error);
                break;
            }
            spdlog::warn("Commit still busy/locked after retries; re-queueing logs");
            requeue_chunks(chunks, next, batch);
            co_return;
        }
        if (source && source->control->stop.load()) {
            requeue_chunks(chunks, next, batch);
            co_return;
        }
        co_await runtime::sleep_for(wait);
        wait *= 2;
    }
}

}  // namespace

std::string log_insert_sql(std::size_t kind, std::size_t rows) { return build_sql(kind_sql(kind), rows); }

Task<void> write_log_batch(const Pool& pool, LogBatch& batch, const WriterOptions& opts) {
    return write_batch(pool, batch, opts, std::nullopt);
}

namespace {

// Sources are named before the co_await that takes them: g++ 12 destroys a temporary
// made inside a co_await expression twice (here: one reference of the control too few).
std::optional<Source> source_of(const std::shared_ptr<WriterControl>& control,
                                const std::shared_ptr<std::atomic<std::uint64_t>>& pending, runtime::Duration budget,
                                bool first_may_be_short, bool closing) {
    return Source{control, pending, budget, first_may_be_short, closing};
}

Task<int> sleep_then(runtime::Duration d) {
    co_await runtime::sleep_for(d);
    co_return 0;
}

Task<int> woken(std::shared_ptr<runtime::Receiver<int>> rx) {
    (void)co_await rx->recv();
    co_return 1;
}

// Lives in the writer's coroutine frame, so it holds no references (g++ 12
// mishandles reference members there).
class BatchBuffer {
public:
    explicit BatchBuffer(std::shared_ptr<WriterControl> control)
        : control_(std::move(control)), opts_(control_->opts) {}

    LogBatch batch;

    // Keeps the batch under its bound: the oldest records give way.
    void enforce_bound() {
        const std::size_t bound = std::max<std::size_t>(opts_.max_batch, 1);
        if (batch.size() <= bound) return;
        const std::size_t n = batch.size() - bound;
        batch.erase(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(n));
        unreported_ += n;
        control_->held.fetch_sub(n);
        control_->dropped.fetch_add(n);
    }

    void report_drops() {
        if (unreported_ == 0) return;
        spdlog::warn("Log batch over {} records while writes fail; dropped the {} oldest ({} dropped in total)",
                     opts_.max_batch, unreported_, control_->dropped.load());
        unreported_ = 0;
    }

private:
    std::shared_ptr<WriterControl> control_;
    WriterOptions opts_;
    std::uint64_t unreported_ = 0;
};

}  // namespace

Task<void> log_receiver_task(std::shared_ptr<std::atomic<std::uint64_t>> pending, Pool pool,
                             std::shared_ptr<WriterControl> control) {
    // Copies and shared handles only: no references live in this frame.
    const WriterOptions opts = control->opts;
    const std::shared_ptr<runtime::Receiver<LogRecord>> rx = control->rx;
    const std::shared_ptr<runtime::Receiver<int>> wake_rx = control->wake_rx;
    const std::size_t per_chunk = std::max<std::size_t>(opts.flush_at, 1);
    BatchBuffer buf(control);
    LogBatch& batch = buf.batch;
    const auto period = std::chrono::duration_cast<runtime::Duration>(opts.tick);
    auto next_tick = std::chrono::steady_clock::now();  // the first tick is due at once
    bool was_woken = false;
    bool last_write_failed = false;

    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        bool tick = false;
        if (now >= next_tick) {
            // Ticks that fell due while writing are delivered late, never skipped.
            next_tick += period;
            tick = true;
            const auto queued = pending->load(std::memory_order_relaxed);
            if (queued > opts.pending_warning) {
                spdlog::warn("Log queue is very large ({} pending); SQLite may be slow/locked", queued);
            }
        }
        const bool closing = rx->is_closed();
        if (!batch.empty()) {
            // A write gave up: its records wait here for the next tick. Meanwhile the
            // channel is kept emptied into the batch, so that a failing disk does not
            // turn senders away; the bound then drops the oldest.
            take_from_channel(*control, *pending, std::numeric_limits<std::size_t>::max());
            auto& taken = control->taken;
            for (std::size_t i = 0; i < taken.size(); ++i) batch.push_back(std::move(taken[i]));
            taken.clear();
            buf.enforce_bound();
            buf.report_drops();
            if (closing) break;  // written once more below
            if (tick) {
                {
                    std::optional<Source> from = source_of(control, pending, period, false, false);
                    co_await write_batch(pool, batch, opts, std::move(from));
                }
                buf.enforce_bound();
                buf.report_drops();
                continue;
            }
        } else if (closing) {
            if (rx->size() == 0) break;
            {
                std::optional<Source> from = source_of(control, pending, period, true, true);
                co_await write_batch(pool, batch, opts, std::move(from));
            }
            if (!batch.empty()) {
                last_write_failed = true;
                break;
            }
            continue;
        } else if (tick || was_woken || rx->size() >= per_chunk) {
            was_woken = false;
            // The job takes the records from the channel a transaction at a time.
            if (rx->size() != 0) {
                {
                    std::optional<Source> from = source_of(control, pending, period, true, false);
                    co_await write_batch(pool, batch, opts, std::move(from));
                }
                buf.enforce_bound();
                continue;
            }
        }
        // Nap until the tick or a wake-up: a sender whose record leaves a transaction's
        // worth waiting, or close_db. Checked again after the flag is up, so that no
        // wake-up falls between the check and the nap.
        control->asleep.store(true);
        if (rx->size() >= per_chunk || rx->is_closed()) {
            control->asleep.store(false);
            was_woken = true;
            continue;
        }
        auto wake_task = woken(wake_rx);
        auto tick_task = sleep_then(next_tick - now);
        const auto woke = co_await runtime::first_of(std::move(wake_task), std::move(tick_task));
        control->asleep.store(false);
        was_woken = woke.index() == 0;
    }

    // Shutdown: write what is left once; close_db bounds how long this may take.
    if (!batch.empty() && !last_write_failed) {
        {
            std::optional<Source> from = source_of(control, pending, period, true, true);
            co_await write_batch(pool, batch, opts, std::move(from));
        }
        buf.report_drops();
    }
    if (const auto left = unwritten_log_records(*control); left != 0)
        spdlog::error("Log writer stopped with {} records unwritten", left);
}

void start_log_writer(runtime::Executor ex, runtime::Receiver<LogRecord> rx, const Database& db) {
    db.writer->rx = std::make_shared<runtime::Receiver<LogRecord>>(std::move(rx));
    db.writer->handle.emplace(
        runtime::spawn(std::move(ex), log_receiver_task(db.pending, db.pool, db.writer), "log writer"));
}

std::uint64_t unwritten_log_records(const WriterControl& control) {
    return (control.rx ? control.rx->size() : 0) + control.held.load() + control.discarded.load();
}

}  // namespace pelorin::db
