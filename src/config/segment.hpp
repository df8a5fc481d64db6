#pragma once
// One media segment and its listing form. The bytes live in one immutable,
// reference-counted buffer shared by the caches, the archive and every reply.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin::config {

// Immutable shared bytes. Copying shares the buffer; nothing copies the data.
class Bytes {
public:
    Bytes() = default;
    explicit Bytes(std::vector<std::uint8_t> data)
        : buf_(std::make_shared<const std::vector<std::uint8_t>>(std::move(data))) {}
    static Bytes copy_of(std::span<const std::uint8_t> data) {
        return Bytes(std::vector<std::uint8_t>(data.begin(), data.end()));
    }
    static Bytes copy_of(std::string_view data) {
        return Bytes(std::vector<std::uint8_t>(data.begin(), data.end()));
    }

    const std::uint8_t* data() const { return buf_ ? buf_->data() : nullptr; }
    std::size_t size() const { return buf_ ? buf_->size() : 0; }
    bool empty() const { return size() == 0; }
    std::span<const std::uint8_t> span() const { return {data(), size()}; }
    std::string_view view() const { return {reinterpret_cast<const char*>(data()), size()}; }
    // The owning pointer, for APIs that keep the buffer alive themselves.
    const std::shared_ptr<const std::vector<std::uint8_t>>& shared() const { return buf_; }
    bool shares_with(const Bytes& o) const { return buf_ == o.buf_; }

private:
    std::shared_ptr<const std::vector<std::uint8_t>> buf_;
};

using UtcTime = std::chrono::system_clock::time_point;  // nanosecond resolution on Linux

struct SegmentInfo {
    std::string name;
    std::int64_t order = 0;
    std::uint32_t duration_ms = 0;
    bool has_iframe = false;
    std::optional<UtcTime> pdt;
    std::optional<UtcTime> start;  // on the server's clock, once the pipeline has placed it
    bool operator==(const SegmentInfo&) const = default;
};

struct Segment {
    std::string name;
    Bytes data;
    std::int64_t order = 0;
    std::uint32_t duration_ms = 0;
    bool has_iframe = false;
    // From a fetcher: the source's own date. Once processed: the placed start, so the
    // live date is the one the name, the archive and DASH use.
    std::optional<UtcTime> pdt;
    std::optional<UtcTime> start;  // on the server's clock, once the pipeline has placed it
    // Media the source listed after this segment when it was fetched (a backlog taken
    // at once): it began at the latest this much before its own duration before arrival.
    std::uint32_t backlog_ms = 0;
    // The source's media sequence number of the segment, when its playlist has one.
    std::optional<std::uint64_t> source_sequence;

    SegmentInfo info() const { return {name, order, duration_ms, has_iframe, pdt, start}; }
};

}  // namespace pelorin::config
