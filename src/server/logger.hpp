#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/common.h>

namespace spdlog {
class formatter;
}

namespace pelorin::server {

// Maps a `log_level` setting (any letter case) to a level; unknown texts give info.
spdlog::level::level_enum parse_log_level(std::string_view text);

// Line format shared by the console and the file:
// "<UTC time with microseconds>Z LEVEL target: message".
std::unique_ptr<spdlog::formatter> make_line_formatter(bool colour);

// True unless NO_COLOR is set to a non-empty text.
bool colour_wanted();

struct LoggerOptions {
  std::filesystem::path log_dir = "/var/log/pelorin";
  std::string level_text = "info";  // exactly as written in the settings
  bool console = true;
};

// Installs the console and file outputs as the process-wide logger. Throws when the
// log file cannot be opened even after creating its folder.
void install_logger(const LoggerOptions& options);

// The process entry's form: creates the log folder (saying so once on standard error
// when it cannot), reads `log_level` from the settings (first settings load), installs
// the logger and logs its start line. Ends the process when the log file cannot be
// opened.
void init_logger(const std::filesystem::path& log_dir = "/var/log/pelorin");

}  // namespace pelorin::server
