#pragma once
// The fixed directory layout of the server.
#include <filesystem>
#include <string>

namespace pelorin::config {

struct ConfigPaths {
    std::filesystem::path settings_file;
    std::filesystem::path channels_file;
    std::filesystem::path config_dir;
    std::filesystem::path data_dir;
    std::filesystem::path ssl_dir;
    std::filesystem::path ffmpeg_path;
    std::filesystem::path ffprobe_path;

    std::filesystem::path archive_dir() const { return data_dir / "archive"; }
    std::filesystem::path database_file() const { return data_dir / "data.db"; }
};

// Roots of the layout; the production values are compiled in. Tests build a
// layout under a temporary folder.
struct PathRoots {
    std::filesystem::path config_dir = "/etc/pelorin";
    std::filesystem::path data_dir = "/var/lib/pelorin/data";
    std::filesystem::path tools_dir = "/usr/lib/pelorin/bin";
};

// Builds the record and creates config_dir (0750), data_dir, the archive
// directory and ssl_dir (0700) when missing, in that order; the first
// failure writes "Failed to create directories: {}" to standard error and
// skips the rest. The record is returned in any case.
ConfigPaths build_config_paths(const PathRoots& roots);

// CONFIG_PATHS: the process-wide layout, built on first access.
const ConfigPaths& config_paths();

// Makes config_paths() build from `roots` instead of the production ones. Only
// before its first access: false (and nothing changed) once it is built. Tests
// use it to keep every process-wide file in a temporary folder.
bool set_process_roots(PathRoots roots);

// Text of settings_file.
std::string settings_path();

// CHANNELS_FILE: text of channels_file, built on first access.
const std::string& channels_file();

// Logs the seven-line configuration banner.
void print_configuration(const ConfigPaths& paths);

}  // namespace pelorin::config
