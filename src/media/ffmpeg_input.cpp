#include "media/ffmpeg_input.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

namespace pelorin::media {

void init_ffmpeg() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Damaged upstream segments make the demuxers chatty; keep only real errors.
        av_log_set_level(AV_LOG_ERROR);
    });
}

std::string ffmpeg_error_text(int code) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buf, sizeof buf);
    return buf;
}

struct SegmentInput::MemoryReader {
    std::span<const std::uint8_t> data;
    std::int64_t pos = 0;
    AVIOContext* io = nullptr;

    ~MemoryReader() {
        if (io) {
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
    }

    static int read(void* opaque, std::uint8_t* buf, int size) {
        auto* self = static_cast<MemoryReader*>(opaque);
        const auto total = static_cast<std::int64_t>(self->data.size());
        if (self->pos >= total) return AVERROR_EOF;
        const auto n = static_cast<int>(std::min<std::int64_t>(size, total - self->pos));
        std::memcpy(buf, self->data.data() + self->pos, static_cast<std::size_t>(n));
        self->pos += n;
        return n;
    }

    static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
        auto* self = static_cast<MemoryReader*>(opaque);
        const auto total = static_cast<std::int64_t>(self->data.size());
        if (whence & AVSEEK_SIZE) return total;
        std::int64_t target = 0;
        switch (whence & ~AVSEEK_FORCE) {
        case SEEK_SET: target = offset; break;
        case SEEK_CUR: target = self->pos + offset; break;
        case SEEK_END: target = total + offset; break;
        default: return AVERROR(EINVAL);
        }
        if (target < 0 || target > total) return AVERROR(EINVAL);
        self->pos = target;
        return target;
    }
};

namespace {

// Options that keep the demuxer to segment formats and the given protocols.
AVDictionary* restricted_options(const char* protocols) {
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "format_whitelist", kSegmentFormatWhitelist, 0);
    av_dict_set(&opts, "protocol_whitelist", protocols, 0);
    return opts;
}

// Decoder options of each stream for the stream information read; freed with the read.
class StreamOptions {
public:
    StreamOptions(const AVFormatContext* ctx, ProbeDecode decode) {
        if (decode == ProbeDecode::full || ctx->nb_streams == 0) return;
        dicts_.assign(ctx->nb_streams, nullptr);
        // The parameters come from the headers and the decoded frames' format, never from
        // their filtered pixels.
        for (auto& d : dicts_) {
            av_dict_set(&d, "skip_loop_filter", "all", 0);
            // The frame rate comes from the packets' times, which are all still read.
            if (decode == ProbeDecode::key_frames) av_dict_set(&d, "skip_frame", "nokey", 0);
        }
    }
    StreamOptions(const StreamOptions&) = delete;
    StreamOptions& operator=(const StreamOptions&) = delete;
    ~StreamOptions() {
        for (auto& d : dicts_) av_dict_free(&d);
    }
    AVDictionary** get() { return dicts_.empty() ? nullptr : dicts_.data(); }

private:
    std::vector<AVDictionary*> dicts_;
};

std::expected<void, std::string> open_and_probe(AVFormatContext** ctx, const char* url, const char* protocols,
                                                ProbeDecode decode = ProbeDecode::full) {
    AVDictionary* opts = restricted_options(protocols);
    int rc = avformat_open_input(ctx, url, nullptr, &opts);
    av_dict_free(&opts);
    if (rc < 0) return std::unexpected(ffmpeg_error_text(rc));
    StreamOptions stream_opts(*ctx, decode);
    rc = avformat_find_stream_info(*ctx, stream_opts.get());
    if (rc < 0) return std::unexpected(ffmpeg_error_text(rc));
    return {};
}

}  // namespace

std::expected<SegmentInput, std::string> SegmentInput::open_file(const std::filesystem::path& path, ProbeDecode decode) {
    init_ffmpeg();
    SegmentInput in;
    // "file:" keeps a path that looks like a URL of another protocol from being read as one.
    const std::string url = "file:" + path.string();
    if (auto r = open_and_probe(&in.ctx_, url.c_str(), "file", decode); !r) return std::unexpected(std::move(r.error()));
    return in;
}

std::expected<SegmentInput, std::string> SegmentInput::open_memory(std::span<const std::uint8_t> data) {
    init_ffmpeg();
    SegmentInput in;
    in.memory_ = std::make_unique<MemoryReader>();
    in.memory_->data = data;
    constexpr int kBufferSize = 32 * 1024;
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(kBufferSize));
    if (!buffer) return std::unexpected(std::string("out of memory"));
    in.memory_->io =
        avio_alloc_context(buffer, kBufferSize, 0, in.memory_.get(), &MemoryReader::read, nullptr, &MemoryReader::seek);
    if (!in.memory_->io) {
        av_free(buffer);
        return std::unexpected(std::string("out of memory"));
    }
    in.ctx_ = avformat_alloc_context();
    if (!in.ctx_) return std::unexpected(std::string("out of memory"));
    in.ctx_->pb = in.memory_->io;
    in.ctx_->flags |= AVFMT_FLAG_CUSTOM_IO;
    // An empty protocol list admits none: nothing but these bytes may be read.
    if (auto r = open_and_probe(&in.ctx_, "", ""); !r) return std::unexpected(std::move(r.error()));
    return in;
}

SegmentInput::SegmentInput(SegmentInput&& o) noexcept : ctx_(o.ctx_), memory_(std::move(o.memory_)) { o.ctx_ = nullptr; }

SegmentInput& SegmentInput::operator=(SegmentInput&& o) noexcept {
    if (this != &o) {
        reset();
        ctx_ = o.ctx_;
        memory_ = std::move(o.memory_);
        o.ctx_ = nullptr;
    }
    return *this;
}

SegmentInput::~SegmentInput() { reset(); }

void SegmentInput::reset() {
    // avformat_close_input leaves a custom AVIOContext alone; MemoryReader frees it afterwards.
    if (ctx_) avformat_close_input(&ctx_);
    memory_.reset();
}

}  // namespace pelorin::media
