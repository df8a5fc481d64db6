/*
 * Builds the live TS playlist in two steps, so that the costly part is shared between viewers.
 * playlist_template picks the key-frame window and writes the text, noting the offset after each
 * URI; render_playlist then copies that text and inserts one viewer's token and filter at those
 * offsets. TemplateCache keeps the latest template per channel name and rebuilds it when the
 * segment snapshot or the window size differs. The small helpers for encoding, durations and names
 * are plain functions without state.
 */
#include "viewer/hls_playlist.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "runtime/time_text.hpp"

namespace pelorin::viewer {

std::string percent_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // The unsigned type matters: a byte of 0x80 or more would be negative as a signed char and c
    // >> 4 would index outside kHex. As an example, '/' is 0x2F and becomes %2F.
    for (unsigned char c : text) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

std::string track_filter_text(const config::TrackFilter& filter) {
    std::string order;
    for (const auto& r : filter.original_order) {
        if (!order.empty()) order += ", ";
        order += fmt::format("{}({})", r.kind == config::TrackRef::Kind::video ? "Video" : "Audio", r.number);
    }
    return fmt::format("TrackFilter {{ video_tracks: [{}], audio_tracks: [{}], original_order: [{}] }}",
                       fmt::join(filter.video_tracks, ", "), fmt::join(filter.audio_tracks, ", "), order);
}

std::string track_filter_text(const config::TrackFilter* filter) {
    return filter ? fmt::format("Some({})", track_filter_text(*filter)) : std::string("None");
}

std::uint64_t target_duration_seconds(std::span<const config::SegmentInfo> segments) {
    bool any = false;
    std::uint32_t longest = 0;
    for (const auto& s : segments) {
        if (!s.has_iframe) continue;
        any = true;
        longest = std::max(longest, s.duration_ms);
    }
    // Tested by flag and not by longest == 0, so a key-frame segment of 0 ms gives 0 and not the
    // default.
    if (!any) return 5;
    // Adding 999 rounds up: 6000 ms gives 6 and 6001 ms gives 7. The sum is widened to 64 bits
    // first, so a duration near the 32-bit limit can't wrap.
    return (static_cast<std::uint64_t>(longest) + 999) / 1000;
}

std::vector<const config::SegmentInfo*> playlist_window(std::span<const config::SegmentInfo> segments,
                                                       std::size_t window_size) {
    std::vector<const config::SegmentInfo*> keys;
    keys.reserve(segments.size());
    for (const auto& s : segments)
        if (s.has_iframe) keys.push_back(&s);
    std::stable_sort(keys.begin(), keys.end(),
                     [](const config::SegmentInfo* a, const config::SegmentInfo* b) { return a->order < b->order; });
    // Drops from the front, where the lowest orders are: with 10 key-frame segments and a window
    // of 6, the first 4 go. A window of 0 removes them all.
    if (keys.size() > window_size) keys.erase(keys.begin(), keys.end() - static_cast<std::ptrdiff_t>(window_size));
    return keys;
}

std::string extinf_seconds(std::uint32_t duration_ms) {
    // Integer arithmetic keeps the milliseconds exact, and the zero padding keeps their place
    // value: 6040 ms gives 6.040, not 6.40.
    return fmt::format("{}.{:03}", duration_ms / 1000, duration_ms % 1000);
}

std::string_view relative_segment_name(std::string_view name, std::string_view stream) {
    // The slash test stops a stream name from matching a longer one: for stream "cam", "cam/1.ts"
    // becomes "1.ts" but "cam2/1.ts" stays whole. The result is a view into name and is valid only
    // as long as name's characters are.
    if (name.size() > stream.size() && name.starts_with(stream) && name[stream.size()] == '/')
        return name.substr(stream.size() + 1);
    return name;
}

// The result owns its text and holds no pointers into segments, so it can outlive the list it was
// built from. The target duration covers the whole list, not just the window.
PlaylistTemplate playlist_template(std::span<const config::SegmentInfo> segments, std::string_view stream,
                                   std::size_t window_size) {
    PlaylistTemplate tpl;
    std::string& out = tpl.text;
    out.reserve(256);
    fmt::format_to(std::back_inserter(out), "#EXTM3U\n#EXT-X-TARGETDURATION:{}\n#EXT-X-VERSION:3\n",
                   target_duration_seconds(segments));
    auto window = playlist_window(segments, window_size);
    bool any_key = std::any_of(segments.begin(), segments.end(), [](const auto& s) { return s.has_iframe; });
    if (!any_key) {
        out += "#EXT-X-MEDIA-SEQUENCE:0\n";
        return tpl;
    }
    // A zero window (refused by settings validation) leaves only the head.
    if (window.empty()) return tpl;
    // The window is sorted, so its front has the lowest order listed, and that order numbers the
    // first entry.
    fmt::format_to(std::back_inserter(out), "#EXT-X-MEDIA-SEQUENCE:{}\n", window.front()->order);
    if (window.front()->pdt)
        fmt::format_to(std::back_inserter(out), "#EXT-X-PROGRAM-DATE-TIME:{}\n", runtime::rfc3339(*window.front()->pdt));
    tpl.cuts.reserve(window.size());
    for (const auto* s : window) {
        fmt::format_to(std::back_inserter(out), "#EXTINF:{},\n{}", extinf_seconds(s->duration_ms),
                       relative_segment_name(s->name, stream));
        // Recorded after the URI and before its newline, so the query lands at the end of the
        // URI's own line.
        tpl.cuts.push_back(out.size());
        out += '\n';
    }
    return tpl;
}

std::string render_playlist(const PlaylistTemplate& tpl, std::string_view token, const config::TrackFilter* filter) {
    std::string query = "?token=";
    query += percent_encode(token);
    if (filter) {
        query += "&filter.tracks=";
        query += config::format_track_filter(filter->original_order);
    }
    std::string out;
    // Each cut adds exactly one query, so this is the final length and the appends need no
    // reallocation.
    out.reserve(tpl.text.size() + tpl.cuts.size() * query.size());
    // Copies the text in slices: with text "a\nb\n" and cuts 1 and 3 the output is "a", query,
    // "\nb", query, "\n". This needs ascending cuts; with none, the text comes out unchanged.
    std::size_t from = 0;
    for (std::size_t cut : tpl.cuts) {
        out.append(tpl.text, from, cut - from);
        out += query;
        from = cut;
    }
    out.append(tpl.text, from, std::string::npos);
    return out;
}

namespace {

// The last template built per channel name. Sharded, as every playlist request of a
// channel reads its entry.
class TemplateCache {
public:
    std::shared_ptr<const PlaylistTemplate> get(const std::shared_ptr<const config::SegmentSnapshot>& snapshot,
                                                const std::string& stream, std::size_t window_size) {
        // A channel name always hashes to the same shard, so that shard's mutex is enough to guard
        // its entry.
        Shard& shard = shards_[std::hash<std::string_view>{}(stream) % kShards];
        {
            std::lock_guard lock(shard.mu);
            auto it = shard.entries.find(stream);
            if (it != shard.entries.end() && it->second.window_size == window_size &&
                same_owner(it->second.source, snapshot))
                return it->second.tpl;
        }
        // Built without the lock, so other channels in the shard don't wait for it. Two requests
        // may build the same template at once; both results are usable.
        auto tpl = std::make_shared<const PlaylistTemplate>(playlist_template(snapshot->segments, stream, window_size));
        std::lock_guard lock(shard.mu);
        // Last one wins: a request that saw an older list at worst makes the next one build again.
        shard.entries[stream] = Entry{snapshot, window_size, tpl};
        return tpl;
    }

private:
    // Compares ownership, not addresses. The weak_ptr keeps the old control block in being, so a
    // new snapshot can't pass for an expired one even if it reuses the object's address.
    static bool same_owner(const std::weak_ptr<const config::SegmentSnapshot>& a,
                           const std::shared_ptr<const config::SegmentSnapshot>& b) {
        return !a.owner_before(b) && !b.owner_before(a);
    }
    struct Entry {
        // Weak, so that the cache doesn't keep a replaced segment list alive.
        std::weak_ptr<const config::SegmentSnapshot> source;
        std::size_t window_size = 0;
        // Shared with the requests that are rendering from it, so replacing the entry doesn't
        // invalidate their copy.
        std::shared_ptr<const PlaylistTemplate> tpl;
    };
    struct Shard {
        std::mutex mu;
        std::unordered_map<std::string, Entry, std::hash<std::string>, std::equal_to<>> entries;
    };
    static constexpr std::size_t kShards = 16;
    std::array<Shard, kShards> shards_;
};

}  // namespace

std::shared_ptr<const PlaylistTemplate> shared_playlist_template(
    const std::shared_ptr<const config::SegmentSnapshot>& snapshot, const std::string& stream,
    std::size_t window_size) {
    // One cache for the whole process, created on the first call; the language makes that
    // initialization thread-safe.
    static TemplateCache cache;
    return cache.get(snapshot, stream, window_size);
}

std::string generate_playlist(std::span<const config::SegmentInfo> segments, std::string_view stream,
                              std::string_view token, const config::TrackFilter* filter,
                              std::size_t window_size) {
    // Runs both steps directly and bypasses the cache, so the template is built anew on each call.
    return render_playlist(playlist_template(segments, stream, window_size), token, filter);
}

}  // namespace pelorin::viewer
