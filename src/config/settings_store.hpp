#pragma once
// The process-wide settings snapshot: first load, reload on change, reload on request.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "config/settings.hpp"
#include "runtime/task.hpp"

namespace pelorin::config {

using SettingsPtr = std::shared_ptr<const Settings>;

// An atomically swappable snapshot. get() is lock-free and cheap under
// contention: each thread keeps its own reference until the version moves.
class SettingsCell {
public:
    explicit SettingsCell(SettingsPtr initial);
    SettingsCell(const SettingsCell&) = delete;
    SettingsCell& operator=(const SettingsCell&) = delete;

    SettingsPtr get() const;
    void set(SettingsPtr next);
    std::uint64_t version() const { return version_.load(std::memory_order_acquire); }

private:
    std::atomic<SettingsPtr> current_;
    std::atomic<std::uint64_t> version_{1};
    std::uint64_t id_;
};

// Reads the text into a validated record. Failures: "Failed to parse JSON: {}"
// (logged here) or the validation message (logged by validate_settings).
std::expected<Settings, std::string> parse_settings(std::string_view text);

// The first load's steps without ending the process: "Failed to open {}: {}",
// "Failed to read {}: {}" or the parse_settings message.
std::expected<Settings, std::string> load_initial_settings(const std::string& path);

// Reads the file on the blocking pool and parses it; every file failure is
// "Failed to open {}: {}".
runtime::Task<std::expected<Settings, std::string>> load_settings_from_file(std::string path);

// The first load of `path`: the record, or the fatal lines (logged and written
// to standard error) and the end of the process with status 1.
SettingsPtr load_settings_or_exit(const std::string& path);

// SETTINGS, loaded on first access. A file that cannot be loaded then ends the
// process with status 1 after writing the reason to standard error.
SettingsCell& settings_cell();
SettingsPtr get_settings();

// Makes `s` current and logs "🔄 Settings cache updated".
void update_settings(SettingsCell& cell, Settings s);
void update_settings(Settings s);

// Loads `path` and on success makes it current ("🔄 Settings reloaded from file").
runtime::Task<std::expected<void, std::string>> reload_settings(SettingsCell& cell, std::string path);
runtime::Task<std::expected<void, std::string>> reload_settings();

// Polls the file's modification time every second and reloads it when it moves
// forward; runs until cancelled.
runtime::Task<void> settings_monitor_task(SettingsCell& cell, std::string path);
void start_settings_monitor(runtime::Executor ex);

}  // namespace pelorin::config
