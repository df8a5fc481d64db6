/*
 * Helpers that check one hour's three files against each other. The .segidx is parsed first and
 * serves as the reference: the .dvr bytes and then the binary .cidx are compared with its lines,
 * entry by entry. A failed ASSERT leaves only the helper, so the calling test runs on.
 */
#pragma once
// What must hold for one recorded hour, whoever wrote it: every .segidx line
// reads strictly, every offset it names holds a TS sync byte in the .dvr, and
// the .cidx header and entries say what the lines say.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/chunk_index.hpp"
#include "archive/layout.hpp"
#include "harness/files.hpp"

namespace pelorin::archive::test {

// A bad line is reported and skipped, so the result can be shorter than the file. EXPECT is used
// because ASSERT needs a function returning void.
inline std::vector<SegmentIndexEntry> segidx_entries(const std::filesystem::path& segidx) {
  std::vector<SegmentIndexEntry> out;
  const std::string text = pelorin::test::read_file(segidx);
  EXPECT_TRUE(text.empty() || text.back() == '\n') << segidx << " does not end its last line";
  for (auto line : index_lines(text)) {
    auto e = parse_segidx_line(line);
    EXPECT_TRUE(e.has_value()) << segidx << ": bad line '" << line << "'";
    if (e) out.push_back(*e);
  }
  return out;
}

inline void expect_hour_consistent(const std::filesystem::path& dvr, const std::filesystem::path& segidx,
                                   const std::filesystem::path& cidx) {
  SCOPED_TRACE(dvr.string());
  const auto lines = segidx_entries(segidx);
  ASSERT_FALSE(lines.empty());
  const std::string data = pelorin::test::read_file(dvr);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Fatal, because the next line indexes the data with this offset.
    ASSERT_LT(lines[i].offset, data.size()) << "line " << i;
    EXPECT_EQ(static_cast<std::uint8_t>(data[lines[i].offset]), kTsSyncByte) << "line " << i;
    if (i > 0) {
      // Offsets must rise strictly, but timestamps may repeat: two segments can start within one
      // second.
      EXPECT_GT(lines[i].offset, lines[i - 1].offset) << "line " << i;
      EXPECT_GE(lines[i].timestamp, lines[i - 1].timestamp) << "line " << i;
    }
  }
  auto index = read_chunk_index_file(cidx, 0, "");
  ASSERT_TRUE(index.has_value()) << index.error();
  EXPECT_EQ(pelorin::test::read_file(cidx).size(), kCidxHeaderSize + kCidxEntrySize * lines.size());
  ASSERT_EQ(index->entries.size(), lines.size());
  const std::string raw = pelorin::test::read_file(cidx);
  std::int64_t first = 0, last = 0;
  // The header's first and last timestamps are read straight from bytes 10 and 18, in host byte
  // order, independently of the index reader.
  std::memcpy(&first, raw.data() + 10, 8);
  std::memcpy(&last, raw.data() + 18, 8);
  EXPECT_EQ(first, lines.front().timestamp);
  EXPECT_EQ(last, lines.back().timestamp);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& e = index->entries[i];
    EXPECT_EQ(e.timestamp, lines[i].timestamp) << "entry " << i;
    EXPECT_EQ(e.offset, lines[i].offset) << "entry " << i;
    EXPECT_EQ(e.duration_ms, duration_ms_from_seconds(lines[i].duration)) << "entry " << i;
    EXPECT_EQ(e.has_iframe(), lines[i].iframe) << "entry " << i;
    // A segment runs to the next line's offset, the last one to the end of the data: offsets 0 and
    // 376 in 940 bytes give sizes 376 and 564.
    const std::uint64_t next = i + 1 < lines.size() ? lines[i + 1].offset : data.size();
    EXPECT_EQ(e.size, next - lines[i].offset) << "entry " << i;
  }
}

}  // namespace pelorin::archive::test
