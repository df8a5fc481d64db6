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
    logger_ = std::make_shared<spdlog::logger>("capture", sink_);
    logger_->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger_);
  }
  // A thread of the component may have taken this logger just before it was swapped out
  // and still be writing through it: the logger is kept for the process's life, and its
  // lines from now on are dropped, never handed to an observer of a test that is over.
  ~CapturedLogs() {
    spdlog::set_default_logger(previous_);
    sink_->retire();
    static std::mutex retired_mu;
    static std::vector<std::shared_ptr<spdlog::logger>> retired;
    std::lock_guard lock(retired_mu);
    retired.push_back(std::move(logger_));
  }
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
    void retire() {
      std::lock_guard lock(mutex_);
      retired_ = true;
      observer_ = {};
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      if (retired_) return;
      Line line{msg.level, std::string(msg.payload.data(), msg.payload.size())};
      if (observer_) observer_(line);
      lines_.push_back(std::move(line));
    }
    void flush_() override {}

   private:
    Observer observer_;
    std::vector<Line> lines_;
    bool retired_ = false;
  };

  std::shared_ptr<Sink> sink_;
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace pelorin::test
