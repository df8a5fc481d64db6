/*
 * Cuts a TS segment down to the tracks a viewer asked for. segment_body decides whether filtering
 * is needed at all; filter_ts_segment then turns track numbers into PIDs through the segment's
 * analysis and copies the matching packets into a new buffer. The cached segment is only read, so
 * other viewers still get its full contents.
 */
#include "viewer/hls_segment.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "media/ts_analysis.hpp"
#include "viewer/hls_playlist.hpp"

namespace pelorin::viewer {

std::expected<std::vector<std::uint8_t>, std::string> filter_ts_segment(std::span<const std::uint8_t> data,
                                                                        const config::TrackFilter& filter) {
    spdlog::debug("🎬 === FILTERING TS SEGMENT ===");
    spdlog::debug("Input size: {} bytes, filter: {}", data.size(), track_filter_text(filter));
    const media::TsAnalysis analysis = media::analyze_ts_segment(data);
    spdlog::debug("Analysis result: {}", analysis);

    // PID 0 carries the program association table, which leads a player to the PMT and from there
    // to the streams. Both are kept whatever tracks were chosen, or the output could not be
    // decoded.
    std::vector<std::uint16_t> pids{0x0000};
    if (analysis.pmt_pid) pids.push_back(*analysis.pmt_pid);
    for (std::uint32_t n : filter.video_tracks) {
        // Track numbers start at 1, so track 1 is element 0. Zero or a number past the end is
        // logged and skipped, and the other tracks still go through.
        if (n >= 1 && n <= analysis.video_streams.size()) {
            auto pid = analysis.video_streams[n - 1].pid;
            spdlog::debug("Including video track {} (PID 0x{:04X})", n, pid);
            pids.push_back(pid);
        } else {
            spdlog::warn("Video track {} not found", n);
        }
    }
    for (std::uint32_t n : filter.audio_tracks) {
        if (n >= 1 && n <= analysis.audio_streams.size()) {
            auto pid = analysis.audio_streams[n - 1].pid;
            spdlog::debug("Including audio track {} (PID 0x{:04X})", n, pid);
            pids.push_back(pid);
        } else {
            spdlog::warn("Audio track {} not found", n);
        }
    }
    std::sort(pids.begin(), pids.end());
    pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
    spdlog::debug("Required PIDs: {{{}}}", fmt::join(pids, ", "));
    spdlog::debug("🔍 Filtering packets by PIDs: {{{}}}", fmt::join(pids, ", "));
    const std::unordered_set<std::uint16_t> keep(pids.begin(), pids.end());

    std::vector<std::uint8_t> out;
    out.reserve(data.size());
    std::uint32_t total = 0;
    std::uint32_t included = 0;
    constexpr std::size_t kPkt = media::kTsPacketSize;
    // Steps in whole packets, and an incomplete one at the end is left out: 400 bytes give packets
    // at 0 and 188, and the last 24 bytes are dropped.
    for (std::size_t off = 0; off + kPkt <= data.size(); off += kPkt) {
        ++total;
        const std::uint8_t* p = data.data() + off;
        if (p[0] != media::kTsSyncByte) {
            spdlog::debug("⚠️ Skipping invalid packet at offset {}: Invalid sync byte: 0x{:02X}", off, p[0]);
            // The scan doesn't search for the next sync byte; it goes on at the next packet
            // boundary.
            continue;
        }
        // The PID is 13 bits wide, and the mask removes the three flag bits above it: bytes 0x41
        // 0x00 give PID 0x0100.
        auto pid = static_cast<std::uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
        if (keep.contains(pid)) {
            out.insert(out.end(), p, p + kPkt);
            ++included;
        }
    }
    spdlog::debug("🔍 Included {}/{} packets", included, total);
    spdlog::debug("✅ Filtered {} -> {} bytes", data.size(), out.size());
    spdlog::debug("🎬 === FILTERING COMPLETE ===");
    return out;
}

SegmentBody segment_body(const config::Segment& segment, const config::TrackFilter* filter) {
    if (!filter) return {segment.data, false};
    spdlog::debug("Applying track filter to segment {}", segment.name);
    // A filter that names no tracks would keep only the tables, so the whole segment is returned,
    // still marked as having had a filter.
    if (filter->video_tracks.empty() && filter->audio_tracks.empty()) return {segment.data, true};
    auto filtered = filter_ts_segment(segment.data.span(), *filter);
    if (!filtered) {
        spdlog::error("Failed to filter segment {}: {}", segment.name, filtered.error());
        // On an error the viewer gets the unfiltered segment, so playback can go on.
        return {segment.data, true};
    }
    spdlog::debug("Successfully filtered segment {}: {} -> {} bytes", segment.name, segment.data.size(),
                  filtered->size());
    return {config::Bytes(std::move(*filtered)), true};
}

}  // namespace pelorin::viewer
