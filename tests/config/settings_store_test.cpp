/*
 * Checks how settings get from a JSON file into memory and how the copy in memory is later
 * replaced. A first load yields either settings or one message saying why the file was refused: it
 * could not be opened, read or parsed, or a value broke a rule. SettingsCell hands out shared
 * immutable snapshots, so a reload swaps the pointer and leaves earlier holders untouched. The
 * reload tests seed the cell with admin port 1111 and write files with other ports, so the port
 * tells which file was taken. Error texts and log lines are matched by their wording, so rewording
 * them breaks these tests.
 */
#include "config/settings_store.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <thread>
#include <functional>
#include <vector>

#include "config/file_io.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "test_support.hpp"

using namespace pelorin::config;
using namespace pelorin::config::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The port argument lets a test mark its file: 0 fits the field's type but breaks a rule, while
// 1111, 2222 and 3333 tell successive contents apart.
nlohmann::ordered_json valid_json(std::uint16_t admin_port = 8081) {
    return {{"address", "stream.example.com"}, {"admin_path", "admin"},     {"admin_port", admin_port},
            {"stream_port", 8080},             {"stream_port_ssl", 8443},   {"log_rotation_days", 7},
            {"log_rotation_stats", 30},        {"admin_username", "admin"}, {"admin_password", "secret"},
            {"token_api_url", "http://127.0.0.1/token"},
            {"allow_no_token", true},          {"disk_limit", 90},          {"archive_path", {"/srv/a"}}};
}

// Sets the file's modification time explicitly so tests need not wait for the clock.
void set_mtime(const fs::path& p, std::int64_t sec) {
    struct timespec times[2] = {{sec, 0}, {sec, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

TEST(SettingsLoad, FirstLoadMessages) {
    TempDir t;
    auto p = (t / "settings.json").string();
    auto missing = load_initial_settings(p);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Failed to open " + p + ": No such file or directory (os error 2)");

    // The byte 0xFF cannot occur in UTF-8 and also breaks the JSON syntax; getting the UTF-8
    // message shows that the encoding is checked before parsing.
    write_file(p, "{\"address\": \"x\"\xFF}");
    auto bytes = load_initial_settings(p);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error(), "Failed to read " + p + ": stream did not contain valid UTF-8");

    // Column 2 is the closing brace, where the reader first knows that address will not come.
    write_file(p, "{}");
    auto json = load_initial_settings(p);
    ASSERT_FALSE(json);
    EXPECT_EQ(json.error(), "Failed to parse JSON: missing field `address` at line 1 column 2");

    // Port 0 parses, so the message is the bare rule text without the "Failed to parse JSON"
    // prefix.
    write_file(p, valid_json(0).dump());
    auto rule = load_initial_settings(p);
    ASSERT_FALSE(rule);
    EXPECT_EQ(rule.error(), "admin_port must be greater than 0");

    write_file(p, valid_json().dump());
    LogCapture logs;
    auto ok = load_initial_settings(p);
    ASSERT_TRUE(ok.has_value()) << ok.error();
    EXPECT_TRUE(logs.contains("info ✅ Successfully loaded initial settings"));
    EXPECT_TRUE(logs.contains(
        "info 📝 Settings: api_notifications_enabled=false, cluster_enabled_master=false, allow_no_token=true"));
}

// What could stand at the settings path besides a settings file: each is refused at once
// with the read-error text, rather than read without end, waited on, or read whole.
TEST(SettingsLoad, OnlyRegularFilesOfBoundedSizeAreRead) {
    TempDir t;
    auto p = (t / "settings.json").string();
    struct Case {
        const char* what;
        std::function<void()> make;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"/dev/zero", [&] { fs::create_symlink("/dev/zero", p); }, "not a regular file"},
        {"/dev/urandom", [&] { fs::create_symlink("/dev/urandom", p); }, "not a regular file"},
        {"FIFO without a writer", [&] { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
        {"sparse file past the cap",
         [&] {
             write_file(p, valid_json().dump());
             fs::resize_file(p, kMaxTextFileSize + 1);
         },
         "file is larger than 16777216 bytes"},
    };
    pelorin::runtime::Runtime rt(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removing a symlink removes the link and not the device behind it. In the first round
        // nothing exists yet, which is not an error.
        fs::remove(p);
        c.make();
        auto first = load_initial_settings(p);
        ASSERT_FALSE(first);
        EXPECT_EQ(first.error(), "Failed to read " + p + ": " + c.reason);
        auto reload = rt.block_on(load_settings_from_file(p));
        ASSERT_FALSE(reload);
        EXPECT_EQ(reload.error(), "Failed to open " + p + ": " + c.reason);
    }
    // Exactly at the cap is still read (and then judged as JSON).
    fs::remove(p);
    write_file(p, valid_json().dump());
    // The zero bytes that pad the file are not JSON whitespace, so a parse error proves that the
    // file got past the size check.
    fs::resize_file(p, kMaxTextFileSize);
    auto at_cap = load_initial_settings(p);
    ASSERT_FALSE(at_cap);
    EXPECT_TRUE(at_cap.error().starts_with("Failed to parse JSON: ")) << at_cap.error();
}

TEST(SettingsCellTest, SnapshotsKeepTheirValues) {
    Settings a;
    a.buffer_size = 1;
    SettingsCell cell(std::make_shared<const Settings>(a));
    // Held across set(), which must replace the pointer and not write into the shared object.
    auto held = cell.get();
    Settings b;
    b.buffer_size = 2;
    cell.set(std::make_shared<const Settings>(b));
    EXPECT_EQ(held->buffer_size, 1u);
    EXPECT_EQ(cell.get()->buffer_size, 2u);

    // Another thread sees the new snapshot too, and an old one is freed once nobody holds it.
    std::weak_ptr<const Settings> weak_b = cell.get();
    // The join also ends that thread's own cached reference, which would otherwise keep the
    // snapshot alive and make the expired() check below fail.
    std::thread([&] { EXPECT_EQ(cell.get()->buffer_size, 2u); }).join();
    cell.set(std::make_shared<const Settings>(a));
    EXPECT_EQ(cell.get()->buffer_size, 1u);  // refreshes this thread's cached reference
    EXPECT_TRUE(weak_b.expired());

    // Two cells on one thread do not share the cached reference.
    SettingsCell other(std::make_shared<const Settings>(b));
    EXPECT_EQ(other.get()->buffer_size, 2u);
    EXPECT_EQ(cell.get()->buffer_size, 1u);
}

// Fixture whose cell already holds settings while no file exists yet. The declaration order
// matters: path is built from t, so t must come first.
class SettingsReloadTest : public ::testing::Test {
protected:
    TempDir t;
    std::string path = (t / "settings.json").string();
    pelorin::runtime::Runtime rt{2};
    SettingsCell cell{std::make_shared<const Settings>(parse_settings(valid_json(1111).dump()).value())};

    // Polls every 10 ms for up to 10 s and returns false on timeout, leaving the caller to assert.
    // The monitor works in the background, so its effects can only be waited for.
    bool wait_for(const std::function<bool()>& cond) {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!cond()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
};

TEST_F(SettingsReloadTest, RequestedReload) {
    write_file(path, valid_json(0).dump());
    LogCapture logs;
    auto bad = rt.block_on(reload_settings(cell, path));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "admin_port must be greater than 0");
    EXPECT_TRUE(logs.contains("error ❌ Failed to reload settings: admin_port must be greater than 0"));
    EXPECT_EQ(cell.get()->admin_port, 1111);

    fs::remove(path);
    auto gone = rt.block_on(reload_settings(cell, path));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "Failed to open " + path + ": No such file or directory (os error 2)");

    write_file(path, valid_json(2222).dump());
    set_mtime(path, 1000);  // older than anything: a requested reload loads it anyway
    ASSERT_TRUE(rt.block_on(reload_settings(cell, path)));
    EXPECT_EQ(cell.get()->admin_port, 2222);
    EXPECT_TRUE(logs.contains("info 🔄 Settings reloaded from file"));
}

TEST_F(SettingsReloadTest, MonitorReloadsOnNewerModificationTime) {
    write_file(path, valid_json(2222).dump());
    // The times are small fixed numbers and only their order counts: 2000 is loaded, 3000 fails,
    // 1500 is skipped and 4000 is loaded.
    set_mtime(path, 2000);
    LogCapture logs;
    rt.start();
    auto monitor = pelorin::runtime::spawn(rt.executor(), settings_monitor_task(cell, path), "monitor");
    // The first check always loads the file.
    ASSERT_TRUE(wait_for([&] { return cell.get()->admin_port == 2222; }));
    EXPECT_TRUE(logs.contains("info 🔄 Settings monitor started, checking " + path + " every second"));
    // The line follows the new values: it may come a moment after them.
    EXPECT_TRUE(wait_for([&] { return logs.contains("info 🔄 Settings cache updated"); }));

    // A broken file keeps the old values and is retried.
    write_file(path, valid_json(0).dump());
    set_mtime(path, 3000);
    ASSERT_TRUE(wait_for([&] { return logs.count("❌ Failed to reload settings: admin_port must be greater than 0") >= 2; }));
    EXPECT_EQ(cell.get()->admin_port, 2222);

    // An older file is not loaded; a newer one is.
    write_file(path, valid_json(3333).dump());
    set_mtime(path, 1500);
    // The absence of a reload cannot be polled for; 1.5 s is longer than the one-second interval
    // between checks.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(cell.get()->admin_port, 2222);
    set_mtime(path, 4000);
    ASSERT_TRUE(wait_for([&] { return cell.get()->admin_port == 3333; }));

    // A missing file warns every second and keeps the snapshot.
    fs::remove(path);
    ASSERT_TRUE(wait_for([&] { return logs.count("warning Cannot access settings file " + path + " in background monitor") >= 2; }));
    EXPECT_EQ(cell.get()->admin_port, 3333);
    // The monitor works on the fixture's cell, so it has to finish before the fixture is
    // destroyed: abort() asks for the end and join() waits for it.
    monitor.abort();
    rt.block_on(monitor.join());
}

TEST(SettingsFirstUse, UnloadableFileEndsTheProcessWithItsReason) {
    TempDir t;
    auto p = (t / "settings.json").string();
    // EXPECT_EXIT runs the call in a child process and matches the pattern against its standard
    // error, so the exit does not end the test run.
    EXPECT_EXIT(load_settings_or_exit(p), ::testing::ExitedWithCode(1),
                "Failed to open .*settings.json: No such file or directory.*\n.*Critical error: Cannot proceed with "
                "invalid settings. Exiting program.");
    write_file(p, "{}");
    EXPECT_EXIT(load_settings_or_exit(p), ::testing::ExitedWithCode(1), "Failed to parse JSON: missing field `address`");
    write_file(p, valid_json().dump());
    EXPECT_EQ(load_settings_or_exit(p)->admin_port, 8081);
}

}  // namespace
