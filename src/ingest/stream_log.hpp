#pragma once
// The channel's own log rows (stored by the database writer), reached through a sink so
// that the fetchers need not know the database.
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace pelorin::ingest {

// Receives (level text, message); bound to one channel by the caller.
using StreamLogSink = std::function<void(std::string_view level, std::string_view message)>;

class StreamLog {
 public:
  StreamLog() = default;
  explicit StreamLog(StreamLogSink sink) : sink_(std::move(sink)) {}

  void info(std::string_view message) const { write("INFO", message); }
  void warn(std::string_view message) const { write("WARN", message); }
  void error(std::string_view message) const { write("ERROR", message); }
  void write(std::string_view level, std::string_view message) const {
    if (sink_) sink_(level, message);
  }

 private:
  StreamLogSink sink_;
};

}  // namespace pelorin::ingest
