// An operator's sqlite3 holds a read transaction on data.db while the log writer is fed
// at a steady rate: the WAL cannot start over and grows past its bound. Neither then nor
// when the reader lets go of the backlog may the writer stop committing: the copying is
// the checkpointer's, beside the writer's commits. What shows the fault on any machine,
// idle or loaded, is not a rate but where the copying happens: a commit that copies the
// backlog (a checkpoint in the writer's COMMIT) lets the database file grow by the whole
// backlog while no commit comes, so the watcher measures, at every sample, how much the
// file grew since the last commit. The records refused and the commit gaps are figures
// (the bench measures them under viewer load). The growth is said once, naming the
// reader; afterwards the WAL is back to its bound, every accepted record is stored; and a
// stop in the middle of the catch-up stores or counts every record it accepted, in time.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "db_test_support.hpp"
#include "harness/wait.hpp"

namespace pelorin::db::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

constexpr std::uintmax_t kMiB = 1024 * 1024;
constexpr std::uintmax_t kGrownWal = 300 * kMiB;     // past the 256 MiB at which it is said
constexpr std::uintmax_t kWalBound = 64 * kMiB;      // journal_size_limit
constexpr int kPerTick = 100;                        // records every 10 ms: 10,000 a second
const std::string kMessage(2000, 'm');

std::uintmax_t size_of(const fs::path& p) {
    std::error_code ec;
    const auto n = fs::file_size(p, ec);
    return ec ? 0 : n;
}

// The writer fed at a steady rate from a thread; the longest time in which no commit
// came while records waited, and how much the database file grew in that time.
class Feed {
public:
    Feed(const Database& db, fs::path file) : db_(db), file_(std::move(file)) {
        sender_ = std::thread([this] {
            while (go_) {
                for (int i = 0; i < kPerTick; ++i) {
                    if (try_log_record(db_, SystemLog{"INFO", kMessage, std::chrono::system_clock::now()}))
                        ++accepted_;
                    else
                        ++refused_;
                }
                std::this_thread::sleep_for(10ms);
            }
        });
        watcher_ = std::thread([this] {
            std::uint64_t last = 0;
            auto since = Steady::now();
            std::uintmax_t file_then = size_of(file_);
            while (watching_) {
                const std::uint64_t unwritten = unwritten_log_records(db_);
                const std::uint64_t committed = accepted_.load() - std::min(accepted_.load(), unwritten);
                const std::uintmax_t file_now = size_of(file_);
                const auto now = Steady::now();
                if (committed != last || unwritten == 0) {
                    last = committed;
                    since = now;
                    file_then = file_now;
                }
                const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
                if (gap > max_gap_ms_) max_gap_ms_ = gap;
                const std::uintmax_t grew = file_now > file_then ? file_now - file_then : 0;
                if (grew > max_grown_in_gap_) max_grown_in_gap_ = grew;
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    ~Feed() {
        stop_sending();
        stop_watching();
    }
    void stop_sending() {
        go_ = false;
        if (sender_.joinable()) sender_.join();
    }
    void stop_watching() {
        watching_ = false;
        if (watcher_.joinable()) watcher_.join();
    }
    std::uint64_t accepted() const { return accepted_; }
    std::uint64_t refused() const { return refused_; }
    std::int64_t max_gap_ms() const { return max_gap_ms_; }
    // The most the database file grew while no commit came, since the last reset.
    std::uintmax_t max_grown_in_gap() const { return max_grown_in_gap_; }
    void reset_grown_in_gap() { max_grown_in_gap_ = 0; }

private:
    Database db_;
    fs::path file_;
    std::atomic<bool> go_{true}, watching_{true};
    std::atomic<std::uint64_t> accepted_{0}, refused_{0};
    std::atomic<std::int64_t> max_gap_ms_{0};
    std::atomic<std::uintmax_t> max_grown_in_gap_{0};
    std::thread sender_, watcher_;
};

// The real sqlite3 program in a read transaction until `release` appears.
class OutsideReader {
public:
    OutsideReader(const std::string& db, const fs::path& dir) : reading_(dir / "reading"), release_(dir / "release") {
        const fs::path script = dir / "reader.sql";
        std::ofstream(script) << "BEGIN;\nSELECT count(*) FROM system_logs;\n.shell touch " << reading_.string()
                              << "\n.shell while [ ! -e " << release_.string()
                              << " ]; do sleep 0.05; done\nCOMMIT;\n.quit\n";
        const std::string cmd = "sqlite3 " + db + " < " + script.string() + " > " + (dir / "reader.out").string() + " 2>&1";
        thread_ = std::thread([cmd, this] { status_ = std::system(cmd.c_str()); });
    }
    ~OutsideReader() {
        let_go();
        if (thread_.joinable()) thread_.join();
    }
    bool reading() const { return fs::exists(reading_); }
    void let_go() { std::ofstream(release_) << "1"; }
    int wait() {
        if (thread_.joinable()) thread_.join();
        return status_;
    }

private:
    fs::path reading_, release_;
    std::thread thread_;
    std::atomic<int> status_{-1};
};

class OutsideReaderTest : public DbTest, public ::testing::WithParamInterface<bool> {};

TEST_P(OutsideReaderTest, ALongReaderNeverStallsTheWriterAndTheWalComesBack) {
    const bool stop_in_catch_up = GetParam();
    if (std::system("sqlite3 -version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no sqlite3 program on this machine";
    auto pool = open_pool();
    auto wired = wire_log(pool);
    const Database db = wired.db;
    start_log_writer(rt_.executor(), std::move(wired.rx), db);
    const fs::path wal = db_path() + "-wal";
    Feed feed(db, db_path());
    ASSERT_TRUE(test::eventually([&] { return feed.accepted() - unwritten_log_records(db) > 20'000; }, 120s));

    OutsideReader reader(db_path(), dir_.path());
    ASSERT_TRUE(test::eventually([&] { return reader.reading(); }, 60s));
    const auto held_from = Steady::now();
    // The WAL grows past its bound while the reader holds its snapshot; commits go on.
    ASSERT_TRUE(test::eventually([&] { return size_of(wal) >= kGrownWal; }, 300s)) << size_of(wal) / kMiB << " MiB";
    const std::string grown = "warning|The WAL of " + db_path() + " has grown past 256 MiB";
    EXPECT_TRUE(test::eventually([&] { return sink_->count(grown) >= 1; }, 30s));
    EXPECT_EQ(sink_->count(grown), 1u);
    EXPECT_EQ(sink_->count("a reader holds an old snapshot (process "), 1u);
    EXPECT_EQ(sink_->count(", sqlite3)"), 1u);
    const auto held_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - held_from).count();
    const std::uintmax_t peak = size_of(wal);
    const auto refused_while_held = feed.refused();
    const auto gap_while_held = feed.max_gap_ms();

    reader.let_go();
    EXPECT_EQ(reader.wait(), 0);
    const auto let_go_at = Steady::now();
    const std::uintmax_t file_at_let_go = size_of(db_path());
    feed.reset_grown_in_gap();
    if (stop_in_catch_up) {
        // As at a SIGTERM: the server's drain bound, then the pool closes.
        const auto left = run(close_db(db, 5s));
        const auto took = Steady::now() - let_go_at;
        feed.stop_sending();
        feed.stop_watching();
        RawDb after(db_path());
        const auto stored = static_cast<std::uint64_t>(after.scalar_int("SELECT count(*) FROM system_logs"));
        EXPECT_EQ(stored + left, feed.accepted()) << stored << " stored, " << left << " counted";
        EXPECT_LT(took, 10s) << "the stop waited for the catch-up";
        std::cout << "[ figures  ] stop in the catch-up: " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                  << " ms, " << left << " records counted unwritten, WAL peak " << peak / kMiB << " MiB after "
                  << held_ms << " ms held, " << refused_while_held << " refused while held\n";
    } else {
        // The checkpointer copies the backlog in; the WAL starts over and is cut back.
        const std::string over = "info|The WAL of " + db_path() + " started over";
        EXPECT_TRUE(test::eventually([&] { return sink_->count(over) >= 1; }, 300s));
        const auto caught_up = Steady::now() - let_go_at;
        const std::uintmax_t copied = size_of(db_path()) - std::min(size_of(db_path()), file_at_let_go);
        const std::uintmax_t copied_in_a_gap = feed.max_grown_in_gap();
        feed.stop_sending();
        ASSERT_TRUE(test::eventually([&] { return unwritten_log_records(db) == 0; }, 60s));
        feed.stop_watching();
        // The backlog went into the database file beside the writer's commits, not inside
        // one of them: a commit holding the copy saw half of it or more pass without a
        // commit (the checkpointer may take the rest); beside the commits, a few MiB pass
        // in the longest gap, under a fifth of it on a heavily loaded machine.
        EXPECT_GE(copied, kGrownWal / 2) << copied / kMiB << " MiB copied in the catch-up";
        EXPECT_LT(copied_in_a_gap, copied / 3)
            << copied_in_a_gap / kMiB << " MiB of the " << copied / kMiB << " MiB backlog copied while no commit came";
        // Cut back a step at a time once it started over, by the writer between its
        // transactions and, once the records stop, by the checkpointer.
        EXPECT_TRUE(test::eventually([&] { return size_of(wal) <= kWalBound + 8 * kMiB; }, 60s))
            << size_of(wal) / kMiB << " MiB";
        std::cout << "[ figures  ] WAL peak " << peak / kMiB << " MiB after " << held_ms << " ms held; longest commit gap "
                  << gap_while_held << " ms while held, " << feed.max_gap_ms() << " ms overall; caught up in "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(caught_up).count() << " ms, "
                  << copied / kMiB << " MiB copied, at most " << copied_in_a_gap / kMiB
                  << " MiB of it while no commit came; WAL after " << size_of(wal) / kMiB << " MiB; "
                  << feed.accepted() << " accepted, " << refused_while_held << " refused while held, "
                  << feed.refused() - refused_while_held << " in the catch-up\n";
        const auto left = run(close_db(db, 5s));
        EXPECT_EQ(left, 0u);
        RawDb after(db_path());
        EXPECT_EQ(static_cast<std::uint64_t>(after.scalar_int("SELECT count(*) FROM system_logs")), feed.accepted());
    }
}

INSTANTIATE_TEST_SUITE_P(Reader, OutsideReaderTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("StopInTheCatchUp") : std::string("WritesGoOn");
                         });

}  // namespace
}  // namespace pelorin::db::testing
