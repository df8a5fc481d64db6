#pragma once
// Dynamic MPD document of a channel's recent key-frame segments, sent as they sit
// in the cache (TS segments, no repackaging). The presentation begins at the Unix
// epoch for every channel and every run, so a segment's time is its start on the
// server's clock in milliseconds and a restart changes nothing a player keeps; the
// segments are addressed by that time (a SegmentTemplate with $Time$ and a timeline).
// The timeline starts with a placeholder from 0 to the first listed segment: a
// player that places segments relative to the first one listed (GStreamer's
// dashdemux) otherwise waits as long as that segment's time before it plays. The
// placeholder lies before the window, beyond timeShiftBufferDepth, so no player asks
// for it; its address answers 404 as any unknown time does.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "channel/kept_segments.hpp"
#include "config/segment.hpp"

namespace pelorin::viewer {

// "PT6.0S": seconds with one decimal, an exact tie rounded to the even digit.
std::string dash_duration_text(std::uint32_t duration_ms);

// &, <, >, " and ' as XML entities.
std::string xml_escape(std::string_view text);

// Content type of a DASH segment reply by the ending of the request tail.
std::string_view dash_segment_content_type(std::string_view tail);

// The address of the segment announced at `t_ms` ("dash-{t}.ts"), and the time back
// from an address of that form (none for any other name).
std::string dash_segment_address(std::int64_t t_ms);
std::optional<std::int64_t> dash_address_time(std::string_view segment);

// One timeline per channel. Each segment gets its time once, the first time a
// manifest sees it, and keeps it while it is cached, so every fetch announces the
// same times and numbers. Durations are the segments' own, and times follow one
// another without gap or overlap; a segment starts later than the one before ends
// only where the clock put it more than kGap after that end (media really missing),
// and a segment the timeline would announce more than kGap ahead of the clock is
// left out (media longer than the time it took, or already announced), so the
// timeline never drifts from the clock by more than kGap.
// A batch seen for the first time is laid back from its newest segment by the
// durations, so media fetched at once does not run ahead of the clock. Another run
// of a channel (a restart of it) continues after the last announced end and number.
// Shared by every manifest and segment request; the lock covers only map work.
class DashTimelines {
public:
    static constexpr std::int64_t kGap = 1000;  // ms

    struct Entry {
        std::int64_t t_ms = 0;  // from the Unix epoch
        std::uint32_t d_ms = 0;  // 0: left out of the timeline
        std::uint64_t number = 0;
        std::string name;  // the cached segment
    };
    // `cached`: the channel's key-frame segments sorted by order (the whole cache, each
    // order once); `run` tells runs of a channel apart. Returns one entry per segment
    // of `cached` with a duration, in its order. `now` places segments the pipeline
    // has not placed (they end at now, one after the other).
    std::vector<Entry> place(std::string_view stream, const void* run,
                             std::span<const config::SegmentInfo* const> cached, config::UtcTime now);
    // The cached segment announced at `t_ms` on the channel's timeline.
    std::optional<std::string> name_at(std::string_view stream, std::int64_t t_ms);
    // The time and number the channel's timeline announced a cached segment with.
    std::optional<std::pair<std::int64_t, std::uint64_t>> announced(std::string_view stream, std::string_view name);
    // A window kept across a restart: the next run's timeline starts with these
    // entries as they were announced, and goes on after them.
    void restore(std::string_view stream, const std::vector<channel::KeptAnnounced>& kept);

private:
    struct Channel {
        const void* run = nullptr;
        std::map<std::int64_t, Entry> by_order;  // of the segments still cached
        std::optional<std::int64_t> last_end;    // of the newest segment announced, any run
        std::uint64_t last_number = 0;
        std::optional<std::map<std::int64_t, Entry>> kept;  // taken up by the next run
    };
    std::mutex mu_;
    std::unordered_map<std::string, Channel> channels_;
};

// The process's timelines, shared by the manifest and the segment handler.
DashTimelines& dash_timelines();

// What a kept live window needs of the process's timelines.
channel::LiveOutputHooks dash_kept_window_hooks();

struct MpdInput {
    std::span<const config::SegmentInfo> segments;  // the whole cache list, oldest first
    std::string_view stream;
    std::string_view token;
    std::size_t window_size = 0;
    std::uint64_t bandwidth_bps = 0;  // the channel's bit rate; 0 when not known yet
    std::function<config::UtcTime()> now;  // defaults to the system clock
    DashTimelines* timelines = nullptr;    // none: a timeline of this document alone
    const void* run = nullptr;             // the channel run the segments belong to
    // Some but fewer segments to list than this (and than window_size): no document
    // yet. A player that starts a few segments back from the newest (VLC) would
    // otherwise start on the placeholder, which has no media, and give up.
    std::size_t min_listed = 0;
};

// Empty when the window holds some but fewer than `min_listed` segments.
std::string generate_mpd(const MpdInput& in);

}  // namespace pelorin::viewer
