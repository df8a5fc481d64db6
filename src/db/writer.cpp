#include "db/writer.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <cctype>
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

const SqlTexts& sql_texts(const KindSql& k) {
    static const SqlTexts system(SYSTEM_SQL), stream(STREAM_SQL), requests(REQUEST_SQL), responses(RESPONSE_SQL),
        sessions(SESSION_SQL);
    if (&k == &SYSTEM_SQL) return system;
    if (&k == &STREAM_SQL) return stream;
    if (&k == &REQUEST_SQL) return requests;
    if (&k == &RESPONSE_SQL) return responses;
    return sessions;
}

// Rows are bound in place from the records; only the time texts are made here, in
// `times` (reserved beforehand, so that they stay put) until the statement ran: fixed
// buffers, so a row's times cost no allocation.
struct TimeText {
    char buf[runtime::kRfc3339Room];
};
using Times = std::vector<TimeText>;

std::string_view time_text(Times& times, SysTime t) { return runtime::rfc3339_to(t, times.emplace_back().buf); }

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
    times.clear();
    times.reserve(n * 3);
    for (std::size_t i = from; i < from + n; ++i) bind_row(*st, recs[i], times);
    return st->run();
}

// Inserts one kind's rows in statements of bounded size; failed statements lose
// their own rows only. `records_of` says how many records a run of rows stands for.
template <class Rec, class Count>
StmtResult insert_rows(Connection& conn, const KindSql& k, const std::vector<Rec>& recs, std::size_t max_rows,
                       std::size_t& lost, Count records_of) {
    if (recs.empty()) return StmtResult::ok;
    const std::size_t limit = static_cast<std::size_t>(std::max(conn.max_variables(), 1));
    const std::size_t per = std::max<std::size_t>(1, std::min(max_rows, limit / k.columns));
    const SqlTexts& texts = sql_texts(k);
    std::string spare;
    Times times;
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
                       std::size_t& lost) {
    return insert_rows(conn, k, recs, max_rows, lost, [](std::size_t from, std::size_t to) { return to - from; });
}

StmtResult insert_sessions(Connection& conn, const std::vector<SessionLog>& recs, std::size_t max_rows,
                           std::size_t& lost) {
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
    return insert_rows(conn, SESSION_SQL, rows, max_rows, lost, records_of);
}

Attempt run_attempt(Connection& c, const KindLists& lists, std::size_t max_rows) {
    Attempt a;
    a.held = {lists.system.size(), lists.stream.size(), lists.sessions.size(), lists.requests.size(),
              lists.responses.size()};
    if (auto r = c.execute("BEGIN"); !r) {
        a.outcome = Outcome::begin_failed;
        a.error = r.error();
        return a;
    }
    // Kind order of the statements: system, stream, requests, responses, sessions.
    StmtResult s = insert_kind(c, SYSTEM_SQL, lists.system, max_rows, a.lost.system);
    if (s == StmtResult::ok) s = insert_kind(c, STREAM_SQL, lists.stream, max_rows, a.lost.stream);
    if (s == StmtResult::ok) s = insert_kind(c, REQUEST_SQL, lists.requests, max_rows, a.lost.requests);
    if (s == StmtResult::ok) s = insert_kind(c, RESPONSE_SQL, lists.responses, max_rows, a.lost.responses);
    if (s == StmtResult::ok) s = insert_sessions(c, lists.sessions, max_rows, a.lost.sessions);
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

// Keeps the log channel emptied, on a thread of its own, into a queue that only the
// writer takes from, for the writer's whole life: a write that stalls (a checkpoint's
// disk flush, a busy wait) or a writer task that the busy connection threads run late
// then no longer leaves the channel to fill up. It takes what has come every
// millisecond, backs off to a few when nothing comes, and tells the writer task once a
// transaction's worth is waiting rather than once per record. Senders that find the
// channel about full move its records here themselves (help).
class LogDrain {
public:
    LogDrain(std::shared_ptr<runtime::Receiver<LogRecord>> rx, std::shared_ptr<std::atomic<std::uint64_t>> pending,
             std::size_t room, std::size_t ready_at, runtime::Sender<int> ready)
        : rx_(std::move(rx)), pending_(std::move(pending)), room_(std::max<std::size_t>(room, 1)),
          ready_at_(std::max<std::size_t>(ready_at, 1)), ready_(std::move(ready)) {}
    LogDrain(const LogDrain&) = delete;
    LogDrain& operator=(const LogDrain&) = delete;
    ~LogDrain() { stop(); }

    void start() {
        running_ = true;
        thread_ = std::jthread([this](std::stop_token st) { run(st); });
    }
    void stop() {
        running_ = false;
        if (!thread_.joinable()) return;
        thread_.request_stop();
        thread_.join();
    }

    // Takes what the channel holds. Every holder of the lock keeps it for one move of at
    // most a channel's worth, so a sender waits that long at most, and only when the
    // channel is about full: a short wait rather than a lost record.
    void help() {
        std::lock_guard lock(mu_);
        if (room_ <= staged_.size()) return;
        const std::size_t got = rx_->try_recv_many(staged_, room_ - staged_.size());
        pending_->fetch_sub(got, std::memory_order_relaxed);
        if (staged_.size() >= ready_at_) (void)ready_.try_send(0);
    }

    std::size_t waiting() const {
        std::lock_guard lock(mu_);
        return staged_.size();
    }

    // Moves every record taken so far, oldest first, to the end of `out`; with
    // `with_channel`, then also what still waits in the channel (the order holds:
    // nothing is taken from the channel meanwhile). How many. The lock is held for a
    // swap and the channel's records only; copies into `out` are made after it.
    std::size_t take_all(std::vector<LogRecord>& out, bool with_channel) {
        std::vector<LogRecord> got;
        {
            std::lock_guard lock(mu_);
            got.swap(staged_);
            if (with_channel) {
                const std::size_t more = rx_->try_recv_many(got, std::numeric_limits<std::size_t>::max());
                pending_->fetch_sub(more, std::memory_order_relaxed);
            }
        }
        const std::size_t n = got.size();
        if (out.empty()) {
            out.swap(got);
        } else {
            out.insert(out.end(), std::make_move_iterator(got.begin()), std::make_move_iterator(got.end()));
        }
        return n;
    }
    std::size_t take_all(LogBatch& out, bool with_channel) {
        std::vector<LogRecord> got;
        const std::size_t n = take_all(got, with_channel);
        out.insert(out.end(), std::make_move_iterator(got.begin()), std::make_move_iterator(got.end()));
        return n;
    }

    // Takes written records to free them on this thread: the strings of a transaction
    // are a good part of the writer's time, and the writer is the one that cannot be
    // spread over threads. Without the thread they are freed here and now.
    void dispose(KindLists&& written) {
        if (!running_.load(std::memory_order_relaxed)) {
            KindLists gone = std::move(written);
            return;
        }
        std::lock_guard lock(trash_mu_);
        trash_.push_back(std::move(written));
    }

    // Wakes the thread from its idle nap: senders call it once a transaction's worth waits.
    void nudge() {
        {
            std::lock_guard lock(wake_mu_);
            nudged_ = true;
        }
        wake_cv_.notify_one();
    }

private:
    void run(std::stop_token st) {
        using namespace std::chrono_literals;
        // Polled every millisecond while a transaction's worth comes per poll; a trickle or
        // an idle server naps up to 250 ms: senders nudge it awake once a transaction's
        // worth waits, and the writer's tick takes what waits anyway, so a longer nap
        // delays no write and spares the wake-ups of a quiet server.
        constexpr auto kLongestNap = 250ms;
        std::chrono::milliseconds nap = 1ms;
        while (!st.stop_requested()) {
            std::size_t got = 0;
            bool ready = false;
            {
                // Straight into the queue: takers only swap it out, under the same lock.
                std::lock_guard lock(mu_);
                if (room_ > staged_.size()) {
                    got = rx_->try_recv_many(staged_, room_ - staged_.size());
                    pending_->fetch_sub(got, std::memory_order_relaxed);
                }
                ready = got != 0 && staged_.size() >= ready_at_;
            }
            if (got == 0 && rx_->is_closed() && rx_->size() == 0) {
                (void)ready_.try_send(0);  // the task finds the channel closed and ends
                return;
            }
            if (ready) (void)ready_.try_send(0);  // already signalled when full
            free_trash();
            nap = got >= ready_at_ ? 1ms : std::min<std::chrono::milliseconds>(nap * 2, kLongestNap);
            std::unique_lock lock(wake_mu_);
            wake_cv_.wait_for(lock, st, nap, [this] { return nudged_; });
            nudged_ = false;
        }
    }

    void free_trash() {
        std::vector<KindLists> gone;
        std::lock_guard lock(trash_mu_);
        gone.swap(trash_);
    }  // freed here, after the lock

    std::shared_ptr<runtime::Receiver<LogRecord>> rx_;
    std::shared_ptr<std::atomic<std::uint64_t>> pending_;
    const std::size_t room_;      // records held at most; past it they wait in the channel
    const std::size_t ready_at_;  // a transaction's worth
    runtime::Sender<int> ready_;
    mutable std::mutex mu_;
    std::vector<LogRecord> staged_;
    std::mutex wake_mu_;
    std::condition_variable_any wake_cv_;
    bool nudged_ = false;
    std::atomic<bool> running_{false};  // records given to dispose() are freed by the thread
    std::mutex trash_mu_;
    std::vector<KindLists> trash_;  // what is left at the end goes with the drain
    std::jthread thread_;
};

void help_drain(WriterControl& control) {
    if (auto d = control.drain.load()) d->help();
}

void nudge_drain(WriterControl& control) {
    if (auto d = control.drain.load()) d->nudge();
}

namespace {

// Where a write takes more records from while it keeps committing.
struct Refill {
    std::shared_ptr<LogDrain> drain;
    runtime::Duration budget{};  // the job hands back to the task after this long
    // The job's buffer, kept from one job to the next so that a steady load allocates
    // no fresh one (one job runs at a time).
    std::shared_ptr<std::vector<LogRecord>> taken = std::make_shared<std::vector<LogRecord>>();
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

// Takes what the drain holds into new chunks once a transaction's worth is there, as
// the writer task does; false when fewer are waiting.
bool refill_chunks(LogDrain& drain, std::vector<KindLists>& chunks, std::size_t per_chunk,
                   std::vector<LogRecord>& taken) {
    if (drain.waiting() < per_chunk) return false;
    drain.take_all(taken, false);
    add_chunks(taken, chunks, per_chunk);
    return true;
}

// Refills once a transaction's worth is waiting. While records keep coming it waits for
// them here, in short naps, so that under load the writer does not depend on how soon
// its task is scheduled again; false once they stop coming or the budget is spent.
bool await_refill(LogDrain& drain, std::vector<KindLists>& chunks, std::size_t per_chunk,
                  std::chrono::steady_clock::time_point until, std::vector<LogRecord>& taken) {
    std::size_t seen = 0;
    for (;;) {
        if (std::chrono::steady_clock::now() >= until) return false;
        if (refill_chunks(drain, chunks, per_chunk, taken)) return true;
        const std::size_t waiting = drain.waiting();
        if (waiting <= seen) return false;
        seen = waiting;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Runs the transactions of `chunks` from `first` on, one after another, until one does
// not commit; returns the outcome of each one run (all but the last committed). With a
// refill, it goes on with records from the drain while they come in whole
// transactions and the budget lasts. Committed chunks are emptied.
std::vector<Attempt> run_chunks(const Pool& pool, std::vector<KindLists>& chunks, std::size_t first,
                                std::size_t max_rows, std::size_t per_chunk, const Refill* refill) {
    std::vector<Attempt> out;
    // One connection serves the whole run: a backlog of transactions costs one
    // acquire (and its liveness check), not one per transaction.
    auto conn = pool.acquire_blocking();
    if (!conn) {
        Attempt a;
        a.outcome = Outcome::begin_failed;
        a.error = conn.error();
        out.push_back(std::move(a));
        return out;
    }
    const auto until = std::chrono::steady_clock::now() + (refill ? refill->budget : runtime::Duration{});
    for (std::size_t i = first;; ++i) {
        if (i == chunks.size() &&
            (!refill || !await_refill(*refill->drain, chunks, per_chunk, until, *refill->taken)))
            break;
        out.push_back(run_attempt(**conn, chunks[i], max_rows));
        if (out.back().outcome != Outcome::committed) break;
        if (refill) refill->drain->dispose(std::move(chunks[i]));
        chunks[i] = KindLists{};
    }
    // A backlog's buffer is not kept for good.
    if (refill && refill->taken->capacity() > 4 * LOG_CHANNEL_CAPACITY) std::vector<LogRecord>().swap(*refill->taken);
    return out;
}

// Gives up on the chunk at `next` and all after it: back into the batch, in order.
void requeue_chunks(std::vector<KindLists>& chunks, std::size_t next, LogBatch& batch) {
    for (std::size_t i = next; i < chunks.size(); ++i) requeue_log_records(std::move(chunks[i]), batch);
}

Task<void> write_batch(const Pool& pool, LogBatch& batch, const WriterOptions& opts, std::optional<Refill> refill) {
    // One transaction per `flush_at` records; the transactions of one call run in one
    // blocking job, so a backlog costs no thread hand-over per transaction.
    // Shared with the blocking job, which outlives this frame if the writer is aborted.
    auto shared = std::make_shared<std::vector<KindLists>>();
    std::vector<KindLists>& chunks = *shared;
    const std::size_t per_chunk = std::max<std::size_t>(opts.flush_at, 1);
    add_chunks(batch, chunks, per_chunk);
    if (chunks.empty()) co_return;

    auto wait = opts.first_wait;
    const int last = std::max(opts.attempts, 1) - 1;
    const std::size_t max_rows = std::max<std::size_t>(opts.max_rows_per_statement, 1);
    auto source = refill ? std::make_shared<const Refill>(std::move(*refill)) : nullptr;
    std::size_t next = 0;
    for (int attempt = 0; attempt <= last; ++attempt) {
        const std::size_t first = next;
        auto job = [pool, shared, first, max_rows, per_chunk, source] {
            return run_chunks(pool, *shared, first, max_rows, per_chunk, source.get());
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
        if (results.back().outcome == Outcome::committed) {
            // Every transaction committed; what the job took aside goes back to the task.
            requeue_chunks(chunks, next, batch);
            co_return;
        }
        if (next != first) {
            // Progress: the chunk that failed starts its own count of tries.
            attempt = 0;
            wait = opts.first_wait;
        }
        const Attempt& a = results.back();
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
            co_return;  // not reached: every chunk committed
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
        co_await runtime::sleep_for(wait);
        wait *= 2;
    }
}

}  // namespace

Task<void> write_log_batch(const Pool& pool, LogBatch& batch, const WriterOptions& opts) {
    return write_batch(pool, batch, opts, std::nullopt);
}

namespace {

Task<int> sleep_then(runtime::Duration d) {
    co_await runtime::sleep_for(d);
    co_return 0;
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
        if (batch.size() <= opts_.max_batch) return;
        const std::size_t n = batch.size() - opts_.max_batch;
        batch.erase(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(n));
        unreported_ += n;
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
    BatchBuffer buf(control);
    LogBatch& batch = buf.batch;
    const auto period = std::chrono::duration_cast<runtime::Duration>(opts.tick);
    auto next_tick = std::chrono::steady_clock::now();  // the first tick is due at once
    // The drain empties the channel on its own thread and says once a transaction's
    // worth is waiting, so the task wakes once per batch, not once per record.
    auto [ready_tx, ready_rx] = runtime::make_channel<int>(1);
    const auto drain = std::make_shared<LogDrain>(rx, pending, std::max<std::size_t>(opts.max_batch, 1),
                                                  std::max<std::size_t>(opts.flush_at, 1), std::move(ready_tx));
    if (opts.drain_thread) drain->start();
    control->drain.store(drain);
    // Under load a write goes on with what keeps coming, for at most a tick.
    const Refill refill{drain, period};

    for (;;) {
        auto now = std::chrono::steady_clock::now();
        if (now >= next_tick) {
            // Ticks that fell due while writing are delivered late, never skipped.
            next_tick += period;
            const auto queued = pending->load(std::memory_order_relaxed);
            if (queued > opts.pending_warning) {
                spdlog::warn("Log queue is very large ({} pending); SQLite may be slow/locked", queued);
            }
            // Everything sent before the tick goes into its write.
            if (drain->take_all(batch, true) != 0) buf.enforce_bound();
            buf.report_drops();
            if (!batch.empty()) {
                co_await write_batch(pool, batch, opts, refill);
                buf.enforce_bound();
            }
            continue;
        }
        // Once closed, nothing more enters the channel: what it holds is taken here.
        const bool closed = rx->is_closed();
        const std::size_t taken = drain->take_all(batch, closed);
        if (taken != 0) buf.enforce_bound();
        if (closed && rx->size() == 0) break;  // closed and drained: shutting down
        // Only new records start a write: a batch that went back waits for the tick.
        if (taken != 0 && batch.size() >= opts.flush_at) {
            co_await write_batch(pool, batch, opts, refill);
            buf.enforce_bound();
            continue;
        }
        auto ready_task = ready_rx.recv();
        auto tick_task = sleep_then(next_tick - now);
        (void)co_await runtime::first_of(std::move(ready_task), std::move(tick_task));
    }
    control->drain.store(nullptr);
    drain->stop();

    // Shutdown: write what is left once; close_db bounds how long this may take.
    buf.report_drops();
    if (!batch.empty()) co_await write_log_batch(pool, batch, opts);
    if (!batch.empty()) spdlog::error("Log writer stopped with {} records unwritten", batch.size());
}

void start_log_writer(runtime::Executor ex, runtime::Receiver<LogRecord> rx, const Database& db) {
    db.writer->rx = std::make_shared<runtime::Receiver<LogRecord>>(std::move(rx));
    db.writer->handle.emplace(
        runtime::spawn(std::move(ex), log_receiver_task(db.pending, db.pool, db.writer), "log writer"));
}

}  // namespace pelorin::db
