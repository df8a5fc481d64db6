/*
 * Opens a segment from a path or from memory and reduces it to a timing summary or a list of its
 * audio streams. The public overloads differ just in how they open the SegmentInput; timing_of and
 * audio_of take the open result, failed or not, so an open error is logged in one place for both
 * sources. For timing, the DTS and PTS of the chosen video stream's packets are converted to 90
 * kHz ticks and fed to VideoTimeline::add until it returns false or reading ends.
 * VideoTimeline::finish then turns the collected state into a TimingInfo.
 */
#include "media/segment_analysis.hpp"

#include <limits>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "media/ffmpeg_input.hpp"
#include "runtime/saturating.hpp"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/mathematics.h>
}

namespace pelorin::media {
namespace {

// Used for log text only; 450000 ticks print as 5.0 seconds.
double seconds(std::int64_t ticks) { return static_cast<double>(ticks) / 90000.0; }

// Timestamps from damaged containers can be anything.
using runtime::saturating_sub;

// Quotes and escapes each name, because language tags come from the container and may themselves
// hold quotes: the names eng and a"b give ["eng", "a\"b"]. An empty list gives [].
std::string debug_list(const std::vector<std::string>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += '"';
        for (char c : names[i]) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    return out + "]";
}

// Takes the input by value, so the demuxer context stays open for the whole read loop and is
// released on every return. A failed open, a missing video stream and a stream without packets all
// end as nullopt.
std::optional<TimingInfo> timing_of(std::expected<SegmentInput, std::string> input, std::string_view segment_name) {
    if (!input) {
        spdlog::error("Failed to open segment for timing analysis {}: {}", segment_name, input.error());
        return std::nullopt;
    }
    AVFormatContext* ctx = input->context();
    const int video = av_find_best_stream(ctx, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (video < 0) {
        spdlog::warn("No video stream found in segment {} for timing analysis", segment_name);
        return std::nullopt;
    }
    const AVRational time_base = ctx->streams[video]->time_base;
    const AVRational ticks_90k{1, 90000};
    // AV_NOPTS_VALUE has to be caught before rescaling, or it would pass as a huge negative time.
    // With a 1/1000 time base, 40 becomes 3600. av_rescale_q avoids overflow in the intermediate
    // product.
    auto to_90k = [&](std::int64_t ts) -> std::optional<std::int64_t> {
        if (ts == AV_NOPTS_VALUE) return std::nullopt;
        if (time_base.num == 1 && time_base.den == 90000) return ts;
        return av_rescale_q(ts, time_base, ticks_90k);
    };

    VideoTimeline timeline{std::string(segment_name)};
    AVPacket* packet = av_packet_alloc();
    if (!packet) return std::nullopt;
    // Read errors are passed over, but a reader stuck on one must not loop for ever.
    int errors_in_a_row = 0;
    for (;;) {
        const int rc = av_read_frame(ctx, packet);
        if (rc == AVERROR_EOF) break;
        if (rc < 0) {
            // A good read resets the counter, so 64 failures in a row are passed over and the 65th
            // ends the loop. The context may have no pb, hence the null test before asking for end
            // of input.
            if (++errors_in_a_row > 64 || (ctx->pb && avio_feof(ctx->pb))) break;
            continue;
        }
        errors_in_a_row = 0;
        bool more = true;
        // Packets of other streams are read and dropped; they do not count towards the timeline's
        // packet limit.
        if (packet->stream_index == video) more = timeline.add(to_90k(packet->dts), to_90k(packet->pts));
        // The packet's buffer is released for skipped streams too, and before the loop may break,
        // since the same packet object is reused for the next read.
        av_packet_unref(packet);
        if (!more) break;
    }
    av_packet_free(&packet);

    if (timeline.packets() == 0) {
        spdlog::warn("No video packets found in segment {}", segment_name);
        return std::nullopt;
    }
    return timeline.finish();
}

// Works from the stream table of the opened input and reads no packets itself.
AudioStreamAnalysis audio_of(std::expected<SegmentInput, std::string> input, std::string_view segment_name) {
    AudioStreamAnalysis result;
    if (!input) {
        spdlog::warn("Failed to analyze streams for {}: {}", segment_name, input.error());
        return result;
    }
    AVFormatContext* ctx = input->context();
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        const AVStream* st = ctx->streams[i];
        switch (st->codecpar->codec_type) {
        case AVMEDIA_TYPE_VIDEO:
            ++result.video_count;
            spdlog::debug("Found video stream #{} in {}", st->index, segment_name);
            break;
        case AVMEDIA_TYPE_AUDIO: {
            ++result.audio_count;
            const AVDictionaryEntry* lang = av_dict_get(st->metadata, "language", nullptr, 0);
            // The index counts streams of every type, so an untagged audio stream that follows
            // video stream 0 is named audio_1.
            std::string name = lang ? std::string(lang->value) : fmt::format("audio_{}", st->index);
            spdlog::info("Found audio stream #{} ({}) in {}", st->index, name, segment_name);
            result.names.push_back(std::move(name));
            break;
        }
        default:
            break;
        }
    }
    spdlog::info("Stream analysis for {}: {} video, {} audio tracks: {}", segment_name, result.video_count,
                 result.audio_count, debug_list(result.names));
    return result;
}

}  // namespace

// Counts a packet even when it has no timestamps. The 100th packet is still recorded but returns
// false; later calls change nothing.
bool VideoTimeline::add(std::optional<std::int64_t> dts, std::optional<std::int64_t> pts) {
    if (packets_ >= kMaxPackets) return false;
    ++packets_;
    if (dts) {
        if (!first_dts_) {
            spdlog::info("Captured original DTS base for {}: {} ({:.6f}s)", segment_name_, *dts, seconds(*dts));
            first_dts_ = dts;
        } else {
            // last_dts_ is set whenever first_dts_ is, so the dereference holds. Packets without a
            // DTS in between are skipped: the step spans from the last DTS that was present.
            const std::int64_t previous = *last_dts_;
            const std::int64_t step = saturating_sub(*dts, previous);
            // An equal DTS gives step 0 and passes. A backward step sets both flags but does not
            // count as a large step.
            if (step < 0) {
                corruption_ = true;
                has_gaps_ = true;
                spdlog::warn("VIDEO stream DTS corruption detected in {}: {} < {} (gap: {})", segment_name_, *dts,
                             previous, step);
            } else if (step > kLargeStep) {
                spdlog::warn("Large VIDEO DTS gap in {}: {} -> {} (gap: {}, {:.2f}s)", segment_name_, previous, *dts,
                             step, seconds(step));
                ++large_steps_;
                has_gaps_ = true;
                // Nested because the corruption limit lies above the gap limit: a step of 1000000
                // is only a gap, one of 1900000 is a gap and corruption.
                if (step > kCorruptStep) {
                    corruption_ = true;
                    spdlog::warn("VIDEO stream corruption: gap too large in {}", segment_name_);
                }
            }
        }
        // Moves on even after a backward step, so the sequence 100, 50, 60 is reported once, not
        // again at 60.
        last_dts_ = dts;
    }
    if (pts && !first_pts_) first_pts_ = pts;
    last_pts_ = pts;
    return packets_ < kMaxPackets;
}

std::optional<TimingInfo> VideoTimeline::finish() const {
    if (packets_ == 0) return std::nullopt;
    TimingInfo t;
    t.segment_name = segment_name_;
    t.corruption = corruption_;
    t.has_gaps = has_gaps_;
    // The integer division sets the threshold: 100 packets need 11 large steps, while fewer than
    // 10 packets need just one.
    if (packets_ / 10 < large_steps_) {
        t.corruption = true;
        spdlog::warn("High gap ratio in {}: {}/{} packets have large gaps", segment_name_, large_steps_, packets_);
    }
    // The order matters, as later fallbacks use fields filled above them. Without any DTS the DTS
    // fields are 0, while first_pts still takes the first PTS seen.
    t.first_packet_dts = first_dts_.value_or(0);
    t.first_pts = first_pts_.value_or(t.first_packet_dts);
    t.last_packet_dts = last_dts_.value_or(t.first_packet_dts);
    t.last_pts = last_pts_.value_or(t.first_pts);
    t.first_dts = t.first_packet_dts;
    t.last_dts = t.last_packet_dts;
    t.dts_base = t.first_packet_dts;
    // A single DTS, or a last one not above the first, has no usable range and gets 450000 ticks,
    // which is 5 s. The log line below divides by 90 to print milliseconds, here 5000.
    t.duration = t.first_dts < t.last_dts ? static_cast<std::uint32_t>(saturating_sub(t.last_dts, t.first_dts)) : 450000;
    spdlog::info(
        "VIDEO stream timing analysis for {}: first_packet_dts={} ({:.6f}s), last_packet_dts={} ({:.6f}s), "
        "duration={}ms, packets={}, corruption={}",
        segment_name_, t.first_dts, seconds(t.first_dts), t.last_dts, seconds(t.last_dts), t.duration / 90, packets_,
        t.corruption);
    return t;
}

std::optional<TimingInfo> analyze_segment_timing(const std::filesystem::path& path, std::string_view segment_name) {
    return timing_of(SegmentInput::open_file(path), segment_name);
}

std::optional<TimingInfo> analyze_segment_timing(std::span<const std::uint8_t> data, std::string_view segment_name) {
    return timing_of(SegmentInput::open_memory(data), segment_name);
}

AudioStreamAnalysis analyze_audio_streams(const std::filesystem::path& path, std::string_view segment_name) {
    return audio_of(SegmentInput::open_file(path), segment_name);
}

AudioStreamAnalysis analyze_audio_streams(std::span<const std::uint8_t> data, std::string_view segment_name) {
    return audio_of(SegmentInput::open_memory(data), segment_name);
}

}  // namespace pelorin::media
