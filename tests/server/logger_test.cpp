/*
 * Checks level parsing, the line format, the colour choice and the failure path by installing the
 * logger on temporary folders and reading log-server.log back. NO_COLOR and spdlog's default
 * logger belong to the whole process, so the tests that install a logger in this process set
 * NO_COLOR first and replace the default logger at the end.
 */
#include "server/logger.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "harness/files.hpp"
#include "support/process_config.hpp"

namespace pelorin::server {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A word that names no level, here "verbose", gives info instead of an error.
TEST(LoggerTest, LevelTextsInAnyCase) {
  struct Case {
    const char* text;
    spdlog::level::level_enum level;
  } cases[] = {{"trace", spdlog::level::trace}, {"DEBUG", spdlog::level::debug},
               {"Info", spdlog::level::info},   {"warn", spdlog::level::warn},
               {"ERROR", spdlog::level::err},   {"verbose", spdlog::level::info}};
  for (const auto& c : cases) EXPECT_EQ(parse_log_level(c.text), c.level) << c.text;
}

TEST(LoggerTest, PlainLinesAppendToTheFileAndFilterBeforeFormatting) {
  test::TempDir dir;
  ::setenv("NO_COLOR", "1", 1);
  auto log_dir = dir.path() / "nested" / "logs";
  {
    std::filesystem::create_directories(log_dir);
    // The temporary stream closes at the end of this statement, so the old line is on disk before
    // the logger opens the file.
    std::ofstream(log_dir / "log-server.log") << "earlier run\n";
  }
  install_logger({.log_dir = log_dir, .level_text = "WARN", .console = false});
  spdlog::info("not written");
  spdlog::warn("disk {} full", "/data");
  // The file is read through a separate stream, which sees only what the logger has already
  // written out.
  spdlog::default_logger()->flush();
  auto text = read_file(log_dir / "log-server.log");
  EXPECT_EQ(text.rfind("earlier run\n", 0), 0u) << "a restart must append";
  EXPECT_EQ(text.find("not written"), std::string::npos);
  std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN pelorin: disk /data full\n)");
  EXPECT_TRUE(std::regex_search(text, line)) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  // Replaces the file-backed logger with one that has no sinks, so later tests don't log into this
  // test's folder.
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("test"));
}

TEST(LoggerTest, ColourUnlessNoColorIsNonEmpty) {
  ::setenv("NO_COLOR", "", 1);
  EXPECT_TRUE(colour_wanted());
  ::unsetenv("NO_COLOR");
  EXPECT_TRUE(colour_wanted());
  ::setenv("NO_COLOR", "1", 1);
  EXPECT_FALSE(colour_wanted());

  test::TempDir dir;
  ::setenv("NO_COLOR", "", 1);
  install_logger({.log_dir = dir.path(), .level_text = "info", .console = false});
  spdlog::error("boom");
  spdlog::default_logger()->flush();
  auto text = read_file(dir.path() / "log-server.log");
  // The colour codes wrap the level word alone: 31 turns red on and 0 resets it.
  EXPECT_NE(text.find("\x1b[31mERROR\x1b[0m"), std::string::npos) << text;
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("test"));
}

// A log folder that cannot be made is reported once on standard error, and a log
// file that then cannot be opened ends the process before anything is logged.
TEST(LoggerDeathTest, UnmakeableLogFolderIsReportedOnceThenEndsTheProcess) {
  test::TempDir dir;
  dir.write("taken", "a file where a folder belongs");
  const auto log_dir = dir.path() / "taken" / "logs";
  const auto err_file = dir.path() / "stderr.txt";
  // The statement runs in a child process, whose standard error goes to a file the parent can read
  // afterwards. Exit code 3 keeps a failed redirection apart from the expected 1.
  EXPECT_EXIT(
      {
        test::install_process_config();
        if (!std::freopen(err_file.c_str(), "w", stderr)) std::_Exit(3);
        init_logger(log_dir);
      },
      ::testing::ExitedWithCode(1), "");
  const auto text = read_file(err_file);
  const std::string line = "Failed to create log directory " + log_dir.string() + ": ";
  std::size_t count = 0;
  for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
  EXPECT_EQ(count, 1u) << text;
  EXPECT_NE(text.find("Failed to create initial log file " + log_dir.string() + "/log-server.log"), std::string::npos)
      << text;
}

}  // namespace
}  // namespace pelorin::server
