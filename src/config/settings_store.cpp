/*
 * Publishes the settings as immutable snapshots that readers share and writers replace whole. File
 * text passes through parse_settings, which parses and validates it, and the result goes into a
 * SettingsCell, where a version counter tells each thread when its cached reference is stale. The
 * first use of settings_cell() loads the file or ends the process; a later reload that fails
 * leaves the current snapshot in place. The monitor task repeats the load when the file's
 * modification time moves forward.
 */
#include "config/settings_store.hpp"

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "config/file_io.hpp"
#include "config/paths.hpp"
#include "runtime/blocking.hpp"
#include "runtime/interval.hpp"

namespace pelorin::config {

namespace {

// Starts at 1 so that the 0 in a fresh ThreadCache matches no cell.
std::atomic<std::uint64_t> next_cell_id{1};

// One slot per thread, shared by all cells, so a thread that alternates between two cells refills
// it at each switch. The slot also keeps an outdated snapshot alive until that thread calls get()
// again.
struct ThreadCache {
    std::uint64_t cell_id = 0;
    std::uint64_t version = 0;
    SettingsPtr local;
};
thread_local ThreadCache thread_cache;

}  // namespace

// Relaxed order is enough because the id only has to be unique; it publishes no other data.
SettingsCell::SettingsCell(SettingsPtr initial)
    : current_(std::move(initial)), id_(next_cell_id.fetch_add(1, std::memory_order_relaxed)) {}

SettingsPtr SettingsCell::get() const {
    auto& tc = thread_cache;
    // The version must be read before the snapshot. If set() runs in between, the new snapshot is
    // cached under the old number, say 1 while the counter is at 2, and the next get() merely
    // refills. The reverse order could keep an old snapshot under the new number.
    std::uint64_t v = version_.load(std::memory_order_acquire);
    if (tc.cell_id != id_ || tc.version != v || !tc.local) {
        // A per-thread control block that owns one reference to the shared
        // snapshot: later copies on this thread touch no shared cache line.
        auto holder = std::make_shared<SettingsPtr>(current_.load(std::memory_order_acquire));
        // Aliasing constructor: the pointer leads to the Settings, but the reference count is the
        // holder's. When the last copy goes, the holder dies and drops its one reference to the
        // snapshot.
        tc.local = SettingsPtr(holder, holder->get());
        tc.cell_id = id_;
        tc.version = v;
    }
    return tc.local;
}

void SettingsCell::set(SettingsPtr next) {
    // Stored before the version moves, so a thread that sees the new number also finds the new
    // snapshot.
    current_.store(std::move(next), std::memory_order_release);
    version_.fetch_add(1, std::memory_order_acq_rel);
}

std::expected<Settings, std::string> parse_settings(std::string_view text) {
    auto s = deserialize_settings(text);
    if (!s) {
        auto msg = fmt::format("Failed to parse JSON: {}", s.error());
        spdlog::error("{}", msg);
        return std::unexpected(std::move(msg));
    }
    // Passed on without logging, since validate_settings has already logged the message.
    if (auto ok = validate_settings(*s); !ok) return std::unexpected(std::move(ok.error()));
    return std::move(*s);
}

std::expected<Settings, std::string> load_initial_settings(const std::string& path) {
    spdlog::info("🔍 Loading settings from: {}", path);
    auto text = read_text_file(path);
    if (!text) {
        auto msg = text.error().kind == ReadFailure::open ? fmt::format("Failed to open {}: {}", path, text.error().text)
                                                          : fmt::format("Failed to read {}: {}", path, text.error().text);
        spdlog::error("{}", msg);
        return std::unexpected(std::move(msg));
    }
    auto s = parse_settings(*text);
    if (!s) return s;
    spdlog::info("✅ Successfully loaded initial settings");
    spdlog::info("📝 Settings: api_notifications_enabled={}, cluster_enabled_master={}, allow_no_token={}",
                 s->api_notifications_enabled, s->cluster_enabled_master, s->allow_no_token);
    return s;
}

SettingsPtr load_settings_or_exit(const std::string& path) {
    auto s = load_initial_settings(path);
    if (s) return std::make_shared<const Settings>(std::move(*s));
    spdlog::error("❌ Failed to load settings: {}", s.error());
    spdlog::error("💥 Critical error: Cannot proceed with invalid settings. Exiting program.");
    // The log output may not exist yet: the reason must reach the operator anyway.
    std::fputs(fmt::format("❌ Failed to load settings: {}\n💥 Critical error: Cannot proceed with invalid "
                           "settings. Exiting program.\n",
                           s.error())
                   .c_str(),
               stderr);
    // _Exit runs no static destructors or atexit handlers, so the logger and the C streams have to
    // be flushed by hand first.
    if (auto l = spdlog::default_logger()) l->flush();
    std::fflush(nullptr);
    std::_Exit(1);
}

// Initialization of the local static is thread-safe: concurrent first callers wait for one load.
// Nothing called during that load may come back here, because re-entering the initialization is
// undefined.
SettingsCell& settings_cell() {
    static SettingsCell cell(load_settings_or_exit(settings_path()));
    return cell;
}

SettingsPtr get_settings() { return settings_cell().get(); }

runtime::Task<std::expected<Settings, std::string>> load_settings_from_file(std::string path) {
    auto job = [path] { return read_text_file(path); };
    auto text = co_await runtime::spawn_blocking(std::move(job));
    if (!text) {
        auto msg = fmt::format("Failed to open {}: {}", path, text.error().text);
        spdlog::error("{}", msg);
        co_return std::unexpected(std::move(msg));
    }
    co_return parse_settings(*text);
}

// Publishes the record as given, without validating it or writing it to disk. Holders of an
// earlier SettingsPtr keep their old snapshot.
void update_settings(SettingsCell& cell, Settings s) {
    cell.set(std::make_shared<const Settings>(std::move(s)));
    spdlog::info("🔄 Settings cache updated");
}

void update_settings(Settings s) { update_settings(settings_cell(), std::move(s)); }

runtime::Task<std::expected<void, std::string>> reload_settings(SettingsCell& cell, std::string path) {
    auto s = co_await load_settings_from_file(path);
    if (!s) {
        spdlog::error("❌ Failed to reload settings: {}", s.error());
        co_return std::unexpected(std::move(s.error()));
    }
    cell.set(std::make_shared<const Settings>(std::move(*s)));
    spdlog::info("🔄 Settings reloaded from file");
    co_return std::expected<void, std::string>{};
}

runtime::Task<std::expected<void, std::string>> reload_settings() {
    auto r = co_await reload_settings(settings_cell(), settings_path());
    co_return r;
}

runtime::Task<void> settings_monitor_task(SettingsCell& cell, std::string path) {
    runtime::Interval ticker(co_await boost::asio::this_coro::executor, std::chrono::seconds(1));
    // Starting from zero makes the first successful check load the file for any modification time
    // after the epoch.
    struct timespec remembered{0, 0};
    spdlog::info("🔄 Settings monitor started, checking {} every second", path);
    for (;;) {
        co_await ticker.tick();
        auto look = [path]() -> std::optional<struct timespec> {
            struct stat s{};
            if (::stat(path.c_str(), &s) != 0) return std::nullopt;
            return s.st_mtim;
        };
        auto st = co_await runtime::spawn_blocking(std::move(look));
        if (!st) {
            spdlog::warn("Cannot access settings file {} in background monitor", path);
            continue;
        }
        // Seconds decide first and nanoseconds break a tie: 101 s 0 ns is later than 100 s 900 ns.
        // A file replaced by one with an older time is not reloaded.
        bool later = st->tv_sec > remembered.tv_sec ||
                     (st->tv_sec == remembered.tv_sec && st->tv_nsec > remembered.tv_nsec);
        if (!later) continue;
        spdlog::debug("Settings file changed, reloading...");
        auto s = co_await load_settings_from_file(path);
        if (!s) {
            spdlog::error("❌ Failed to reload settings: {}", s.error());
            // The remembered time stays as it was, so a rejected file is tried again, and its
            // error logged again, on the next tick.
            continue;
        }
        update_settings(cell, std::move(*s));
        // This time was taken before the read, so a write that lands afterwards with a later time
        // is picked up by the next tick.
        remembered = *st;
        spdlog::debug("✅ Settings updated successfully");
    }
}

void start_settings_monitor(runtime::Executor ex) {
    // settings_cell() runs in the caller, so a failed first load ends the process before the task
    // is spawned.
    runtime::spawn_detached(ex, settings_monitor_task(settings_cell(), settings_path()), "settings monitor");
}

}  // namespace pelorin::config
