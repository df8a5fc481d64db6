// Source segment bytes as the server demuxes them in memory: the memory reader and
// its seek under libavformat (open, stream information, every packet, a seek back to
// the start and to the middle and the packets after it), and the timing and audio
// analyses built on them. The first byte picks: 0 the reader itself, 1 the timing
// analysis, 2 the audio analysis.
#include <cstdint>
#include <span>

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
}

#include "common.hpp"
#include "media/ffmpeg_input.hpp"
#include "media/segment_analysis.hpp"

using namespace pelorin;

namespace {

// Reads at most `limit` packets; the reader must never hand out more bytes than it holds.
void read_packets(AVFormatContext* ctx, int limit) {
  AVPacket* pkt = av_packet_alloc();
  FUZZ_CHECK(pkt != nullptr);
  for (int i = 0; i < limit && av_read_frame(ctx, pkt) >= 0; ++i) av_packet_unref(pkt);
  av_packet_free(&pkt);
}

void demux(std::span<const std::uint8_t> bytes) {
  auto in = media::SegmentInput::open_memory(bytes);
  if (!in) return;
  AVFormatContext* ctx = in->context();
  FUZZ_CHECK(ctx != nullptr);
  read_packets(ctx, 2000);
  for (unsigned s = 0; s < ctx->nb_streams; ++s) FUZZ_CHECK(ctx->streams[s] != nullptr);
  // Back to the start by bytes and by time, then into the middle.
  if (av_seek_frame(ctx, -1, 0, AVSEEK_FLAG_BYTE | AVSEEK_FLAG_BACKWARD) >= 0) read_packets(ctx, 50);
  if (avformat_seek_file(ctx, -1, INT64_MIN, 0, INT64_MAX, 0) >= 0) read_packets(ctx, 50);
  const auto middle = static_cast<std::int64_t>(bytes.size() / 2);
  if (av_seek_frame(ctx, -1, middle, AVSEEK_FLAG_BYTE | AVSEEK_FLAG_ANY) >= 0) read_packets(ctx, 50);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logs();
  const auto in = fuzz::split_selector(data, size);
  if (size == 0) return 0;
  switch (in.selector % 3) {
    case 0:
      demux(in.bytes);
      break;
    case 1:
      if (auto t = media::analyze_segment_timing(in.bytes, "fuzz.ts")) FUZZ_CHECK(t->first_dts <= t->last_dts || t->corruption || t->has_gaps);
      break;
    default: {
      const auto a = media::analyze_audio_streams(in.bytes, "fuzz.ts");
      FUZZ_CHECK(a.names.size() == static_cast<std::size_t>(a.audio_count));
      break;
    }
  }
  return 0;
}
