/*
 * Gives tests temporary folders that clean up after themselves, and helpers to read, write, poll
 * and search text files. A TempDir owns its folder through path_, and an empty path_ means it owns
 * nothing, which is how moves hand over the deletion. Reading treats a file that can't be opened
 * as empty, which the polling helper relies on.
 */
#include "harness/files.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace pelorin::test {

TempDir::TempDir(std::string_view prefix) {
  const char* base = std::getenv("TMPDIR");
  // mkdtemp replaces the six X's in place, so it needs this writable string. An empty TMPDIR
  // counts as unset.
  std::string templ = std::string(base && *base ? base : "/tmp") + "/" + std::string(prefix) + "-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + templ);
  }
  path_ = templ;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  if (const char* keep = std::getenv("PELORIN_KEEP_TEST_DIRS"); keep && *keep) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    // Takes over the current folder and deletes it at the end of this block, unless folders are
    // being kept.
    TempDir old(std::move(*this));
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

std::filesystem::path TempDir::write(std::string_view relative, std::string_view content) const {
  auto p = path_ / relative;
  std::filesystem::create_directories(p.parent_path());
  write_file(p, content);
  return p;
}

std::filesystem::path TempDir::mkdir(std::string_view relative) const {
  auto p = path_ / relative;
  std::filesystem::create_directories(p);
  return p;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return std::move(ss).str();
}

void write_file(const std::filesystem::path& path, std::string_view content) {
  auto tmp = path;
  // Added to the full name, so the temporary file is in the same folder and the rename stays on
  // one filesystem. The inner block closes the stream before that rename.
  tmp += ".harness-tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + tmp.string());
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + tmp.string());
  }
  std::filesystem::rename(tmp, path);
}

std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(path));
  // Empty lines are kept, but a final line feed adds no extra line: "a\n\nb\n" gives "a", "" and
  // "b".
  for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
  return lines;
}

bool wait_for_file_text(const std::filesystem::path& path, std::string_view needle, Duration timeout) {
  // A file that doesn't exist yet reads as empty, so the wait goes on instead of failing.
  return eventually([&] { return read_file(path).find(needle) != std::string::npos; }, timeout);
}

std::size_t count_occurrences(std::string_view text, std::string_view needle) {
  // An empty needle would match at the same position forever.
  if (needle.empty()) return 0;
  std::size_t n = 0;
  // Resuming after the whole match means "aa" is counted twice in "aaaa", not three times.
  for (auto pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + needle.size())) ++n;
  return n;
}

}  // namespace pelorin::test
