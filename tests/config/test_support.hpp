/*
 * Gives a test a scratch directory and a view of what the default logger wrote, both tied to the
 * lifetime of a local object. TempDir creates its directory on construction and deletes it on
 * destruction; LogCapture adds a sink to the default logger, lowers the level to debug and undoes
 * both at the end. The file helpers copy bytes unchanged in either direction.
 */
#pragma once
// Shared helpers of the configuration tests: temporary folders and log capture.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

namespace pelorin::config::testing {

class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "pelorin-config-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs a writable buffer and not a
        // constant string.
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        // A test may have taken permissions away from the directory; without restoring them
        // remove_all could not empty it. The error_code overloads keep the destructor from
        // throwing.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Collects the messages logged through the default logger while alive.
class LogCapture {
public:
    // The ring keeps the last 1000 messages, so count() misses older ones.
    LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000)) {
        sink_->set_pattern("%l %v");
        auto logger = spdlog::default_logger();
        old_level_ = logger->level();
        logger->sinks().push_back(sink_);
        logger->set_level(spdlog::level::debug);
    }
    ~LogCapture() {
        auto logger = spdlog::default_logger();
        auto& sinks = logger->sinks();
        // Removes this object's own sink by pointer, leaving the others in place.
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
        logger->set_level(old_level_);
    }
    std::vector<std::string> lines() const {
        auto out = sink_->last_formatted();
        for (auto& l : out)
            while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
        return out;
    }
    bool contains(const std::string& line) const {
        for (auto& l : lines())
            if (l.find(line) != std::string::npos) return true;
        return false;
    }
    std::size_t count(const std::string& line) const {
        std::size_t n = 0;
        for (auto& l : lines())
            if (l.find(line) != std::string::npos) ++n;
        return n;
    }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    spdlog::level::level_enum old_level_;
};

}  // namespace pelorin::config::testing
