/*
 * Cuts a transport stream into segments at accepted key frame packets. feed() aligns the bytes on
 * sync bytes and passes whole packets to process_packet(), which analyses each one, updates its
 * PID's statistics and closes the open segment before storing a key frame packet. Key frame time
 * stamps pass through two continuity records: the shared one in PtsMappings, guarded by its mutex,
 * then the cutter's own copy. The cutter's buffers and the PID map have no lock, so calls that
 * share them must not overlap. After the last feed(), finish() hands out the open segment.
 */
#include "ingest/ts_cutter.hpp"

#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace pelorin::ingest {

std::string_view to_string(PidKind kind) {
  switch (kind) {
    case PidKind::video: return "Video";
    case PidKind::audio: return "Audio";
    case PidKind::unknown: break;
  }
  return "Unknown";
}

std::string_view to_string(AudioCodec codec) {
  switch (codec) {
    case AudioCodec::unknown: return "Unknown";
    case AudioCodec::aac: return "AAC";
    case AudioCodec::none: break;
  }
  return "None";
}

std::string_view to_string(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::unknown: return "Unknown";
    case VideoCodec::h264: return "H.264";
    case VideoCodec::h265: return "H.265";
    case VideoCodec::mpeg2: return "MPEG2";
    case VideoCodec::none: break;
  }
  return "None";
}

PtsMappings& PtsMappings::instance() {
  static PtsMappings mappings;
  return mappings;
}

PtsRecord PtsMappings::load(const std::string& stream) const {
  std::lock_guard lock(mutex_);
  const auto it = records_.find(stream);
  // An unknown stream yields a zeroed record and is not added to the map.
  return it == records_.end() ? PtsRecord{} : it->second;
}

double PtsMappings::correct(const std::string& stream, double pts) {
  std::lock_guard lock(mutex_);
  auto& record = records_[stream];
  // The result is taken before trimming, because trimming may erase the very record that the
  // reference points to.
  const double corrected = pts_continuity(record, pts, std::nullopt, stream);
  trim_locked();
  return corrected;
}

void PtsMappings::trim() {
  std::lock_guard lock(mutex_);
  trim_locked();
}

// The caller must already hold mutex_, which is not recursive. Entries leave from the front of the
// map, in name order.
void PtsMappings::trim_locked() {
  if (records_.size() <= max_entries) return;
  const auto remove = records_.size() - max_entries;
  auto it = records_.begin();
  for (std::size_t i = 0; i < remove; ++i) it = records_.erase(it);
  spdlog::debug("PTS mappings cleanup: removed {} old stream mappings", remove);
}

std::size_t PtsMappings::size() const {
  std::lock_guard lock(mutex_);
  return records_.size();
}

void PtsMappings::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

// A base of 0.0 marks a record not yet used. Later stamps keep the current offset while they
// advance 2.5 to 7.5 seconds past the last result; otherwise the offset is reset so that the
// result is exactly last + 5. With last = 20 and offset = 0, a raw stamp of 3 gives offset 22 and
// result 25; a following 8 gives 30 unchanged.
double pts_continuity(PtsRecord& r, double p, std::optional<double> segment_start, std::string_view stream) {
  if (r.base == 0.0) {
    r.base = p;
    if (segment_start && *segment_start > 0.0) {
      r.offset = *segment_start + ts_nominal_duration - p;
      spdlog::debug("PTS continuity: base={}, offset={}, last={}, result={} for {}", r.base, r.offset, *segment_start,
                    p + r.offset, stream);
    }
  } else if (r.last > 0.0) {
    const double expected = r.last + ts_nominal_duration;
    const double actual = p + r.offset;
    // base is on the raw clock, so a raw stamp below the point where the current offset began also
    // counts as a jump.
    if (r.base > p || std::fabs(actual - expected) > 2.5) {
      spdlog::info("PTS discontinuity detected: raw={}, actual={}, expected={} for {}", p, actual, expected, stream);
      r.offset = expected - p;
      r.base = p;
    }
  }
  const double corrected = p + r.offset;
  if (std::fabs(corrected - p) > 0.001) spdlog::debug("PTS corrected: {} -> {} for {}", p, corrected, stream);
  r.last = corrected;
  return corrected;
}

namespace {

struct NalScan {
  bool any_start_code = false;
  bool sps = false;
  bool pps = false;
};

// Start codes 00 00 01 (a four-byte 00 00 00 01 contains one) followed by a header byte.
NalScan scan_nal_units(const std::uint8_t* data, std::size_t size) {
  NalScan scan;
  // Index 2 is the earliest place for the 01 of a start code, which keeps data[i - 2] in range.
  std::size_t i = 2;
  while (i + 1 < size) {
    // The last byte is left out of the search so that the header byte at i + 1 can be read.
    const void* hit = std::memchr(data + i, 0x01, size - 1 - i);
    if (!hit) break;
    i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - data);
    if (data[i - 1] == 0 && data[i - 2] == 0) {
      scan.any_start_code = true;
      // The low five bits hold the H.264 unit type: 0x67 gives 7 (SPS) and 0x68 gives 8 (PPS).
      const auto type = data[i + 1] & 0x1F;
      if (type == 7) scan.sps = true;
      else if (type == 8) scan.pps = true;
    }
    ++i;
  }
  return scan;
}

// Both forms need one more byte after the code, so a code that ends the payload does not count.
bool start_code_at(const std::uint8_t* d, std::size_t size, std::size_t pos) {
  if (pos + 4 <= size && d[pos] == 0 && d[pos + 1] == 0 && d[pos + 2] == 1) return true;
  return pos + 5 <= size && d[pos] == 0 && d[pos + 1] == 0 && d[pos + 2] == 0 && d[pos + 3] == 1;
}

}  // namespace

// The early returns leave analysed false but the PID set, so process_packet() can still count the
// packet.
PacketInfo analyse_packet(std::span<const std::uint8_t, ts_packet_size> p, std::string_view stream) {
  PacketInfo info;
  info.pid = static_cast<std::uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
  const bool unit_start = (p[1] & 0x40) != 0;
  std::size_t offset = 4;
  if (p[3] & 0x20) {
    // Byte 4 is the adaptation field's length, not counting itself: a length of 7 puts the payload
    // at 12, and 183 would put it at 188, leaving none.
    offset = 5 + p[4];
    if (p[4] >= 183) {
      spdlog::debug("Payload offset {} exceeds packet length {} for {}", offset, ts_packet_size, stream);
      return info;
    }
  }
  if (!(p[3] & 0x10)) {
    spdlog::debug("No payload in packet for {}", stream);
    return info;
  }
  info.analysed = true;
  const std::uint8_t* pl = p.data() + offset;
  const std::size_t n = ts_packet_size - offset;

  bool video_pes = false;
  bool audio_pes = false;
  bool has_pts = false;
  std::size_t es_start = 0;
  if (unit_start && n >= 4 && pl[0] == 0 && pl[1] == 0 && pl[2] == 1) {
    const auto sid = pl[3];
    video_pes = (sid & 0xF0) == 0xE0;
    audio_pes = (sid & 0xE0) == 0xC0;
    if ((video_pes || audio_pes) && n >= 9) {
      es_start = 9 + static_cast<std::size_t>(pl[8]);
      // Needs the five time stamp bytes, the PTS flag and a PES header that ends within this
      // packet.
      if (n >= 14 && (pl[7] & 0x80) && es_start <= n) {
        // Joins the 33 bits of the 90 kHz stamp and drops the marker bits. Bytes 21 00 05 BF 21
        // give 65536 + 24448 + 16 = 90000, which is 1.0 second.
        const std::uint64_t pts = (static_cast<std::uint64_t>(pl[9] & 0x0E) << 29) |
                                  (static_cast<std::uint64_t>(pl[10]) << 22) |
                                  (static_cast<std::uint64_t>(pl[11] & 0xFE) << 14) |
                                  (static_cast<std::uint64_t>(pl[12]) << 7) | (static_cast<std::uint64_t>(pl[13]) >> 1);
        info.pts = static_cast<double>(pts) / 90000.0;
        has_pts = true;
      }
    }
  }
  if (audio_pes && has_pts && es_start < n && pl[es_start] >= 0xF0) info.audio = true;

  if (video_pes && has_pts) {
    info.video = start_code_at(pl, n, es_start);
  }
  // Starts past the PES header where possible, because its own start code would be read as a unit:
  // stream id 0xE7 masks to 7 and would pass for an SPS.
  const std::size_t scan_from = video_pes && es_start <= n ? es_start : 0;
  const auto scan = scan_nal_units(pl + scan_from, n - scan_from);
  if (!(video_pes && has_pts)) {
    // Every other packet: any start code in the payload counts, a PES header's own included.
    info.video = scan_from == 0 ? scan.any_start_code : scan_nal_units(pl, n).any_start_code;
  }
  // Both parameter sets must lie in this one packet; the scan does not look for a picture slice.
  info.keyframe_candidate = scan.sps && scan.pps;
  return info;
}

// pid_stats and mappings are held by reference and must outlive the cutter. own_ is a copy, so
// later updates of the shared record do not reach it.
TsCutter::TsCutter(std::string stream, PidStatsMap& pid_stats, PtsMappings& mappings, Clock::time_point now)
    : stream_(std::move(stream)), pid_stats_(pid_stats), mappings_(mappings), segment_start_time_(now) {
  input_.reserve(ts_input_capacity);
  segment_.reserve(ts_segment_capacity);
  own_ = mappings_.load(stream_);
}

double TsCutter::snap(double duration) const {
  return std::fabs(duration - ts_nominal_duration) <= 0.1 ? ts_nominal_duration : duration;
}

// Moves the bytes out and resets the state to waiting for a key frame. On a key frame cut,
// process_packet() marks the new segment as started straight afterwards.
CutSegment TsCutter::take_segment(double duration, Clock::time_point now) {
  CutSegment cut;
  cut.data = std::move(segment_);
  cut.packets = segment_packets_;
  cut.duration = duration;
  last_segment_size_ = cut.data.size();
  segment_ = {};
  // Room for a segment like the last one, so a steady stream seldom reallocates.
  segment_.reserve(std::clamp(last_segment_size_ + last_segment_size_ / 8, ts_segment_capacity, ts_forced_cut_bytes));
  segment_packets_ = 0;
  segment_started_ = false;
  waiting_for_keyframe_ = true;
  segment_start_time_ = now;
  ++segments_cut_;
  return cut;
}

void TsCutter::process_packet(std::span<const std::uint8_t, ts_packet_size> p, std::vector<CutSegment>& out,
                              Clock::time_point now) {
  auto info = analyse_packet(p, stream_);
  bool keyframe = false;
  if (info.analysed && info.keyframe_candidate) {
    auto& stats = pid_stats_[info.pid];
    bool accepted = true;
    // Gaps under 0.5 seconds, negative ones included, are refused. The fourth in a row is refused
    // too but becomes the new reference, so a clock that restarts recovers: after 1000, stamps 2,
    // 4, 6 and 8 are ignored and 10 is accepted.
    if (stats.last_keyframe_raw_pts && info.pts - *stats.last_keyframe_raw_pts < 0.5) {
      accepted = false;
      const double gap = info.pts - *stats.last_keyframe_raw_pts;
      stats.short_intervals += 1;
      if (stats.short_intervals > 3) {
        spdlog::debug("Too many short I-frame intervals, resetting for {}", stream_);
        stats.short_intervals = 0;
        stats.last_keyframe_raw_pts = info.pts;
        stats.last_keyframe_pts = info.pts;
      } else {
        spdlog::debug("Short I-frame interval ({:.3f}s) ignored for {}", gap, stream_);
      }
    } else {
      stats.short_intervals = 0;
      stats.last_keyframe_raw_pts = info.pts;
      stats.last_keyframe_pts = info.pts;
    }
    if (accepted && info.pts > 0.0) info.pts = mappings_.correct(stream_, info.pts);
    keyframe = accepted && info.video;
  }
  ++packets_processed_;

  // Reached by unanalysed packets as well, so the count covers every packet of the PID.
  auto& stats = pid_stats_[info.pid];
  stats.packets += 1;
  if (keyframe) {
    stats.has_keyframes = true;
  } else {
    if (info.video) {
      stats.kind = PidKind::video;
      stats.video_codec = VideoCodec::h264;
    }
    // Must come after the video test: an audio PES header holds a start code, so info.video is set
    // for it too and audio has to win.
    if (info.audio) {
      stats.kind = PidKind::audio;
      stats.audio_codec = AudioCodec::aac;
    }
  }

  if (keyframe) {
    if (info.pts > 0.0) info.pts = pts_continuity(own_, info.pts, segment_start_pts_, stream_);
    stats.last_keyframe_pts = info.pts;
    // Nothing is cut while waiting for a key frame; packets gathered before it stay at the front
    // of the segment it starts.
    if (!waiting_for_keyframe_ && segment_packets_ > 0 && segment_start_pts_) {
      double duration = info.pts - *segment_start_pts_;
      // Time stamps that stand still or run backwards give no usable length, so the clock decides.
      if (duration < 0.1) {
        spdlog::warn("Segment duration too short ({:.3f}s) for {}, using elapsed time", duration, stream_);
        duration = std::chrono::duration<double>(now - segment_start_time_).count();
      }
      duration = snap(duration);
      spdlog::debug("New I-frame detected, finishing segment for {} with duration {:.3f}s", stream_, duration);
      out.push_back(take_segment(duration, now));
    }
    spdlog::info("Starting new segment with I-frame for {} at PTS {}", stream_, info.pts);
    segment_started_ = true;
    waiting_for_keyframe_ = false;
    segment_start_pts_ = info.pts;
    segment_start_time_ = now;
    if (segments_cut_ == 0) spdlog::debug("Creating first segment with I-frame for {} at PTS {}", stream_, info.pts);
  }

  // Appended after any cut, so the key frame packet opens the new segment instead of ending the
  // old one.
  segment_.insert(segment_.end(), p.begin(), p.end());
  ++segment_packets_;

  // First true at packet 167,326, with 31,457,288 bytes. A started segment is handed out with its
  // elapsed time; bytes that no key frame has started are dropped.
  if (segment_.size() > ts_forced_cut_bytes) {
    spdlog::warn("Segment buffer exceeded maximum size ({} bytes) for {}, forcing segment creation", segment_.size(),
                 stream_);
    if (segment_packets_ > 0 && segment_started_) {
      const double elapsed = std::chrono::duration<double>(now - segment_start_time_).count();
      out.push_back(take_segment(snap(elapsed), now));
    } else {
      segment_ = {};
      segment_.reserve(ts_segment_capacity);
      segment_packets_ = 0;
      segment_started_ = false;
      waiting_for_keyframe_ = true;
    }
  }
}

void TsCutter::feed(std::span<const std::uint8_t> chunk, std::vector<CutSegment>& out, Clock::time_point now) {
  // With nothing left over, packets are read straight from the chunk; only a tail that
  // is not a whole packet is kept for the next one.
  std::span<const std::uint8_t> data;
  // In direct mode data views the caller's chunk, otherwise input_, so input_ must not change
  // until the loop is done.
  const bool direct = input_pos_ == input_.size();
  if (direct) {
    input_.clear();
    input_pos_ = 0;
    data = chunk;
  } else {
    input_.insert(input_.end(), chunk.begin(), chunk.end());
    data = std::span<const std::uint8_t>(input_).subspan(input_pos_);
  }

  std::size_t pos = 0;
  while (data.size() - pos >= ts_packet_size) {
    if (data[pos] != ts_sync_byte) {
      // The search begins one byte further on, so every skip makes progress.
      const void* hit = std::memchr(data.data() + pos + 1, ts_sync_byte, data.size() - pos - 1);
      if (!hit) {
        spdlog::debug("No SYNC_BYTE found in buffer for {}, clearing buffer", stream_);
        pos = data.size();
        break;
      }
      const auto k = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - (data.data() + pos));
      spdlog::debug("Skipping {} bytes to next SYNC_BYTE for {}", k, stream_);
      pos += k;
      continue;
    }
    process_packet(data.subspan(pos).first<ts_packet_size>(), out, now);
    pos += ts_packet_size;
  }

  // A 500-byte chunk that starts on a packet gives two packets and leaves 124 bytes for the next
  // call.
  const auto rest = data.subspan(pos);
  if (direct) {
    input_.assign(rest.begin(), rest.end());
    input_pos_ = 0;
  } else {
    input_pos_ += pos;
    input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(input_pos_));
    input_pos_ = 0;
  }
  // Erasing does not lower a vector's capacity, so the memory is given back by moving the tail
  // into a new one.
  if (input_.capacity() > ts_input_shrink_above) {
    spdlog::debug("Resizing input buffer for {}: capacity {} -> {}", stream_, input_.capacity(), ts_input_capacity);
    std::vector<std::uint8_t> fresh;
    fresh.reserve(std::max(ts_input_capacity, input_.size()));
    fresh.assign(input_.begin(), input_.end());
    input_ = std::move(fresh);
  }
}

std::optional<CutSegment> TsCutter::finish(Clock::time_point now) {
  // Packets that no key frame has started are not returned.
  if (segment_packets_ == 0 || !segment_started_) return std::nullopt;
  const double elapsed = std::chrono::duration<double>(now - segment_start_time_).count();
  return take_segment(snap(elapsed), now);
}

}  // namespace pelorin::ingest
