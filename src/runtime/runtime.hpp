#pragma once
// The process-wide multi-threaded I/O runtime.
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "runtime/task.hpp"

namespace pelorin::runtime {

// CPUs this process may use: the affinity mask, capped by a cgroup v2 cpu.max
// quota (rounded up); 1 when nothing can be read.
std::size_t usable_cpu_count();

// Writes to a connection whose peer has gone then fail with EPIPE instead of
// ending the process.
void ignore_sigpipe();

// The executor a network connection's work runs on: one of the runtime's
// single-threaded loops (taken in turn), so a connection's steps never hop between
// threads; a fresh strand of `ex` when `ex` belongs to no Runtime.
Executor connection_executor(const Executor& ex);

// The single-threaded loop `ex` runs on (`ex` may be a strand over it); nullopt when
// `ex` belongs to no Runtime loop. Lets a shared service keep per-loop state, so that
// work started from a loop completes on that loop without waking another thread.
std::optional<Executor> loop_of(const Executor& ex);

// How long a Runtime that goes waits for the blocking jobs started from it.
inline constexpr std::chrono::seconds kBlockingJobsAtEnd{5};

class Runtime {
 public:
  // io_threads == 0: one thread per usable CPU.
  explicit Runtime(std::size_t io_threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor();
  boost::asio::io_context& context();
  std::size_t thread_count() const { return threads_wanted_; }
  // Single-threaded loops that carry network connections (see connection_executor).
  std::size_t loop_count() const { return loops_.size(); }

  // Starts the I/O threads (idempotent).
  void start();
  // Stops the I/O threads at their next handler; pending tasks do not run.
  void stop();
  // Waits for the I/O threads to end (after stop()).
  void join();

  // Runs `task` on the runtime (starting it if needed) and blocks the calling
  // thread until it ends; its exception is rethrown. Never call from an I/O thread.
  template <class T>
  T block_on(Task<T> task) {
    if constexpr (std::is_void_v<T>) {
      block_on_void(std::move(task));
    } else {
      std::optional<T> out;
      block_on_void(detail::store_into(std::move(task), out));
      return std::move(*out);
    }
  }

 private:
  void block_on_void(Task<void> task);

  std::size_t threads_wanted_;
  std::unique_ptr<boost::asio::io_context> io_;
  struct Work;
  std::unique_ptr<Work> work_;
  std::vector<std::thread> threads_;
  // Each loop runs on its own thread; declared after io_ so they go first.
  struct Loop;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::mutex mu_;
};

}  // namespace pelorin::runtime
