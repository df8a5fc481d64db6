#pragma once
// Completions handed to an I/O context from threads it does not own (the
// blocking pool, a caller waking a waiter) must not race with the context's
// destruction: posting touches the context and so does dropping the
// work-tracking executor afterwards, even when the handler already ran on an
// I/O thread and the Runtime is being destroyed.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/system/error_code.hpp>

#include "runtime/task.hpp"

namespace pelorin::runtime::detail {

struct ContextGate {
  std::shared_mutex mu;
  bool dead = false;  // under mu
  // Blocking-pool jobs started from this context and not yet ended, so that the
  // Runtime can let them finish before it goes (and the process's exit with it).
  std::mutex jobs_mu;
  std::condition_variable jobs_cv;
  std::size_t jobs = 0;  // under jobs_mu
};

// Counts a job started from the context of `gate` until its end.
void job_started(ContextGate& gate);
void job_ended(ContextGate& gate);
// Waits until no job of `gate` runs, until `deadline`; returns the jobs still running.
std::size_t wait_for_jobs(ContextGate& gate, std::chrono::steady_clock::time_point deadline);

// The gate of the execution context behind `ex` (one per context).
std::shared_ptr<ContextGate> gate_of(const Executor& ex);

// Marks the context behind `ex` gone; waits for posts already in progress.
void close_gate(const Executor& ex);

using CompletionHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

// Posts `h(ec)` through `work` and drops `work`, unless the context is gone:
// then both are leaked on purpose, as destroying either would touch freed memory.
void post_completion(const std::shared_ptr<ContextGate>& gate, Executor& work, CompletionHandler h,
                     boost::system::error_code ec);

}  // namespace pelorin::runtime::detail
