// Reading .segidx, .idx and .cidx files, and the recorder's way of extending a .cidx.
#include <gtest/gtest.h>

#include <cstring>

#include "archive/chunk_index.hpp"
#include "harness/files.hpp"

namespace pelorin::archive::test {
namespace {

namespace fs = std::filesystem;
using pelorin::test::TempDir;

// Builds a .cidx image: a 32-byte header with the magic at 0, the version at 4 and the count at 6,
// then 32-byte entries. The count and the number of entries are separate arguments, so a test can
// make the header disagree with what follows it. The magic needs at least four characters, because
// four are copied.
std::string cidx_bytes(std::uint32_t count, std::size_t entries, const char* magic = "CIDX", std::uint16_t version = 1) {
  std::string b(32 + 32 * entries, '\0');
  std::memcpy(b.data(), magic, 4);
  std::memcpy(b.data() + 4, &version, 2);
  std::memcpy(b.data() + 6, &count, 4);
  for (std::size_t i = 0; i < entries; ++i) {
    const std::int64_t ts = 1000 + static_cast<std::int64_t>(i);
    // Entry times run 1000, 1001 and so on. The other entry bytes stay zero, so no entry is
    // flagged as an I-frame unless a test patches the byte itself.
    std::memcpy(b.data() + 32 + 32 * i, &ts, 8);
  }
  return b;
}

// Each text goes through load_segidx, and the summary fields are checked against sums over the
// expected entries.
TEST(SegmentIndexReader, LinesBecomeSortedEntriesWithDefaultsAndSizes) {
  TempDir dir("pelorin-segidx");
  struct Case {
    std::string name;
    std::string text;
    std::vector<ChunkIndexEntry> want;  // timestamp, offset, size, duration_ms, iframe
  };
  auto e = [](std::int64_t ts, std::uint64_t off, std::uint32_t size, std::uint32_t ms, std::uint8_t i) {
    return ChunkIndexEntry{.timestamp = ts, .offset = off, .size = size, .duration_ms = ms, .iframe = i};
  };
  // Worked sizes: offsets 0, 1000, 2500 give steps of 1000 and 1500, and the last entry gets their
  // average, 1250. A lone entry has no step to average and reads 188. In the saturation case the
  // last entry is also 188, although the only step is 10. There -1 s becomes 0 ms, 5000000.5 s
  // exceeds 32 bits of milliseconds and stops at 4294967295, and "True" with a capital does not
  // count as true.
  const std::vector<Case> cases = {
      {"bad duration reads 5 s; three fields are skipped", "1700000000,0,abc,true\n1700000000,0,4.5\n",
       {e(1700000000, 0, 188, 5000, 1)}},
      {"the line is trimmed, the fields are not", "  1700000000,188,2.0,true  \n1700000001, 188,2.0,true\n",
       // The offset step wraps round; the last entry takes the others' average.
       {e(1700000000, 188, static_cast<std::uint32_t>(0 - 188), 2000, 1),
        e(1700000001, 0, static_cast<std::uint32_t>(0 - 188), 2000, 1)}},
      {"sorted by time, equal times keep file order", "20,300,1,false\n10,0,1,true\n20,500,1,false\n",
       {e(10, 0, 300, 1000, 1), e(20, 300, 200, 1000, 0), e(20, 500, 250, 1000, 0)}},
      {"sizes are offset steps; the last is the average", "1,0,1,true\n2,1000,1,false\n3,2500,1,false\n",
       {e(1, 0, 1000, 1000, 1), e(2, 1000, 1500, 1000, 0), e(3, 2500, 1250, 1000, 0)}},
      {"durations saturate", "1,0,-1,True\n2,10,5000000.5,false\r\n", {e(1, 0, 10, 0, 0), e(2, 10, 188, 4294967295u, 0)}},
      {"unreadable numbers read 0", "x,y,1.5,true\n", {e(0, 0, 188, 1500, 1)}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = dir.write("07.segidx", c.text);
    auto index = load_segidx(p, 7, "2024/05/01");
    // Stops the test on failure, since the lines below dereference the result.
    ASSERT_TRUE(index.has_value()) << index.error();
    EXPECT_EQ(index->entries, c.want);
    EXPECT_EQ(index->entry_count, c.want.size());
    EXPECT_EQ(index->hour, 7u);
    EXPECT_EQ(index->date, "2024/05/01");
    // The sum is 64 bits wide: the wrapped case adds 4294967108 twice, which no longer fits in 32.
    std::uint64_t total = 0;
    std::uint32_t iframes = 0;
    for (const auto& w : c.want) total += w.size, iframes += w.iframe & 1;
    EXPECT_EQ(index->total_size, total);
    EXPECT_EQ(index->iframe_count, iframes);
    // An empty index reports 0 for both times; the check for empty also keeps front() and back()
    // off an empty vector.
    EXPECT_EQ(index->first_timestamp, c.want.empty() ? 0 : c.want.front().timestamp);
    EXPECT_EQ(index->last_timestamp, c.want.empty() ? 0 : c.want.back().timestamp);
  }
  // Knowing the data file's length gives the last entry its true size.
  auto p = dir.write("08.segidx", "1,0,1,true\n2,1000,1,false\n");
  // 1376 - 1000 = 376; without the length the estimate would be 1000, the size of the one step
  // before it.
  EXPECT_EQ(load_segidx(p, 8, "", 1376)->entries.back().size, 376u);

  auto missing = load_segidx(dir / "nope.segidx", 0, "");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("Failed to read segidx " + (dir / "nope.segidx").string() + ": "))
      << missing.error();
}

TEST(ChunkIndexFile, ReaderRefusesDamagedFiles) {
  TempDir dir("pelorin-cidx");
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;  // empty: reads
  };
  std::string flag2 = cidx_bytes(1, 1);
  // The flag sits 24 bytes into an entry, after 8 bytes of timestamp, 8 of offset, 4 of size and 4
  // of duration. Bytes 25 to 31 are the reserved ones.
  flag2[32 + 24] = 2;
  flag2[32 + 30] = 9;  // reserved bytes are zeroed on reading
  // The 31 bytes of 'C' have a wrong magic too, so that case also fixes the order: length first,
  // then magic. Count 3 needs 32 + 3 * 32 = 128 bytes, while one entry and 16 spare bytes make 80.
  // The flag case has to stay last, because its file is read again after the loop.
  const std::vector<Case> cases = {
      {"31 bytes", std::string(31, 'C'), "CIDX file too small"},
      {"wrong magic", cidx_bytes(0, 0, "XDIC"), "Invalid CIDX magic bytes"},
      {"count 3 in 80 bytes", cidx_bytes(3, 1) + std::string(16, '\0'), "CIDX file truncated: expected 128 bytes, got 80"},
      {"version 7 reads", cidx_bytes(2, 2, "CIDX", 7), ""},
      {"bytes past the count are ignored", cidx_bytes(1, 2), ""},
      {"flag byte 2 is no I-frame", flag2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = dir.write("x.cidx", c.bytes);
    auto r = read_chunk_index_file(p, 3, "d");
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error();
    // With two entries on disk and a count of 1, one entry must come back: the header decides, not
    // the file length.
    EXPECT_EQ(r->entries.size(), r->entry_count);
    EXPECT_EQ(r->iframe_count, 0u);
    for (const auto& e : r->entries) EXPECT_EQ(e.reserved, (std::array<std::uint8_t, 7>{}));
  }
  // x.cidx still holds the last case. The flag byte comes back as the raw 2, even though it was
  // not counted as an I-frame.
  EXPECT_EQ(read_chunk_index_file(dir / "x.cidx", 3, "d")->entries.at(0).iframe, 2);
}

TEST(ChunkIndexFile, RewriteAndRecorderUpdatesReadBack) {
  TempDir dir("pelorin-cidx-write");
  // A rewrite of an empty .segidx: a 32-byte file with count 0 and zero timestamps.
  auto empty = load_segidx(dir.write("00.segidx", ""), 0, "");
  ASSERT_TRUE(write_chunk_index_file(dir / "00.cidx", *empty).has_value());
  // Comparing whole files also pins the version at 1 and the rest of the header at zero.
  EXPECT_EQ(pelorin::test::read_file(dir / "00.cidx"), cidx_bytes(0, 0));

  auto index = load_segidx(dir.write("01.segidx", "5,0,1.5,true\n6,376,2,false\n"), 1, "");
  ASSERT_TRUE(write_chunk_index_file(dir / "01.cidx", *index).has_value());
  auto back = read_chunk_index_file(dir / "01.cidx", 1, "");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->entries, index->entries);
  // Encoding what was read must reproduce the file byte for byte, so a round trip loses nothing
  // that was written.
  EXPECT_EQ(encode_chunk_index(*back), pelorin::test::read_file(dir / "01.cidx"));

  // The recorder: 64 bytes with count 1, then 96 with count 2 and the second entry's time as last.
  const auto p = dir / "02.cidx";
  ChunkIndexEntry a{.timestamp = 100, .offset = 0, .size = 376, .duration_ms = 2000, .iframe = 1};
  ChunkIndexEntry b{.timestamp = 102, .offset = 376, .size = 188, .duration_ms = 1000, .iframe = 0};
  // The file does not exist yet; the first append creates it, header included.
  ASSERT_TRUE(append_chunk_index_entry(p, a).has_value());
  EXPECT_EQ(fs::file_size(p), 64u);
  ASSERT_TRUE(append_chunk_index_entry(p, b).has_value());
  EXPECT_EQ(fs::file_size(p), 96u);
  std::string raw = pelorin::test::read_file(p);
  std::uint32_t count = 0;
  std::int64_t first = 0, last = 0;
  // The header fields are packed: count at 6, first time at 10, last time at 18. They are copied
  // out with memcpy because those offsets are not aligned for their types.
  std::memcpy(&count, raw.data() + 6, 4);
  std::memcpy(&first, raw.data() + 10, 8);
  std::memcpy(&last, raw.data() + 18, 8);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(first, 100);
  EXPECT_EQ(last, 102);
  EXPECT_EQ(read_chunk_index_file(p, 0, "")->entries, (std::vector<ChunkIndexEntry>{a, b}));

  // An entry left past the count by a crash is overwritten by the next one.
  raw += std::string(32, '\x7f');
  pelorin::test::write_file(p, raw);
  ChunkIndexEntry c{.timestamp = 104, .offset = 564, .size = 188, .duration_ms = 1000, .iframe = 1};
  ASSERT_TRUE(append_chunk_index_entry(p, c).has_value());
  // The count is still 2, so the new entry belongs at 32 + 2 * 32 = 96, on top of the leftover
  // bytes. Appending at the end of the file would give 160 bytes.
  EXPECT_EQ(fs::file_size(p), 128u);
  EXPECT_EQ(read_chunk_index_file(p, 0, "")->entries, (std::vector<ChunkIndexEntry>{a, b, c}));

  // Short or truncated files are left as they are, for a rewrite to replace.
  for (std::string bad : {std::string(20, 'x'), cidx_bytes(3, 1)}) {
    pelorin::test::write_file(p, bad);
    // The append reports success although it writes nothing, so a caller cannot tell from the
    // result that the entry was left out.
    ASSERT_TRUE(append_chunk_index_entry(p, c).has_value());
    EXPECT_EQ(pelorin::test::read_file(p), bad);
  }
  // A first entry in a header-only file sets both timestamps.
  pelorin::test::write_file(p, cidx_bytes(0, 0));
  ASSERT_TRUE(append_chunk_index_entry(p, c).has_value());
  auto one = read_chunk_index_file(p, 0, "");
  ASSERT_TRUE(one.has_value());
  raw = pelorin::test::read_file(p);
  std::memcpy(&first, raw.data() + 10, 8);
  EXPECT_EQ(first, 104);
  EXPECT_EQ(one->entries, std::vector<ChunkIndexEntry>{c});

  // The append does not create parent folders; a missing one comes back as an error.
  auto missing_dir = append_chunk_index_entry(dir / "no/such/03.cidx", a);
  ASSERT_FALSE(missing_dir.has_value());
  EXPECT_TRUE(missing_dir.error().starts_with("Failed to create cidx: ")) << missing_dir.error();
}

TEST(IndexTexts, FieldsHoursAndRanges) {
  // An unreadable or overflowing name gives 0, which is also a real hour, so callers cannot tell
  // the two apart.
  for (auto [name, hour] : std::vector<std::pair<std::string, std::uint32_t>>{
           {"07.segidx", 7}, {"+7.segidx", 7}, {"7a.segidx", 0}, {"99999999999.segidx", 0}, {".segidx", 0},
           {"-1.segidx", 0}, {"23.cidx", 23}}) {
    EXPECT_EQ(hour_from_index_file_name(fs::path("/x/2024/05/01") / name), hour) << name;
  }
  // Durations are written with three decimals, so 0.0333 becomes 0.033.
  EXPECT_EQ(format_segidx_line(1718006399, 376, 6.0, true), "1718006399,376,6.000,true\n");
  EXPECT_EQ(format_segidx_line(-5, 0, 0.0333, false), "-5,0,0.033,false\n");

  struct Range {
    std::string text;
    std::size_t fields;
    bool numbers;
  };
  // Space around the whole text is dropped, but space inside a field makes it unreadable. Empty
  // text still counts as one field.
  for (const auto& r : std::vector<Range>{{"100,200", 2, true},
                                          {" 100,200\n", 2, true},
                                          {"+100,-200", 2, true},
                                          {"abc", 1, false},
                                          {"100, 200", 2, false},
                                          {"100,xyz", 2, false},
                                          {"1,2,3", 3, false},
                                          {"", 1, false}}) {
    auto p = parse_range(r.text);
    EXPECT_EQ(p.fields, r.fields) << r.text;
    EXPECT_EQ(p.two_numbers(), r.numbers) << r.text;
  }
  EXPECT_EQ(parse_range("100,xyz").end.error(), "invalid digit found in string");
  EXPECT_EQ(parse_i64_field("99999999999999999999").error(), "number too large to fit in target type");
  EXPECT_EQ(parse_i64_field("").error(), "cannot parse integer from empty string");
  EXPECT_FALSE(parse_u64_field("-1").has_value());
  // The largest 64-bit value must still parse, with its plus sign.
  EXPECT_EQ(parse_u64_field("+18446744073709551615").value(), 18446744073709551615ull);
  EXPECT_EQ(parse_f64_field("+2.5").value(), 2.5);
  EXPECT_FALSE(parse_f64_field("2.5s").has_value());
  EXPECT_FALSE(parse_f64_field(" 2.5").has_value());
  EXPECT_EQ(duration_ms_from_seconds(6.006), 6006u);

  // Strict reading names the first field that fails.
  struct Strict {
    std::string line;
    std::optional<SegidxField> fails;
  };
  // Unlike load_segidx, which replaces bad values with defaults, this parser rejects the line.
  // "True" fails here, and when all four fields are bad the timestamp is the one reported.
  for (const auto& s : std::vector<Strict>{{"1,0,6.000,true", std::nullopt},
                                           {"1,0,6.000,True", SegidxField::iframe},
                                           {"1, 0,6.000,true", SegidxField::offset},
                                           {"x,y,z,w", SegidxField::timestamp},
                                           {"1,0,z,true", SegidxField::duration},
                                           {"1,0,6", SegidxField::count},
                                           {"", SegidxField::count}}) {
    auto r = parse_segidx_line(s.line);
    if (!s.fails) {
      EXPECT_TRUE(r.has_value()) << s.line;
    } else {
      ASSERT_FALSE(r.has_value()) << s.line;
      EXPECT_EQ(r.error().field, *s.fails) << s.line;
    }
  }
  // A carriage return before the newline is dropped and a blank line in the middle is kept, while
  // a final newline does not add an empty line.
  EXPECT_EQ(index_lines("a\r\nb\n\nc"), (std::vector<std::string_view>{"a", "b", "", "c"}));
  EXPECT_EQ(index_lines("a\n"), (std::vector<std::string_view>{"a"}));
}

}  // namespace
}  // namespace pelorin::archive::test
