// One segment cut out of an hour of the archive, with the hour's files written as
// someone who can write the archive folder would: the .idx range, the .segidx
// lines and the .dvr data (also far larger than what it holds, or not a file at
// all). Layout of the input:
//   byte 0     flags: 1 unlocked read, 2 data file extended (sparse), 4 data on the
//              second root, 8 data "file" is a folder
//   byte 1     ordinal (mod 4)
//   bytes 2-3  second of the request from the hour's start (mod 4000, so also past it)
//   bytes 4-5  length of the .idx text, bytes 6-7 length of the .segidx text
//   bytes 8-11 extended size in 4 KiB units
//   then the .idx text, the .segidx text, and the rest is the .dvr data.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "archive/chunk_index.hpp"
#include "archive/extract.hpp"
#include "archive/layout.hpp"
#include "archive/segment_names.hpp"
#include "common.hpp"

using namespace pelorin;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kHourStart = 1'767'261'600;  // 2026-01-01T10:00:00Z

const fs::path& scratch() {
  static const fs::path p = [] {
    fs::path dir = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    return dir / ("pelorin-fuzz-dvr-" + std::to_string(::getpid()));
  }();
  static const bool cleaned = [] {
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(scratch(), ec);
    });
    return true;
  }();
  (void)cleaned;
  return p;
}

void put_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FUZZ_CHECK(fd >= 0);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    FUZZ_CHECK(n > 0);
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

std::uint32_t le(const std::uint8_t* p, int n) {
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logs();
  if (size < 12) return 0;
  const std::uint8_t flags = data[0];
  const std::uint32_t ordinal = data[1] % 4;
  const std::int64_t start = kHourStart + le(data + 2, 2) % 4000;
  std::size_t idx_len = le(data + 4, 2), segidx_len = le(data + 6, 2);
  const std::uint64_t extended = std::uint64_t{le(data + 8, 4)} * 4096;
  std::string_view rest(reinterpret_cast<const char*>(data + 12), size - 12);
  idx_len = std::min(idx_len, rest.size());
  const std::string_view idx = rest.substr(0, idx_len);
  rest.remove_prefix(idx_len);
  segidx_len = std::min(segidx_len, rest.size());
  const std::string_view segidx = rest.substr(0, segidx_len);
  rest.remove_prefix(segidx_len);
  const std::string_view dvr = rest;

  // A new channel name each run: the .segidx cache keys on the path, size and time.
  static std::uint64_t run = 0;
  const std::string stream = "fz" + std::to_string(run++);
  archive::ArchiveSetup setup;
  setup.stream_name = stream;
  setup.archive_paths = {(scratch() / "a0").string(), (scratch() / "a1").string()};
  setup.index_root = scratch() / "idx";
  setup.services.clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kHourStart + 1800)); };

  const auto hour = archive::hour_stamp(kHourStart).value();
  const auto files = archive::hour_files(setup.archive_paths[0], setup.index_root, stream, hour).value();
  const auto second = archive::hour_files(setup.archive_paths[1], setup.index_root, stream, hour).value();
  put_file(files.idx, idx);
  put_file(files.segidx, segidx);
  const fs::path dvr_path = (flags & 4) ? second.dvr : files.dvr;
  if (flags & 8) {
    fs::create_directories(dvr_path);
  } else {
    put_file(dvr_path, dvr);
    if ((flags & 2) && extended > dvr.size()) (void)::truncate(dvr_path.c_str(), static_cast<off_t>(extended));
  }

  auto got = archive::extract_dvr_segment_now(setup, start, ordinal, (flags & 1) != 0);
  if (got) {
    const auto bytes = got->data.view();
    FUZZ_CHECK(!bytes.empty());
    FUZZ_CHECK(bytes.size() % archive::kTsPacketSize == 0);
    FUZZ_CHECK(bytes.size() <= std::size_t{200000} * archive::kTsPacketSize);
    for (std::size_t p = 0; p < bytes.size(); p += archive::kTsPacketSize)
      FUZZ_CHECK(static_cast<std::uint8_t>(bytes[p]) == archive::kTsSyncByte);
    FUZZ_CHECK(got->name == archive::build_archive_segment_name(start, ordinal));
    // The bytes are the data file's own, from where one of the index's lines says.
    bool found = false;
    for (auto line : archive::index_lines(segidx)) {
      auto e = archive::parse_segidx_line(line);
      if (e && e->offset <= dvr.size() && bytes.size() <= dvr.size() - e->offset &&
          std::memcmp(dvr.data() + e->offset, bytes.data(), bytes.size()) == 0)
        found = true;
    }
    FUZZ_CHECK(found);
  }
  std::error_code ec;
  for (const auto& root : {fs::path(setup.archive_paths[0]), fs::path(setup.archive_paths[1]), setup.index_root})
    fs::remove_all(root / stream, ec);
  return 0;
}
