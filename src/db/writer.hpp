#pragma once
// The one task that drains the log channel into SQLite in batches.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "db/database.hpp"

namespace pelorin::db {

using LogBatch = std::deque<LogRecord>;

struct WriterOptions {
    std::size_t flush_at = 100;                      // records that start a write at once
    std::chrono::milliseconds tick{500};             // otherwise written at every tick
    std::uint64_t pending_warning = 100'000;         // queue counter that draws a warning
    std::size_t max_batch = 100'000;                 // past it the oldest records are dropped
    int attempts = 9;                                // first try and eight retries
    std::chrono::milliseconds first_wait{10};        // doubled after every wait
    std::size_t max_rows_per_statement = 1000;       // also kept under SQLite's bound-variable limit
    std::chrono::milliseconds shutdown_drain{1000};  // how long close_db lets the writer flush
    // A thread of its own keeps the channel emptied; without it (tests) the channel is
    // left to the ticks and to senders that find it about full.
    bool drain_thread = true;
};

// Empties the log channel into the writer's own queue (defined with the writer).
class LogDrain;

// Shutdown hand-shake between close_db and the writer task.
struct WriterControl {
    explicit WriterControl(WriterOptions o) : opts(o) {}
    WriterOptions opts;
    // The channel's receiving end, shared so that close_db can close it: the
    // writer then takes what is left and ends.
    std::shared_ptr<runtime::Receiver<LogRecord>> rx;
    std::optional<runtime::TaskHandle<void>> handle;
    std::atomic<std::uint64_t> dropped{0};
    // Set while the writer runs; senders that find the channel about full hand its
    // records to the writer's queue through it (help_drain).
    std::atomic<std::shared_ptr<LogDrain>> drain;
};

// Moves what waits in the channel into the writer's own queue, when the writer runs and
// has room. A sender calls it when the channel is about full, so that a writer thread
// the machine runs late does not cost records; it waits at most for one such move.
void help_drain(WriterControl& control);
// Wakes the drain from its idle nap once a transaction's worth waits in the channel.
void nudge_drain(WriterControl& control);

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

// Records dropped so far because the batch passed its upper bound.
std::uint64_t dropped_log_records(const WriterControl& control);

}  // namespace pelorin::db
