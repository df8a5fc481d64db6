#include "runtime/blocking.hpp"

#include <condition_variable>
#include <deque>
#include <thread>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "runtime/detail/context_gate.hpp"

namespace pelorin::runtime {

namespace asio = boost::asio;

namespace {
// A failing job is logged, not rethrown: nothing waits on its exception here.
// The job is dropped before the caller goes on so its captures die on this thread.
void run_job(std::move_only_function<void()>& job) {
  try {
    job();
  } catch (const std::exception& e) {
    spdlog::error("Blocking job failed: {}", e.what());
  } catch (...) {
    spdlog::error("Blocking job failed");
  }
  job = nullptr;
}

// Grows on demand up to kMaxBlockingThreads; a thread idle for 10 s exits.
// Never destroyed: work still running at exit must not be joined.
class BlockingPool {
 public:
  // `done` runs on the pool thread after `job`, once that thread counts as free again:
  // a caller woken by it that submits at once finds the thread, not a reason for a new one.
  void submit(std::move_only_function<void()> job, std::move_only_function<void()> done = nullptr) {
    std::unique_lock lock(mu_);
    jobs_.push_back({std::move(job), std::move(done)});
    if (idle_ + finishing_ >= jobs_.size()) {
      cv_.notify_one();
      return;
    }
    if (threads_ < kMaxBlockingThreads) {
      try {
        std::thread([this] { worker(); }).detach();
        ++threads_;
      } catch (const std::system_error& e) {
        if (threads_ == 0) {
          jobs_.pop_back();
          throw;
        }
        spdlog::warn("Blocking pool could not add a thread ({}); job queued", e.what());
      }
    }
  }

  std::size_t threads() {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  void worker() {
    std::unique_lock lock(mu_);
    for (;;) {
      while (jobs_.empty()) {
        ++idle_;
        bool woke = cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !jobs_.empty(); });
        --idle_;
        if (!woke) {
          --threads_;
          return;
        }
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      run_job(job.work);
      if (job.done) {
        lock.lock();
        ++finishing_;
        lock.unlock();
        run_job(job.done);
        lock.lock();
        --finishing_;
      } else {
        lock.lock();
      }
    }
  }

  struct Job {
    std::move_only_function<void()> work;
    std::move_only_function<void()> done;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  std::size_t finishing_ = 0;  // threads past their job, only telling its waiter
};

BlockingPool& pool() {
  static auto* p = new BlockingPool;
  return *p;
}

using Handler = asio::any_completion_handler<void(boost::system::error_code)>;

struct PoolWait {
  std::mutex mu;
  std::optional<Handler> handler;
  Executor work;
  std::shared_ptr<detail::ContextGate> gate;

  // Runs on a pool thread: the gate keeps the Runtime from destroying its
  // context while this post is still touching it.
  void complete(boost::system::error_code ec) {
    std::lock_guard lock(mu);
    if (!handler) return;
    Handler h = std::move(*handler);
    handler.reset();
    detail::post_completion(gate, work, std::move(h), ec);
  }
};
}  // namespace

std::size_t blocking_thread_count() { return pool().threads(); }

namespace detail {

namespace {
// Kept out of the coroutine body: g++ 12 mishandles capturing lambdas there.
void start_pool_wait(const std::shared_ptr<PoolWait>& wait, std::move_only_function<void()> job,
                     const Executor& ex, Handler handler, OnCancel on_cancel) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  // Waiting for the job ignores the cancellation: the caller resumes when the job is done.
  if (on_cancel == OnCancel::abandon && slot.is_connected()) {
    slot.assign([weak = std::weak_ptr<PoolWait>(wait)](asio::cancellation_type_t) {
      if (auto w = weak.lock()) w->complete(asio::error::operation_aborted);
    });
  }
  {
    std::lock_guard lock(wait->mu);
    wait->handler.emplace(std::move(handler));
    wait->work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
    wait->gate = gate_of(ex);
  }
  // Counted from here to the job's end, so that the Runtime waits for it before it goes.
  auto gate = wait->gate;
  job_started(*gate);
  try {
    pool().submit(std::move(job), [wait, gate] {
      wait->complete({});
      job_ended(*gate);
    });
  } catch (const std::system_error& e) {
    spdlog::error("Blocking pool has no thread: {}", e.what());
    wait->complete(asio::error::no_memory);
    job_ended(*gate);
  }
}
}  // namespace

Task<void> run_on_pool(std::move_only_function<void()> job, OnCancel on_cancel) {
  auto ex = co_await asio::this_coro::executor;
  auto wait = std::make_shared<PoolWait>();
  auto work = std::move(job);  // lambdas must not name coroutine parameters (g++ 12)
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [&](auto handler) { start_pool_wait(wait, std::move(work), ex, Handler(std::move(handler)), on_cancel); },
      asio::use_awaitable);
}

}  // namespace detail
}  // namespace pelorin::runtime
