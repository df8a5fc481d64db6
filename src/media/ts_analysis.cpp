/*
 * Walks a segment packet by packet, takes the PMT PID from the PAT, gathers the payloads on that
 * PID and parses them after the walk, then sorts the streams into video, audio and other. The PID
 * has to be known first, so PMT packets ahead of the first readable PAT are passed over. Both
 * table parsers use the same pointer_field and length helpers and answer a bad header with an
 * error text, which the segment walk only logs. Everything gathered lives in locals of one call,
 * so no state carries over between segments.
 */
#include "media/ts_analysis.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

namespace pelorin::media {
namespace {

// Asked before building a hex dump, because the arguments of a debug call are evaluated even when
// the level is off.
bool debug_enabled() { return spdlog::should_log(spdlog::level::debug); }

// Prints at most `max` bytes, or fewer when the span is shorter, so callers need no size check.
// The bytes 0, 176, 13 give "[00, B0, 0D]"; an empty span gives "[]".
std::string hex_dump(std::span<const std::uint8_t> bytes, std::size_t max) {
    std::string out = "[";
    const std::size_t n = std::min(max, bytes.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += ", ";
        out += fmt::format("{:02X}", bytes[i]);
    }
    out += "]";
    return out;
}

std::vector<std::uint16_t> pids_of(const std::vector<TsStreamInfo>& streams) {
    std::vector<std::uint16_t> pids;
    pids.reserve(streams.size());
    for (const auto& s : streams) pids.push_back(s.pid);
    return pids;
}

// Common start of a PSI section: pointer_field, then the section bytes after it.
std::expected<std::span<const std::uint8_t>, std::string> section_after_pointer(
    std::span<const std::uint8_t> payload, std::string_view table) {
    spdlog::debug("{} payload size: {} bytes", table, payload.size());
    if (payload.empty()) return std::unexpected(fmt::format("Empty {} payload", table));
    const std::uint8_t pointer_field = payload[0];
    spdlog::debug("{} pointer_field: {}", table, pointer_field);
    // The field counts the bytes between itself and the section, and the 1 covers the field's own
    // byte: a value of 3 puts the section at payload index 4.
    const std::size_t skip = std::size_t{pointer_field} + 1;
    if (pointer_field != 0) {
        if (skip >= payload.size())
            return std::unexpected(
                fmt::format("Invalid pointer_field in {}: {} >= {}", table, skip, payload.size()));
        spdlog::debug("{}: skipping {} bytes due to pointer_field", table, skip);
    }
    // A payload holding nothing but a zero pointer_field gives an empty span, not an error; the
    // callers' minimum size checks reject it.
    return payload.subspan(std::min(skip, payload.size()));
}

// The length has 12 bits, the top four in the low half of the second byte: 0xB0 0x0D gives 13. It
// counts the bytes after the length field, so the whole section is 3 bytes longer. Callers must
// have checked the section's size first, since this reads up to index 2.
std::uint16_t section_length_of(std::span<const std::uint8_t> section) {
    return static_cast<std::uint16_t>(((section[1] & 0x0F) << 8) | section[2]);
}

}  // namespace

// The size check must stay first, as each later read relies on it. The header 47 50 00 17 gives
// payload_unit_start set, PID 0x1000, adaptation_field_control 1 and continuity_counter 7.
std::expected<TsPacket, std::string> TsPacket::parse(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != kTsPacketSize)
        return std::unexpected(fmt::format("Invalid packet size: {}", bytes.size()));
    if (bytes[0] != kTsSyncByte) return std::unexpected(fmt::format("Invalid sync byte: 0x{:02X}", bytes[0]));
    TsPacket p;
    p.bytes_ = bytes;
    p.transport_error_indicator_ = (bytes[1] & 0x80) != 0;
    p.payload_unit_start_ = (bytes[1] & 0x40) != 0;
    p.pid_ = static_cast<std::uint16_t>(((bytes[1] & 0x1F) << 8) | bytes[2]);
    p.adaptation_field_control_ = static_cast<std::uint8_t>((bytes[3] >> 4) & 0x03);
    p.continuity_counter_ = static_cast<std::uint8_t>(bytes[3] & 0x0F);
    return p;
}

// The returned span points into the caller's segment and is valid only as long as that memory.
// Control value 1 means 184 payload bytes right after the header; 0 and 2 mean there is no
// payload.
std::optional<std::span<const std::uint8_t>> TsPacket::payload() const {
    switch (adaptation_field_control_) {
    case 1:
        return bytes_.subspan(4);
    case 3: {
        // Four header bytes and the adaptation length byte make up the 5. A length of 7 starts the
        // payload at 12; 183 gives 188, the end of the packet, so nothing is left. The check below
        // also keeps larger lengths from reaching past the packet.
        const std::size_t start = 5 + std::size_t{bytes_[4]};
        if (start >= kTsPacketSize) return std::nullopt;
        return bytes_.subspan(start);
    }
    default:
        return std::nullopt;
    }
}

// Here the name only feeds the debug log. Sorting goes by the two predicates below, so a new type
// has to be added in both places.
std::string_view stream_type_name(std::uint8_t stream_type) {
    switch (stream_type) {
    case 0x01: return "MPEG-1 Video";
    case 0x02: return "MPEG-2 Video";
    case 0x03: return "MPEG-1 Audio";
    case 0x04: return "MPEG-2 Audio";
    case 0x0F: return "AAC Audio";
    case 0x1B: return "H.264/AVC";
    case 0x24: return "H.265/HEVC";
    case 0x81: return "AC-3 Audio";
    default: return "Unknown";
    }
}

// These two predicates decide which list a stream ends up in. They share no value, so a stream is
// never both kinds, and a type in neither, such as 0x06, goes to other_streams.
bool is_video_stream_type(std::uint8_t t) { return t == 0x01 || t == 0x02 || t == 0x1B || t == 0x24; }
bool is_audio_stream_type(std::uint8_t t) { return t == 0x03 || t == 0x04 || t == 0x0F || t == 0x81; }

std::expected<std::uint16_t, std::string> parse_pat(std::span<const std::uint8_t> payload) {
    auto section_or = section_after_pointer(payload, "PAT");
    if (!section_or) return std::unexpected(std::move(section_or.error()));
    const auto section = *section_or;
    const std::size_t available = section.size();
    // Eight bytes are the fixed part ahead of the first program entry; having them makes the fixed
    // index reads below valid.
    if (available < 8) return std::unexpected(fmt::format("PAT too short after pointer_field: {} bytes", available));
    if (debug_enabled()) spdlog::debug("PAT section data (first 16 bytes): {}", hex_dump(section, 16));

    if (section[0] != 0x00)
        return std::unexpected(fmt::format("Invalid PAT table_id: 0x{:02X} (expected 0x00)", section[0]));
    if ((section[1] & 0x80) == 0) return std::unexpected(std::string("PAT must have section_syntax_indicator set"));
    const std::size_t section_length = section_length_of(section);
    spdlog::debug("PAT section_length: {}", section_length);
    if (section_length < 9) return std::unexpected(fmt::format("PAT section_length too small: {}", section_length));
    // A table marked as not current describes a later state of the stream, so its PIDs must not be
    // used yet.
    if ((section[5] & 0x01) == 0)
        return std::unexpected(std::string("PAT current_next_indicator is 0 (table is not current)"));

    const std::size_t programs_start = 8;
    // The whole section is section_length + 3 bytes, and taking off 4 for the CRC leaves
    // section_length - 1. With a length of 13 the entries run from 8 to 12, room for one program.
    const std::size_t programs_end = section_length - 1;  // section end less the CRC_32
    spdlog::debug("PAT section calculation: total_section_data={}, programs_start={}, programs_end={}",
                  section_length + 3, programs_start, programs_end);
    if (programs_end <= programs_start)
        return std::unexpected(
            fmt::format("No space for programs in PAT: start={}, end={}", programs_start, programs_end));
    if (available < programs_end)
        spdlog::debug("⚠️ Incomplete PAT data: have {} bytes, need {} bytes", available, programs_end);
    // A section cut short is still searched as far as its bytes go, and the loop condition leaves
    // out an entry that is not complete.
    const std::size_t end = std::min(programs_end, available);
    spdlog::debug("PAT programs data range: {} to {} (available: {})", programs_start, end, available);

    std::size_t i = 0;
    for (std::size_t off = programs_start; off + 4 <= end;) {
        const auto program_number = static_cast<std::uint16_t>((section[off] << 8) | section[off + 1]);
        const auto pid = static_cast<std::uint16_t>(((section[off + 2] & 0x1F) << 8) | section[off + 3]);
        spdlog::debug("PAT entry {}: program_number=0x{:04X}, PID=0x{:04X}", i, program_number, pid);
        // Program number 0 points to the network information table, not to a PMT. The first other
        // entry wins and later programs are not looked at.
        if (program_number != 0) {
            spdlog::debug("✅ Found program 0x{:04X} with PMT PID 0x{:04X}", program_number, pid);
            return pid;
        }
        spdlog::debug("Skipping NIT entry (program_number=0x0000)");
        off += 4;
        // Gives up after 51 skipped entries.
        if (++i > 50) break;
    }
    spdlog::debug("❌ No valid programs found in PAT (parsed {} entries)", i);
    return std::unexpected(std::string("No valid programs found in PAT"));
}

// Follows the same checks as parse_pat, but a valid header without room for streams is a success
// with an empty list, whereas a PAT without a program is an error.
std::expected<std::vector<TsStreamInfo>, std::string> parse_pmt(std::span<const std::uint8_t> payload) {
    auto section_or = section_after_pointer(payload, "PMT");
    if (!section_or) return std::unexpected(std::move(section_or.error()));
    const auto section = *section_or;
    const std::size_t available = section.size();
    if (available < 12) return std::unexpected(fmt::format("PMT too short after pointer_field: {} bytes", available));
    if (debug_enabled()) spdlog::debug("PMT section data (first 16 bytes): {}", hex_dump(section, 16));

    if (section[0] != 0x02)
        return std::unexpected(fmt::format("Invalid PMT table_id: 0x{:02X} (expected 0x02)", section[0]));
    if ((section[1] & 0x80) == 0) return std::unexpected(std::string("PMT must have section_syntax_indicator set"));
    const std::size_t section_length = section_length_of(section);
    spdlog::debug("PMT section_length: {}", section_length);
    if (section_length < 13) return std::unexpected(fmt::format("PMT section_length too small: {}", section_length));
    if ((section[5] & 0x01) == 0)
        return std::unexpected(std::string("PMT current_next_indicator is 0 (table is not current)"));

    const std::size_t program_info_length = ((section[10] & 0x0F) << 8) | section[11];
    spdlog::debug("PMT program_info_length: {}", program_info_length);
    // The program's own descriptors lie between the 12 fixed bytes and the first stream: a length
    // of 6 makes the streams start at 18. A length that points past the section is caught by the
    // comparison with streams_end.
    const std::size_t streams_start = 12 + program_info_length;
    const std::size_t streams_end = section_length - 1;  // section end less the CRC_32
    spdlog::debug("PMT section calculation: total_section_data={}, streams_start={}, streams_end={}",
                  section_length + 3, streams_start, streams_end);
    std::vector<TsStreamInfo> streams;
    if (streams_start >= streams_end) {
        spdlog::debug("⚠️ No space for streams in PMT (streams_start={}, streams_end={})", streams_start, streams_end);
        return streams;
    }
    // When the data is cut short, streams_start may lie beyond this end; the loop then does not
    // run and the list stays empty.
    const std::size_t end = std::min(streams_end, available);
    spdlog::debug("PMT streams data range: {} to {} (available: {})", streams_start, end, available);

    std::size_t i = 0;
    for (std::size_t off = streams_start; off + 5 <= end;) {
        const std::uint8_t stream_type = section[off];
        const auto pid = static_cast<std::uint16_t>(((section[off + 1] & 0x1F) << 8) | section[off + 2]);
        const std::size_t es_info_length = ((section[off + 3] & 0x0F) << 8) | section[off + 4];
        TsStreamInfo info{.pid = pid,
                          .stream_type = stream_type,
                          .is_video = is_video_stream_type(stream_type),
                          .is_audio = is_audio_stream_type(stream_type),
                          .track_index = 0};
        spdlog::debug("PMT stream {}: type=0x{:02X} ({}), PID=0x{:04X}, video={}, audio={}, es_info_length={}", i,
                      stream_type, stream_type_name(stream_type), pid, info.is_video, info.is_audio, es_info_length);
        streams.push_back(info);
        // Counted after the push, so the 101st entry is kept and then ends the loop.
        if (++i > 100) {
            spdlog::warn("Too many streams in PMT, stopping at {}", i);
            break;
        }
        // An entry is 5 fixed bytes plus its descriptors, so an es_info_length of 10 moves on by
        // 15. Even a length of 0 moves on by 5, which guarantees the loop ends.
        off += 5 + es_info_length;
    }
    spdlog::debug("✅ Parsed {} streams from PMT", streams.size());
    return streams;
}

TsAnalysis analyze_ts_segment(std::span<const std::uint8_t> data) {
    spdlog::debug("Segment size: {} bytes", data.size());
    TsAnalysis analysis;
    // Payloads of each PID that was the PMT PID when they arrived, in packet order.
    std::map<std::uint16_t, std::vector<std::uint8_t>> pmt_buffers;

    // The steps are fixed from the start of the data, with no search for the next sync byte: a bad
    // packet costs one step, and a tail shorter than a packet is ignored.
    for (std::size_t offset = 0; offset + kTsPacketSize <= data.size(); offset += kTsPacketSize) {
        auto packet = TsPacket::parse(data.subspan(offset, kTsPacketSize));
        if (!packet) {
            spdlog::debug("⚠️ Failed to parse packet at offset {}: {}", offset, packet.error());
            continue;
        }
        if (packet->transport_error_indicator()) {
            spdlog::debug("⚠️ Transport error in packet at offset {}", offset);
            continue;
        }
        const std::uint16_t pid = packet->pid();
        if (pid == 0x0000) {
            const auto payload = packet->payload();
            if (!payload) continue;
            spdlog::debug("🔍 PAT packet found, payload_unit_start={}, payload_size={}", packet->payload_unit_start(),
                          payload->size());
            // Only a packet that starts a section has the pointer_field in front; a continuation
            // would be misread. The PAT is therefore parsed from a single packet.
            if (!packet->payload_unit_start()) continue;
            if (debug_enabled()) spdlog::debug("🔍 PAT payload first 16 bytes: {}", hex_dump(*payload, 16));
            // A later readable PAT replaces the PID found before, while one that fails to parse
            // leaves it as it was.
            if (auto pmt_pid = parse_pat(*payload)) {
                analysis.pmt_pid = *pmt_pid;
                spdlog::debug("📺 Found PMT PID: 0x{:04X}", *pmt_pid);
            } else {
                spdlog::debug("❌ Failed to parse PAT");
            }
        } else if (analysis.pmt_pid && pid == *analysis.pmt_pid) {
            const auto payload = packet->payload();
            if (!payload) continue;
            spdlog::debug("🔍 PMT packet found (PID 0x{:04X}), payload_unit_start={}, payload_size={}", pid,
                          packet->payload_unit_start(), payload->size());
            // A PMT may span several packets, so payloads are joined before parsing. Repeats of
            // the table land behind the first section, whose section_length keeps them from being
            // read.
            auto& buffer = pmt_buffers[pid];
            buffer.insert(buffer.end(), payload->begin(), payload->end());
        }
    }

    if (!analysis.pmt_pid) return analysis;
    // Only the PID named last counts. If no payload arrived on it after that, the result has the
    // PID but no streams.
    const auto buffer = pmt_buffers.find(*analysis.pmt_pid);
    if (buffer == pmt_buffers.end()) return analysis;
    auto streams = parse_pmt(buffer->second);
    if (!streams) {
        spdlog::warn("❌ Failed to parse PMT: {}", streams.error());
        return analysis;
    }
    // The list's size before the push is the next free index: H.264, AAC and AC-3 in this order
    // get video 0, audio 0 and audio 1.
    for (auto& s : *streams) {
        if (s.is_video) {
            s.track_index = analysis.video_streams.size();
            analysis.video_streams.push_back(s);
        } else if (s.is_audio) {
            s.track_index = analysis.audio_streams.size();
            analysis.audio_streams.push_back(s);
        } else {
            analysis.other_streams.push_back(s);
        }
    }
    spdlog::debug("📺 Found {} video streams: [{}]", analysis.video_streams.size(),
                  fmt::join(pids_of(analysis.video_streams), ", "));
    spdlog::debug("🎵 Found {} audio streams: [{}]", analysis.audio_streams.size(),
                  fmt::join(pids_of(analysis.audio_streams), ", "));
    return analysis;
}

// The doubled braces are the format library's way to print single ones; PID and type come out in
// decimal, unlike the hex of the parser logs.
std::string debug_text(const TsStreamInfo& s) {
    return fmt::format("StreamInfo {{ pid: {}, stream_type: {}, is_video: {}, is_audio: {}, track_index: {} }}", s.pid,
                       s.stream_type, s.is_video, s.is_audio, s.track_index);
}

// Renders each list through the single-stream overload above, so a change to that text shows up
// here too.
std::string debug_text(const TsAnalysis& a) {
    auto list = [](const std::vector<TsStreamInfo>& v) {
        std::string out = "[";
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) out += ", ";
            out += debug_text(v[i]);
        }
        return out + "]";
    };
    const std::string pmt = a.pmt_pid ? fmt::format("Some({})", *a.pmt_pid) : std::string("None");
    return fmt::format("TsAnalysis {{ pmt_pid: {}, video_streams: {}, audio_streams: {}, other_streams: {} }}", pmt,
                       list(a.video_streams), list(a.audio_streams), list(a.other_streams));
}

}  // namespace pelorin::media
