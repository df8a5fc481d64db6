/*
 * Sets up spdlog's default logger, so that plain spdlog calls write lines of one layout to a log
 * file and, if asked, to standard output. init_logger() makes the folder, reads the level from the
 * settings and passes both to install_logger(), which builds the sinks, gives each a LineFormatter
 * of its own and makes the logger the default. init_logger() reports its own failures on stderr,
 * and a log file that cannot be opened ends the process.
 */
#include "server/logger.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "config/settings_store.hpp"

namespace pelorin::server {

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";

std::string_view level_text(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARN";
    case spdlog::level::err: return "ERROR";
    case spdlog::level::critical: return "ERROR";
    default: return "INFO";
  }
}

std::string_view level_colour(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "\x1b[35m";
    case spdlog::level::debug: return "\x1b[34m";
    case spdlog::level::info: return "\x1b[32m";
    case spdlog::level::warn: return "\x1b[33m";
    default: return "\x1b[31m";
  }
}

// Lays out a line as UTC time, level padded to five characters, logger name and message, so an
// info event reads " INFO pelorin: text" after the time. Nothing in it changes between calls.
class LineFormatter final : public spdlog::formatter {
 public:
  explicit LineFormatter(bool colour) : colour_(colour) {}

  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    auto since_epoch = msg.time.time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    // Only the part below a full second is left: 12.000345 s gives 345, written as .000345.
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch - secs).count();
    std::time_t t = secs.count();
    std::tm tm{};
    // The reentrant form fills the local tm instead of a buffer shared between threads; UTC
    // matches the Z in the output.
    gmtime_r(&t, &tm);
    auto out = std::back_inserter(dest);
    if (colour_) fmt::format_to(out, "{}", kDim);
    fmt::format_to(out, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                   tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
    if (colour_) fmt::format_to(out, "{}", kReset);
    dest.push_back(' ');
    if (colour_) fmt::format_to(out, "{}", level_colour(msg.level));
    fmt::format_to(out, "{:>5}", level_text(msg.level));
    if (colour_) fmt::format_to(out, "{}", kReset);
    dest.push_back(' ');
    if (colour_) fmt::format_to(out, "{}", kDim);
    dest.append(msg.logger_name.data(), msg.logger_name.data() + msg.logger_name.size());
    dest.push_back(':');
    if (colour_) fmt::format_to(out, "{}", kReset);
    dest.push_back(' ');
    dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
    dest.push_back('\n');
  }

  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>(colour_);
  }

 private:
  bool colour_;
};

}  // namespace

// Case does not matter, and whatever is not matched, "warning" or an empty text included, gives
// info.
spdlog::level::level_enum parse_log_level(std::string_view text) {
  std::string lower;
  // tolower is undefined for most negative values, which a plain char above 127 may become; hence
  // the cast.
  for (char c : text) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower == "trace") return spdlog::level::trace;
  if (lower == "debug") return spdlog::level::debug;
  if (lower == "warn") return spdlog::level::warn;
  if (lower == "error") return spdlog::level::err;
  return spdlog::level::info;
}

std::unique_ptr<spdlog::formatter> make_line_formatter(bool colour) {
  return std::make_unique<LineFormatter>(colour);
}

// An empty NO_COLOR counts as unset, while a value such as "0" still turns colour off. Whether the
// output is a terminal plays no part, and the log file follows the same choice.
bool colour_wanted() {
  const char* value = std::getenv("NO_COLOR");
  return value == nullptr || *value == '\0';
}

void install_logger(const LoggerOptions& options) {
  auto file_path = options.log_dir / "log-server.log";
  std::shared_ptr<spdlog::sinks::basic_file_sink_mt> file_sink;
  try {
    // false opens the file for appending, so the lines of earlier runs are kept.
    file_sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file_path.string(), false);
  } catch (const spdlog::spdlog_ex&) {
    // Its folder may have gone since it was made: make it again, quietly (the
    // failure to make it was reported once already).
    std::error_code ec;
    std::filesystem::create_directories(options.log_dir, ec);
    // A second failure is not caught here: the exception reaches the caller before the default
    // logger has changed.
    file_sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file_path.string(), false);
  }
  auto level = parse_log_level(options.level_text);
  file_sink->set_formatter(make_line_formatter(colour_wanted()));
  file_sink->set_level(level);
  std::vector<spdlog::sink_ptr> sinks;
  if (options.console) {
    auto console = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    console->set_formatter(make_line_formatter(colour_wanted()));
    console->set_level(level);
    sinks.push_back(console);
  }
  sinks.push_back(file_sink);
  auto logger = std::make_shared<spdlog::logger>("pelorin", sinks.begin(), sinks.end());
  logger->set_level(level);
  // Each event is written as soon as it is formatted: a crash must not lose the last lines.
  logger->flush_on(spdlog::level::trace);
  spdlog::set_default_logger(logger);
}

void init_logger(const std::filesystem::path& log_dir) {
  std::error_code ec;
  std::filesystem::create_directories(log_dir, ec);
  // Not fatal by itself: install_logger() still tries to open the file, and only its failure ends
  // the process.
  if (ec) std::fprintf(stderr, "Failed to create log directory %s: %s\n", log_dir.c_str(), ec.message().c_str());
  auto settings = config::get_settings();
  LoggerOptions options;
  options.log_dir = log_dir;
  options.level_text = settings->log_level;
  try {
    install_logger(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed to create initial log file %s/log-server.log: %s\n", log_dir.c_str(), e.what());
    // _Exit runs no destructors or exit handlers and need not flush streams, so the message is
    // flushed first.
    std::fflush(stderr);
    std::_Exit(1);
  }
  spdlog::info("Logger initialized with level '{}', writing to {}/log-server.log", settings->log_level,
               log_dir.string());
}

}  // namespace pelorin::server
