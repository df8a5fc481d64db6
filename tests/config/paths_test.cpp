/*
 * Builds the server's paths from three root directories placed in a temporary directory, then
 * checks the paths returned, the directories made on disk and the log lines written. Creation runs
 * in a fixed order, config, data, archive, SSL, and ends at the first failure, while the returned
 * paths are filled in either way.
 */
#include "config/paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test_support.hpp"

using namespace pelorin::config;
using namespace pelorin::config::testing;
namespace fs = std::filesystem;

namespace {

mode_t mode_of(const fs::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

TEST(ConfigPaths, FreshSystemCreatesFourDirectoriesInOrder) {
    TempDir t;
    LogCapture logs;
    PathRoots roots{t / "etc/pelorin", t / "var/lib/pelorin/data", t / "usr/lib/pelorin/bin"};
    auto p = build_config_paths(roots);
    EXPECT_EQ(p.settings_file, roots.config_dir / "settings.json");
    EXPECT_EQ(p.channels_file, roots.config_dir / "channels.json");
    EXPECT_EQ(p.ssl_dir, roots.config_dir / "ssl");
    EXPECT_EQ(p.ffmpeg_path, fs::path("ffmpeg"));
    EXPECT_EQ(p.ffprobe_path, fs::path("ffprobe"));
    EXPECT_EQ(mode_of(p.config_dir), 0750u);
    EXPECT_EQ(mode_of(p.ssl_dir), 0700u);
    EXPECT_TRUE(fs::is_directory(p.archive_dir()));
    std::vector<std::string> created;
    for (auto& l : logs.lines())
        if (l.find("Created ") != std::string::npos) created.push_back(l);
    ASSERT_EQ(created.size(), 4u);
    EXPECT_EQ(created[0], "info Created config directory: " + p.config_dir.string());
    EXPECT_EQ(created[1], "info Created data directory: " + p.data_dir.string());
    EXPECT_EQ(created[2], "info Created archive directory: " + p.archive_dir().string());
    EXPECT_EQ(created[3], "info Created SSL directory: " + p.ssl_dir.string());
    EXPECT_FALSE(fs::exists(t / "usr"));  // the tools directory is never created

    // The four directories exist by now, so a second call must find them and log no creation.
    LogCapture again;
    build_config_paths(roots);
    EXPECT_EQ(again.count("Created "), 0u);
}

TEST(ConfigPaths, RegularFileCountsAsExisting) {
    TempDir t;
    fs::create_directories(t / "data");
    // A file stands where the archive directory would go. Anything at that path counts as present,
    // so it is neither replaced nor reported as an error.
    write_file(t / "data/archive", "x");
    LogCapture logs;
    build_config_paths({t / "etc", t / "data", t / "bin"});
    EXPECT_FALSE(logs.contains("Created archive directory"));
    EXPECT_TRUE(fs::is_regular_file(t / "data/archive"));
}

TEST(ConfigPaths, FailureStopsCreatingWithOneStandardErrorLine) {
    TempDir t;
    write_file(t / "blocker", "x");
    ::testing::internal::CaptureStderr();
    // The config directory comes first and lies below a regular file, so creating it fails with
    // error 20 and the data directory is never reached.
    auto p = build_config_paths({t / "blocker/etc", t / "data", t / "bin"});
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Failed to create directories: Not a directory (os error 20)\n");
    EXPECT_FALSE(fs::exists(t / "data"));
    EXPECT_EQ(p.settings_file, t / "blocker/etc/settings.json");
}

TEST(ConfigPaths, ToolsAndBanner) {
    TempDir t;
    fs::create_directories(t / "bin");
    // An empty file is enough for the bundled tool to be chosen; ffprobe has none, so it stays a
    // bare command name.
    write_file(t / "bin/ffmpeg", "");
    auto p = build_config_paths({t / "etc", t / "data", t / "bin"});
    EXPECT_EQ(p.ffmpeg_path, t / "bin/ffmpeg");
    EXPECT_EQ(p.ffprobe_path, fs::path("ffprobe"));
    LogCapture logs;
    print_configuration(p);
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], "info === Configuration (production) ===");
    EXPECT_EQ(lines[3], "info Database: " + (t / "data/data.db").string());
    EXPECT_EQ(lines[4], "info FFmpeg: " + (t / "bin/ffmpeg").string());
    EXPECT_EQ(lines[5], "info FFprobe: ffprobe");
    EXPECT_EQ(lines[6], "info =========================");
}

}  // namespace
