// A continuous MPEG-TS byte stream cut into segments, and the sniffing of fetched
// segment bodies. The first two bytes choose how the stream arrives: the chunk size
// and how much time passes between chunks.
#include <chrono>
#include <vector>

#include "common.hpp"
#include "ingest/segment_sniff.hpp"
#include "ingest/ts_cutter.hpp"

using namespace pelorin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logs();
  if (size < 2) return 0;
  const std::size_t chunk = 1 + std::size_t{data[0]} * 97;
  const auto step = std::chrono::milliseconds(std::size_t{data[1]} * 40);
  const std::span<const std::uint8_t> stream(data + 2, size - 2);

  ingest::PidStatsMap stats;
  ingest::PtsMappings mappings;
  auto now = ingest::TsCutter::Clock::time_point(std::chrono::hours(1));
  ingest::TsCutter cutter("fuzz", stats, mappings, now);
  std::vector<ingest::CutSegment> out;
  std::size_t fed = 0;
  for (std::size_t at = 0; at < stream.size(); at += chunk) {
    const auto part = stream.subspan(at, std::min(chunk, stream.size() - at));
    cutter.feed(part, out, now);
    fed += part.size();
    now += step;
    // Only a tail shorter than one packet waits for the next chunk.
    FUZZ_CHECK(cutter.buffered_bytes() < ingest::ts_packet_size);
  }
  if (auto last = cutter.finish(now)) out.push_back(std::move(*last));
  std::size_t cut = 0;
  for (const auto& s : out) {
    FUZZ_CHECK(s.data.size() % ingest::ts_packet_size == 0);
    cut += s.data.size();
    (void)ingest::detect_segment_format(s.data);
    (void)ingest::accept_hls_segment_body(s.data, "http://source.test/x.ts", "fuzz");
  }
  FUZZ_CHECK(cut <= fed);
  FUZZ_CHECK(mappings.size() <= ingest::PtsMappings::max_entries);

  (void)ingest::detect_segment_format(stream);
  (void)ingest::is_text_page(stream);
  (void)ingest::accept_hls_segment_body(stream, "http://source.test/x.ts", "fuzz");
  return 0;
}
