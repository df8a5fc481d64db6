// `cmake --install` of this build tree into a staging folder: the service finds
// everything it starts, and the installed log rule rotates the running server's log.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "harness/child_process.hpp"
#include "harness/files.hpp"
#include "harness/paths.hpp"
#include "harness/server_process.hpp"

namespace pelorin::test::install_e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool executable(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The value of `key=` in the unit's lines, or "" when it has none.
std::string unit_value(const std::string& unit, const std::string& key) {
  std::smatch m;
  if (std::regex_search(unit, m, std::regex("(^|\n)" + key + "=([^\n]*)"))) return m[2].str();
  return "";
}

class InstallTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    staging_ = new TempDir("pelorin-install");
    const fs::path build_dir = fs::path(pelorin_binary()).parent_path();
    ChildProcess install({.argv = {"cmake", "--install", build_dir.string()},
                          .env = {{"DESTDIR", staging_->path().string()}}});
    auto st = install.wait(300s);
    ASSERT_TRUE(st && st->success()) << install.output();
    for (const auto& e : fs::recursive_directory_iterator(staging_->path())) {
      if (e.path().filename() == "pelorin.service") unit_path_ = new fs::path(e.path());
    }
    ASSERT_NE(unit_path_, nullptr) << "no pelorin.service installed";
  }
  static void TearDownTestSuite() {
    delete unit_path_;
    unit_path_ = nullptr;
    delete staging_;
    staging_ = nullptr;
  }
  // An absolute path of the installed system, inside the staging folder.
  static fs::path staged(const std::string& absolute) { return staging_->path() / fs::path(absolute).relative_path(); }
  static std::string unit() { return file_text(*unit_path_); }

  static TempDir* staging_;
  static fs::path* unit_path_;
};

TempDir* InstallTest::staging_ = nullptr;
fs::path* InstallTest::unit_path_ = nullptr;

TEST_F(InstallTest, UnitStartsInstalledProgramsWithoutColourAndHasNoReloadItCannotKeep) {
  ASSERT_NE(unit_path_, nullptr);
  const std::string u = unit();
  const std::string start = unit_value(u, "ExecStart");
  ASSERT_FALSE(start.empty()) << u;
  EXPECT_TRUE(executable(staged(start))) << start;
  // The first-run step is installed and run before every start (it keeps existing files).
  const std::string pre = unit_value(u, "ExecStartPre");
  ASSERT_FALSE(pre.empty()) << u;
  const std::string pre_program = pre.substr(0, pre.find(' '));
  EXPECT_TRUE(executable(staged(pre_program))) << pre;
  EXPECT_EQ(pre.substr(pre_program.size()), " --service");
  EXPECT_NE(u.find("\nEnvironment=NO_COLOR=1\n"), std::string::npos) << u;
  EXPECT_EQ(unit_value(u, "WorkingDirectory"), "/var/lib/pelorin/data");
  // SIGHUP changes nothing and a new certificate needs a restart: a reload action would
  // report success for a certificate the listener never takes up.
  EXPECT_EQ(unit_value(u, "ExecReload"), "") << u;
  // systemd keeps the listening sockets the server gives it (one a listener) through a
  // restart, so a restart refuses no viewer.
  EXPECT_GE(std::atoi(unit_value(u, "FileDescriptorStoreMax").c_str()), 3) << u;
  EXPECT_EQ(unit_value(u, "NotifyAccess"), "main") << u;

  // The installed binary is the one built here.
  ChildProcess version({.argv = {staged(start).string(), "--version"}});
  auto st = version.wait(60s);
  ASSERT_TRUE(st && st->success()) << version.output();
  EXPECT_EQ(version.out(), "pelorin 0.1.0\n");
}

TEST_F(InstallTest, InstalledFirstRunStepWritesTheConfigurationAndKeepsThePasswordOutOfTheJournal) {
  ASSERT_NE(unit_path_, nullptr);
  const std::string pre = unit_value(unit(), "ExecStartPre");
  const fs::path program = staged(pre.substr(0, pre.find(' ')));
  TempDir config("pelorin-first-run");
  ChildProcess first({.argv = {program.string(), "--service"},
                      .env = {{"PELORIN_CONFIG_DIR", (config / "etc").string()}}});
  auto st = first.wait(60s);
  ASSERT_TRUE(st && st->success()) << first.output();
  const auto settings = nlohmann::json::parse(file_text(config / "etc/settings.json"));
  const std::string password = settings.at("admin_password").get<std::string>();
  ASSERT_GE(password.size(), 16u);
  EXPECT_EQ(first.output().find(password), std::string::npos) << first.output();
  EXPECT_NE(first.out().find("admin_password"), std::string::npos) << first.out();
  EXPECT_EQ(file_text(config / "etc/channels.json"), "[]");

  ChildProcess refused({.argv = {program.string(), "--bogus"},
                        .env = {{"PELORIN_CONFIG_DIR", (config / "other").string()}}});
  auto bad = refused.wait(60s);
  ASSERT_TRUE(bad);
  EXPECT_NE(bad->code, 0);
  EXPECT_FALSE(fs::exists(config / "other"));
}

// The installed rule, pointed at a running server's log file, rotates it (compressed) while the
// server keeps writing: the next line lands at the start of the emptied file.
TEST_F(InstallTest, LogRuleRotatesTheOpenLogOfARunningServer) {
  PELORIN_REQUIRE_MOUNT_NAMESPACE();
  const fs::path rule = staged("/etc/logrotate.d/pelorin");
  ASSERT_TRUE(fs::exists(rule));
  std::string text = file_text(rule);
  EXPECT_NE(text.find("copytruncate"), std::string::npos) << text;
  const std::string installed_path = "/var/log/pelorin/log-server.log";
  ASSERT_NE(text.find(installed_path + " {"), std::string::npos) << text;

  ServerProcess server;
  server.write_settings(server.base_settings());
  server.start();
  ASSERT_TRUE(server.wait_for_admin_port());
  ASSERT_TRUE(server.wait_for_log("Admin server starting on"));

  TempDir work("pelorin-logrotate");
  text.replace(text.find(installed_path), installed_path.size(), server.log_file().string());
  const fs::path test_rule = work.write("pelorin", text);
  ChildProcess rotate({.argv = {"logrotate", "--force", "--state", (work / "state").string(), test_rule.string()}});
  auto st = rotate.wait(60s);
  ASSERT_TRUE(st && st->success()) << rotate.output();

  // Nothing writes to the copy, so even the newest old file is compressed at once.
  EXPECT_FALSE(fs::exists(server.log_file().string() + ".1"));
  const fs::path rotated = server.log_file().string() + ".1.gz";
  ASSERT_TRUE(fs::exists(rotated));
  auto unpacked = run_command({"gzip", "-dc", rotated.string()});
  ASSERT_TRUE(unpacked.success()) << unpacked.err;
  EXPECT_NE(unpacked.out.find("Admin server starting on"), std::string::npos);

  server.signal(SIGHUP);
  ASSERT_TRUE(server.wait_for_log("Received SIGHUP: ignored"));
  const std::string after = file_text(server.log_file());
  // Appended after the truncation: no hole of zero bytes where the old text was.
  EXPECT_EQ(after.find('\0'), std::string::npos);
  EXPECT_EQ(after.find("Admin server starting on"), std::string::npos);
  EXPECT_TRUE(server.running());
}

}  // namespace
}  // namespace pelorin::test::install_e2e
