// PAT/PMT analysis of one MPEG-TS segment, and the packet and table readers under it.
#include <string>

#include "common.hpp"
#include "media/ts_analysis.hpp"

using namespace pelorin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logs();
  const std::span<const std::uint8_t> bytes(data, size);
  const auto analysis = media::analyze_ts_segment(bytes);
  const auto streams = analysis.video_streams.size() + analysis.audio_streams.size() + analysis.other_streams.size();
  FUZZ_CHECK(streams <= 101);
  (void)media::debug_text(analysis);

  // The tables straight from the bytes, as one packet's payload would hold them.
  if (auto pat = media::parse_pat(bytes)) (void)*pat;
  if (auto pmt = media::parse_pmt(bytes)) {
    FUZZ_CHECK(pmt->size() <= 101);
    for (const auto& s : *pmt) (void)media::stream_type_name(s.stream_type);
  }
  if (size >= media::kTsPacketSize) {
    if (auto packet = media::TsPacket::parse(bytes.first(media::kTsPacketSize))) {
      if (auto payload = packet->payload()) {
        FUZZ_CHECK(payload->data() >= data && payload->data() + payload->size() <= data + media::kTsPacketSize);
      }
    }
  }
  return 0;
}
