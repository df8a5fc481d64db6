#pragma once
// channels.json: load, save and locked read-change-write.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/stream_config.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"

namespace pelorin::config {

// CONFIG_FILE_LOCK: serialises every write of channels.json.
runtime::AsyncMutex& config_file_lock();

// Blocking steps, meant for the blocking pool.
namespace channels_io {
// Creates the file holding "[]" (mode 0600) only when it does not exist. Any
// other failure to examine it is an error; an existing file is never touched.
std::expected<void, std::string> ensure_exists(const std::filesystem::path& path);
std::expected<std::string, std::string> read_text(const std::filesystem::path& path);
// nullopt when the file does not exist; a file that exists but cannot be examined
// or read (permission, I/O, not UTF-8) is the error "Failed to read channels.json: {}".
std::expected<std::optional<std::string>, std::string> read_if_exists(const std::filesystem::path& path);
std::expected<std::vector<StreamConfig>, std::string> parse(const std::string& text, bool blank_is_empty);
}  // namespace channels_io

struct ChannelsError {
    enum class Step { lock, create, read, parse, change, write } step;
    std::string message;
    bool timed_out = false;
};

// Limits of the edit and toggle operations; the others wait without limit.
struct FileWaitBounds {
    std::optional<runtime::Duration> lock;
    std::optional<runtime::Duration> step;
    static FileWaitBounds none() { return {}; }
    static FileWaitBounds two_seconds() { return {std::chrono::seconds(2), std::chrono::seconds(2)}; }
};

// One channels.json file and the lock that guards its writes. Messages:
// "Failed to create channels.json: {}", "Failed to read channels.json: {}",
// "Failed to parse channels.json: {}", "Timeout waiting for file lock",
// "Timeout creating channels.json", "Timeout reading channels.json",
// "Timeout writing channels.json"; a failed write carries the OS error text
// (the calling operation words it).
class ChannelsFile {
public:
    ChannelsFile(std::filesystem::path path, runtime::AsyncMutex& lock) : path_(std::move(path)), lock_(lock) {}

    const std::filesystem::path& path() const { return path_; }
    // CONFIG_FILE_LOCK of this file, for a reader that must not see a write half done.
    runtime::AsyncMutex& lock() const { return lock_; }

    // Read without the lock. create_if_missing writes "[]" first (under the
    // lock, as every write is); blank_is_empty takes a blank text as [].
    runtime::Task<std::expected<std::vector<StreamConfig>, ChannelsError>> load(bool create_if_missing,
                                                                               bool blank_is_empty = false);
    // The whole text, read without the lock (create_if_missing as for load).
    runtime::Task<std::expected<std::string, ChannelsError>> load_text(bool create_if_missing);

    // The mutator may refuse the change (ChannelsError::Step::change, nothing written).
    using Mutator = std::function<std::expected<void, std::string>(std::vector<StreamConfig>&)>;

    // Lock, load (creating a missing file), change, save, unlock. Returns the
    // list as saved. When a bounded step times out, the lock stays held until
    // that step has really ended, so two writers never interleave.
    runtime::Task<std::expected<std::vector<StreamConfig>, ChannelsError>> change(
        Mutator mutate, FileWaitBounds bounds = FileWaitBounds::none(), bool blank_is_empty = false);

    // Runs after a successful save while the lock is still held, for the steps
    // that must not interleave with another writer of the file.
    using AfterSave = std::function<runtime::Task<void>(const std::vector<StreamConfig>&)>;
    runtime::Task<std::expected<std::vector<StreamConfig>, ChannelsError>> change(
        Mutator mutate, FileWaitBounds bounds, bool blank_is_empty, AfterSave then);

    // Replaces the whole file with `text` under the lock (cluster sync).
    runtime::Task<std::expected<void, ChannelsError>> replace_text(std::string text);

    // Writes the list as the whole file; not locked (callers hold the lock).
    static std::expected<void, std::string> save(const std::filesystem::path& path,
                                                  const std::vector<StreamConfig>& configs);

private:
    std::filesystem::path path_;
    runtime::AsyncMutex& lock_;
};

// The production file (CHANNELS_FILE guarded by CONFIG_FILE_LOCK).
ChannelsFile& channels_store();

// Blocking helpers with the production path.
std::expected<std::vector<StreamConfig>, std::string> load_channels_json();
std::expected<void, std::string> save_channels_json(const std::vector<StreamConfig>& configs);

}  // namespace pelorin::config
