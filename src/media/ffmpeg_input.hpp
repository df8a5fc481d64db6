#pragma once
// Opening one media segment with libavformat, restricted to the container formats a
// segment may have and to no protocol but plain files, so a segment that is really a
// playlist (or any other reference format) cannot make FFmpeg read other files.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

struct AVFormatContext;

namespace pelorin::media {

// Demuxer names a segment may be opened with (TS, MP4 family, Matroska/WebM).
inline constexpr const char* kSegmentFormatWhitelist = "mpegts,mov,mp4,m4a,3gp,3g2,mj2,matroska,webm";

// Bounds on what a segment may make the demuxers allocate. A source segment is at most the
// fetch's 64 MiB; ten seconds of video and audio are a few thousand samples.
inline constexpr std::uint64_t kMaxSegmentSamples = 1u << 20;
inline constexpr int kMaxSegmentStreams = 64;
// The largest single allocation FFmpeg may make in this process (an 8K frame is about 100 MiB).
inline constexpr std::size_t kMaxFfmpegAllocation = 256u << 20;

// One-time process-wide set-up of the FFmpeg libraries; safe to call from any thread.
void init_ffmpeg();

// FFmpeg's text for an error code.
std::string ffmpeg_error_text(int code);

// How the stream information read decodes the frames it looks at.
enum class ProbeDecode {
    full,        // FFmpeg's defaults
    unfiltered,  // without the deblocking filter: the same stream parameters for less work a frame
    key_frames,  // unfiltered, and key frames only: the sizes and formats of the first key frame
};

// An opened segment with its stream information read; closes itself.
class SegmentInput {
public:
    // Opens a file by path; only the "file" protocol is allowed.
    static std::expected<SegmentInput, std::string> open_file(const std::filesystem::path& path,
                                                              ProbeDecode decode = ProbeDecode::full);
    // Demuxes bytes held in memory (the caller keeps them alive while the input exists);
    // no protocol may be opened at all.
    static std::expected<SegmentInput, std::string> open_memory(std::span<const std::uint8_t> data);

    SegmentInput(SegmentInput&&) noexcept;
    SegmentInput& operator=(SegmentInput&&) noexcept;
    ~SegmentInput();

    AVFormatContext* context() const { return ctx_; }

private:
    struct MemoryReader;
    SegmentInput() = default;
    void reset();

    AVFormatContext* ctx_ = nullptr;
    std::unique_ptr<MemoryReader> memory_;
};

}  // namespace pelorin::media
