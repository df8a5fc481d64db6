// The README's package list is the list scripts/install-deps installs, no more, no less.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "harness/paths.hpp"

namespace readme_packages_test {
namespace {

std::string source_file(const std::string& relative) {
  std::ifstream in(std::string(pelorin::test::source_dir()) + "/" + relative);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::set<std::string> words(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.insert(w);
  return out;
}

// PACKAGES=( ... ) of the script, plus what its `missing+=(name)` lines add.
std::set<std::string> script_packages(const std::string& script) {
  std::set<std::string> names;
  const auto start = script.find("PACKAGES=(");
  const auto end = script.find("\n)", start);
  if (start == std::string::npos || end == std::string::npos) return names;
  names = words(script.substr(start + 10, end - start - 10));
  const std::regex added(R"(missing\+=\(([a-z0-9.+-]+)\))");
  for (std::sregex_iterator it(script.begin(), script.end(), added), last; it != last; ++it) names.insert((*it)[1]);
  return names;
}

// Every name in backticks in the list items under "## Debian packages" (a package named
// in the prose around the list is one the script does not install).
std::set<std::string> readme_packages(const std::string& readme) {
  std::set<std::string> names;
  const auto start = readme.find("\n## Debian packages\n");
  if (start == std::string::npos) return names;
  const auto end = readme.find("\n## ", start + 1);
  std::istringstream section(readme.substr(start, end == std::string::npos ? std::string::npos : end - start));
  std::string items;
  bool in_item = false;
  for (std::string line; std::getline(section, line);) {
    if (line.starts_with("- ")) in_item = true;
    else if (line.empty() || !line.starts_with("  ")) in_item = false;
    if (in_item) items += line + "\n";
  }
  const std::regex quoted("`([^`]+)`");
  for (std::sregex_iterator it(items.begin(), items.end(), quoted), last; it != last; ++it) {
    for (const auto& w : words((*it)[1])) EXPECT_TRUE(names.insert(w).second) << "listed twice: " << w;
  }
  return names;
}

TEST(ReadmePackages, ListIsWhatInstallDepsInstalls) {
  const auto script = script_packages(source_file("scripts/install-deps"));
  ASSERT_GE(script.size(), 50u) << "the script's list was not found";
  EXPECT_TRUE(script.contains("nodejs") && script.contains("logrotate") && script.contains("vlc-bin"));
  EXPECT_EQ(readme_packages(source_file("README.md")), script);
}

}  // namespace
}  // namespace readme_packages_test
