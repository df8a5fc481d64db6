#include "db/pool.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <optional>
#include <stop_token>
#include <thread>

#include <spdlog/spdlog.h>

#include "db/shm_guard.hpp"
#include "runtime/blocking.hpp"

namespace pelorin::db {

using Clock = std::chrono::steady_clock;

namespace {

// Past this the WAL has grown beyond what steady writes leave (it starts over at about
// 16,384 frames, Pool::settle_wal): something holds it, and the operator is told once.
constexpr int kWalGrowthFrames = 65536;
// A WAL this long is not copied in by the close of the last connection: that would hold
// the shutdown for seconds; the next open reads it and the checkpointer copies it.
constexpr int kWalLongFrames = 16384;
// The WAL file is cut back to this once it has started over, between a writer's
// transactions and a step at a time (cut_wal): the engine's own cut frees the whole
// excess inside one commit, which on a discarding filesystem waits hundreds of ms.
constexpr std::int64_t kWalBound = 64 * 1024 * 1024;
// A step every kWalCutEvery under load, each short; after a longer pause between
// transactions a step takes as many as fit in it, up to kWalCutMost, so that a writer
// seldom called still brings a WAL of gigabytes back within about a minute.
constexpr std::int64_t kWalCutStep = 16 * 1024 * 1024;
constexpr std::int64_t kWalCutMost = 64 * 1024 * 1024;
constexpr auto kWalCutEvery = std::chrono::milliseconds(50);
// No writer has cut for this long: the checkpointer cuts, a pass every kWalIdleCutPeriod.
constexpr auto kWalIdleCut = std::chrono::seconds(1);
constexpr auto kWalIdleCutPeriod = std::chrono::milliseconds(250);

// Other processes that hold a read mark of the WAL index `shm` (a reader in a
// transaction), as " (process 4242, sqlite3)"; empty when none is found.
std::string outside_readers(const std::string& shm) {
    struct stat st {};
    if (::stat(shm.c_str(), &st) != 0) return {};
    std::ifstream locks("/proc/locks");
    std::set<long> pids;
    std::string line;
    const long self = static_cast<long>(::getpid());
    while (std::getline(locks, line)) {
        if (line.find("->") != std::string::npos) continue;  // a waiter, not a holder
        std::istringstream in(line);
        std::string id, kind, mode, rw, dev_ino;
        long pid = 0;
        long long start = 0, end = 0;
        if (!(in >> id >> kind >> mode >> rw >> pid >> dev_ino >> start >> end)) continue;
        const auto colon = dev_ino.rfind(':');
        if (colon == std::string::npos || dev_ino.substr(colon + 1) != std::to_string(st.st_ino)) continue;
        // The read marks of SQLite's WAL index lie at bytes 123-127; a reader on the first
        // reads the database file alone, which no checkpoint may then change either.
        if (pid != self && start >= 123 && start <= 127) pids.insert(pid);
    }
    std::string out;
    for (long pid : pids) {
        std::string comm;
        std::ifstream(fmt::format("/proc/{}/comm", pid)) >> comm;
        out += fmt::format("{}process {}{}{}", out.empty() ? " (" : ", ", pid, comm.empty() ? "" : ", ", comm);
    }
    if (!out.empty()) out += ")";
    return out;
}

}  // namespace

class PoolImpl : public std::enable_shared_from_this<PoolImpl> {
public:
    PoolImpl(std::string path, PoolOptions opts) : path_(std::move(path)), opts_(opts) {
        conn_opts_.busy_timeout = opts_.busy_timeout;
        conn_opts_.create = true;  // until the pool is open
        conn_opts_.journal_size_limit = -1;  // cut back in steps instead (cut_wal)
        next_cut_ = Clock::now().time_since_epoch().count();
        if (opts_.max_connections == 0) opts_.max_connections = 1;
        if (opts_.min_connections > opts_.max_connections) opts_.min_connections = opts_.max_connections;
    }

    ~PoolImpl() {
        reaper_.request_stop();
        checkpointer_.request_stop();
        watcher_.request_stop();
        if (reaper_.joinable()) reaper_.join();
        if (checkpointer_.joinable()) checkpointer_.join();
        if (watcher_.joinable()) watcher_.join();
    }

    // From here on connections open the existing file only.
    void opened() {
        conn_opts_.create = false;
        opened_file_ = identify(path_);
        by_path_opts_ = conn_opts_;
        by_path_opts_.still_the_file = [this] { return file_in_place(); };
    }

    void start_reaper() {
        reaper_ = std::jthread([this](std::stop_token st) { reap_loop(st); });
        checkpointer_ = std::jthread([this](std::stop_token st) { checkpoint_loop(st); });
        if (opened_file_ && opts_.file_check_period.count() > 0)
            watcher_ = std::jthread([this](std::stop_token st) { watch_loop(st); });
    }

    DbResult<void> open_minimum() {
        auto deadline = Clock::now() + opts_.acquire_timeout;
        std::unique_lock lk(mu_);
        while (total_ < opts_.min_connections) {
            if (Clock::now() >= deadline) return std::unexpected(DbError::pool_timeout());
            ++total_;
            lk.unlock();
            auto c = Connection::open(path_, conn_opts_);
            lk.lock();
            if (!c) {
                --total_;
                return std::unexpected(c.error());
            }
            idle_.push_back({std::move(*c), Clock::now()});
        }
        return {};
    }

    DbResult<PooledConnection> acquire() {
        auto deadline = Clock::now() + opts_.acquire_timeout;
        if (!file_in_place()) return std::unexpected(DbError::file_replaced(path_));
        std::unique_lock lk(mu_);
        for (;;) {
            if (closed_) return std::unexpected(DbError::pool_closed());
            if (gone_.load()) return std::unexpected(DbError::file_replaced(path_));
            if (!idle_.empty()) {
                // Most recently used first: its pages are warm.
                Idle item = std::move(idle_.back());
                idle_.pop_back();
                ++lent_;
                lk.unlock();
                bool usable = !expired(item, Clock::now()) && (!opts_.test_before_acquire || item.conn->ping());
                if (usable) return PooledConnection(shared_from_this(), std::move(item.conn));
                item.conn.reset();
                lk.lock();
                --lent_;
                --total_;
                cv_.notify_all();
                continue;
            }
            if (total_ < opts_.max_connections) {
                ++total_;
                ++lent_;
                lk.unlock();
                auto c = open_by_path();
                if (!c) {
                    lk.lock();
                    --total_;
                    --lent_;
                    cv_.notify_all();
                    return std::unexpected(c.error());
                }
                return PooledConnection(shared_from_this(), std::move(*c));
            }
            if (cv_.wait_until(lk, deadline) == std::cv_status::timeout) {
                if (closed_) return std::unexpected(DbError::pool_closed());
                if (idle_.empty() && total_ >= opts_.max_connections) {
                    return std::unexpected(DbError::pool_timeout());
                }
            }
        }
    }

    void release(std::unique_ptr<Connection> conn, bool discard) {
        if (!discard && conn->in_transaction()) {
            // A user left a transaction open (an error path): never lend it on half-done.
            if (!conn->exec_script("ROLLBACK")) discard = true;
        }
        std::unique_lock lk(mu_);
        --lent_;
        if (discard || closed_ || gone_.load() || Clock::now() - conn->created() > opts_.max_lifetime) {
            --total_;
            if (closed_ && long_wal()) conn->skip_checkpoint_on_close();
            std::vector<std::unique_ptr<Connection>> doomed;
            doomed.push_back(std::move(conn));
            const bool last = total_ == 0;
            lk.unlock();
            close_connections(std::move(doomed), last);
            lk.lock();
        } else {
            idle_.push_back({std::move(conn), Clock::now()});
        }
        cv_.notify_all();
    }

    void close() {
        // A file replaced since the last check is found before its connections close.
        (void)file_in_place();
        std::deque<Idle> doomed;
        std::unique_lock lk(mu_);
        closed_ = true;
        // A pass copying a long backlog would hold the close for seconds; what it has
        // not copied stays in the WAL for the next start.
        if (pass_conn_) pass_conn_->interrupt();
        cv_.notify_all();
        reaper_cv_.notify_all();
        lk.unlock();
        // The checkpointer's connection first: the pool's last one is then the last of
        // the process, the one whose close decides what becomes of the WAL.
        checkpointer_.request_stop();
        if (checkpointer_.joinable()) checkpointer_.join();
        lk.lock();
        doomed.swap(idle_);
        total_ -= doomed.size();
        if (long_wal())
            for (auto& item : doomed) item.conn->skip_checkpoint_on_close();
        const bool last = total_ == 0 && !doomed.empty();
        lk.unlock();
        close_connections(take(doomed), last);
        lk.lock();
        cv_.wait(lk, [&] { return lent_ == 0; });
        lk.unlock();
        reaper_.request_stop();
        checkpointer_.request_stop();
        watcher_.request_stop();
        if (reaper_.joinable() && reaper_.get_id() != std::this_thread::get_id()) reaper_.join();
        if (checkpointer_.joinable()) checkpointer_.join();
        if (watcher_.joinable()) watcher_.join();
    }

    bool closed() const {
        std::lock_guard lk(mu_);
        return closed_;
    }
    std::size_t size() const {
        std::lock_guard lk(mu_);
        return total_;
    }
    std::size_t idle() const {
        std::lock_guard lk(mu_);
        return idle_.size();
    }
    const std::string& path() const { return path_; }

    // Whether the path still names the file the pool opened. The first time it does not,
    // the pool says so once and stops: no connection is opened by the path again (it
    // would open the other file, sharing this one's -wal and -shm) and none is lent, so
    // nothing more is written; the connections open now are closed as they come back.
    bool file_in_place() {
        if (gone_.load()) return false;
        if (!opened_file_) return true;
        bool unknown = false;
        const auto now = identify(path_, &unknown);
        if ((now && *now == *opened_file_) || unknown) return true;
        bool expected = false;
        if (!gone_.compare_exchange_strong(expected, true)) return false;
        if (!now) {
            spdlog::error("The database file {} no longer exists: no more rows are written (they would go to the "
                          "file the server opened, which nothing can read); viewers are still served; restart the "
                          "server to start a new database",
                          path_);
        } else {
            spdlog::error("The database file {} is no longer the file the server opened (another file took its "
                          "place): no more rows are written and no connection is opened by its path; viewers are "
                          "still served; restart the server to use the file now there",
                          path_);
        }
        std::deque<Idle> doomed;
        bool last = false;
        {
            std::lock_guard lk(mu_);
            doomed.swap(idle_);
            total_ -= doomed.size();
            last = total_ == 0 && !doomed.empty();
            cv_.notify_all();
            reaper_cv_.notify_all();
        }
        close_connections(take(doomed), last);
        return false;
    }

    bool settle_wal(int frames, std::chrono::milliseconds limit) {
        if (wal_frames_.load(std::memory_order_relaxed) < frames) return false;
        std::unique_lock lk(mu_);
        // A pass under way began before the asker's last commit and cannot complete the
        // WAL for it: asked now, the asker would wait for two passes instead of one.
        // Nor while a reader holds the WAL: passes copy nothing then, and asking for them
        // between every two transactions would cost the writer its pace.
        if (closed_ || in_pass_ || blocked_) return false;
        const std::uint64_t ticket = ++settle_asked_;
        reaper_cv_.notify_all();
        // The pass that serves the ticket starts after the ask, so it sees every commit before it.
        if (!settle_cv_.wait_for(lk, limit, [&] { return settle_served_ >= ticket; })) return false;
        // Until the next pass counts again: the next write transaction starts the WAL over.
        if (settle_complete_) wal_frames_.store(0, std::memory_order_relaxed);
        return settle_complete_;
    }

    void cut_wal(Connection& conn) { (void)cut_step(conn, Clock::duration::zero()); }

private:
    struct FileIdentity {
        dev_t dev;
        ino_t ino;
        bool operator==(const FileIdentity&) const = default;
    };

    // The file the path names now; nullopt when there is none.
    static std::optional<FileIdentity> identify(const std::string& path, bool* unknown = nullptr) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            // Only a missing name says the file is gone; any other failure tells nothing.
            if (unknown) *unknown = errno != ENOENT && errno != ENOTDIR;
            return std::nullopt;
        }
        return FileIdentity{st.st_dev, st.st_ino};
    }

    struct Idle {
        std::unique_ptr<Connection> conn;
        Clock::time_point since;
    };

    // One step of the WAL's cut, when none was made for `pause` past the step's rhythm;
    // whether the WAL is still past its bound (as far as known).
    bool cut_step(Connection& conn, Clock::duration pause) {
        // The WAL has not started over since it grew: what lies past the bound is the log.
        if (wal_frames_.load(std::memory_order_relaxed) >= kWalLongFrames || gone_.load()) return false;
        const auto now = Clock::now().time_since_epoch().count();
        auto due = next_cut_.load(std::memory_order_relaxed);
        if (now < due + pause.count() ||
            !next_cut_.compare_exchange_strong(due, now + Clock::duration(kWalCutEvery).count()))
            return false;
        // The first pause is measured from the pool's start: at most one step then.
        const auto since = std::max<Clock::rep>(now - due, 0);
        const std::int64_t steps = std::max<std::int64_t>(1, since / Clock::duration(kWalCutEvery).count());
        return conn.trim_wal(path_, kWalBound, std::min(kWalCutMost, steps * kWalCutStep)) > kWalBound;
    }

    // Whether the WAL was found long at the last pass, or a pass was cut short.
    bool long_wal() const { return wal_frames_.load(std::memory_order_relaxed) >= kWalLongFrames || !last_complete_; }

    bool expired(const Idle& item, Clock::time_point now) const {
        return now - item.conn->created() > opts_.max_lifetime || now - item.since > opts_.idle_timeout;
    }

    // Closes idle and old connections and keeps the minimum open, so the limits
    // hold even while nobody asks for a connection.
    void reap_loop(std::stop_token st) {
        auto period = std::min<Clock::duration>(std::chrono::seconds(30), opts_.idle_timeout);
        std::unique_lock lk(mu_);
        while (!st.stop_requested() && !closed_) {
            reaper_cv_.wait_for(lk, st, period, [&] { return closed_; });
            if (st.stop_requested() || closed_) break;
            auto now = Clock::now();
            std::vector<std::unique_ptr<Connection>> doomed;
            for (auto it = idle_.begin(); it != idle_.end();) {
                bool too_old = now - it->conn->created() > opts_.max_lifetime;
                bool too_idle = now - it->since > opts_.idle_timeout && total_ > opts_.min_connections;
                if (too_old || too_idle) {
                    doomed.push_back(std::move(it->conn));
                    it = idle_.erase(it);
                    --total_;
                } else {
                    ++it;
                }
            }
            const bool last = total_ == 0 && !doomed.empty();
            lk.unlock();
            close_connections(std::move(doomed), last);
            const bool in_place = file_in_place();
            lk.lock();
            while (in_place && !closed_ && total_ < opts_.min_connections) {
                ++total_;
                lk.unlock();
                auto c = open_by_path();
                lk.lock();
                if (!c) {
                    --total_;
                    if (c.error().kind != DbError::Kind::file_replaced)
                        spdlog::error("Failed to open a database connection to {}: {}", path_, c.error().text());
                    break;
                }
                if (closed_) {
                    --total_;
                    lk.unlock();
                    c->reset();
                    lk.lock();
                    break;
                }
                idle_.push_back({std::move(*c), Clock::now()});
                cv_.notify_all();
            }
        }
    }

    // Checkpoints on a connection of its own: it is the only one that copies the WAL
    // into the database file and flushes the two to disk (ConnectionOptions turns the
    // connections' own checkpoints off), so no writer's commit ever waits for that, not
    // even when a reader that held an old snapshot lets go of a backlog of gigabytes.
    // Each pass is PASSIVE: it copies what no reader still needs and waits for nobody.
    // Polls often while the WAL grows fast, seldom otherwise: every pass that finds new
    // frames flushes both files, so a trickle of rows checkpointed every 10 ms would cost
    // two disk flushes a pass for a page or two. A pass under way when the pool closes is
    // interrupted (close()); its frames stay in the WAL.
    void checkpoint_loop(std::stop_token st) {
        constexpr auto busy_period = std::chrono::milliseconds(10);
        // A trickle reaches the disk within a second of its commit.
        constexpr auto idle_period = std::chrono::milliseconds(1000);
        constexpr std::int64_t fast_growth = 500;  // frames (2 MB) a second
        std::unique_ptr<Connection> conn;
        int last_frames = 0;
        int last_copied = -1;
        std::int64_t page_size = 4096;
        bool growth_said = false;
        auto period = Clock::duration(idle_period);
        std::unique_lock lk(mu_);
        while (!st.stop_requested() && !closed_) {
            reaper_cv_.wait_for(lk, st, period, [&] { return closed_ || settle_asked_ != settle_served_; });
            if (st.stop_requested() || closed_) break;
            const std::uint64_t serving = settle_asked_;
            in_pass_ = true;
            lk.unlock();
            if (conn && gone_.load()) drop_replaced(std::move(conn));
            if (!conn && !gone_.load() && file_in_place()) {
                if (auto c = open_by_path()) {
                    conn = std::move(*c);
                    if (auto r = conn->fetch_all("PRAGMA page_size"); r && !r->empty())
                        page_size = (*r)[0].i64("page_size").value_or(page_size);
                }
            }
            bool complete = false;
            int copied = 0;
            lk.lock();
            // Never beside the last connection's checkpoint of a replaced file (close_last).
            const bool closing = closed_ || gone_.load();
            pass_conn_ = closing ? nullptr : conn.get();
            lk.unlock();
            const int frames = conn && !closing ? conn->checkpoint_passive(&complete, &copied) : -1;
            lk.lock();
            pass_conn_ = nullptr;
            lk.unlock();
            if (frames >= 0) {
                wal_frames_.store(frames, std::memory_order_relaxed);
                // A WAL that started over holds only frames written since.
                const int grew = frames >= last_frames ? frames - last_frames : frames;
                const auto waited_ms = std::chrono::duration_cast<std::chrono::milliseconds>(period).count();
                period = std::int64_t{grew} * 1000 >= fast_growth * waited_ms ? Clock::duration(busy_period)
                                                                              : Clock::duration(idle_period);
                last_frames = frames;
                const auto mib = [&](std::int64_t n) { return n * page_size / (1024 * 1024); };
                if (frames >= kWalGrowthFrames && !complete && !growth_said) {
                    growth_said = true;
                    spdlog::warn("The WAL of {} has grown past {} MiB ({} MiB): a reader holds an old snapshot{}, "
                                 "so it cannot start over; the checkpointer copies it in once the reader ends and "
                                 "it is cut back to {} MiB when it starts over",
                                 path_, mib(kWalGrowthFrames), mib(frames), outside_readers(path_ + "-shm"),
                                 kWalBound / (1024 * 1024));
                } else if (growth_said && frames < kWalLongFrames) {
                    growth_said = false;
                    spdlog::info("The WAL of {} started over: {} MiB", path_, mib(frames));
                }
            }
            // Busy (another checkpoint holds the lock) or no connection: the rhythm stays.
            lk.lock();
            in_pass_ = false;
            if (frames >= 0) {
                last_complete_ = complete;
                // Nothing more copied and still not all: a reader's snapshot stops the copying.
                blocked_ = !complete && copied == last_copied;
                last_copied = copied;
            }
            settle_served_ = serving;
            settle_complete_ = complete;
            settle_cv_.notify_all();
            // The writers cut the WAL back between their transactions; when none has for a
            // while (no records come), the checkpointer does, after its pass, so that the
            // WAL comes back to its bound all the same.
            if (complete && frames >= 0 && !closed_ && !gone_.load()) {
                lk.unlock();
                const bool over = cut_step(*conn, kWalIdleCut);
                lk.lock();
                if (over) period = std::min<Clock::duration>(period, kWalIdleCutPeriod);
            }
        }
        settle_served_ = settle_asked_;
        settle_complete_ = false;
        settle_cv_.notify_all();
        if (conn && long_wal()) conn->skip_checkpoint_on_close();
        lk.unlock();
        if (conn && gone_.load()) drop_replaced(std::move(conn));
        conn.reset();
    }

    // The checkpointer's connection to a file that left its path. When the pool has none
    // open any more (they were closed, the path still right, just before it changed), it
    // is the last one of the process and does what the pool's last one would.
    void drop_replaced(std::unique_ptr<Connection> conn) {
        bool none_left = false;
        {
            std::lock_guard lk(mu_);
            none_left = total_ == 0;
        }
        if (none_left) {
            close_last(std::move(conn));
        } else {
            conn->skip_checkpoint_on_close();
            conn.reset();
        }
    }

    // Every connection keeps the file it opened even when its path is taken away or
    // given to another file: the path is checked at every lend and open, and here once
    // a period for when nobody asks (file_in_place says it once and stops the writes).
    void watch_loop(std::stop_token st) {
        std::unique_lock lk(mu_);
        while (!st.stop_requested() && !closed_ && !gone_.load()) {
            reaper_cv_.wait_for(lk, st, opts_.file_check_period, [&] { return closed_; });
            if (st.stop_requested() || closed_) break;
            lk.unlock();
            (void)file_in_place();
            lk.lock();
        }
    }

    // A connection by the path, once the pool is open. A file put in its place just before
    // would be opened through this file's WAL and -shm (an in-process opener even resets
    // the -shm under this file's connections), and its close would copy the WAL into it:
    // the path is checked again once SQLite has the file open and before it reads
    // anything (the file is then the opened one, short of two renames in between), and
    // such an open fails. An open that failed because the file went away just before
    // fails the same way (file_in_place says it).
    DbResult<std::unique_ptr<Connection>> open_by_path() {
        if (!opened_file_) return Connection::open(path_, conn_opts_);
        auto c = Connection::open(path_, by_path_opts_);
        if (!c && !file_in_place()) return std::unexpected(DbError::file_replaced(path_));
        return c;
    }

    static std::vector<std::unique_ptr<Connection>> take(std::deque<Idle>& items) {
        std::vector<std::unique_ptr<Connection>> out;
        for (auto& item : items) out.push_back(std::move(item.conn));
        items.clear();
        return out;
    }

    // Closes connections taken out of the pool; `last`: they are all it had open.
    void close_connections(std::vector<std::unique_ptr<Connection>> doomed, bool last) {
        if (!last || doomed.empty()) {
            doomed.clear();
            return;
        }
        auto final_one = std::move(doomed.back());
        doomed.pop_back();
        doomed.clear();
        close_last(std::move(final_one));
    }

    // SQLite names the -wal and -shm after the path, and leaves both at the last close of a
    // file that has left its path (it only copies in and deletes the WAL of a file in
    // place). The file next opened by the path would take up that WAL's frames as its own
    // pages: rows of another table, "database disk image is malformed", and its first
    // checkpoint writes them into it. So the pool's last connection to a replaced or
    // deleted file copies the WAL into that file and cuts it to nothing; when it cannot
    // (a full disk, a reader that stays), the connection closes without touching the WAL
    // and the WAL is moved aside under a name that says whose it is, never deleted.
    // The -shm holds nothing of its own (the next opener rebuilds it from the WAL); it is
    // unlinked, so that an opener of the path never joins the index of the old file that
    // another process may still hold open. Only the files this connection had open are
    // moved or unlinked (their identities are taken before it closes).
    void close_last(std::unique_ptr<Connection> conn) {
        const bool replaced = !file_in_place();
        // The checkpointer's connection and the pool's last one may both come here: one at a time.
        std::lock_guard retiring(retire_mu_);
        const auto wal = identify(path_ + "-wal");
        const auto shm = identify(path_ + "-shm");
        std::string why = "it left its path while its last connection closed";
        if (replaced) {
            // A TRUNCATE checkpoint does not wait for another checkpoint: the checkpointer's
            // pass under way ends first, and no other starts once the file is gone.
            {
                std::unique_lock lk(mu_);
                if (pass_conn_) pass_conn_->interrupt();
                settle_cv_.wait_for(lk, opts_.busy_timeout, [&] { return pass_conn_ == nullptr; });
            }
            if (auto r = conn->checkpoint_truncate(); !r) why = r.error().text();
            conn->skip_checkpoint_on_close();
        }
        conn.reset();
        if (!replaced && file_in_place()) return;
        set_aside(wal, shm, why);
    }

    void set_aside(const std::optional<FileIdentity>& wal, const std::optional<FileIdentity>& shm,
                   const std::string& why) {
        const std::string wal_path = path_ + "-wal";
        const std::string shm_path = path_ + "-shm";
        struct stat st {};
        if (wal && ::stat(wal_path.c_str(), &st) == 0 && FileIdentity{st.st_dev, st.st_ino} == *wal &&
            st.st_size > 0) {
            int err = 0;
            const std::string kept = keep_aside(wal_path, &err);
            if (!kept.empty()) {
                spdlog::error("The WAL of the database file the server opened as {} could not be copied into that "
                              "file ({}): it is kept as {}, so that the file next opened as {} is not read through "
                              "it; it holds rows of the file the server opened: to read them, put a copy of that file "
                              "(where it still exists) under a new name and {} beside it as that name followed by "
                              "-wal, then open the copy",
                              path_, why, kept, path_, kept);
            } else {
                spdlog::error("The WAL of the database file the server opened as {} could not be copied into that "
                              "file ({}) nor moved aside ({}): {} holds rows of that file and would be read into "
                              "the file next opened as {}; move it away before anything opens {}",
                              path_, why, std::strerror(err), wal_path, path_, path_);
                return;  // the index stays with it
            }
        }
        if (shm && identify(shm_path) == *shm) ::unlink(shm_path.c_str());
    }

    // Moves `file` to "<file>.replaced-<UTC time>Z" without replacing anything there;
    // returns the new name, or empty with `err` set.
    static std::string keep_aside(const std::string& file, int* err) {
        const std::time_t now = std::time(nullptr);
        std::tm utc {};
        ::gmtime_r(&now, &utc);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &utc);
        for (int n = 1; n < 100; ++n) {
            const std::string to = n == 1 ? fmt::format("{}.replaced-{}Z", file, stamp)
                                          : fmt::format("{}.replaced-{}Z.{}", file, stamp, n);
            if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return to;
            if (errno == EINVAL) {  // a filesystem without the flag
                struct stat st {};
                if (::lstat(to.c_str(), &st) == 0) continue;
                if (::rename(file.c_str(), to.c_str()) == 0) return to;
            }
            if (errno != EEXIST) break;
        }
        *err = errno;
        return {};
    }

    std::string path_;
    PoolOptions opts_;
    ConnectionOptions conn_opts_;
    ConnectionOptions by_path_opts_;  // once open: conn_opts_ with the check of the file
    mutable std::mutex mu_;
    std::mutex retire_mu_;  // one close_last at a time; never taken under mu_
    std::condition_variable cv_;
    std::condition_variable_any reaper_cv_;
    // The checkpointer's last count of WAL frames, and the writer's asks for a pass now
    // (under mu_): asked and served tickets, and whether the last pass copied everything.
    std::atomic<int> wal_frames_{0};
    std::atomic<Clock::rep> next_cut_{0};  // when cut_wal may cut again (steady clock ticks)
    std::uint64_t settle_asked_ = 0;
    std::uint64_t settle_served_ = 0;
    bool settle_complete_ = false;
    bool in_pass_ = false;
    bool last_complete_ = true;
    bool blocked_ = false;  // the last pass copied nothing new and left frames (under mu_)  // the last pass copied every frame (under mu_)
    Connection* pass_conn_ = nullptr;  // the checkpointer's, during a pass (under mu_)
    std::atomic<bool> gone_{false};  // the path no longer names the opened file
    std::condition_variable settle_cv_;
    std::deque<Idle> idle_;
    std::size_t total_ = 0;
    std::size_t lent_ = 0;
    bool closed_ = false;
    // The file the pool opened, as the path named it then.
    std::optional<FileIdentity> opened_file_;
    std::jthread reaper_;
    std::jthread checkpointer_;
    std::jthread watcher_;
};

// ---- PooledConnection ----

PooledConnection::PooledConnection(std::shared_ptr<PoolImpl> pool, std::unique_ptr<Connection> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
    if (this != &other) {
        give_back();
        pool_ = std::move(other.pool_);
        conn_ = std::move(other.conn_);
    }
    return *this;
}

PooledConnection::~PooledConnection() { give_back(); }

void PooledConnection::give_back() {
    if (pool_ && conn_) pool_->release(std::move(conn_), false);
    pool_.reset();
    conn_.reset();
}

void PooledConnection::discard() {
    if (pool_ && conn_) pool_->release(std::move(conn_), true);
    pool_.reset();
    conn_.reset();
}

// ---- Pool ----

DbResult<Pool> Pool::open_blocking(std::string path, PoolOptions options) {
    install_shm_fault_guard();
    auto impl = std::make_shared<PoolImpl>(std::move(path), options);
    if (auto r = impl->open_minimum(); !r) return std::unexpected(r.error());
    {
        auto c = impl->acquire();
        if (!c) return std::unexpected(c.error());
    }
    impl->opened();
    impl->start_reaper();
    return Pool(std::move(impl));
}

Task<DbResult<Pool>> Pool::open(std::string path, PoolOptions options) {
    return runtime::spawn_blocking(
        [path = std::move(path), options]() mutable { return open_blocking(std::move(path), options); });
}

DbResult<PooledConnection> Pool::acquire_blocking() const {
    if (!impl_) return std::unexpected(DbError::pool_closed());
    return impl_->acquire();
}

void Pool::close_blocking() const {
    if (impl_) impl_->close();
}

Task<void> Pool::close() const {
    auto impl = impl_;
    return runtime::spawn_blocking([impl] {
        if (impl) impl->close();
    });
}

bool Pool::is_closed() const { return !impl_ || impl_->closed(); }
bool Pool::file_in_place() const { return impl_ && impl_->file_in_place(); }
bool Pool::settle_wal(int frames, std::chrono::milliseconds limit) const {
    return impl_ && impl_->settle_wal(frames, limit);
}
void Pool::cut_wal(Connection& conn) const {
    if (impl_) impl_->cut_wal(conn);
}
std::size_t Pool::size() const { return impl_ ? impl_->size() : 0; }
std::size_t Pool::idle() const { return impl_ ? impl_->idle() : 0; }
const std::string& Pool::path() const {
    static const std::string* const none = new std::string;  // never destroyed, like the pool threads' data
    return impl_ ? impl_->path() : *none;
}

// ---- statements ----

Task<DbResult<std::uint64_t>> execute(const Pool& pool, std::string sql, std::vector<Value> params) {
    return runtime::spawn_blocking(
        [pool, sql = std::move(sql), params = std::move(params)]() -> DbResult<std::uint64_t> {
            auto conn = pool.acquire_blocking();
            if (!conn) return std::unexpected(conn.error());
            return (*conn)->execute(sql, params);
        });
}

Task<DbResult<std::vector<Row>>> fetch_all(const Pool& pool, std::string sql, std::vector<Value> params) {
    return runtime::spawn_blocking(
        [pool, sql = std::move(sql), params = std::move(params)]() -> DbResult<std::vector<Row>> {
            auto conn = pool.acquire_blocking();
            if (!conn) return std::unexpected(conn.error());
            return (*conn)->fetch_all(sql, params);
        });
}

Task<DbResult<void>> with_connection(const Pool& pool, std::function<DbResult<void>(Connection&)> work) {
    return runtime::spawn_blocking([pool, work = std::move(work)]() -> DbResult<void> {
        auto conn = pool.acquire_blocking();
        if (!conn) return std::unexpected(conn.error());
        return work(**conn);
    });
}

}  // namespace pelorin::db
