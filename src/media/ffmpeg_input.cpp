#include "media/ffmpeg_input.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <functional>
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
        // A last stop for a table a damaged segment declares and a demuxer sizes an
        // allocation by: no single FFmpeg allocation may pass this.
        av_max_alloc(kMaxFfmpegAllocation);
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

// Reads n bytes at offset into out; false when they are not all there.
using ReadAt = std::function<bool(std::uint64_t offset, std::uint8_t* out, std::size_t n)>;

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::uint64_t be64(const std::uint8_t* p) { return (std::uint64_t{be32(p)} << 32) | be32(p + 4); }

constexpr std::uint32_t fourcc(const char (&s)[5]) {
    return (std::uint32_t(std::uint8_t(s[0])) << 24) | (std::uint32_t(std::uint8_t(s[1])) << 16) |
           (std::uint32_t(std::uint8_t(s[2])) << 8) | std::uint32_t(std::uint8_t(s[3]));
}

// The ISO media file's sample tables as the mov demuxer sizes them. It allocates by the
// counts they declare, before reading the entries (and a track run of default-sized samples
// has no bytes per entry at all), so a few kilobytes can ask for gigabytes. A table whose
// entries do not fit in its box, or samples past kMaxSegmentSamples in all, refuse the input.
// Bytes that are not a chain of boxes are left to the demuxers (a TS segment fails at once).
class SampleTableCheck {
public:
    SampleTableCheck(ReadAt read, std::uint64_t size) : read_(std::move(read)), size_(size) {}

    std::expected<void, std::string> run() {
        walk(0, size_, 0);
        if (error_.empty()) return {};
        return std::unexpected(error_);
    }

private:
    static bool is_container(std::uint32_t type) {
        switch (type) {
        case fourcc("moov"): case fourcc("trak"): case fourcc("mdia"): case fourcc("minf"):
        case fourcc("stbl"): case fourcc("moof"): case fourcc("traf"): case fourcc("mvex"):
        case fourcc("edts"): case fourcc("dinf"): case fourcc("udta"): case fourcc("mfra"):
        case fourcc("sinf"): case fourcc("schi"): case fourcc("wave"):
            return true;
        default:
            return false;
        }
    }

    void fail(std::string text) {
        if (error_.empty()) error_ = std::move(text);
    }

    void walk(std::uint64_t begin, std::uint64_t end, int depth) {
        // The demuxer goes no deeper than this either.
        if (depth > 16) return;
        std::uint64_t pos = begin;
        while (error_.empty() && end - pos >= 8) {
            std::array<std::uint8_t, 16> head{};
            if (!read_(pos, head.data(), 8)) return;
            std::uint64_t box = be32(head.data());
            const std::uint32_t type = be32(head.data() + 4);
            std::uint64_t header = 8;
            if (box == 1) {
                if (end - pos < 16 || !read_(pos + 8, head.data() + 8, 8)) return;
                box = be64(head.data() + 8);
                header = 16;
            } else if (box == 0) {
                box = end - pos;
            }
            if (box < header) return;
            // A box past its parent is read only up to the parent's end.
            box = std::min(box, end - pos);
            if (is_container(type))
                walk(pos + header, pos + box, depth + 1);
            else
                check_table(type, pos + header, box - header);
            pos += box;
        }
    }

    // Adds samples a table declares; false once past the bound.
    bool add_samples(std::uint64_t n) {
        samples_ += n;
        if (samples_ <= kMaxSegmentSamples) return true;
        fail("segment declares more than " + std::to_string(kMaxSegmentSamples) + " samples");
        return false;
    }

    void check_entries(const char* name, std::uint64_t count, std::uint64_t entry_bytes, std::uint64_t room) {
        if (count * entry_bytes > room)
            fail(std::string("segment's ") + name + " table declares " + std::to_string(count) +
                 " entries, more than its box holds");
    }

    void check_table(std::uint32_t type, std::uint64_t at, std::uint64_t payload) {
        std::array<std::uint8_t, 16> b{};
        auto head = [&](std::size_t n) { return payload >= n && read_(at, b.data(), n); };
        // version and flags, then the count; entries are then of a fixed size
        auto counted = [&](const char* name, std::uint64_t entry_bytes) {
            if (!head(8)) return;
            check_entries(name, be32(b.data() + 4), entry_bytes, payload - 8);
        };
        switch (type) {
        case fourcc("stts"): counted("stts", 8); break;
        case fourcc("ctts"): counted("ctts", 8); break;
        case fourcc("stsc"): counted("stsc", 12); break;
        case fourcc("stco"): counted("stco", 4); break;
        case fourcc("co64"): counted("co64", 8); break;
        case fourcc("stss"): counted("stss", 4); break;
        case fourcc("stps"): counted("stps", 4); break;
        case fourcc("elst"):
            if (head(8)) check_entries("elst", be32(b.data() + 4), b[0] == 1 ? 20 : 12, payload - 8);
            break;
        case fourcc("sbgp"):
            if (head(16)) {
                const std::size_t count_at = b[0] == 1 ? 12 : 8;
                check_entries("sbgp", be32(b.data() + count_at), 8, payload - count_at - 4);
            }
            break;
        case fourcc("stsz"):
            // sample size, count; entries only when the size is not the same for all
            if (head(12)) {
                const std::uint64_t count = be32(b.data() + 8);
                if (be32(b.data() + 4) == 0) check_entries("stsz", count, 4, payload - 12);
                add_samples(count);
            }
            break;
        case fourcc("stz2"):
            if (head(12)) {
                const std::uint64_t count = be32(b.data() + 8);
                if ((count * b[7] + 7) / 8 > payload - 12)
                    fail("segment's stz2 table declares " + std::to_string(count) + " entries, more than its box holds");
                add_samples(count);
            }
            break;
        case fourcc("trun"):
            if (head(8)) {
                const std::uint32_t flags = be32(b.data()) & 0xFFFFFF;
                const std::uint64_t count = be32(b.data() + 4);
                const std::uint64_t before = ((flags & 0x1) ? 4 : 0) + ((flags & 0x4) ? 4 : 0);
                std::uint64_t per_sample = 0;
                for (std::uint32_t field : {0x100u, 0x200u, 0x400u, 0x800u})
                    if (flags & field) per_sample += 4;
                if (before > payload - 8) {
                    fail("segment's trun box is cut short");
                    break;
                }
                check_entries("trun", count, per_sample, payload - 8 - before);
                add_samples(count);
            }
            break;
        default:
            break;
        }
    }

    ReadAt read_;
    std::uint64_t size_;
    std::uint64_t samples_ = 0;
    std::string error_;
};

std::expected<void, std::string> check_sample_tables(std::span<const std::uint8_t> data) {
    auto read = [data](std::uint64_t offset, std::uint8_t* out, std::size_t n) {
        if (offset > data.size() || data.size() - offset < n) return false;
        std::memcpy(out, data.data() + offset, n);
        return true;
    };
    return SampleTableCheck(read, data.size()).run();
}

std::expected<void, std::string> check_sample_tables(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    // A file that cannot be read is left to FFmpeg, whose error the caller reports.
    if (!file || ec) return {};
    auto read = [&file](std::uint64_t offset, std::uint8_t* out, std::size_t n) {
        file.clear();
        file.seekg(static_cast<std::streamoff>(offset));
        file.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(n));
        return file.gcount() == static_cast<std::streamsize>(n);
    };
    return SampleTableCheck(read, size).run();
}

// Options that keep the demuxer to segment formats and the given protocols.
AVDictionary* restricted_options(const char* protocols) {
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "format_whitelist", kSegmentFormatWhitelist, 0);
    av_dict_set(&opts, "protocol_whitelist", protocols, 0);
    // Each stream costs a decoder in the stream information read.
    av_dict_set_int(&opts, "max_streams", kMaxSegmentStreams, 0);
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
    if (auto r = check_sample_tables(path); !r) return std::unexpected(std::move(r.error()));
    if (auto r = open_and_probe(&in.ctx_, url.c_str(), "file", decode); !r) return std::unexpected(std::move(r.error()));
    return in;
}

std::expected<SegmentInput, std::string> SegmentInput::open_memory(std::span<const std::uint8_t> data) {
    init_ffmpeg();
    if (auto r = check_sample_tables(data); !r) return std::unexpected(std::move(r.error()));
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
