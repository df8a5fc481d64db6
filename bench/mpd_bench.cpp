// DASH manifest reading against hostile sizes: a long `media` template over a full
// timeline (the reading must grow with the template's length, not its square), and
// repeat counts at the top of their range (bounded work). The reference builds the same
// URLs by plain appends: the least any reader has to do.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ingest/mpd.hpp"

namespace {

const std::string kBase = "http://origin.example/live/";

// A template of about `bytes` bytes with a "$Number$" every 64 bytes.
std::string media_template(std::size_t bytes) {
  std::string out;
  while (out.size() + 72 < bytes) out += std::string(56, 'a') + "$Number$";
  out += ".m4s";
  return out;
}

std::string manifest(const std::string& media) {
  return R"(<MPD type="dynamic"><SegmentTemplate timescale="1000" media=")" + media +
         R"(" startNumber="1"><SegmentTimeline><S t="0" d="2000" r="999"/></SegmentTimeline></SegmentTemplate></MPD>)";
}

void BM_MpdLongTemplate(benchmark::State& state) {
  const auto text = manifest(media_template(static_cast<std::size_t>(state.range(0))));
  std::size_t refs = 0;
  for (auto _ : state) {
    const auto info = pelorin::ingest::parse_mpd(text, kBase);
    if (info.segments.size() != 1000) {
      state.SkipWithError("the manifest did not give its 1000 references");
      return;
    }
    refs += info.segments.size();
    benchmark::DoNotOptimize(info);
  }
  state.counters["refs"] = benchmark::Counter(static_cast<double>(refs), benchmark::Counter::kIsRate);
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_MpdLongTemplate)->RangeMultiplier(2)->Range(256, 8192)->Complexity(benchmark::oN);

// The same 1000 URLs of the same length, appended piece by piece.
void BM_MpdLongTemplateReference(benchmark::State& state) {
  const auto media = media_template(static_cast<std::size_t>(state.range(0)));
  std::size_t refs = 0;
  for (auto _ : state) {
    std::vector<std::string> urls;
    urls.reserve(1000);
    for (int n = 1; n <= 1000; ++n) {
      std::string url = kBase;
      url += media;
      url += std::to_string(n);
      urls.push_back(std::move(url));
    }
    refs += urls.size();
    benchmark::DoNotOptimize(urls);
  }
  state.counters["refs"] = benchmark::Counter(static_cast<double>(refs), benchmark::Counter::kIsRate);
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_MpdLongTemplateReference)->RangeMultiplier(2)->Range(256, 8192)->Complexity(benchmark::oN);

// Three timeline entries of r = INT64_MAX: the newest 1000 references, nothing more.
void BM_MpdHugeRepeatCounts(benchmark::State& state) {
  const std::string r = "9223372036854775807";
  const std::string text = R"(<SegmentTemplate media="$Number$.m4s" startNumber="1"><SegmentTimeline><S t="0" d="10" r=")" +
                           r + R"("/><S d="20" r=")" + r + R"("/><S d="30" r=")" + r + R"("/></SegmentTimeline>)";
  for (auto _ : state) {
    const auto info = pelorin::ingest::parse_mpd(text, kBase);
    if (info.segments.size() != pelorin::ingest::max_mpd_references) {
      state.SkipWithError("not the newest 1000 references");
      return;
    }
    benchmark::DoNotOptimize(info);
  }
}
BENCHMARK(BM_MpdHugeRepeatCounts);

}  // namespace
