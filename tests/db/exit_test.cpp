// A process that exits while the log writer is busy: records keep coming from a
// thread of the program's own, the runtime goes (as at a test's end) and the process
// returns from main. The exit's destructors and handlers then run beside whatever of
// the writer still runs; nothing of it may touch what they destroyed. The child's exit
// is held a while after the destructors (a slow handler of the program's own), so a
// write job that outlived the runtime is seen by AddressSanitizer every time.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "db_test_support.hpp"
#include "harness/wait.hpp"

namespace pelorin::db::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

void hold_exit() { std::this_thread::sleep_for(300ms); }

[[noreturn]] void run_exiting_child(const fs::path& dir) {
    // Registered first, so it runs last: after every destructor of a static made later.
    std::atexit(hold_exit);
    {
        runtime::Runtime rt{2};
        auto opened = rt.block_on(init_db(dir, dir / ".env"));
        if (!opened) std::_Exit(91);
        // A writer whose write job goes on for seconds while records keep coming.
        WriterOptions opts;
        opts.tick = 2s;
        auto [tx, rx] = runtime::make_channel<LogRecord>(LOG_CHANNEL_CAPACITY);
        Database db{opened->pool, std::move(tx), std::make_shared<std::atomic<std::uint64_t>>(0),
                    make_writer_control(opts)};
        auto ex = rt.executor();
        start_log_writer(ex, std::move(rx), db);
        // Leaked with its thread: it sends until the process is gone.
        auto* sender = new std::thread([db] {
            for (std::uint64_t i = 0;; ++i) {
                if (!try_log_record(db, SystemLog{"INFO", "record " + std::to_string(i), std::chrono::system_clock::now()}))
                    std::this_thread::sleep_for(50us);
            }
        });
        sender->detach();
        RawDb raw((dir / "data.db").string());
        const bool writing = test::eventually([&] { return raw.scalar_int("SELECT count(*) FROM system_logs") > 20000; }, 60s);
        if (!writing) std::_Exit(92);
    }  // the runtime goes here, as a test fixture's would
    std::exit(0);  // what returning from main does
}

constexpr const char* kChildDir = "PELORIN_EXIT_TEST_DIR";

TEST(ExitWithABusyWriter, NothingOfTheWriterRunsOnceTheExitBegins) {
    // The child is this test in a fresh process of this program: nothing else has run
    // there, and it ends by exiting from inside.
    if (const char* child = std::getenv(kChildDir)) run_exiting_child(child);
    test::TempDir dir{"pelorin-exit"};
    const fs::path err = dir.path() / "child-stderr";
    const std::string env = std::string(kChildDir) + "=" + (dir.path() / "data").string();
    const std::string filter = "--gtest_filter=ExitWithABusyWriter.NothingOfTheWriterRunsOnceTheExitBegins";
    std::vector<char*> argv{const_cast<char*>("test_db"), const_cast<char*>(filter.c_str()), nullptr};
    std::vector<char*> envp;
    // Leaks are left to the process's end on purpose (the sender); what counts is a
    // read of freed memory.
    const std::string asan = "ASAN_OPTIONS=detect_leaks=0:abort_on_error=0";
    for (char** e = environ; *e; ++e)
        if (!std::string_view(*e).starts_with("ASAN_OPTIONS=")) envp.push_back(*e);
    envp.push_back(const_cast<char*>(asan.c_str()));
    envp.push_back(const_cast<char*>(env.c_str()));
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0) << std::strerror(errno);
    if (pid == 0) {
        const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) ::dup2(fd, STDERR_FILENO);
        ::execve("/proc/self/exe", argv.data(), envp.data());
        ::_exit(127);
    }
    int status = 0;
    bool reaped = false;
    const bool ended = test::eventually(
        [&] {
            if (!reaped && ::waitpid(pid, &status, WNOHANG) == pid) reaped = true;
            return reaped;
        },
        120s);
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(ended) << "the child did not end";
    const std::string text = test::read_file(err);
    EXPECT_EQ(text.find("AddressSanitizer"), std::string::npos) << text;
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "\n" << text;
    EXPECT_EQ(WEXITSTATUS(status), 0) << text;
}

}  // namespace
}  // namespace pelorin::db::testing
