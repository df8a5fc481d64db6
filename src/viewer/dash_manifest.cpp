#include "viewer/dash_manifest.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "runtime/time_text.hpp"
#include "viewer/hls_playlist.hpp"

namespace pelorin::viewer {

std::string dash_duration_text(std::uint32_t duration_ms) {
    std::uint64_t tenths = duration_ms / 100;
    std::uint32_t rest = duration_ms % 100;
    if (rest > 50 || (rest == 50 && tenths % 2 == 1)) ++tenths;
    return fmt::format("PT{}.{}S", tenths / 10, tenths % 10);
}

std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

std::string_view dash_segment_content_type(std::string_view tail) {
    if (tail.size() < 4) return "video/mp2t";
    if (tail.ends_with(".m4s") || tail.ends_with(".mp4")) return "video/mp4";
    if (tail.ends_with(".webm")) return "video/webm";
    return "video/mp2t";
}

std::string dash_segment_address(std::int64_t t_ms) { return fmt::format("dash-{}.ts", t_ms); }

std::optional<std::int64_t> dash_address_time(std::string_view segment) {
    constexpr std::string_view head = "dash-", tail = ".ts";
    if (!segment.starts_with(head) || !segment.ends_with(tail)) return std::nullopt;
    const auto digits = segment.substr(head.size(), segment.size() - head.size() - tail.size());
    if (digits.empty() || digits.size() > 18) return std::nullopt;
    std::int64_t t = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        t = t * 10 + (c - '0');
    }
    return t;
}

namespace {

using Ms = std::chrono::milliseconds;

std::int64_t epoch_ms(config::UtcTime t) {
    return std::chrono::floor<Ms>(t).time_since_epoch().count();
}

// Channels come and go: the timelines are never unbounded.
constexpr std::size_t kMaxChannels = 4096;

}  // namespace

std::vector<DashTimelines::Entry> DashTimelines::place(std::string_view stream, const void* run,
                                                       std::span<const config::SegmentInfo* const> cached,
                                                       config::UtcTime now) {
    std::vector<Entry> out;
    if (cached.empty()) return out;
    // Where the pipeline placed each segment; one it has not placed ends where the
    // next begins, the newest at now.
    std::vector<std::int64_t> placed(cached.size());
    std::int64_t next = epoch_ms(now);
    for (std::size_t i = cached.size(); i-- > 0;) {
        placed[i] = cached[i]->start ? epoch_ms(*cached[i]->start) : next - cached[i]->duration_ms;
        next = placed[i];
    }

    std::lock_guard lock(mu_);
    auto it = channels_.find(std::string(stream));
    if (it == channels_.end()) {
        if (channels_.size() >= kMaxChannels) channels_.clear();  // channels come and go; never unbounded
        it = channels_.emplace(std::string(stream), Channel{}).first;
    }
    Channel& ch = it->second;
    if (ch.run != run || (!ch.by_order.empty() && cached.front()->order < ch.by_order.begin()->first)) {
        ch.by_order.clear();  // another run: its times and numbers go on after the last ones
        ch.run = run;
        if (ch.kept) {  // a window kept across a restart, as it was announced
            ch.by_order = std::move(*ch.kept);
            ch.kept.reset();
        }
    }
    ch.by_order.erase(ch.by_order.begin(), ch.by_order.lower_bound(cached.front()->order));

    // The segments after the newest one announced get their times now.
    std::size_t first_new = 0;
    if (!ch.by_order.empty()) {
        const std::int64_t newest = ch.by_order.rbegin()->first;
        while (first_new < cached.size() && cached[first_new]->order <= newest) ++first_new;
    }
    if (first_new < cached.size()) {
        const std::size_t n = cached.size();
        // Laid back from the newest by the durations, except where the clock saw media missing.
        std::vector<std::int64_t> back(n);
        back[n - 1] = placed[n - 1];
        for (std::size_t j = n - 1; j-- > first_new;) {
            const std::int64_t chained = back[j + 1] - cached[j]->duration_ms;
            back[j] = placed[j] < chained - kGap ? placed[j] : chained;
        }
        bool chain_start = ch.by_order.empty();
        for (std::size_t j = first_new; j < n; ++j) {
            Entry e;
            e.name = cached[j]->name;
            if (ch.last_end && *ch.last_end - back[j] > kGap) {
                // The timeline ran ahead of the clock (media longer than the time it took,
                // or media announced already): left out, so the next one meets the clock.
                ch.by_order.emplace(cached[j]->order, std::move(e));
                continue;
            }
            e.d_ms = cached[j]->duration_ms;
            e.t_ms = ch.last_end && back[j] - *ch.last_end <= kGap ? *ch.last_end : back[j];
            e.number = ch.last_number + 1;
            if (chain_start) {  // numbered by order, never below what was announced before
                // Order + 2: the placeholder before the window takes the number before
                // the first, and VLC plays nothing of a timeline numbered from 0.
                e.number = std::max<std::uint64_t>(
                    e.number, static_cast<std::uint64_t>(std::max<std::int64_t>(cached[j]->order, 0)) + 2);
                chain_start = false;
            }
            ch.last_end = e.t_ms + e.d_ms;
            ch.last_number = e.number;
            ch.by_order.emplace(cached[j]->order, std::move(e));
        }
    }
    out.reserve(cached.size());
    for (const auto* s : cached) {
        auto found = ch.by_order.find(s->order);
        if (found != ch.by_order.end() && found->second.d_ms > 0) out.push_back(found->second);
    }
    return out;
}

std::optional<std::string> DashTimelines::name_at(std::string_view stream, std::int64_t t_ms) {
    std::lock_guard lock(mu_);
    auto it = channels_.find(std::string(stream));
    if (it == channels_.end()) return std::nullopt;
    for (const auto& [order, e] : it->second.by_order)
        if (e.d_ms > 0 && e.t_ms == t_ms) return e.name;
    return std::nullopt;
}

std::optional<std::pair<std::int64_t, std::uint64_t>> DashTimelines::announced(std::string_view stream,
                                                                                std::string_view name) {
    std::lock_guard lock(mu_);
    auto it = channels_.find(std::string(stream));
    if (it == channels_.end()) return std::nullopt;
    for (const auto& [order, e] : it->second.by_order)
        if (e.d_ms > 0 && e.name == name) return std::pair{e.t_ms, e.number};
    return std::nullopt;
}

void DashTimelines::restore(std::string_view stream, const std::vector<channel::KeptAnnounced>& kept) {
    std::lock_guard lock(mu_);
    auto it = channels_.find(std::string(stream));
    if (it == channels_.end()) {
        if (channels_.size() >= kMaxChannels) channels_.clear();
        it = channels_.emplace(std::string(stream), Channel{}).first;
    }
    Channel& ch = it->second;
    std::map<std::int64_t, Entry> entries;
    std::optional<std::int64_t> newest;  // the newest order announced
    for (const auto& k : kept) {
        if (k.d_ms == 0 || k.number == 0) continue;
        entries[k.order] = Entry{k.t_ms, k.d_ms, k.number, k.name};
        newest = std::max(newest.value_or(k.order), k.order);
        ch.last_end = std::max(ch.last_end.value_or(k.t_ms + k.d_ms), k.t_ms + k.d_ms);
        ch.last_number = std::max(ch.last_number, k.number);
    }
    if (!newest) return;
    // One never announced before the newest announced was left out, and stays so:
    // kept in the map, so the window's first order stays its first and no later
    // document takes the window for another run. One after it was never placed, and
    // is placed now as new media.
    for (const auto& k : kept)
        if ((k.d_ms == 0 || k.number == 0) && k.order < *newest) entries[k.order] = Entry{.name = k.name};
    ch.kept = std::move(entries);
}

channel::LiveOutputHooks dash_kept_window_hooks() {
    channel::LiveOutputHooks h;
    h.announced = [](std::string_view stream, std::string_view name) -> std::optional<channel::Announced> {
        auto a = dash_timelines().announced(stream, name);
        if (!a) return std::nullopt;
        return channel::Announced{a->first, a->second};
    };
    h.listed_again = [](std::string_view stream, const std::vector<channel::KeptAnnounced>& kept) {
        dash_timelines().restore(stream, kept);
    };
    return h;
}

DashTimelines& dash_timelines() {
    static DashTimelines timelines;
    return timelines;
}

std::string generate_mpd(const MpdInput& in) {
    auto now = in.now ? in.now : [] { return std::chrono::system_clock::now(); };
    const config::UtcTime published = now();
    // Key-frame segments with a length, by order (stable: the cache's first of an
    // order wins), each order once.
    std::vector<const config::SegmentInfo*> cached;
    if (in.window_size > 0) {
        for (const auto& s : in.segments)
            if (s.has_iframe && s.duration_ms > 0) cached.push_back(&s);
        std::stable_sort(cached.begin(), cached.end(), [](auto* a, auto* b) { return a->order < b->order; });
        cached.erase(std::unique(cached.begin(), cached.end(), [](auto* a, auto* b) { return a->order == b->order; }),
                     cached.end());
    }
    DashTimelines alone;
    DashTimelines& timelines = in.timelines ? *in.timelines : alone;
    auto entries = timelines.place(in.stream, in.run, cached, published);
    const std::size_t from = entries.size() > in.window_size ? entries.size() - in.window_size : 0;
    const std::span<const DashTimelines::Entry> window(entries.data() + from, entries.size() - from);
    if (!window.empty() && window.size() < std::min(in.min_listed, in.window_size)) return {};

    std::uint32_t longest = 0;
    for (const auto& e : window) longest = std::max(longest, e.d_ms);
    if (window.empty()) longest = 5000;
    const std::string duration = dash_duration_text(longest);
    // What is listed is what a player may reach back to; it starts far enough back
    // that the segment it begins with has been whole for a while.
    const std::int64_t span = window.empty() ? 0 : window.back().t_ms + window.back().d_ms - window.front().t_ms;
    const std::int64_t delay = std::min<std::int64_t>(3 * static_cast<std::int64_t>(longest), span);

    std::string out;
    out.reserve(2048);
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\"\n"
           "     profiles=\"urn:mpeg:dash:profile:mp2t-simple:2011\"\n"
           "     type=\"dynamic\"\n";
    fmt::format_to(std::back_inserter(out), "     availabilityStartTime=\"{}\"\n", runtime::rfc3339(config::UtcTime{}));
    fmt::format_to(std::back_inserter(out), "     minBufferTime=\"{}\"\n", duration);
    fmt::format_to(std::back_inserter(out), "     minimumUpdatePeriod=\"{}\"\n", duration);
    fmt::format_to(std::back_inserter(out), "     timeShiftBufferDepth=\"{}\"\n",
                   dash_duration_text(static_cast<std::uint32_t>(std::clamp<std::int64_t>(span, 0, UINT32_MAX))));
    fmt::format_to(std::back_inserter(out), "     suggestedPresentationDelay=\"{}\"\n",
                   dash_duration_text(static_cast<std::uint32_t>(std::clamp<std::int64_t>(delay, 0, UINT32_MAX))));
    fmt::format_to(std::back_inserter(out), "     publishTime=\"{}\"\n", runtime::rfc3339(published));
    out += "     >\n"
           "  <Period id=\"0\" start=\"PT0S\">\n"
           "    <AdaptationSet mimeType=\"video/mp2t\" segmentAlignment=\"true\" startWithSAP=\"1\">\n";
    // Players need a Representation; bandwidth is mandatory and must be positive.
    fmt::format_to(std::back_inserter(out), "      <Representation id=\"0\" bandwidth=\"{}\" mimeType=\"video/mp2t\">\n",
                   std::max<std::uint64_t>(in.bandwidth_bps, 1));
    // "$" never survives the percent-encoding, so the token cannot read as a template identifier.
    fmt::format_to(std::back_inserter(out),
                   "        <SegmentTemplate timescale=\"1000\" startNumber=\"{}\" media=\"dash-$Time$.ts?token={}\">\n",
                   window.empty() ? 1 : window.front().number - 1, xml_escape(percent_encode(in.token)));
    out += "          <SegmentTimeline>\n";
    // The placeholder from the epoch to the window (see the header): numbered one
    // before the first real segment, so the real ones keep their numbers.
    if (!window.empty()) fmt::format_to(std::back_inserter(out), "            <S t=\"0\" d=\"{}\"/>\n", window.front().t_ms);
    for (const auto& e : window)
        fmt::format_to(std::back_inserter(out), "            <S t=\"{}\" d=\"{}\"/>\n", e.t_ms, e.d_ms);
    out += "          </SegmentTimeline>\n"
           "        </SegmentTemplate>\n"
           "      </Representation>\n"
           "    </AdaptationSet>\n"
           "  </Period>\n"
           "</MPD>\n";
    return out;
}

}  // namespace pelorin::viewer
