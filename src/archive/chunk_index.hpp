#pragma once
// Reading and writing one hour's index files (paths in archive/layout.hpp):
//
// .segidx  text, one line per segment in archive order, each ended by "\n":
//          {timestamp},{offset},{duration with three decimals},{true|false}
// .idx     text, one line without line end: {first second},{latest second}
// .cidx    binary, little-endian: a 32-byte header ("CIDX", u16 version 1,
//          u32 entry count, i64 first and i64 last timestamp, 6 zero bytes)
//          followed by count 32-byte ChunkIndexEntry records.
//
// The readers are plain synchronous calls; callers that run on the runtime
// put them on the blocking pool.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin::archive {

// One line of a .segidx file.
struct SegmentIndexEntry {
  std::int64_t timestamp = 0;  // recording second
  std::uint64_t offset = 0;    // where the segment's bytes begin in the hour's .dvr
  double duration = 0;         // seconds
  bool iframe = false;
  // A fifth field: the segment is not continuous with the one before (the source's
  // dates jumped). Readers that know four fields pass over it.
  bool discontinuity = false;
  bool operator==(const SegmentIndexEntry&) const = default;
};

// One record of a .cidx file: 32 bytes, the same in memory and on disk.
struct ChunkIndexEntry {
  std::int64_t timestamp = 0;
  std::uint64_t offset = 0;
  std::uint32_t size = 0;  // bytes of the chunk's data
  std::uint32_t duration_ms = 0;
  std::uint8_t iframe = 0;  // readers look at bit 0 only
  std::array<std::uint8_t, 7> reserved{};
  bool has_iframe() const { return (iframe & 1) != 0; }
  bool operator==(const ChunkIndexEntry&) const = default;
};
static_assert(sizeof(ChunkIndexEntry) == 32);

inline constexpr std::size_t kCidxHeaderSize = 32;
inline constexpr std::size_t kCidxEntrySize = 32;

// One hour's index in memory, from either reader.
struct HourChunkIndex {
  std::string date;  // the caller's "YYYY/MM/DD", carried along
  std::vector<ChunkIndexEntry> entries;
  std::int64_t first_timestamp = 0;  // of the first entry; 0 without entries
  std::int64_t last_timestamp = 0;   // of the last entry; 0 without entries
  std::uint64_t total_size = 0;
  std::uint32_t hour = 0;
  std::uint32_t iframe_count = 0;
  std::uint32_t entry_count = 0;
};

// Reads a .segidx into an hour index: lines with fewer than four fields are
// skipped, unreadable fields take defaults (timestamp and offset 0, duration
// 5 s), entries are sorted by timestamp (stable) and each entry's size is the
// distance to the next offset. The last entry's size is `data_length` minus its
// offset when the caller knows the length of the hour's .dvr, else the average
// of the others (at least one TS packet). Error: "Failed to read segidx {}: {}".
std::expected<HourChunkIndex, std::string> load_segidx(const std::filesystem::path& path, std::uint32_t hour,
                                                       std::string date,
                                                       std::optional<std::uint64_t> data_length = std::nullopt);

// Reads a .cidx. Errors: "Failed to read cidx {}: {}", "CIDX file too small",
// "Invalid CIDX magic bytes", "CIDX file truncated: expected {} bytes, got {}".
// Bytes past the last counted entry are ignored.
std::expected<HourChunkIndex, std::string> read_chunk_index_file(const std::filesystem::path& path,
                                                                 std::uint32_t hour, std::string date);

// Rewrites a .cidx whole from `index`. Errors: "Failed to create cidx {}: {}",
// "Failed to write cidx header: {}", "Failed to write cidx entry: {}".
std::expected<void, std::string> write_chunk_index_file(const std::filesystem::path& path,
                                                        const HourChunkIndex& index);

// The recorder's per-segment update: a missing file becomes a 64-byte file with
// this one entry; otherwise the entry goes in at 32 + 32 × count and only then is
// the header's count raised (and its last, and for the first entry its first,
// timestamp set), so a crash in between leaves a file that reads as before. A
// file shorter than its header says is left alone: readers then fall back to the
// .segidx. Errors: "Failed to create cidx: {}", "Failed to read cidx: {}",
// "Failed to write cidx: {}".
std::expected<void, std::string> append_chunk_index_entry(const std::filesystem::path& path,
                                                          const ChunkIndexEntry& entry);

// The 32-byte header and the records, as the file holds them.
std::string encode_chunk_index(const HourChunkIndex& index);

// The hour named by an index file ("07.segidx" -> 7; 0 when the stem is no number).
std::uint32_t hour_from_index_file_name(const std::filesystem::path& path);

// Seconds as whole milliseconds, cut towards zero, saturating (negative and NaN give 0).
std::uint32_t duration_ms_from_seconds(double seconds);

// ---- text fields of .segidx and .idx ----

// Decimal readers with their refusal texts: optional sign ("+" only for the
// unsigned one), digits, nothing else; no white space.
std::expected<std::int64_t, std::string> parse_i64_field(std::string_view text);
std::expected<std::uint64_t, std::string> parse_u64_field(std::string_view text);
std::expected<double, std::string> parse_f64_field(std::string_view text);

// The line trimmed at both ends and split at every ","; the fields are not trimmed.
std::vector<std::string_view> split_index_fields(std::string_view line);

// The lines of a text file: split at "\n", a "\r" ending a line dropped, no line
// after a final "\n".
std::vector<std::string_view> index_lines(std::string_view text);

// "{timestamp},{offset},{duration:.3},{iframe}\n", with ",discontinuity" before the
// line end for a segment marked so.
inline constexpr std::string_view kDiscontinuityField = "discontinuity";
std::string format_segidx_line(std::int64_t timestamp, std::uint64_t offset, double duration, bool iframe,
                               bool discontinuity = false);

// Strict reading of one .segidx line: every field must parse and the fourth be
// exactly "true" or "false". The error names the first field that failed.
enum class SegidxField { count, timestamp, offset, duration, iframe };
struct SegidxLineError {
  SegidxField field;
  std::string reason;  // the parser's text ("" for count)
};
std::expected<SegmentIndexEntry, SegidxLineError> parse_segidx_line(std::string_view line);

// "{start},{end}"
std::string format_range(std::int64_t start, std::int64_t end);

// A .idx text: trimmed and split at ","; `fields` holds their number. With
// exactly two fields, `start` and `end` hold each field's value or its parser's
// refusal text.
struct RangeText {
  std::size_t fields = 0;
  std::expected<std::int64_t, std::string> start = std::unexpected(std::string());
  std::expected<std::int64_t, std::string> end = std::unexpected(std::string());
  bool two_numbers() const { return fields == 2 && start && end; }
};
RangeText parse_range(std::string_view text);

}  // namespace pelorin::archive
