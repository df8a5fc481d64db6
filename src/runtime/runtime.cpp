#include "runtime/runtime.hpp"
#include "runtime/detail/context_gate.hpp"
#include "runtime/detail/wait_core.hpp"

#include <sched.h>
#include <signal.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>
#include <spdlog/spdlog.h>

namespace pelorin::runtime {

namespace asio = boost::asio;

namespace {
std::size_t affinity_cpu_count() {
  for (std::size_t cpus = 1024; cpus <= (1u << 16); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (!set) break;
    std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    if (sched_getaffinity(0, size, set) == 0) {
      std::size_t n = CPU_COUNT_S(size, set);
      CPU_FREE(set);
      return n;
    }
    CPU_FREE(set);
    if (errno != EINVAL) break;
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// The smallest cpu.max quota of our cgroup and its ancestors, in CPUs (rounded up).
std::optional<std::size_t> cgroup_cpu_quota() {
  std::ifstream cg("/proc/self/cgroup");
  std::string line, path;
  while (std::getline(cg, line)) {
    if (line.rfind("0::", 0) == 0) {
      path = line.substr(3);
      break;
    }
  }
  if (path.empty()) return std::nullopt;
  namespace fs = std::filesystem;
  const fs::path root = "/sys/fs/cgroup";
  std::optional<std::size_t> best;
  fs::path dir = root / fs::path(path).relative_path();
  for (;;) {
    std::ifstream f(dir / "cpu.max");
    std::string quota;
    long long period = 0;
    if (f >> quota >> period && quota != "max" && period > 0) {
      try {
        long long q = std::stoll(quota);
        if (q > 0) {
          auto n = static_cast<std::size_t>((q + period - 1) / period);
          n = std::max<std::size_t>(n, 1);
          if (!best || n < *best) best = n;
        }
      } catch (const std::exception&) {
      }
    }
    if (dir == root || !dir.has_parent_path() || dir.parent_path() == dir) break;
    dir = dir.parent_path();
    if (dir.string().size() < root.string().size()) break;
  }
  return best;
}
}  // namespace

std::size_t usable_cpu_count() {
  std::size_t n = affinity_cpu_count();
  if (auto q = cgroup_cpu_quota()) n = std::min(n, *q);
  return std::max<std::size_t>(n, 1);
}

void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

namespace {
// Registered on a Runtime's shared context: the loops its connections are spread over.
class LoopService : public asio::execution_context::service {
 public:
  using key_type = LoopService;
  static asio::execution_context::id id;
  explicit LoopService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  void shutdown() override {}
  std::vector<Executor> loops;  // set once, before the context runs
  std::atomic<std::size_t> next{0};
};
asio::execution_context::id LoopService::id;

// Registered on each single-threaded loop of a Runtime: marks it, and holds its executor.
class LoopMark : public asio::execution_context::service {
 public:
  using key_type = LoopMark;
  static asio::execution_context::id id;
  explicit LoopMark(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  void shutdown() override {}
  Executor loop;  // set once, before the loop runs
};
asio::execution_context::id LoopMark::id;
}  // namespace

std::optional<Executor> loop_of(const Executor& ex) {
  asio::execution_context& ctx = asio::query(ex, asio::execution::context);
  if (!asio::has_service<LoopMark>(ctx)) return std::nullopt;
  return asio::use_service<LoopMark>(ctx).loop;
}

Executor connection_executor(const Executor& ex) {
  asio::execution_context& ctx = asio::query(ex, asio::execution::context);
  if (asio::has_service<LoopService>(ctx)) {
    auto& service = asio::use_service<LoopService>(ctx);
    if (!service.loops.empty())
      return service.loops[service.next.fetch_add(1, std::memory_order_relaxed) % service.loops.size()];
  }
  return asio::make_strand(ex);
}

struct Runtime::Work {
  asio::executor_work_guard<asio::io_context::executor_type> guard;
};

// A connection's reads, handler steps and writes all complete on this one thread:
// no wake-up of another thread between them, which a busy machine makes expensive.
struct Runtime::Loop {
  asio::io_context io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{asio::make_work_guard(io)};
  std::thread thread;
};

Runtime::Runtime(std::size_t io_threads)
    : threads_wanted_(io_threads ? io_threads : usable_cpu_count()),
      io_(std::make_unique<asio::io_context>(static_cast<int>(threads_wanted_))),
      work_(std::make_unique<Work>(Work{asio::make_work_guard(*io_)})) {
  auto& service = asio::use_service<LoopService>(*io_);
  for (std::size_t i = 0; i < threads_wanted_; ++i) {
    loops_.push_back(std::make_unique<Loop>());
    service.loops.push_back(loops_.back()->io.get_executor());
    asio::use_service<LoopMark>(loops_.back()->io).loop = loops_.back()->io.get_executor();
  }
}

Runtime::~Runtime() {
  stop();
  join();
  // Blocking jobs started from here may still run (a write job amid its transactions):
  // they end first, so that nothing of this runtime's work runs on while the process
  // exits and destroys what they read. A job stuck past the bound is left, and said.
  const auto deadline = std::chrono::steady_clock::now() + kBlockingJobsAtEnd;
  std::size_t left = detail::wait_for_jobs(*detail::gate_of(io_->get_executor()), deadline);
  for (auto& loop : loops_) left += detail::wait_for_jobs(*detail::gate_of(loop->io.get_executor()), deadline);
  if (left != 0)
    spdlog::warn("{} blocking job(s) still running {} ms after the runtime stopped; leaving them", left,
                 std::chrono::duration_cast<std::chrono::milliseconds>(kBlockingJobsAtEnd).count());
  // Threads outside the context (blocking jobs, wakers) may still be posting
  // into it; they finish first, and later ones leave it alone.
  detail::close_gate(io_->get_executor());
  for (auto& loop : loops_) detail::close_gate(loop->io.get_executor());
}

Executor Runtime::executor() { return io_->get_executor(); }

asio::io_context& Runtime::context() { return *io_; }

void Runtime::start() {
  std::lock_guard lock(mu_);
  if (!threads_.empty()) return;
  if (!work_) {
    io_->restart();
    work_ = std::make_unique<Work>(Work{asio::make_work_guard(*io_)});
  }
  for (std::size_t i = 0; i < threads_wanted_; ++i) threads_.emplace_back([this] { io_->run(); });
  for (auto& loop : loops_) {
    if (!loop->work) {
      loop->io.restart();
      loop->work.emplace(asio::make_work_guard(loop->io));
    }
    threads_.emplace_back([io = &loop->io] { io->run(); });
  }
}

void Runtime::stop() {
  std::lock_guard lock(mu_);
  work_.reset();
  io_->stop();
  for (auto& loop : loops_) {
    loop->work.reset();
    loop->io.stop();
  }
}

void Runtime::join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    else if (t.joinable()) t.detach();
  }
}

void Runtime::block_on_void(Task<void> task) {
  start();
  std::promise<void> done;
  auto fut = done.get_future();
  asio::co_spawn(asio::make_strand(io_->get_executor()), detail::shielded(std::move(task)),
                 [&done](std::exception_ptr e) {
                   if (e)
                     done.set_exception(e);
                   else
                     done.set_value();
                 });
  fut.get();
}

}  // namespace pelorin::runtime
