#pragma once
// The lines an in-process component logs through the default logger, in order, while alive.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace pelorin::test {

class CapturedLogs {
 public:
  struct Line {
    spdlog::level::level_enum level;
    std::string text;
  };
  // Runs on the logging thread for each line, before the line is stored.
  using Observer = std::function<void(const Line&)>;

  explicit CapturedLogs(Observer observer = {}) : sink_(std::make_shared<Sink>(std::move(observer))) {
    previous_ = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(std::move(logger));
  }
  ~CapturedLogs() { spdlog::set_default_logger(previous_); }
  CapturedLogs(const CapturedLogs&) = delete;
  CapturedLogs& operator=(const CapturedLogs&) = delete;

  std::vector<Line> lines() const { return sink_->lines(); }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (auto& l : lines()) out.push_back(std::move(l.text));
    return out;
  }
  std::size_t count(std::string_view part) const {
    std::size_t n = 0;
    for (const auto& l : lines())
      if (l.text.find(part) != std::string::npos) ++n;
    return n;
  }
  bool contains(std::string_view part) const { return count(part) > 0; }
  // Position of the first line holding `part`, or -1.
  long index_of(std::string_view part) const {
    const auto all = lines();
    for (std::size_t i = 0; i < all.size(); ++i)
      if (all[i].text.find(part) != std::string::npos) return static_cast<long>(i);
    return -1;
  }

 private:
  class Sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    explicit Sink(Observer observer) : observer_(std::move(observer)) {}
    std::vector<Line> lines() {
      std::lock_guard lock(mutex_);
      return lines_;
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      Line line{msg.level, std::string(msg.payload.data(), msg.payload.size())};
      if (observer_) observer_(line);
      lines_.push_back(std::move(line));
    }
    void flush_() override {}

   private:
    Observer observer_;
    std::vector<Line> lines_;
  };

  std::shared_ptr<Sink> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace pelorin::test
