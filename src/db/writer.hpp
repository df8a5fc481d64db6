#pragma once
// The one writer that empties the log channel into SQLite.
//
// Invariants of the log path (senders, channel, writer), kept here and nowhere else:
// - Who holds a record. A sender hands it to the channel (10,000 places) and is done;
//   from then on only the writer holds it: its task, or the blocking write job the
//   task awaits (never both at once, so the channel keeps one consumer). The writer
//   takes a record out of the channel only for the transaction about to run, at most
//   `max_transaction` records at a time (a backlog goes in fewer, larger transactions),
//   so while writes succeed, however slowly, what lies between a sender and SQLite is
//   at most the channel plus one transaction. A take that holds the channel's whole
//   queue swaps it for the writer's emptied buffer (`taken`), under the lock the
//   senders need, so no record moves there; otherwise the oldest are moved out. Each
//   record then moves once, into its kind's list of the transaction, and is bound from
//   there. A committed transaction's records go to the disposer, which only frees them.
// - Who may drop a record. A full or closed channel refuses it, and the sender is
//   told (an error, or the "Log channel full or closed" line): that is where records
//   are shed when the writer falls behind. Once accepted, a record is dropped only
//   after a failed write: (a) its statement failed and the transaction committed
//   ("Lost {} ... records"), (b) a write gave up and the records wait in the writer's
//   batch, which then keeps emptying the channel so that a failing disk does not turn
//   senders away; past `max_batch` records the oldest go ("Log batch over ..."), or
//   (c) the process stops before they could be written; close_db counts those, or
//   (d) the database file was replaced or removed under the server (Pool::file_in_place):
//   nothing more is written, what the writer takes is counted in `discarded`.
// - Who counts it. `pending` (Database): the channel plus sends in progress; a sender
//   adds 1 and takes it back when refused, the writer takes away what it takes out.
//   `held`: records the writer took out and has neither written nor dropped.
//   `dropped`: records the bound dropped. A sender never takes from the channel.
// - Who wakes the writer. Its tick (every `tick`); a sender whose record leaves
//   `flush_at` or more waiting while the writer naps (`asleep`, one wake per nap);
//   close_db. Nothing else.
// - Who flushes. The pool's checkpointer copies the WAL into the database file and
//   flushes both; a commit of the writer does not, so it never waits for the disk. Once
//   the WAL is long, the writer waits a few ms between transactions for the checkpointer
//   to finish a pass, so that its next transaction starts the WAL over.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "db/database.hpp"

namespace pelorin::db {

using LogBatch = std::deque<LogRecord>;

struct WriterOptions {
    std::size_t flush_at = 100;                      // records that start a write at once
    // Records one transaction takes from a backlog: a whole channel, so that a take that
    // finds it full still swaps its queue out, and a saturating load costs a few commits.
    std::size_t max_transaction = LOG_CHANNEL_CAPACITY;
    std::chrono::milliseconds tick{500};             // otherwise written at every tick
    std::uint64_t pending_warning = 100'000;         // queue counter that draws a warning
    // Records that wait for a failed write at most (a few MB); past it the oldest go.
    std::size_t max_batch = 10'000;
    int attempts = 9;                                // first try and eight retries
    std::chrono::milliseconds first_wait{10};        // doubled after every wait
    std::size_t max_rows_per_statement = 1000;       // also kept under SQLite's bound-variable limit
    std::chrono::milliseconds shutdown_drain{1000};  // how long close_db lets the writer flush
};

// The records of one batch sorted by kind, each kind in batch order.
struct KindLists {
    std::vector<SystemLog> system;
    std::vector<StreamLog> stream;
    std::vector<SessionLog> sessions;
    std::vector<ClientRequest> requests;
    std::vector<ClientResponse> responses;
    // The kind (LogRecord index) of each record in batch order, so a batch that goes
    // back keeps its age order and the bound drops the oldest, whatever their kind.
    std::vector<std::uint8_t> arrival;

    // Appends a record to its kind's list.
    void add(LogRecord&& rec);

    bool empty() const {
        return system.empty() && stream.empty() && sessions.empty() && requests.empty() && responses.empty();
    }
    std::size_t size() const {
        return system.size() + stream.size() + sessions.size() + requests.size() + responses.size();
    }
};

// Frees written records on a thread of its own. Their strings were allocated by the
// connection threads, and freeing them took the writer a good part of its time, much
// of it waiting for those threads' allocator locks: the writer is the one part of the
// log path that cannot be spread over threads. At most `kMaxWaiting` transactions wait
// here; past that the writer frees its own.
class RecordDisposer {
public:
    RecordDisposer();
    ~RecordDisposer();  // frees what is left
    RecordDisposer(const RecordDisposer&) = delete;
    RecordDisposer& operator=(const RecordDisposer&) = delete;

    void dispose(KindLists&& written);

private:
    static constexpr std::size_t kMaxWaiting = 8;
    void run(std::stop_token st);

    std::mutex mu_;
    std::condition_variable_any cv_;
    std::vector<KindLists> trash_;
    std::jthread thread_;
};

// Shutdown hand-shake and counters shared by senders, close_db and the writer.
struct WriterControl {
    explicit WriterControl(WriterOptions o) : opts(o) {
        auto [tx, rx] = runtime::make_channel<int>(1);
        wake_tx = std::move(tx);
        wake_rx = std::make_shared<runtime::Receiver<int>>(std::move(rx));
    }
    WriterOptions opts;
    // The channel's receiving end, shared so that close_db can close it: the
    // writer then takes what is left and ends.
    std::shared_ptr<runtime::Receiver<LogRecord>> rx;
    std::optional<runtime::TaskHandle<void>> handle;
    std::atomic<std::uint64_t> dropped{0};
    std::atomic<std::uint64_t> held{0};
    std::atomic<std::uint64_t> discarded{0};  // taken after the file was replaced
    // Up while the writer naps; the first sender that finds a transaction's worth
    // waiting takes it down and wakes the writer.
    std::atomic<bool> asleep{false};
    runtime::Sender<int> wake_tx;
    std::shared_ptr<runtime::Receiver<int>> wake_rx;
    // Set by close_db when it stops waiting: the write job starts no new transaction.
    std::atomic<bool> stop{false};
    // The records of the writer's last take, until they are sorted into a transaction
    // or the batch; its emptied buffer becomes the channel's at the next take. Touched
    // only by the one consumer (the writer's task or its write job).
    runtime::ChannelBuffer<LogRecord> taken;
    // When the writer may next let the checkpointer finish a pass before its next
    // transaction (only the one consumer touches it).
    std::chrono::steady_clock::time_point next_settle{};
    RecordDisposer disposer;
};

// Wakes the writer from its nap (a sender whose record leaves a transaction's worth
// waiting, close_db); costs one atomic load while the writer is awake.
void wake_log_writer(WriterControl& control);

// Records accepted and not written: what the channel and the writer still hold, and
// those discarded because the database file was replaced.
std::uint64_t unwritten_log_records(const WriterControl& control);

// True when the error means the database was busy or locked.
bool is_database_busy(const DbError& e);

// Appends the lists to the batch in the order the records came (`arrival`); lists
// built without it go back kind by kind: system, stream, session, request, response.
void requeue_log_records(KindLists&& lists, LogBatch& batch);

// Writes the batch in one transaction per `flush_at` records, in order, retrying
// while the database is busy; records it gives up on are put back into the
// (emptied) batch.
Task<void> write_log_batch(const Pool& pool, LogBatch& batch, const WriterOptions& opts = {});

// The writer task: drains control->rx until it is closed (close_db) or every sender is gone.
Task<void> log_receiver_task(std::shared_ptr<std::atomic<std::uint64_t>> pending, Pool pool,
                             std::shared_ptr<WriterControl> control);

// Starts the writer on `ex` with the receiving end of the log channel.
void start_log_writer(runtime::Executor ex, runtime::Receiver<LogRecord> rx, const Database& db);

// Builds the control block that close_db uses to stop the writer.
std::shared_ptr<WriterControl> make_writer_control(WriterOptions opts = {});

// The statement the writer inserts `rows` rows of a kind with (the LogRecord index:
// system, stream, session, request, response), for benches that measure SQLite with
// the writer's own statements.
std::string log_insert_sql(std::size_t kind, std::size_t rows);

// Records dropped so far because the batch passed its upper bound.
std::uint64_t dropped_log_records(const WriterControl& control);

}  // namespace pelorin::db
