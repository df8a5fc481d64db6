// An hour's index files as the server finds them on its disk after a crash: .segidx
// and .cidx read through the file readers, the recorder's append to a .cidx it finds,
// and the .idx range text. The first byte picks the file.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "archive/chunk_index.hpp"
#include "common.hpp"

using namespace pelorin;

namespace {

// One file per process, in memory where the machine has a tmpfs.
const std::filesystem::path& scratch() {
  static const std::filesystem::path p = [] {
    std::filesystem::path dir = std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    return dir / ("pelorin-fuzz-" + std::to_string(::getpid()) + "-07.cidx");
  }();
  return p;
}

void put_file(std::span<const std::uint8_t> bytes) {
  const int fd = ::open(scratch().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FUZZ_CHECK(fd >= 0);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    FUZZ_CHECK(n > 0);
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logs();
  const auto in = fuzz::split_selector(data, size);
  switch (in.selector % 4) {
    case 0: {
      put_file(in.bytes);
      auto index = archive::load_segidx(scratch(), 7, "2024/03/05");
      for (auto line : archive::index_lines(in.text)) (void)archive::parse_segidx_line(line);
      if (!index) {
        // Only text that is not UTF-8 is refused.
        FUZZ_CHECK(index.error().starts_with("Failed to read segidx"));
        break;
      }
      FUZZ_CHECK(index->entry_count == index->entries.size());
      FUZZ_CHECK(index->entries.size() <= in.text.size() / 4 + 1);
      auto known = archive::load_segidx(scratch(), 7, "2024/03/05", std::uint64_t{1} << 20);
      FUZZ_CHECK(known && known->entries.size() == index->entries.size());
      break;
    }
    case 1: {
      put_file(in.bytes);
      auto index = archive::read_chunk_index_file(scratch(), 7, "2024/03/05");
      if (index) {
        FUZZ_CHECK(index->entries.size() <= (in.bytes.size() - archive::kCidxHeaderSize) / archive::kCidxEntrySize);
        // What reads writes out to the same records.
        const std::string bytes = archive::encode_chunk_index(*index);
        put_file(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        auto again = archive::read_chunk_index_file(scratch(), 7, "2024/03/05");
        FUZZ_CHECK(again && again->entries == index->entries);
      }
      break;
    }
    case 2: {
      // The recorder appends to whatever it finds; the file then reads as before or
      // with the one new entry last.
      put_file(in.bytes);
      const auto before = archive::read_chunk_index_file(scratch(), 7, "2024/03/05");
      archive::ChunkIndexEntry entry;
      entry.timestamp = 1'700'000'000;
      entry.offset = 4096;
      entry.size = 188 * 10;
      entry.duration_ms = 5000;
      entry.iframe = 1;
      if (archive::append_chunk_index_entry(scratch(), entry)) {
        const auto after = archive::read_chunk_index_file(scratch(), 7, "2024/03/05");
        if (before) {
          FUZZ_CHECK(after.has_value());
          FUZZ_CHECK(after->entries.size() == before->entries.size() + 1 || after->entries == before->entries);
          if (after->entries.size() == before->entries.size() + 1) FUZZ_CHECK(after->entries.back() == entry);
        }
      }
      break;
    }
    case 3: {
      const auto range = archive::parse_range(in.text);
      FUZZ_CHECK(range.fields >= 1);
      if (range.two_numbers()) {
        const auto back = archive::parse_range(archive::format_range(*range.start, *range.end));
        FUZZ_CHECK(back.two_numbers() && *back.start == *range.start && *back.end == *range.end);
      }
      (void)archive::parse_i64_field(in.text);
      (void)archive::parse_u64_field(in.text);
      (void)archive::parse_f64_field(in.text);
      (void)archive::hour_from_index_file_name(std::string(in.text) + ".segidx");
      break;
    }
  }
  return 0;
}
