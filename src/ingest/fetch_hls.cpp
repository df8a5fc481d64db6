/*
 * Polls an HLS source: it fetches a playlist, follows master playlists down to a media playlist,
 * and hands each new segment to the channel with an order number and a date. The task function at
 * the end races stop signals and configuration changes against an endless run of passes, and a
 * pass ends the task only by returning an error. State that must outlive a pass, such as the
 * chosen variant, the URIs already taken and the error counts, sits in one HlsTaskState that the
 * task owns and lends by reference. A media playlist goes through dating, the choice of entries on
 * a first pass, and then one fetch after another, so segments are numbered in the order they were
 * accepted.
 */
#include "ingest/fetch_hls.hpp"

#include <cmath>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "ingest/segment_sniff.hpp"
#include "ingest/source_url.hpp"
#include "runtime/select.hpp"
#include "runtime/time_text.hpp"

namespace pelorin::ingest {
namespace {

using namespace std::chrono_literals;

std::string masked(std::string_view url) { return mask_url_passwords(url); }

// Prepares playlist text for the debug log. Each byte above 0x7F is replaced on its own, so a
// two-byte UTF-8 character shows as two replacement marks. Text of nothing but whitespace comes
// back empty.
std::string trimmed_lossy(std::string_view s) {
  std::string out;
  for (const char c : s) {
    if (static_cast<unsigned char>(c) < 0x80) out.push_back(c);
    else out.append("\xEF\xBF\xBD");
  }
  const auto b = out.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  const auto e = out.find_last_not_of(" \t\r\n");
  return out.substr(b, e - b + 1);
}

// A fetch the channel's share of the body pool had no room for: the source is not at fault, so
// nothing counts against it and no failure is reported; the fetch is tried again after a short
// wait (the next pass for a segment).
runtime::Task<void> defer_for_room(std::string what, std::string_view why, FetchInputs& in, HlsTaskState& st) {
  // The reason is only a view into the caller's error, which stays alive because the caller's
  // frame is suspended on this task.
  spdlog::warn("No room to fetch {} for {} ({}); trying again", what, st.name, why);
  in.stream_log.warn(fmt::format("No room to fetch {} ({}); trying again", what, why));
  co_await runtime::sleep_for(budget_retry_wait);
}

// Result of one pass.
runtime::Task<FetchResult> fetch_playlist_loop(const std::string& source_url, std::size_t index, FetchInputs& in,
                                               HlsTaskState& st) {
  // Once a variant has been chosen, later passes poll it directly and do not go through the master
  // playlist again. The configured address is used only while no choice is stored.
  const std::string url = st.current_playlist_url.value_or(source_url);
  const auto& name = st.name;
  spdlog::debug("Fetching playlist from {} (index: {}) for {}", masked(url), index, name);
  in.stream_log.info(fmt::format("Connecting to HLS source index {} url: {}", index, masked(url)));

  auto head = co_await in.client.stream(whole_fetch(url, playlist_head_limit, in.share));
  // Holds the text the task would end with if this failure is the one that reaches the limit.
  // While it is empty, the head is good and the body can be read.
  std::optional<std::string> failure;
  if (!head && budget_refused(head.error())) {
    co_await defer_for_room(fmt::format("playlist {}", masked(url)), head.error().message, in, st);
    co_return FetchResult{};
  }
  if (!head && head_limit_lapsed(head.error())) {
    spdlog::error("Timeout fetching playlist for {}", name);
    in.stream_log.error("Timeout fetching playlist");
    failure = "Too many playlist fetch timeouts";
  } else if (!head) {
    const auto e = masked(head.error().message);
    spdlog::error("Failed to fetch playlist for {}: {}", name, e);
    in.stream_log.error(fmt::format("Failed to fetch playlist: {}", e));
    failure = "Too many playlist fetch errors";
  } else if (!head->head.ok()) {
    const auto status = head->head.status_text();
    spdlog::error("Failed to fetch playlist for {}: HTTP status {}", name, status);
    in.stream_log.error(fmt::format("Failed to fetch playlist: HTTP status {}", status));
    failure = "Too many playlist fetch errors";
  }
  if (failure) {
    // A reply with a bad status still has an open body to drop; a failed request has none.
    if (head) head->body.abort();
    st.fetch_errors += 1;
    if (!send_status(in.source_status_tx, index, false)) co_return std::unexpected(std::string(status_send_failure));
    // The limit is tested before the wait, so the last failure ends the task at once. The count is
    // already raised here, so the waits run 2, 4, 8, 16 and then 32 seconds, where the cap of 5 on
    // the shift holds them.
    if (st.fetch_errors >= st.max_fetch_errors) co_return std::unexpected(*failure);
    co_await runtime::sleep_for(std::chrono::seconds(1LL << std::min(st.fetch_errors, 5)));
    co_return FetchResult{};
  }
  auto& reply = *head;
  const auto status = reply.head.status_text();
  // Relative URIs may have to resolve against the address after redirects. The requested one
  // stands in when the client reports none.
  const std::string final_url = reply.head.url.empty() ? url : reply.head.url;
  if (final_url != url)
    spdlog::debug("Playlist redirect for {}: requested={}, final={}", name, masked(url), masked(final_url));

  // A head is not a playlist: a body that trickles until the client's limit, breaks
  // off or passes the cap is a failed fetch of this source, backed off like the others,
  // and only a whole body counts as one that delivered.
  auto body = co_await gather_body(reply.body, max_playlist_bytes);
  if (!body && budget_refused(body.error())) {
    co_await defer_for_room(fmt::format("playlist {}", masked(url)), body.error().message, in, st);
    co_return FetchResult{};
  }
  if (!body) {
    const auto e = masked(body.error().message);
    spdlog::error("Failed to read playlist for {}: {}", name, e);
    in.stream_log.error(fmt::format("Failed to read playlist: {}", e));
    st.fetch_errors += 1;
    if (!send_status(in.source_status_tx, index, false)) co_return std::unexpected(std::string(status_send_failure));
    if (st.fetch_errors >= st.max_fetch_errors) co_return std::unexpected(std::string("Too many playlist fetch errors"));
    co_await runtime::sleep_for(std::chrono::seconds(1LL << std::min(st.fetch_errors, 5)));
    co_return FetchResult{};
  }
  // Cleared only after the head and the whole body have arrived, so a source that answers with
  // good heads but broken bodies still climbs to the limit.
  st.fetch_errors = 0;
  spdlog::info("Successfully fetched playlist for {}: HTTP status {}", name, status);
  in.stream_log.info(fmt::format("Successfully fetched playlist: HTTP status {}", status));
  spdlog::debug("Received playlist bytes: {} for {}", body->size(), name);
  // The level is tested first so that the cleaned copy of the text is built only when it will be
  // logged.
  if (body->size() < 1000 && spdlog::should_log(spdlog::level::debug))
    spdlog::debug("Playlist content for {}: {}", name, trimmed_lossy(*body));

  auto playlist = parse_playlist(*body);
  if (!playlist) {
    spdlog::error("Failed to parse playlist for {}", name);
    in.stream_log.error("Failed to parse playlist");
    st.fetch_errors += 1;
    if (!send_status(in.source_status_tx, index, false)) co_return std::unexpected(std::string(status_send_failure));
    co_await runtime::sleep_for(2s);
    co_return FetchResult{};
  }

  if (auto* master = std::get_if<MasterPlaylist>(&*playlist)) {
    spdlog::info("Received master playlist for {}, selecting best variant", name);
    in.stream_log.info("Received master playlist, selecting best variant");
    // A stored variant means this playlist was reached from another one, so the walk is one
    // deeper; from the configured address it starts at 1. A source whose variant is itself a
    // master playlist therefore counts 1, then 2. Without the limit, playlists that point at each
    // other would be followed for ever.
    st.master_depth = st.current_playlist_url ? st.master_depth + 1 : 1;
    if (st.master_depth > max_master_depth) {
      // Like a master playlist without variants, this source gives no media: the task ends.
      const auto why = fmt::format("Variant walk given up: {} is a master playlist again ({} in a row)", masked(url),
                                   st.master_depth);
      spdlog::error("{} for {}", why, name);
      in.stream_log.error(why);
      if (!send_status(in.source_status_tx, index, false)) co_return std::unexpected(std::string(status_send_failure));
      co_return std::unexpected(why);
    }
    auto variant = select_variant(master->variants);
    if (!variant) co_return std::unexpected(variant.error());
    auto variant_url = resolve_segment_url(final_url, variant->uri);
    if (!variant_url) co_return std::unexpected(variant_url.error());
    spdlog::info("Selected variant for {}: {} (bitrate: {})", name, masked(*variant_url), variant->bandwidth);
    in.stream_log.info(fmt::format("Selected variant: {} (bitrate: {})", masked(*variant_url), variant->bandwidth));
    // This is what moves the walk on: the next pass reads the address from the state. It is stored
    // already resolved, because by then the playlist it was relative to is gone.
    st.current_playlist_url = *variant_url;
    co_await runtime::sleep_for(1s);
    co_return FetchResult{};
  }

  auto& media = std::get<MediaPlaylist>(*playlist);
  // Reaching media ends the walk, so a variant that later turns into a master playlist starts
  // again from depth 1.
  st.master_depth = 0;
  spdlog::debug("Received media playlist for {} with {} segments", name, media.segments.size());
  if (media.segments.empty()) {
    spdlog::warn("Received empty media playlist for {}", name);
    in.stream_log.warn("Received empty media playlist");
    st.empty_playlists += 1;
    if (!send_status(in.source_status_tx, index, false)) co_return std::unexpected(std::string(status_send_failure));
    // The third empty playlist logs the error and restarts the count, so a source that stays empty
    // logs it again on the sixth. The task itself goes on polling every five seconds.
    if (st.empty_playlists > 2) {
      spdlog::error("Received {} consecutive empty playlists for {}. Waiting for monitor to switch source.",
                    st.empty_playlists, name);
      in.stream_log.error("Stream source may be unavailable - receiving empty playlists");
      st.empty_playlists = 0;
    }
    co_await runtime::sleep_for(5s);
    co_return FetchResult{};
  }

  st.empty_playlists = 0;
  st.target_duration = media.target_duration;
  // At least one second, or a target duration of zero would make the task poll without a pause.
  const std::uint64_t interval = std::max<std::uint64_t>(media.target_duration, 1);
  spdlog::debug("Adjusted playlist fetch interval to {}s based on target_duration {}", interval, media.target_duration);
  // After a redirect a relative segment URI can be meant against either address, so both bases are
  // worked out and the segment fetch tries them in turn.
  auto requested_base = playlist_base_url(url);
  if (!requested_base) co_return std::unexpected(requested_base.error());
  auto final_base = playlist_base_url(final_url);
  if (!final_base) co_return std::unexpected(final_base.error());

  const auto current = static_cast<std::int64_t>(in.order_counter->load());
  // Keeps the entries whose order is less than 20 behind the counter: with the counter at 100,
  // order 80 goes and 81 stays. This bounds both the duplicate check and what the set of processed
  // URIs is rebuilt from.
  std::erase_if(st.segment_history, [&](const HistoryEntry& e) { return current - e.order >= 20; });
  spdlog::debug("Cleaned segment history, current size: {}", st.segment_history.size());

  auto pass =
      co_await process_media_playlist(media.segments, index, in, st, *requested_base, *final_base, media.media_sequence);
  if (!pass) co_return pass;

  spdlog::debug("Waiting {}s before next playlist fetch for {}", interval, name);
  // The value is capped at an hour while still unsigned, so a huge target duration can't turn
  // negative in the cast.
  co_await runtime::sleep_for(std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(interval, 3600))));
  co_return FetchResult{};
}

// Pass after pass over one source until a pass fails. A stop or a new
// configuration ends it from outside, so the wait for those events is set up
// once for all the passes, not once a pass.
runtime::Task<FetchResult> fetch_playlist_passes(const std::string& source_url, std::size_t index, FetchInputs& in,
                                                 HlsTaskState& st) {
  for (;;) {
    auto pass = co_await fetch_playlist_loop(source_url, index, in, st);
    if (!pass) co_return pass;
  }
}

// One address to try for a playlist entry, with the base it was built on. The base is empty when a
// success would teach nothing: for an absolute URI, or when both bases give the same address and
// no preference is known yet.
struct Candidate {
  std::string url;
  std::optional<SegmentBase> base;
};

}  // namespace

std::string_view to_string(SegmentBase base) { return base == SegmentBase::Original ? "Original" : "Final"; }

// Turns a listed duration into whole milliseconds, cutting any fraction: 4.5 gives 4500. The
// negated test also catches NaN, so zero, negative and NaN durations all become 5000. Values too
// large for 32 bits are pinned to the maximum before the cast, which would be undefined for them.
std::uint32_t extinf_ms(float seconds) {
  if (!(seconds > 0.0f)) return 5000;
  const float ms = seconds * 1000.0f;
  if (ms >= 4294967295.0f) return 4294967295u;
  return static_cast<std::uint32_t>(ms);
}

// Dates a segment of an undated playlist. It continues from the previous segment's end unless that
// lies over 30 seconds before the clock's estimate, and never passes now. With now at 100 s and 12
// s of media behind, the estimate is 88 s; a previous segment at 80 s lasting 6 s gives 86 s, but
// one ending at 26 s is dropped for 88 s. Each call stores its result, so call it once for each
// accepted segment, in order.
SysTime clock_pdt(HlsTaskState& st, SysTime now, std::chrono::milliseconds behind, std::uint32_t duration_ms) {
  constexpr auto kSlack = std::chrono::seconds(30);
  const SysTime estimate = now - std::min<std::chrono::milliseconds>(behind, kSlack);
  SysTime pdt = estimate;
  if (st.last_clock_pdt) {
    const SysTime next = *st.last_clock_pdt + std::chrono::milliseconds(st.last_clock_duration_ms);
    if (next >= estimate - kSlack) pdt = std::min(next, now);
  }
  st.last_clock_pdt = pdt;
  st.last_clock_duration_ms = duration_ms;
  return pdt;
}

// Returns the index of the first entry the previous run did not take, or 0 when the resume point
// can't be placed; the list's size means all were taken. It tries the URI, then the sequence
// number, then dates alone. For a list starting at sequence 100, a resume point of 103 gives index
// 4. The dates must have one slot for each segment.
std::size_t first_after_resume(const std::vector<MediaSegmentEntry>& segments,
                               const std::vector<std::optional<SysTime>>& dated, std::uint64_t media_sequence,
                               const ResumePoint& resume) {
  // Dates that differ by more than this are not the same segment's.
  constexpr auto kSameDate = std::chrono::milliseconds(500);
  // A date can only veto a match: when either side has none, the URI or sequence number is enough.
  auto dates_agree = [&](std::size_t i) {
    if (!resume.pdt || !dated[i]) return true;
    const auto d = *dated[i] - *resume.pdt;
    return d <= kSameDate && d >= -kSameDate;
  };
  // Searched from the newest entry back, so a URI listed twice matches its latest place and the
  // earlier one isn't taken again.
  for (std::size_t i = segments.size(); i-- > 0;)
    if (segments[i].uri == resume.uri && dates_agree(i)) return i + 1;
  // The lower bound is tested first because the subtraction is unsigned and would wrap for a
  // resume point older than the list.
  if (resume.sequence && *resume.sequence >= media_sequence && *resume.sequence - media_sequence < segments.size()) {
    const auto i = static_cast<std::size_t>(*resume.sequence - media_sequence);
    if (dates_agree(i)) return i + 1;
  }
  // Only dates: the entries dated after the resume point's, when the list spans it.
  if (resume.pdt && !segments.empty() && dated.front() && dated.back() && *dated.front() <= *resume.pdt &&
      *dated.back() > *resume.pdt + kSameDate) {
    for (std::size_t i = 0; i < segments.size(); ++i)
      if (dated[i] && *dated[i] > *resume.pdt + kSameDate) return i;
  }
  return 0;
}

// Works through one media playlist and fetches what is new. An error result ends the whole task. A
// success may also mean the pass was cut short, for lack of room or after an oversized segment;
// entries not yet marked processed are then looked at again by the next pass.
runtime::Task<FetchResult> process_media_playlist(const std::vector<MediaSegmentEntry>& segments, std::size_t index,
                                                  FetchInputs& in, HlsTaskState& st, const std::string& requested_base,
                                                  const std::string& final_base, std::uint64_t media_sequence) {
  const auto& name = st.name;
  std::int32_t segment_failures = 0;
  // Counts entries that failed on their candidate addresses, not single requests. It starts at
  // zero in each pass and returns to zero with each accepted segment, so only ten failures in a
  // row within one pass end the task.
  const std::int32_t max_segment_failures = 10;
  std::optional<SysTime> first_pdt;
  for (const auto& s : segments) {
    if (s.program_date_time) {
      first_pdt = s.program_date_time;
      break;
    }
  }
  // With dates, each entry's is its own, else the one before it plus that one's
  // duration (ahead of the first date: the next one's less its own duration).
  std::vector<std::optional<SysTime>> dated(segments.size());
  // One date is enough to date the whole list: the first loop carries it forward, the second back.
  // With durations 4, 6 and 6 s and only the second entry dated, at 10:00:10, the third becomes
  // 10:00:16 and the first 10:00:06. So the entries are either all dated or all undated.
  if (first_pdt) {
    for (std::size_t i = 0; i < segments.size(); ++i) {
      if (segments[i].program_date_time) dated[i] = segments[i].program_date_time;
      else if (i > 0 && dated[i - 1])
        dated[i] = *dated[i - 1] + std::chrono::milliseconds(extinf_ms(segments[i - 1].duration));
    }
    for (std::size_t i = segments.size(); i-- > 1;)
      if (!dated[i - 1] && dated[i])
        dated[i - 1] = *dated[i] - std::chrono::milliseconds(extinf_ms(segments[i - 1].duration));
  }
  // Each entry is placed back from the clock by the media listed after it (for the
  // clock times of an undated list, the entry itself counts, the newest one not).
  std::vector<std::chrono::milliseconds> behind(segments.size());
  std::vector<std::chrono::milliseconds> after(segments.size());
  // For durations of 4, 6 and 5 s, the first sum gives 10, 6 and 0 s, and the second 11, 5 and 0
  // s. The newest entry keeps zero in both. An empty list must be kept out, as its size less one
  // would wrap.
  if (!segments.empty()) {
    std::chrono::milliseconds sum{0};
    for (std::size_t i = segments.size() - 1; i-- > 0;) {
      sum += std::chrono::milliseconds(extinf_ms(segments[i].duration));
      behind[i] = sum;
      after[i] = after[i + 1] + std::chrono::milliseconds(extinf_ms(segments[i + 1].duration));
    }
  }

  // The first pass over a source starts near the live edge, after what a previous run
  // already took (those entries are marked handled). The older entries before the edge
  // are marked handled once the pass delivered a segment; a first pass whose newest
  // entries all fail (or are too small to be media) goes on with the older ones, so a
  // broken source still reaches the failure limits.
  std::size_t resume_from = 0;
  std::size_t from = 0;
  if (!st.first_pass_done) {
    // Set before any fetch, so a pass cut short is not followed by another first pass. The resume
    // point is likewise used up here and can't be applied to a later configuration.
    st.first_pass_done = true;
    if (in.resume) {
      resume_from = first_after_resume(segments, dated, media_sequence, *in.resume);
      if (resume_from > 0)
        spdlog::info("Resuming {} after {}: {} of {} listed segments were taken by the previous run", name,
                     masked(in.resume->uri), resume_from, segments.size());
      in.resume.reset();
    }
    for (std::size_t i = 0; i < resume_from; ++i) st.processed_uris.insert(segments[i].uri);
    from = resume_from;
    // With 10 entries, 2 of them taken before and a limit of 3, the pass starts at entry 7 and
    // leaves 2 to 6 as the older ones. A limit of zero means no limit.
    if (in.first_pass_segments > 0 && segments.size() - from > in.first_pass_segments)
      from = segments.size() - in.first_pass_segments;
    if (from > resume_from) spdlog::debug("First pass for {} starts at entry {} of {}", name, from, segments.size());
  }
  std::vector<std::size_t> due;
  due.reserve(segments.size() - resume_from);
  for (std::size_t i = from; i < segments.size(); ++i) due.push_back(i);
  // Marks where the older entries begin in the work list. On later passes there are none, so the
  // mark equals the list's size and the loop never meets it.
  const std::size_t older_at = due.size();
  for (std::size_t i = resume_from; i < from; ++i) due.push_back(i);
  bool delivered = false;

  // The pass reports on the source through its segments: each fetched one counts as
  // delivered or failed. A playlist whose segments were all fetched before is a
  // delivery of its own; one that lists new segments is healthy only once they come.
  bool any_due = false;
  for (std::size_t k = 0; k < due.size(); ++k) {
    if (k == older_at) {
      if (delivered) {
        for (std::size_t j = k; j < due.size(); ++j) st.processed_uris.insert(segments[due[j]].uri);
        break;
      }
      spdlog::debug("Nothing delivered from the live edge of {}; trying the older entries", name);
    }
    const std::size_t i = due[k];
    const auto& entry = segments[i];
    const std::string& uri = entry.uri;
    if (uri.empty() || uri == "/") {
      spdlog::warn("Invalid segment URI in playlist for {}: '{}'", name, masked(uri));
      in.stream_log.warn(fmt::format("Invalid segment URI in playlist: '{}'", masked(uri)));
      continue;
    }
    // Both checks for known segments come before the entry counts as due, so a playlist with
    // nothing new ends as a delivery and not as silence.
    const bool in_history = std::any_of(st.segment_history.begin(), st.segment_history.end(),
                                        [&](const HistoryEntry& h) { return h.uri == uri && h.stream == name; });
    if (in_history) {
      spdlog::debug("Skipping duplicate segment from recent history: {} for {}", masked(uri), name);
      continue;
    }
    if (st.processed_uris.contains(uri)) {
      spdlog::debug("Skipping already processed segment from playlist: {} for {}", masked(uri), name);
      continue;
    }

    any_due = true;
    std::vector<Candidate> candidates;
    if (uri.starts_with("http://") || uri.starts_with("https://")) {
      candidates.push_back({uri, std::nullopt});
    } else {
      auto r = resolve_segment_url(requested_base, uri);
      if (!r) co_return std::unexpected(r.error());
      auto f = resolve_segment_url(final_base, uri);
      if (!f) co_return std::unexpected(f.error());
      // When both bases agree there is one address to try, and it carries the known preference
      // along so that success changes nothing. Otherwise the base that last worked goes first, and
      // the requested address leads while none is known.
      if (*r == *f) {
        candidates.push_back({*r, st.segment_base});
      } else if (st.segment_base == SegmentBase::Final) {
        candidates.push_back({*f, SegmentBase::Final});
        candidates.push_back({*r, SegmentBase::Original});
      } else {
        candidates.push_back({*r, SegmentBase::Original});
        candidates.push_back({*f, SegmentBase::Final});
      }
    }

    std::optional<std::vector<std::uint8_t>> accepted;
    std::optional<SegmentBase> accepted_base;
    std::string last_error;
    std::optional<std::string> refused;  // the share had no room: why
    bool oversize = false;
    // The first acceptable body wins, and an ordinary failure moves on to the next address. A
    // refusal for lack of room leaves the loop, since the other address would draw on the same
    // share.
    for (const auto& cand : candidates) {
      const auto shown = masked(cand.url);
      spdlog::debug("Fetching segment: {} for {}", shown, name);
      auto request = media_fetch(cand.url, segment_head_limit, in.share);
      request.timeout = segment_deadline(st.target_duration);
      auto head = co_await in.client.stream(std::move(request));
      if (!head && budget_refused(head.error())) {
        refused = head.error().message;
        break;
      }
      // Remembered across the candidates, because one address over the cap is enough to choose the
      // longer back-off below.
      if (!head) oversize = oversize || head.error().kind == http::ClientErrorKind::too_large;
      // The segment's deadline covers its head too: either lapse is the same timeout.
      if (!head && (head_limit_lapsed(head.error()) || head.error().is_timeout())) {
        spdlog::error("Timeout fetching segment {} for {}", shown, name);
        last_error = fmt::format("Timeout fetching segment {}", shown);
        in.stream_log.error(last_error);
        continue;
      }
      if (!head) {
        const auto e = masked(head.error().message);
        spdlog::error("Failed to fetch segment {} for {}: {}", shown, name, e);
        last_error = fmt::format("Failed to fetch segment {}: {}", shown, e);
        in.stream_log.error(last_error);
        continue;
      }
      auto& reply = *head;
      if (!reply.head.ok()) {
        reply.body.abort();
        const auto status = reply.head.status_text();
        spdlog::error("Failed to fetch segment {} for {}: HTTP status {}", shown, name, status);
        last_error = fmt::format("Failed to fetch segment {}: HTTP status {}", shown, status);
        in.stream_log.error(last_error);
        continue;
      }
      in.stream_log.info(fmt::format("Fetching segment successful: {} for {}", shown, name));
      auto body = co_await gather_body_bytes(reply.body, max_segment_bytes);
      if (!body && budget_refused(body.error())) {
        refused = body.error().message;
        break;
      }
      if (!body) {
        oversize = oversize || body.error().kind == http::ClientErrorKind::too_large;
        const auto e = masked(body.error().message);
        spdlog::error("Failed to read segment bytes {} for {}: {}", shown, name, e);
        last_error = fmt::format("Failed to read segment bytes {}: {}", shown, e);
        in.stream_log.error(last_error);
        continue;
      }
      const auto label = detect_segment_format(*body);
      const auto n = body->size();
      if (!accept_hls_segment_body(*body, shown, name)) {
        spdlog::warn("Invalid segment format for {}: {} bytes from {} (detected as {})", name, n, shown, label);
        in.stream_log.warn(fmt::format("Invalid segment format: {} bytes from {} (detected as {})", n, shown, label));
        last_error = fmt::format("Invalid segment format from {}", shown);
        continue;
      }
      segment_failures = 0;
      st.oversize_segments = 0;
      if (!send_status(in.source_status_tx, index, true)) co_return std::unexpected(std::string(status_send_failure));
      spdlog::debug("Valid {} segment received: {} bytes from {} for {}", label, n, shown, name);
      accepted = std::move(*body);
      accepted_base = cand.base;
      break;
    }

    if (!accepted && refused) {
      // The rest of this pass would meet the same lack of room; the next pass takes it up.
      co_await defer_for_room(fmt::format("segment {}", masked(uri)), *refused, in, st);
      co_return FetchResult{};
    }
    // The entry is not marked as processed, so a later pass tries it again for as long as the
    // playlist lists it.
    if (!accepted) {
      segment_failures += 1;
      if (!send_status(in.source_status_tx, index, false)) co_return std::unexpected(std::string(status_send_failure));
      if (segment_failures >= max_segment_failures) {
        in.stream_log.error("Too many segment fetch failures");
        co_return std::unexpected(std::string("Too many segment fetch failures"));
      }
      spdlog::debug("Segment fetch failed on all candidates for {}: {}", name, last_error);
      if (oversize) {
        // Over the cap it would be over it again: fetched again only after the back-off a
        // failed playlist gets.
        st.oversize_segments += 1;
        // The waits are 2, 4, 8, 16 and then 32 seconds, and any accepted segment resets them.
        // Returning here leaves the remaining entries to the next pass, which comes after the
        // caller's usual refresh wait as well.
        co_await runtime::sleep_for(std::chrono::seconds(1LL << std::min(st.oversize_segments, 5)));
        co_return FetchResult{};
      }
      co_await runtime::sleep_for(100ms);
      continue;
    }

    // Learned from the address that worked, so the next relative URIs try that base first and save
    // a failed request.
    if (accepted_base && accepted_base != st.segment_base) {
      spdlog::info("Updated segment base direction for {} to {}", name, to_string(*accepted_base));
      in.stream_log.info(fmt::format("Updated segment base direction to {}", to_string(*accepted_base)));
      st.segment_base = accepted_base;
    }
    // Drawn only once a body is accepted, so failed fetches leave no gaps in the numbering.
    const auto order = static_cast<std::int64_t>(in.order_counter->fetch_add(1));
    const auto duration_ms = extinf_ms(entry.duration);
    SysTime pdt;
    if (dated[i]) {
      pdt = *dated[i];
    } else {
      // Reached only when the playlist has no dates at all. Dated lists leave the stored clock
      // state alone.
      pdt = clock_pdt(st, std::chrono::system_clock::now(), behind[i], duration_ms);
    }
    config::Segment segment;
    segment.name = uri;
    segment.data = config::Bytes(std::move(*accepted));
    segment.order = order;
    segment.duration_ms = duration_ms;
    segment.has_iframe = true;
    segment.pdt = pdt;
    // The media listed after this entry, not counting the entry itself, held to what 32 bits can
    // carry.
    segment.backlog_ms = static_cast<std::uint32_t>(std::min<std::int64_t>(after[i].count(), 0xFFFFFFFFLL));
    // Uses the position in the playlist, not in the work list, which on a first pass may run in
    // another order.
    segment.source_sequence = media_sequence + i;
    // The pipeline drops bodies this small: they deliver nothing a viewer gets.
    if (segment.data.size() >= 100) delivered = true;
    co_await in.add_segment(segment);
    spdlog::debug("Segment {} sent to manage_stream for {} with order {}, pdt: Some({})", masked(uri), name, order,
                  runtime::rfc3339_z(pdt));
    // Marked only after the hand-over has finished, so an entry whose hand-over was interrupted
    // stays open for another try.
    st.processed_uris.insert(uri);
    st.segment_history.push_back({uri, name, order});
    // The set has no order by which to drop its oldest URIs, so past 1000 it is emptied and
    // refilled from the recent history.
    if (st.processed_uris.size() > 1000) {
      st.processed_uris.clear();
      for (const auto& h : st.segment_history) st.processed_uris.insert(h.uri);
    }
    co_await runtime::sleep_for(100ms);
  }
  // Covers a resume point at the end of the list too: the work list is then empty and this is the
  // pass's only report.
  if (!any_due && !send_status(in.source_status_tx, index, true))
    co_return std::unexpected(std::string(status_send_failure));
  co_return FetchResult{};
}

// Runs until a stop, a closed configuration channel or an error. The inputs are taken by value and
// the state is a local, so both live in this coroutine's frame while the passes use them by
// reference. The name is read once, and later configurations don't change it.
runtime::Task<FetchResult> fetch_hls_segments_from_source(FetchInputs in) {
  HlsTaskState st;
  st.name = in.config_rx.borrow().name;
  const auto& name = st.name;
  if (!in.share) in.share = open_fetch_share();
  spdlog::info("Starting fetch_hls_segments_from_source for {}", name);
  in.stream_log.info(fmt::format("Starting HLS stream fetch for {}", name));

  for (;;) {
    // Looked at on each round before the configuration, so a stop that is already waiting ends the
    // task before any new fetch begins.
    if (const auto stop = pending_stop(in)) {
      log_stop(*stop, name, in.stream_log, "HLS");
      co_return FetchResult{};
    }
    const auto config = in.config_rx.borrow_and_update();
    const auto index = active_index(config);
    if (config.source_urls.empty()) {
      spdlog::error("No source URLs configured for stream {}", name);
      in.stream_log.error(fmt::format("No source URLs configured for stream {}", name));
      if (!send_status(in.source_status_tx, 0, false)) co_return std::unexpected(std::string(status_send_failure));
      co_return std::unexpected(std::string("No source URLs configured"));
    }
    const auto source_url = normalize_source_url(config.source_urls[index]);

    // The outer index tells a stop event (0) from the rest (1), and the inner one a configuration
    // change (0) from a failed pass (1). When another event wins, the unfinished pass is given up,
    // but what it wrote to the state remains.
    auto outcome = co_await runtime::first_of(
        runtime::first_of(next_value(in.stop_rx), next_value(in.fetch_stop_rx)),
        runtime::first_of(in.config_rx.changed(), fetch_playlist_passes(source_url, index, in, st)));
    if (outcome.index() == 0) {
      const auto stop = stop_signal(std::get<0>(outcome));
      if (stop) {
        log_stop(*stop, name, in.stream_log, "HLS");
        co_return FetchResult{};
      }
      // The event carried no stop, so the passes start again with the same state, the chosen
      // variant included.
      continue;
    }
    auto& rest = std::get<1>(outcome);
    if (rest.index() == 0) {
      if (!std::get<0>(rest)) co_return FetchResult{};  // the channel is gone
      spdlog::debug("Configuration changed for stream {}", name);
      // The new configuration may name another source, so the variant is forgotten and the next
      // media playlist is entered near its live edge. The processed URIs and the history are kept,
      // so segments already taken are not fetched twice.
      st.current_playlist_url.reset();
      st.first_pass_done = false;
      st.master_depth = 0;
      continue;
    }
    auto& pass = std::get<1>(rest);
    // The run of passes finishes only with an error, which becomes the task's own result.
    if (!pass) co_return pass;
  }
}

}  // namespace pelorin::ingest
