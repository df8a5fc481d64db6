/*
 * Runs the channel list store and the atomic file helpers below it against real files in a
 * temporary directory. Loads and edits come back as tasks; the fixture drives them to completion
 * on its own runtime, and the tests then look at the result, the bytes and mode on disk, and the
 * shared lock. An edit takes the lock, reads the file, applies a callback to the parsed list and
 * writes it back, so the tests cover each place where that can fail, time out or be cancelled. The
 * later tests call the file helpers directly, for modes, symlinks and leftover temporary files.
 */
#include "config/channels_file.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <csignal>
#include <cstring>
#include <sys/stat.h>
#include <functional>
#include <thread>
#include <vector>
#include <unistd.h>

#include "config/file_io.hpp"
#include "runtime/runtime.hpp"
#include "test_support.hpp"

using namespace pelorin::config;
using namespace pelorin::config::testing;
using pelorin::runtime::Task;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits, so
// results compare directly with octal literals. stat follows links, so a link gives its target's
// mode.
mode_t mode_of(const fs::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// The name is moved into c first, so the title and the URL must be built from c.name; the
// parameter is moved-from by then.
StreamConfig channel(std::string name) {
    StreamConfig c;
    c.name = std::move(name);
    c.title = c.name;
    c.source_urls = {"hls://example/" + c.name + ".m3u8"};
    c.status = "always_active";
    return c;
}

class ChannelsFileTest : public ::testing::Test {
protected:
    // Declaration order matters here: path is built from dir, and file from path and lock.
    // Destruction runs in reverse, so the runtime goes first, while the lock and the directory
    // still exist.
    TempDir dir;
    fs::path path = dir / "channels.json";
    pelorin::runtime::AsyncMutex lock;
    ChannelsFile file{path, lock};
    pelorin::runtime::Runtime rt{2};

    // Blocks the test until the task has finished, so the file and the lock can be examined
    // straight afterwards.
    template<class T>
    T run(Task<T> t) {
        return rt.block_on(std::move(t));
    }
};

TEST_F(ChannelsFileTest, MissingFileIsCreatedPrivateOnlyWhenAsked) {
    auto plain = run(file.load(false));
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().step, ChannelsError::Step::read);
    EXPECT_TRUE(plain.error().message.starts_with("Failed to read channels.json: No such file or directory"));
    EXPECT_FALSE(fs::exists(path));

    auto created = run(file.load(true));
    ASSERT_TRUE(created.has_value()) << created.error().message;
    EXPECT_TRUE(created->empty());
    EXPECT_EQ(read_file(path), "[]");
    EXPECT_EQ(mode_of(path), 0600u);
}

TEST_F(ChannelsFileTest, ExistingFileIsNeverOverwrittenByLoad) {
    write_file(path, "not json");
    auto r = run(file.load(true));
    ASSERT_FALSE(r);
    // The parser takes the n for the start of null, so the o in column 2 is where it gives up.
    EXPECT_TRUE(r.error().message.starts_with("Failed to parse channels.json: expected ident at line 1 column 2"))
        << r.error().message;
    EXPECT_EQ(read_file(path), "not json");

    // A path that cannot be examined or read is an error, not a reason to write "[]".
    fs::remove(path);
    fs::create_directory(path);
    auto d = run(file.load(true));
    ASSERT_FALSE(d);
    EXPECT_TRUE(d.error().message.starts_with("Failed to read channels.json: ")) << d.error().message;
    EXPECT_TRUE(fs::is_directory(path));

    // The parent of this path becomes a regular file on the next line, so opening it fails with
    // "Not a directory" instead of "No such file". Only the latter may lead load(true) to create
    // the file.
    auto blocked = ChannelsFile(dir / "file/channels.json", lock);
    write_file(dir / "file", "x");
    auto b = run(blocked.load(true));
    ASSERT_FALSE(b);
    EXPECT_TRUE(b.error().message.starts_with("Failed to read channels.json: Not a directory")) << b.error().message;
    EXPECT_EQ(read_file(dir / "file"), "x");
}

TEST_F(ChannelsFileTest, DevicesFifosAndHugeFilesAreReadErrors) {
    struct Case {
        const char* what;
        // Runs once the path has been cleared. A failed ASSERT_EQ inside the FIFO case leaves only
        // the lambda, so the loop still goes on to the load.
        std::function<void()> make;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"/dev/zero", [&] { fs::create_symlink("/dev/zero", path); }, "not a regular file"},
        {"/dev/urandom", [&] { fs::create_symlink("/dev/urandom", path); }, "not a regular file"},
        {"FIFO without a writer", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "not a regular file"},
        {"sparse file past the cap",
         [&] {
             // Growing the file to one byte past the cap, 16777217 bytes, leaves a hole, so no 16
             // MiB of data has to be written.
             write_file(path, "[]");
             fs::resize_file(path, kMaxTextFileSize + 1);
         },
         "file is larger than 16777216 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes a link itself, not the device it points to, and does nothing in the first round,
        // when the path does not exist yet.
        fs::remove(path);
        c.make();
        // A plain blocking open of the FIFO would wait for a writer that never comes, and reading
        // either device would never reach an end, so returning at all is part of what is tested.
        auto r = run(file.load(true));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "Failed to read channels.json: " + c.reason);
        // symlink_status looks at the link itself, so this holds only if the entry at path was not
        // removed.
        EXPECT_TRUE(fs::exists(fs::symlink_status(path)));  // left as it was
    }
}

TEST_F(ChannelsFileTest, BlankText) {
    write_file(path, " \n\t");
    // The second argument makes blank text count as an empty list; without it the same text is a
    // parse error, as the strict load shows.
    EXPECT_TRUE(run(file.load(false, true)).value().empty());
    auto strict = run(file.load(false));
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error().message, "Failed to parse channels.json: EOF while parsing a value at line 2 column 1");
    write_file(path, "");
    EXPECT_TRUE(run(file.load(false, true)).value().empty());
    // Blank is Unicode white space: no-break, line separator and ideographic spaces.
    write_file(path, "\u00a0\n\u2028\u3000 ");
    auto unicode_blank = run(file.load(false, true));
    ASSERT_TRUE(unicode_blank) << unicode_blank.error().message;
    EXPECT_TRUE(unicode_blank->empty());
    // One visible character after the blank ones makes the text ordinary JSON input again, and it
    // must fail to parse.
    write_file(path, "\u00a0x");
    EXPECT_FALSE(run(file.load(false, true)));
    write_file(path, "[] x");
    EXPECT_FALSE(run(file.load(false, true)));
    // The byte FF cannot occur in UTF-8, so the text is refused in the read step, before any
    // parsing, and the message says "read".
    write_file(path, "\xFF[]");
    auto bad = run(file.load(false, true));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "Failed to read channels.json: stream did not contain valid UTF-8");
}

TEST_F(ChannelsFileTest, ChangeKeepsOrderModeAndLeavesNoTemporaryFiles) {
    // No file exists yet: the first change has to start from an empty list and create the file.
    ASSERT_TRUE(run(file.change([](auto& l) {
        l.push_back(channel("one"));
        l.push_back(channel("two"));
        return std::expected<void, std::string>{};
    })));
    ::chmod(path.c_str(), 0640);
    auto after = run(file.change([](auto& l) {
        l[0].title = "First";
        l.push_back(channel("three"));
        return std::expected<void, std::string>{};
    }));
    ASSERT_TRUE(after.has_value()) << after.error().message;
    auto back = parse_stream_configs(read_file(path)).value();
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back[0].title, "First");
    EXPECT_EQ(back[1].name, "two");
    EXPECT_EQ(back[2].name, "three");
    EXPECT_EQ(mode_of(path), 0640u);
    // Exactly one directory entry, channels.json itself; a temporary file left by either rewrite
    // would make it two.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

    // A refused change writes nothing.
    std::string before = read_file(path);
    auto refused = run(file.change([](auto&) -> std::expected<void, std::string> { return std::unexpected("no"); }));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().step, ChannelsError::Step::change);
    EXPECT_EQ(read_file(path), before);
    // The lock must also be given back when the callback refuses, or the next change would wait
    // for it.
    EXPECT_FALSE(lock.is_locked());
}

// Each thread rewrites the whole file to edit one entry. If two of them read the same old text,
// the later write would put back the other's old title, and the final loop would find it.
TEST_F(ChannelsFileTest, ConcurrentEditsAreAppliedOneAfterTheOther) {
    ASSERT_TRUE(run(file.change([](auto& l) {
        for (int i = 0; i < 8; ++i) l.push_back(channel("c" + std::to_string(i)));
        return std::expected<void, std::string>{};
    })));
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            // The first bound limits the wait for the lock and the second each file step. Eight
            // threads queue for one lock, so the first is left unset.
            auto r = rt.block_on(file.change(
                [i](auto& l) {
                    l[i].title = "edited";
                    return std::expected<void, std::string>{};
                },
                FileWaitBounds{std::nullopt, 10s}));
            EXPECT_TRUE(r.has_value());
        });
    }
    for (auto& t : threads) t.join();
    auto list = parse_stream_configs(read_file(path)).value();
    for (const auto& c : list) EXPECT_EQ(c.title, "edited") << c.name;
}

TEST_F(ChannelsFileTest, LockTimeout) {
    write_file(path, "[]");
    // The guard lives to the end of the test, so the change below cannot get the lock and gives up
    // after its 50ms bound without touching the file.
    auto held = lock.try_lock();
    ASSERT_TRUE(held);
    auto r = run(file.change([](auto& l) {
        l.push_back(channel("x"));
        return std::expected<void, std::string>{};
    }, FileWaitBounds{50ms, 2s}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Timeout waiting for file lock");
    EXPECT_TRUE(r.error().timed_out);
    EXPECT_EQ(read_file(path), "[]");
}

TEST_F(ChannelsFileTest, LockIsHeldUntilATimedOutStepEnds) {
    // A write lease held here makes the read step's open wait until the lease is let go.
    write_file(path, "[]");
    // The default action of SIGIO ends the process, so it has to be ignored before the lease is
    // taken.
    std::signal(SIGIO, SIG_IGN);  // the lease holder's notice of the waiting open
    int holder = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::fcntl(holder, F_SETLEASE, F_WRLCK), 0) << std::strerror(errno);
    // The lock is free, so the 2s bound is not reached; the open stuck on the lease outlasts the
    // 100ms step bound, and the timeout names reading, not the lock.
    auto r = run(file.change([](auto&) { return std::expected<void, std::string>{}; }, FileWaitBounds{2s, 100ms}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Timeout reading channels.json");
    EXPECT_TRUE(lock.is_locked()) << "released while the read was still running";

    ::fcntl(holder, F_SETLEASE, F_UNLCK);
    ::close(holder);
    // The release happens on another thread some time after the lease is dropped, so it is polled
    // for; the 10s only keep a failing test from hanging.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (lock.is_locked() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(lock.is_locked());
}

// A change whose caller is cancelled (its client went away) while a file step runs
// keeps the lock until that step has ended: no second writer reads the old file
// while the first one's work is still under way.
TEST_F(ChannelsFileTest, CancelledChangeHoldsTheLockUntilItsStepEnds) {
    write_file(path, "[]");
    std::signal(SIGIO, SIG_IGN);
    int holder = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::fcntl(holder, F_SETLEASE, F_WRLCK), 0) << std::strerror(errno);
    auto change = file.change([](auto& l) {
        l.push_back(channel("first"));
        return std::expected<void, std::string>{};
    });
    // No block_on drives this task, so the runtime's own threads must be running before it is
    // spawned.
    rt.start();
    auto task = pelorin::runtime::spawn(rt.executor(), std::move(change), "change");
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!lock.is_locked() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(lock.is_locked());
    std::this_thread::sleep_for(50ms);  // the read step is now waiting on the lease
    task.abort();
    // Samples the lock for at least 100ms (20 times 5ms) after the abort, since a release caused
    // by the cancellation could come slightly late.
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(5ms);
        EXPECT_TRUE(lock.is_locked()) << "released while the read step still ran";
    }
    ::fcntl(holder, F_SETLEASE, F_UNLCK);
    ::close(holder);
    deadline = std::chrono::steady_clock::now() + 10s;
    while (lock.is_locked() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(lock.is_locked());
}

TEST_F(ChannelsFileTest, ReplaceTextAndSaveLayout) {
    ASSERT_TRUE(run(file.replace_text("[]")));
    EXPECT_EQ(read_file(path), "[]");
    EXPECT_EQ(mode_of(path), 0600u);
    // Called on the class with an explicit path, so it takes no part in the fixture's lock. The
    // expected text is indented by two spaces and has no newline after the closing bracket.
    ASSERT_TRUE(ChannelsFile::save(path, {channel("one")}));
    std::string text = read_file(path);
    EXPECT_TRUE(text.starts_with("[\n  {\n    \"name\": \"one\",\n"));
    EXPECT_TRUE(text.ends_with("}\n]"));
}

TEST(FileIo, AtomicWriteKeepsModeAndCreatesPrivate) {
    TempDir dir;
    auto p = dir / "settings.json";
    ASSERT_TRUE(write_file_atomic(p, "one"));
    EXPECT_EQ(mode_of(p), 0600u);
    ::chmod(p.c_str(), 0644);
    ASSERT_TRUE(write_file_atomic(p, "two"));
    EXPECT_EQ(read_file(p), "two");
    EXPECT_EQ(mode_of(p), 0644u);
    auto missing_dir = write_file_atomic(dir / "nope/x.json", "x");
    ASSERT_FALSE(missing_dir);
    EXPECT_EQ(missing_dir.error(), "No such file or directory (os error 2)");
    // An existing file is a normal false result, not an error, and its text stays "two".
    EXPECT_EQ(create_file_exclusive(p, "three").value(), false);
    EXPECT_EQ(read_file(p), "two");
}

TEST(FileIo, AtomicWriteGoesThroughASymlinkToItsTarget) {
    TempDir dir;
    fs::create_directories(dir / "real");
    const auto target = dir / "real" / "channels.json";
    write_file(target, "[]");
    ::chmod(target.c_str(), 0640);
    const auto link = dir / "channels.json";
    // A relative link target counts from the link's own folder, not from the working directory of
    // the process.
    fs::create_symlink("real/channels.json", link);
    ASSERT_TRUE(write_file_atomic(link, "[1]"));
    EXPECT_TRUE(fs::is_symlink(link)) << "the link was replaced by a regular file";
    EXPECT_EQ(read_file(target), "[1]");
    EXPECT_EQ(mode_of(target), 0640u);
    // A chain of two links, the last one absolute.
    const auto second = dir / "settings.json";
    fs::create_symlink(link, second);
    ASSERT_TRUE(write_file_atomic(second, "[2]"));
    EXPECT_TRUE(fs::is_symlink(second));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_file(target), "[2]");
    // No temporary file left in either folder.
    for (const fs::path& folder : {dir.path(), dir / "real"})
        for (const auto& e : fs::directory_iterator(folder))
            EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
}

TEST(FileIo, LeftoversOfCutShortRewritesAreRemovedAndNothingElse) {
    TempDir dir;
    const auto file = dir / "channels.json";
    write_file(file, "[]");
    const std::vector<std::string> leftovers = {".channels.json.0a1b2c3d.tmp", ".channels.json.ffffffff.tmp"};
    // Each name misses the pattern in one way: seven hex digits instead of eight, a g among them,
    // another file's name, no leading dot, and text after .tmp.
    const std::vector<std::string> kept = {".channels.json.0a1b2c3.tmp", ".channels.json.0a1b2c3g.tmp",
                                           ".settings.json.0a1b2c3d.tmp", "channels.json.0a1b2c3d.tmp",
                                           ".channels.json.0a1b2c3d.tmp.bak"};
    for (const auto& n : leftovers) write_file(dir / n, "half");
    for (const auto& n : kept) write_file(dir / n, "mine");
    // A folder of that name is not a file we wrote.
    fs::create_directory(dir / ".channels.json.12345678.tmp");
    EXPECT_EQ(remove_rewrite_leftovers(file), leftovers.size());
    for (const auto& n : leftovers) EXPECT_FALSE(fs::exists(dir / n)) << n;
    for (const auto& n : kept) EXPECT_TRUE(fs::exists(dir / n)) << n;
    EXPECT_TRUE(fs::is_directory(dir / ".channels.json.12345678.tmp"));
    EXPECT_EQ(read_file(file), "[]");

    // Through a link, also beside the link's target.
    fs::create_directories(dir / "etc");
    const auto link = dir / "etc" / "settings.json";
    fs::create_symlink(dir / "settings.json", link);
    // With the .settings.json.0a1b2c3d.tmp kept by the first part, this makes two leftovers beside
    // the target. The target itself is never created, so the link dangles and must still be
    // followed.
    write_file(dir / ".settings.json.00000000.tmp", "half");
    write_file(dir / "etc" / ".settings.json.00000001.tmp", "half");
    // Beside the target: the two .settings.json leftovers there; beside the link: one.
    EXPECT_EQ(remove_rewrite_leftovers(link), 3u);
    EXPECT_FALSE(fs::exists(dir / "etc" / ".settings.json.00000001.tmp"));
}

}  // namespace
