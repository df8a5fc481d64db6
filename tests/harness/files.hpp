#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "harness/wait.hpp"

namespace pelorin::test {

// A private folder under $TMPDIR (or /tmp), removed with everything in it on
// destruction unless PELORIN_KEEP_TEST_DIRS is set (for looking at a failure).
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "pelorin-test");
  ~TempDir();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Joins `relative` onto the folder.
  std::filesystem::path operator/(std::string_view relative) const { return path_ / relative; }
  // Writes a file below the folder, creating parent folders; returns its path.
  std::filesystem::path write(std::string_view relative, std::string_view content) const;
  // Creates a sub-folder (with parents); returns its path.
  std::filesystem::path mkdir(std::string_view relative) const;

 private:
  std::filesystem::path path_;
};

// Whole file as text; empty when the file does not exist.
std::string read_file(const std::filesystem::path& path);
// Replaces the file's content (write to a temporary name, then rename).
void write_file(const std::filesystem::path& path, std::string_view content);
// The file split into lines without their line feeds.
std::vector<std::string> read_lines(const std::filesystem::path& path);
// Waits until the file contains `needle`.
bool wait_for_file_text(const std::filesystem::path& path, std::string_view needle, Duration timeout);
// Counts non-overlapping occurrences of `needle` in `text`.
std::size_t count_occurrences(std::string_view text, std::string_view needle);

}  // namespace pelorin::test
