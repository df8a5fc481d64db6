// The first-run script must write a configuration this server accepts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "config/settings_store.hpp"
#include "harness/paths.hpp"
#include "config/stream_config.hpp"
#include "test_support.hpp"

using namespace pelorin::config;
using namespace pelorin::config::testing;

namespace {

mode_t mode_of(const std::filesystem::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// Both output streams are merged, so a failed run shows the script's error text. The pipe is read
// to its end before pclose waits, so a long output cannot block the script. If popen fails, the
// status of -1 does not count as a normal exit and the expectation fails.
std::string run_script(const std::filesystem::path& dir) {
    std::string cmd = "PELORIN_CONFIG_DIR='" + dir.string() + "' '" + std::string(pelorin::test::source_dir()) +
                      "/scripts/first-run-config' 2>&1";
    std::string out;
    FILE* f = ::popen(cmd.c_str(), "r");
    char buf[512];
    while (f && std::fgets(buf, sizeof buf, f)) out += buf;
    int status = f ? ::pclose(f) : -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    return out;
}

TEST(FirstRunConfig, WritesAcceptedPrivateFilesOnlyOnce) {
    TempDir t;
    auto dir = t / "etc/pelorin";
    std::string out = run_script(dir);
    auto text = read_file(dir / "settings.json");
    auto s = parse_settings(text);
    ASSERT_TRUE(s.has_value()) << s.error() << "\n" << text;
    // Parsing and serializing again must give the same bytes, so a missing key, another order or
    // other spacing in the script's output fails here.
    EXPECT_EQ(serialize_settings(*s), text);  // every key, in the server's own layout
    EXPECT_EQ(s->admin_username, "admin");
    EXPECT_GE(s->admin_password.size(), 16u);
    EXPECT_NE(out.find(s->admin_password), std::string::npos) << "password is printed once";
    EXPECT_EQ(read_file(dir / "channels.json"), "[]");
    EXPECT_TRUE(parse_stream_configs("[]"));
    EXPECT_EQ(mode_of(dir / "settings.json"), 0600u);
    EXPECT_EQ(mode_of(dir / "channels.json"), 0600u);
    EXPECT_EQ(mode_of(dir), 0750u);

    // A second run leaves both files alone and prints no password.
    write_file(dir / "channels.json", "[ ]");
    std::string again = run_script(dir);
    EXPECT_EQ(read_file(dir / "settings.json"), text);
    // The space makes this text differ from the "[]" the script writes, so a rewrite by the second
    // run would show.
    EXPECT_EQ(read_file(dir / "channels.json"), "[ ]");
    EXPECT_EQ(again.find(s->admin_password), std::string::npos);
}

}  // namespace
