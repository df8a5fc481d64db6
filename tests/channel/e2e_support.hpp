#pragma once
// Helpers for running whole channels in-process against live loopback sources:
// a private temporary folder for the transcoder and the stream information probe,
// ffprobe of cached segments, and a look at what the processed cache holds.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "channel_env.hpp"
#include "harness/files.hpp"
#include "harness/media.hpp"

namespace pelorin::channel::test {

// Points TMPDIR at a fresh folder for the life of the object. Made before the
// test starts any thread of its own, and undone after they have all ended.
class ScopedTmpdir {
 public:
  ScopedTmpdir() {
    const char* old = std::getenv("TMPDIR");
    if (old) old_ = old;
    std::string tmpl = (std::filesystem::temp_directory_path() / "pelorin-tmpdir-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    ::setenv("TMPDIR", path_.c_str(), 1);
  }
  ~ScopedTmpdir() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScopedTmpdir(const ScopedTmpdir&) = delete;
  ScopedTmpdir& operator=(const ScopedTmpdir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // The server's temporary files here: ".tmp" and six letters or digits, maybe ".ts".
  std::vector<std::string> server_temp_files() const {
    static const std::regex kName(R"(\.tmp[A-Za-z0-9]{6}(\.ts)?)");
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(path_)) {
      const auto name = e.path().filename().string();
      if (std::regex_match(name, kName)) out.push_back(name);
    }
    return out;
  }

  // Processes whose command line names this folder (the transcoder's children).
  std::size_t processes_using() const {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const auto pid = e.path().filename().string();
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string cmd;
      try {
        std::ifstream in(e.path() / "cmdline", std::ios::binary);
        cmd.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      } catch (const std::ios_base::failure&) {
        continue;  // the process ended while being read (ESRCH)
      }
      if (cmd.find(path_.string() + "/.tmp") != std::string::npos) ++n;
    }
    return n;
  }

 private:
  std::filesystem::path path_;
  std::optional<std::string> old_;
};

struct Probed {
  std::string name;
  std::int64_t order = 0;
  std::uint32_t duration_ms = 0;
  std::size_t bytes = 0;
  bool ts_packets = false;  // whole 188-byte packets starting with 0x47
  int width = 0;
  int height = 0;
  double video_start = -1;  // seconds, -1 when ffprobe could not tell
};

// ffprobe of one cached segment, written to a file under `dir`.
inline Probed probe_segment(const config::Segment& s, const std::filesystem::path& dir) {
  Probed p{s.name, s.order, s.duration_ms, s.data.size()};
  const auto span = s.data.span();
  p.ts_packets = !span.empty() && span.size() % 188 == 0 && span[0] == 0x47;
  const auto file = dir / fmt::format("order-{}.ts", s.order);
  {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(span.data()), static_cast<std::streamsize>(span.size()));
  }
  try {
    const auto json = pelorin::test::ffprobe(file.string());
    for (const auto& v : pelorin::test::probe_streams(json, "video")) {
      p.width = v.value("width", 0);
      p.height = v.value("height", 0);
      if (v.contains("start_time")) p.video_start = std::stod(v["start_time"].get<std::string>());
      break;
    }
  } catch (const std::exception&) {
    // Left at "unknown": the caller's expectations say whether that is a failure.
  }
  return p;
}

// Every processed segment seen so far, by order; each probed once.
class ProcessedLog {
 public:
  explicit ProcessedLog(bool probe = true) : probe_(probe), dir_("pelorin-probed") {}

  // Takes in what the cache holds now; returns how many segments are known.
  std::size_t update(ChannelEnv& env, const std::shared_ptr<StreamHandle>& h) {
    for (const auto& s : env.rt().block_on(h->processed_cache->get_all_segments())) {
      if (seen_.contains(s.order)) continue;
      if (probe_) {
        seen_[s.order] = probe_segment(s, dir_.path());
      } else {
        const auto span = s.data.span();
        seen_[s.order] = Probed{s.name, s.order, s.duration_ms, s.data.size(),
                                !span.empty() && span.size() % 188 == 0 && span[0] == 0x47};
      }
    }
    return seen_.size();
  }
  const std::map<std::int64_t, Probed>& seen() const { return seen_; }
  std::size_t count_if(const std::function<bool(const Probed&)>& pred) const {
    std::size_t n = 0;
    for (const auto& [o, p] : seen_) n += pred(p);
    return n;
  }

 private:
  bool probe_;
  pelorin::test::TempDir dir_;
  std::map<std::int64_t, Probed> seen_;
};

// "<channel>/YYYY/MM/DD/HH/MM/SS-<duration, at least 5 digits>.ts" with the segment's own duration.
inline bool processed_name_fits(const std::string& channel, const Probed& p) {
  // A second segment named in the same second carries its count: "-1", "-2", ...
  const std::regex re(channel + R"(/\d{4}/\d{2}/\d{2}/\d{2}/\d{2}/\d{2}-(\d{5,})(-[1-9]\d*)?\.ts)");
  std::smatch m;
  if (!std::regex_match(p.name, m, re)) return false;
  return std::stoul(m[1].str()) == p.duration_ms;
}

inline std::size_t count_rows(ChannelEnv& env, std::string_view text) {
  std::size_t n = 0;
  for (const auto& r : env.stream_rows()) n += r.find(text) != std::string::npos;
  return n;
}

}  // namespace pelorin::channel::test
