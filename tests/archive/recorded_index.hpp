#pragma once
// What a running server has recorded, read from its index tree.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "archive/chunk_index.hpp"
#include "harness/files.hpp"

namespace pelorin::archive::test {

// The distinct recorded segment seconds of the channel, ascending.
inline std::vector<std::int64_t> recorded_seconds(const std::filesystem::path& index_root, const std::string& name) {
  std::vector<std::int64_t> out;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(index_root / name, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().extension() != ".segidx") continue;
    for (auto& line : pelorin::test::read_lines(it->path()))
      if (auto e = parse_segidx_line(line)) out.push_back(e->timestamp);
  }
  std::sort(out.begin(), out.end());
  // Segments that arrive in a burst share a second; a playlist lists the second once.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Every recorded segment of the channel in recording order: its second, the
// duration field as the index holds it, and whether the recorder marked it as not
// continuous with the media before (a source whose dates jumped).
struct RecordedEntry {
  std::int64_t t = 0;
  std::string duration;
  bool marked = false;
};
inline std::vector<RecordedEntry> recorded_entries(const std::filesystem::path& index_root, const std::string& name) {
  std::vector<RecordedEntry> out;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(index_root / name, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().extension() != ".segidx") continue;
    for (auto& line : pelorin::test::read_lines(it->path()))
      if (auto e = parse_segidx_line(line))
        out.push_back({e->timestamp, std::string(split_index_fields(line)[2]), e->discontinuity});
  }
  std::stable_sort(out.begin(), out.end(), [](const RecordedEntry& a, const RecordedEntry& b) { return a.t < b.t; });
  return out;
}

}  // namespace pelorin::archive::test
