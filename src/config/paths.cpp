/*
 * Works out where the server keeps its configuration, data and tools, creating missing directories
 * as it goes. build_config_paths turns a set of roots into a record of paths, and config_paths
 * does this once per process, using roots that set_process_roots may have stored earlier. The
 * layout is fixed from that first access on, so an override has to come before anything that asks
 * for a path, settings_path and channels_file included.
 */
#include "config/paths.hpp"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>
#include <sys/stat.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "config/file_io.hpp"

namespace pelorin::config {

namespace fs = std::filesystem;

namespace {

// Follows symbolic links, so a link to an existing directory counts as present and a dangling one
// as missing.
bool exists_following_links(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0;
}

// Creates the missing parents (0777 less the umask) and the leaf with `mode`.
int create_dir(const fs::path& p, mode_t mode) {
    std::error_code ec;
    fs::path parent = p.parent_path();
    if (!parent.empty() && !exists_following_links(parent)) {
        fs::create_directories(parent, ec);
        if (ec) return ec.value();
    }
    // EEXIST is accepted because another process may create the directory between the caller's
    // check and this call.
    if (::mkdir(p.c_str(), mode) != 0 && errno != EEXIST) return errno;
    // The umask may have taken bits away; these modes are meant exactly.
    if (mode != 0777) ::chmod(p.c_str(), mode);
    return 0;
}

}  // namespace

ConfigPaths build_config_paths(const PathRoots& roots) {
    ConfigPaths p;
    p.config_dir = roots.config_dir;
    p.data_dir = roots.data_dir;
    p.ssl_dir = p.config_dir / "ssl";
    p.settings_file = p.config_dir / "settings.json";
    p.channels_file = p.config_dir / "channels.json";
    fs::path ffmpeg = roots.tools_dir / "ffmpeg";
    fs::path ffprobe = roots.tools_dir / "ffprobe";
    // The two tools are looked up separately; one that is absent from tools_dir becomes a bare
    // program name with no directory.
    p.ffmpeg_path = exists_following_links(ffmpeg) ? ffmpeg : fs::path("ffmpeg");
    p.ffprobe_path = exists_following_links(ffprobe) ? ffprobe : fs::path("ffprobe");

    struct Dir {
        fs::path path;
        mode_t mode;
        const char* line;
    };
    // The configuration holds the admin password and the TLS key: keep it private.
    const Dir dirs[] = {
        {p.config_dir, 0750, "Created config directory: {}"},
        {p.data_dir, 0777, "Created data directory: {}"},
        {p.archive_dir(), 0777, "Created archive directory: {}"},
        {p.ssl_dir, 0700, "Created SSL directory: {}"},
    };
    // Order matters: were ssl_dir handled first, config_dir would be made as its parent with 0777
    // less the umask (0755 under 022), then be skipped here as existing and never get 0750.
    for (const auto& d : dirs) {
        if (exists_following_links(d.path)) continue;
        if (int err = create_dir(d.path, d.mode); err != 0) {
            std::fputs(fmt::format("Failed to create directories: {}\n", os_error_text(err)).c_str(), stderr);
            break;
        }
        spdlog::info(fmt::runtime(d.line), d.path.string());
    }
    return p;
}

namespace {
std::mutex roots_mutex;
std::optional<PathRoots> chosen_roots;
bool layout_built = false;
}  // namespace

bool set_process_roots(PathRoots roots) {
    std::lock_guard lock(roots_mutex);
    if (layout_built) return false;
    chosen_roots = std::move(roots);
    return true;
}

const ConfigPaths& config_paths() {
    static const ConfigPaths paths = [] {
        PathRoots roots;
        {
            // Raising the flag and copying the roots under one lock means an override is either
            // used whole or refused. Directories are created after the lock is released.
            std::lock_guard lock(roots_mutex);
            layout_built = true;
            if (chosen_roots) roots = *chosen_roots;
        }
        return build_config_paths(roots);
    }();
    return paths;
}

std::string settings_path() { return config_paths().settings_file.string(); }

const std::string& channels_file() {
    static const std::string path = config_paths().channels_file.string();
    return path;
}

void print_configuration(const ConfigPaths& paths) {
    spdlog::info("=== Configuration (production) ===");
    spdlog::info("Config: {}", paths.config_dir.string());
    spdlog::info("Data: {}", paths.data_dir.string());
    spdlog::info("Database: {}", paths.database_file().string());
    spdlog::info("FFmpeg: {}", paths.ffmpeg_path.string());
    spdlog::info("FFprobe: {}", paths.ffprobe_path.string());
    spdlog::info("=========================");
}

}  // namespace pelorin::config
