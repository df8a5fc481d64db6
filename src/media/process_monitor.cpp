/*
 * Finds a child process by one of its command line arguments and samples its CPU and memory use
 * while it runs. The search reads /proc directly, while the sampling runs ps at intervals and
 * folds each reading into a peak owned by the caller. Processes can vanish between any two steps,
 * so failed reads and unparsable text count as no data and do not raise errors.
 */
#include "media/process_monitor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "runtime/process.hpp"

namespace pelorin::media {
namespace {

// The returned views point into the text, so the caller must keep that buffer alive while using
// them.
std::vector<std::string_view> split_whitespace(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        const std::size_t start = i;
        while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        if (i > start) out.push_back(text.substr(start, i - start));
    }
    return out;
}

// Empty when the file cannot be read: entries of /proc vanish with their process or
// thread at any moment, and a read then fails with ESRCH (a stream would throw).
std::string read_small_file(const std::filesystem::path& p) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // Drops what was read so far, so callers see either the whole content or nothing.
        if (n < 0) out.clear();
        break;
    }
    ::close(fd);
    return out;
}

// Arguments in cmdline are separated by NUL bytes and compared whole: "-i" does not match "-in".
// An unreadable file gives an empty string and so no match.
bool cmdline_has(int pid, std::string_view argument) {
    const std::string cmdline = read_small_file(fmt::format("/proc/{}/cmdline", pid));
    std::size_t start = 0;
    while (start < cmdline.size()) {
        std::size_t end = cmdline.find('\0', start);
        if (end == std::string::npos) end = cmdline.size();
        if (std::string_view(cmdline).substr(start, end - start) == argument) return true;
        start = end + 1;
    }
    return false;
}

// The whole text must be a positive number that fits an int. This also filters /proc entries:
// "123" passes, while "self", "12a" and "0" do not.
std::optional<int> parse_pid(std::string_view s) {
    int v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || end != s.data() + s.size() || v <= 0) return std::nullopt;
    return v;
}

}  // namespace

// Expects CPU percentage, then resident memory in KB: "12.5 20480" gives 12.5 and 20480. Each
// field is parsed on its own, so a bad one keeps its default without spoiling the other.
PsSample parse_ps_output(std::string_view text) {
    const auto fields = split_whitespace(text);
    if (fields.size() < 2) return {};
    PsSample s;
    {
        double cpu = 0.0;
        auto [end, ec] = std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), cpu);
        if (ec == std::errc{} && end == fields[0].data() + fields[0].size()) s.cpu_percent = cpu;
    }
    {
        std::string_view rss = fields[1];
        // std::from_chars does not accept a leading plus sign.
        if (!rss.empty() && rss.front() == '+') rss.remove_prefix(1);
        std::uint64_t kb = 0;
        auto [end, ec] = std::from_chars(rss.data(), rss.data() + rss.size(), kb);
        if (!rss.empty() && ec == std::errc{} && end == rss.data() + rss.size()) s.memory_kb = kb;
    }
    return s;
}

// The peak is held by reference across suspensions, so the caller must keep it alive until the
// task finishes.
runtime::Task<void> monitor_ffmpeg_process(std::string stream_name, PidLookup lookup, ResourcePeak& peak,
                                           MonitorOptions options) {
    std::optional<int> pid;
    for (int n = 1; n <= options.max_checks; ++n) {
        co_await runtime::sleep_for(options.period);
        // Runs after the first sleep, which gives the process time to start. An empty answer ends
        // the monitor at once, logged as process 0.
        if (!pid) pid = lookup();
        std::error_code ec;
        if (!pid || !std::filesystem::exists(fmt::format("/proc/{}", *pid), ec)) {
            spdlog::debug("Process {} ended after {} checks", pid.value_or(0), n);
            co_return;
        }
        PsSample sample;
        runtime::ProcessSpec spec;
        spec.program = options.ps_program;
        spec.args = std::vector<std::string>{"-p", std::to_string(*pid), "-o", "%cpu,rss", "--no-headers"};
        spec.time_limit = std::chrono::seconds(5);
        spec.output_limit = 4096;
        auto ps = co_await runtime::run_process(std::move(spec));
        if (ps && ps->exit_code == 0) sample = parse_ps_output(ps->out);
        // ps counts 100% per core, so 150 means one and a half cores. Memory is compared in KB but
        // logged divided by 1024: 2048000 shows as 2000.00MB.
        if (sample.cpu_percent > 150.0 || sample.memory_kb > 1000000)
            spdlog::warn("High resource usage for stream '{}' process {}: CPU={:.1f}%, Memory={:.2f}MB", stream_name,
                         *pid, sample.cpu_percent, static_cast<double>(sample.memory_kb) / 1024.0);
        // A failed ps run leaves the sample at its defaults, and taking the maximum means that no
        // reading can lower the peak.
        peak.memory_kb = std::max(peak.memory_kb, sample.memory_kb);
        peak.cpu_percent = std::max(peak.cpu_percent, sample.cpu_percent);
    }
}

// Returns the first match, so the argument should be one that only the wanted child carries. The
// slower walk over all of /proc also runs when the children lists exist but hold no match.
std::optional<int> find_child_with_argument(std::string_view argument) {
    const int self = static_cast<int>(::getpid());
    std::error_code ec;
    // Each thread lists the children it started.
    for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
        std::istringstream children(read_small_file(it->path() / "children"));
        std::string word;
        while (children >> word)
            if (auto pid = parse_pid(word); pid && cmdline_has(*pid, argument)) return pid;
    }
    // Kernels without the children lists: walk all processes for our children.
    ec.clear();
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const auto& entry = *it;
        const auto pid = parse_pid(entry.path().filename().string());
        if (!pid) continue;
        const std::string stat = read_small_file(entry.path() / "stat");
        // The command name sits in parentheses and may itself contain spaces or ")", so fields are
        // counted from the last one. In "42 (a b) S 7" the rest splits into "S" and "7", the state
        // and the parent's PID.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        const auto fields = split_whitespace(std::string_view(stat).substr(close + 1));
        if (fields.size() < 2 || parse_pid(fields[1]) != self) continue;
        if (cmdline_has(*pid, argument)) return pid;
    }
    return std::nullopt;
}

}  // namespace pelorin::media
