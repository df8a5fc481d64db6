/*
 * Reads, creates and rewrites the JSON file that holds the channel list. The channels_io functions
 * do the blocking work and report plain texts; ChannelsFile runs them on the blocking pool and
 * tags each failure with the step it came from. A change holds one lock from before the read until
 * after the write, so no other locked writer can slip in between. Plain loads take no lock for
 * reading, because writes replace the file by rename and a reader gets either the old text or the
 * new one whole. The two free functions at the end block the calling thread and take no lock
 * themselves.
 */
#include "config/channels_file.hpp"

#include <cerrno>
#include <sys/stat.h>

#include <fmt/format.h>

#include "config/file_io.hpp"
#include "config/paths.hpp"
#include "runtime/blocking.hpp"
#include "runtime/unicode_space.hpp"

namespace pelorin::config {

namespace fs = std::filesystem;
using runtime::Task;

// One lock for the whole process, made on first use; C++ makes that first call thread-safe.
runtime::AsyncMutex& config_file_lock() {
    static runtime::AsyncMutex lock;
    return lock;
}

namespace channels_io {

std::expected<void, std::string> ensure_exists(const fs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) return {};
    if (errno != ENOENT) return std::unexpected(fmt::format("Failed to read channels.json: {}", os_error_text(errno)));
    // The file may appear between the stat and this call. create_file_exclusive then returns
    // false, which counts as success here, and the other writer's content stays.
    auto created = create_file_exclusive(path, "[]", 0600);
    if (!created) return std::unexpected(fmt::format("Failed to create channels.json: {}", created.error()));
    return {};
}

// Drops the kind of failure and keeps its text, so open, read and UTF-8 errors all get the same
// prefix.
std::expected<std::string, std::string> read_text(const fs::path& path) {
    auto text = read_text_file(path);
    if (!text) return std::unexpected(fmt::format("Failed to read channels.json: {}", text.error().text));
    return std::move(*text);
}

std::expected<std::optional<std::string>, std::string> read_if_exists(const fs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::nullopt;
        return std::unexpected(fmt::format("Failed to read channels.json: {}", os_error_text(errno)));
    }
    // A file removed after the stat is reported as a read error, not as nullopt.
    auto text = read_text(path);
    // Passed on as it is, since read_text has already added the prefix.
    if (!text) return std::unexpected(std::move(text.error()));
    return std::move(*text);
}

// With blank_is_empty, a text such as " \n" gives an empty list; without it, the JSON parser
// decides what a blank text means.
std::expected<std::vector<StreamConfig>, std::string> parse(const std::string& text, bool blank_is_empty) {
    if (blank_is_empty && runtime::is_blank(text))
        return std::vector<StreamConfig>{};
    auto list = parse_stream_configs(text);
    if (!list) return std::unexpected(fmt::format("Failed to parse channels.json: {}", list.error()));
    return std::move(*list);
}

}  // namespace channels_io

namespace {

// True for ENOENT alone. Any other stat failure gives false, so the read that follows reports the
// real cause.
bool missing(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) != 0 && errno == ENOENT;
}

using Guard = runtime::AsyncMutex::Guard;
using ListResult = std::expected<std::vector<StreamConfig>, ChannelsError>;
using VoidResult = std::expected<void, ChannelsError>;
using TextResult = std::expected<std::string, ChannelsError>;

// Results are built outside the coroutines: g++ 12 destroys some temporaries
// of a co_return expression twice.
ListResult list_error(ChannelsError::Step step, std::string message, bool timed_out = false) {
    return std::unexpected(ChannelsError{step, std::move(message), timed_out});
}
TextResult text_error(ChannelsError::Step step, std::string message) {
    return std::unexpected(ChannelsError{step, std::move(message), false});
}
VoidResult void_error(ChannelsError::Step step, std::string message) {
    return std::unexpected(ChannelsError{step, std::move(message), false});
}

// Runs one file step on the pool. With a bound, the step holds its own share
// of the lock guard: after a time-out the lock is released only when the
// step has ended.
template<class F>
auto bounded_step(std::shared_ptr<Guard> guard, std::optional<runtime::Duration> bound, F f)
    -> Task<std::optional<std::invoke_result_t<F&>>> {
    // Without a bound the result always holds a value, and the guard simply stays with this
    // coroutine and its caller.
    if (!bound) {
        auto r = co_await runtime::spawn_blocking(std::move(f));
        co_return std::move(r);
    }
    auto job = [guard = std::move(guard), f = std::move(f)]() mutable {
        auto r = f();
        // Gives up the step's share as soon as the work is done. Normally the caller still holds
        // its own share and the lock stays taken for the next step; after a time-out this is the
        // last share, and the lock opens here.
        guard.reset();
        return r;
    };
    // An empty result means only that the waiting ended; the job itself runs on.
    auto r = co_await runtime::spawn_blocking_for(*bound, std::move(job));
    co_return std::move(r);
}

}  // namespace

Task<std::expected<std::string, ChannelsError>> ChannelsFile::load_text(bool create_if_missing) {
    using E = ChannelsError;
    fs::path p = path_;
    // (Lambdas are named before co_await: g++ 12 mishandles temporaries there.)
    bool absent = false;
    if (create_if_missing) {
        auto look = [p] { return missing(p); };
        absent = co_await runtime::spawn_blocking(std::move(look));
    }
    if (absent) {
        // Taken for the creation only and released before the read. Another caller may create the
        // file during the wait, which is harmless because ensure_exists looks again.
        auto guard = co_await lock_.lock();
        auto create = [p] { return channels_io::ensure_exists(p); };
        auto made = co_await runtime::spawn_blocking(std::move(create));
        if (!made) co_return text_error(E::Step::create, made.error());
    }
    auto read = [p] { return channels_io::read_text(p); };
    auto text = co_await runtime::spawn_blocking(std::move(read));
    if (!text) co_return text_error(E::Step::read, text.error());
    co_return TextResult(std::move(*text));
}

Task<std::expected<std::vector<StreamConfig>, ChannelsError>> ChannelsFile::load(bool create_if_missing,
                                                                                 bool blank_is_empty) {
    using E = ChannelsError;
    auto text = co_await load_text(create_if_missing);
    if (!text) co_return list_error(text.error().step, text.error().message);
    auto list = channels_io::parse(*text, blank_is_empty);
    if (!list) co_return list_error(E::Step::parse, list.error());
    co_return ListResult(std::move(*list));
}

Task<std::expected<std::vector<StreamConfig>, ChannelsError>> ChannelsFile::change(Mutator mutate,
                                                                                   FileWaitBounds bounds,
                                                                                   bool blank_is_empty) {
    // An empty AfterSave tests as false, so the longer overload skips that step.
    return change(std::move(mutate), bounds, blank_is_empty, AfterSave{});
}

Task<std::expected<std::vector<StreamConfig>, ChannelsError>> ChannelsFile::change(Mutator mutate,
                                                                                   FileWaitBounds bounds,
                                                                                   bool blank_is_empty,
                                                                                   AfterSave then) {
    using E = ChannelsError;
    std::shared_ptr<Guard> guard;
    // The lock and each step have their own limit. With two_seconds() the waits can add up to
    // about 8 seconds: 2 each for the lock, creating, reading and writing, plus the unbounded
    // look-up.
    if (bounds.lock) {
        auto g = co_await lock_.lock_for(*bounds.lock);
        if (!g) co_return list_error(E::Step::lock, "Timeout waiting for file lock", true);
        guard = std::make_shared<Guard>(std::move(*g));
    } else {
        guard = std::make_shared<Guard>(co_await lock_.lock());
    }
    // Every step captures a copy of the path, because a timed-out step may still be running after
    // this coroutine has returned.
    fs::path p = path_;

    // The look-up itself is not bounded; creating, reading and writing are.
    auto look = [p] { return missing(p); };
    bool absent = co_await runtime::spawn_blocking(std::move(look));
    if (absent) {
        auto create = [p] { return channels_io::ensure_exists(p); };
        auto made = co_await bounded_step(guard, bounds.step, std::move(create));
        // The result has two layers: an empty optional is a time-out, an error inside it is the
        // step's own failure.
        if (!made) co_return list_error(E::Step::create, "Timeout creating channels.json", true);
        if (!*made) co_return list_error(E::Step::create, made->error());
    }
    auto read = [p] { return channels_io::read_text(p); };
    auto text = co_await bounded_step(guard, bounds.step, std::move(read));
    if (!text) co_return list_error(E::Step::read, "Timeout reading channels.json", true);
    if (!*text) co_return list_error(E::Step::read, text->error());
    auto list = channels_io::parse(**text, blank_is_empty);
    if (!list) co_return list_error(E::Step::parse, list.error());
    // Edits the list in place with the lock held. On refusal the edited list is dropped, though a
    // file that was missing has by now been created with "[]".
    if (auto ok = mutate(*list); !ok) co_return list_error(E::Step::change, ok.error());

    // Copies the list, since the write may outlive this frame and the list is still needed below.
    auto write = [p, configs = *list] { return save(p, configs); };
    auto saved = co_await bounded_step(guard, bounds.step, std::move(write));
    // This leaves the outcome open: the write goes on and may still replace the file, and the
    // follow-up is not run.
    if (!saved) co_return list_error(E::Step::write, "Timeout writing channels.json", true);
    if (!*saved) co_return list_error(E::Step::write, saved->error());
    if (then) co_await then(*list);
    co_return ListResult(std::move(*list));
}

// Neither reads the old file nor parses the new text, so a malformed text shows up only as a parse
// error at the next load.
Task<std::expected<void, ChannelsError>> ChannelsFile::replace_text(std::string text) {
    using E = ChannelsError;
    auto guard = co_await lock_.lock();
    fs::path p = path_;
    auto write = [p, text = std::move(text)] { return write_file_atomic(p, text); };
    auto saved = co_await runtime::spawn_blocking(std::move(write));
    if (!saved) co_return void_error(E::Step::write, saved.error());
    co_return std::expected<void, ChannelsError>{};
}

std::expected<void, std::string> ChannelsFile::save(const fs::path& path, const std::vector<StreamConfig>& configs) {
    // 0600 applies only to a new file; write_file_atomic keeps the mode of one it replaces.
    return write_file_atomic(path, serialize_stream_configs(configs), 0600);
}

ChannelsFile& channels_store() {
    // The path is fixed at the first call. The lock is constructed before the store that refers to
    // it, and so is destroyed after it.
    static ChannelsFile store(channels_file(), config_file_lock());
    return store;
}

std::expected<std::vector<StreamConfig>, std::string> load_channels_json() {
    const fs::path p = channels_file();
    if (auto made = channels_io::ensure_exists(p); !made) return std::unexpected(made.error());
    auto text = channels_io::read_text(p);
    if (!text) return std::unexpected(text.error());
    // A blank file is not taken as an empty list here.
    return channels_io::parse(*text, false);
}

// Hold config_file_lock() from the load to this save: two callers that each load 5 channels and
// add one would otherwise leave 6, not 7.
std::expected<void, std::string> save_channels_json(const std::vector<StreamConfig>& configs) {
    return ChannelsFile::save(channels_file(), configs);
}

}  // namespace pelorin::config
