// The README's settings reference names every key of settings.json, and no other.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "config/settings.hpp"
#include "harness/paths.hpp"

namespace readme_settings_test {
namespace {

std::string readme_text() {
  std::ifstream in(std::string(pelorin::test::source_dir()) + "/README.md");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The first-column keys of the table under "## Settings reference".
std::set<std::string> documented_keys(const std::string& readme) {
  std::set<std::string> keys;
  const auto start = readme.find("\n## Settings reference\n");
  if (start == std::string::npos) return keys;
  const auto end = readme.find("\n## ", start + 1);
  const std::string section = readme.substr(start, end == std::string::npos ? std::string::npos : end - start);
  const std::regex row(R"(\n\| `([a-z_]+)` \| ([^|\n]+) \| ([^|\n]+) \| ([^|\n]+) \|)");
  for (std::sregex_iterator it(section.begin(), section.end(), row), last; it != last; ++it) {
    EXPECT_TRUE(keys.insert((*it)[1].str()).second) << "listed twice: " << (*it)[1];
  }
  return keys;
}

TEST(ReadmeSettings, ReferenceListsEveryKeyTheServerWrites) {
  // The keys as the server writes settings.json, so a new field cannot be missed.
  const auto written = nlohmann::json::parse(pelorin::config::serialize_settings(pelorin::config::Settings{}));
  std::set<std::string> keys;
  for (auto it = written.begin(); it != written.end(); ++it) keys.insert(it.key());
  ASSERT_GE(keys.size(), 40u);
  EXPECT_EQ(documented_keys(readme_text()), keys);
}

}  // namespace
}  // namespace readme_settings_test
