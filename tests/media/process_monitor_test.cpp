#include "media/process_monitor.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <thread>

#include "media/media_fixtures.hpp"
#include "runtime/runtime.hpp"

namespace pelorin::media {
namespace {

using test::LogCapture;
using test::TempDir;

TEST(ProcessMonitorTest, ParsePsOutput) {
    const std::vector<std::pair<std::string, PsSample>> cases = {
        {" 152.3 20480\n", {152.3, 20480}},
        {"0.0\t+512", {0.0, 512}},
        {"12.0 1000001", {12.0, 1000001}},
        {"12.0", {0.0, 0}},
        {"", {0.0, 0}},
        {"abc 100", {0.0, 100}},
        {"5.5 lots", {5.5, 0}},
        {"5.5 -3", {5.5, 0}},
        {"1.0 2 3", {1.0, 2}},
    };
    for (const auto& [text, sample] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_ps_output(text), sample);
    }
}

// A child that lives until the test ends it.
struct Sleeper {
    pid_t pid = -1;
    explicit Sleeper(const std::string& marker = "30") {
        pid = ::fork();
        if (pid == 0) {
            ::execlp("sleep", "sleep", marker.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    void stop() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
    ~Sleeper() { stop(); }
};

std::string fake_ps(const TempDir& dir, const std::string& name, const std::string& output, int status = 0) {
    const auto path = dir / name;
    test::write_file(path, fmt::format("#!/bin/sh\nprintf '{}'\nexit {}\n", output, status));
    ::chmod(path.c_str(), 0700);
    return path.string();
}

TEST(ProcessMonitorTest, SamplesAndWarnings) {
    TempDir dir;
    runtime::Runtime rt(2);
    Sleeper child;
    struct Case {
        std::string ps_output;
        int ps_status;
        ResourcePeak peak;
        std::vector<std::string> warnings;
    };
    const std::vector<Case> cases = {
        {"152.3 20480\\n", 0, {152.3, 20480},
         {fmt::format("High resource usage for stream 'chan' process {}: CPU=152.3%, Memory=20.00MB", child.pid)}},
        {"150.0 20480\\n", 0, {150.0, 20480}, {}},
        {"12.0 1000001\\n", 0, {12.0, 1000001},
         {fmt::format("High resource usage for stream 'chan' process {}: CPU=12.0%, Memory=976.56MB", child.pid)}},
        {"12.0 1000000\\n", 0, {12.0, 1000000}, {}},
        {"12.0\\n", 0, {0.0, 0}, {}},
        {"", 0, {0.0, 0}, {}},
        {"99.0 4096\\n", 1, {0.0, 0}, {}},  // a failing ps gives a zero sample
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ps_output);
        LogCapture logs;
        ResourcePeak peak;
        rt.block_on(monitor_ffmpeg_process("chan", [&] { return std::optional<int>(child.pid); }, peak,
                                           {.period = std::chrono::milliseconds(5),
                                            .max_checks = 2,
                                            .ps_program = fake_ps(dir, "ps", c.ps_output, c.ps_status)}));
        EXPECT_DOUBLE_EQ(peak.cpu_percent, c.peak.cpu_percent);
        EXPECT_EQ(peak.memory_kb, c.peak.memory_kb);
        // One warning per check that exceeded a limit.
        std::vector<std::string> expected;
        for (int i = 0; i < 2; ++i) expected.insert(expected.end(), c.warnings.begin(), c.warnings.end());
        EXPECT_EQ(logs.warnings(), expected);
    }
}

TEST(ProcessMonitorTest, RealPsAndEndOfProcess) {
    runtime::Runtime rt(2);
    {
        // With the real ps a live child is sampled up to the check limit.
        Sleeper child;
        LogCapture logs;
        ResourcePeak peak;
        const auto start = std::chrono::steady_clock::now();
        rt.block_on(monitor_ffmpeg_process("chan", [&] { return std::optional<int>(child.pid); }, peak,
                                           {.period = std::chrono::milliseconds(20), .max_checks = 3}));
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));
        EXPECT_GT(peak.memory_kb, 0u);  // sleep has some resident memory
        EXPECT_FALSE(logs.contains("ended after"));
    }
    {
        // A child already reaped at the first check ends the monitor there.
        Sleeper child;
        const int pid = child.pid;
        child.stop();
        LogCapture logs;
        ResourcePeak peak;
        rt.block_on(monitor_ffmpeg_process("chan", [&] { return std::optional<int>(pid); }, peak,
                                           {.period = std::chrono::milliseconds(5), .max_checks = 20}));
        EXPECT_TRUE(logs.contains(fmt::format("Process {} ended after 1 checks", pid)));
        EXPECT_EQ(peak.memory_kb, 0u);
        EXPECT_EQ(peak.cpu_percent, 0.0);
    }
}

// Waits out the moment between fork and exec, when the child still has our command line.
std::optional<int> find_soon(std::string_view argument) {
    for (int i = 0; i < 200; ++i) {
        if (auto pid = find_child_with_argument(argument)) return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

TEST(ProcessMonitorTest, FindsAChildByItsArgument) {
    Sleeper a("31.5"), b("32.5");
    EXPECT_EQ(find_soon("32.5"), b.pid);
    EXPECT_EQ(find_child_with_argument("31.5"), a.pid);
    EXPECT_EQ(find_child_with_argument("33.5"), std::nullopt);
    b.stop();
    EXPECT_EQ(find_child_with_argument("32.5"), std::nullopt);
}

}  // namespace
}  // namespace pelorin::media
