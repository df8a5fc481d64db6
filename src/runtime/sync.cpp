/*
 * Builds a semaphore, a mutex and a reader-writer lock on one counting core; they differ in how
 * many permits the core starts with and how many an acquisition takes. An acquisition first takes
 * its permits from the core, queueing if it must, and then wraps the same count in a guard. Held
 * shares ownership of the core, so it can outlive the lock object, and gives its count back on
 * release or destruction, which may wake queued waiters.
 */
#include "runtime/sync.hpp"

#include "runtime/detail/wait_core.hpp"

namespace pelorin::runtime {

namespace detail {

// FIFO semaphore that hands permits straight to the waiter at the front, so a
// late try_acquire cannot overtake anyone already queued.
class SemaphoreCore : public WaitCore {
 public:
  explicit SemaphoreCore(std::size_t permits) : permits_(permits) {}

  bool try_take_locked(std::size_t n) {
    // Fails while anyone is queued, even with enough permits free; otherwise a stream of small
    // requests could starve a large one at the front.
    if (has_waiters(0) || permits_ < n) return false;
    permits_ -= n;
    return true;
  }
  bool try_take(std::size_t n) {
    std::lock_guard lock(mu);
    return try_take_locked(n);
  }

  Task<void> take(std::size_t count) {
    const std::size_t n = count;  // lambdas must not name coroutine parameters (g++ 12)
    if (try_take(n)) co_return;
    // Woken only after grant_locked() has already taken our permits.
    co_await wait(0, [&] { return try_take_locked(n); }, n);
  }

  void give(std::size_t n) {
    std::lock_guard lock(mu);
    permits_ += n;
    grant_locked();
  }

  std::size_t available() const {
    std::lock_guard lock(mu);
    return permits_;
  }

 protected:
  // The waiter that left may have been what blocked the queue: with 2 permits free, a front waiter
  // wanting 3 holds back one wanting 1, which can now go.
  void on_waiter_cancelled(int) override { grant_locked(); }

 private:
  void grant_locked() {
    // Stops at the first waiter that does not fit instead of looking past it. Permits are deducted
    // before the wake, so nobody else can take them before the waiter resumes.
    while (has_waiters(0) && front_weight(0) <= permits_) {
      permits_ -= front_weight(0);
      wake_one(0);
    }
  }

  std::size_t permits_;
};

Held::Held(std::shared_ptr<SemaphoreCore> core, std::size_t count)
    : core_(std::move(core)), count_(count) {}

// The moved-from object is left with a null core, so its release() does nothing and the permits go
// back only once.
Held::Held(Held&& o) noexcept : core_(std::move(o.core_)), count_(o.count_) {}

Held& Held::operator=(Held&& o) noexcept {
  if (this != &o) {
    release();
    core_ = std::move(o.core_);
    count_ = o.count_;
  }
  return *this;
}

Held::~Held() { release(); }

void Held::release() {
  if (!core_) return;
  auto core = std::move(core_);
  core_.reset();
  core->give(count_);
}

}  // namespace detail

namespace {
// Large enough for any number of concurrent readers we will ever have.
constexpr std::size_t kWriterWeight = std::size_t{1} << 30;
}  // namespace

AsyncSemaphore::AsyncSemaphore(std::size_t permits)
    : core_(std::make_shared<detail::SemaphoreCore>(permits)) {}

Task<Permit> AsyncSemaphore::acquire() { co_return co_await acquire_many(1); }

Task<Permit> AsyncSemaphore::acquire_many(std::size_t n) {
  co_await core_->take(n);
  co_return Permit(core_, n);
}

std::optional<Permit> AsyncSemaphore::try_acquire() {
  if (!core_->try_take(1)) return std::nullopt;
  return Permit(core_, 1);
}

Task<std::optional<Permit>> AsyncSemaphore::acquire_for(Duration bound) {
  co_return co_await with_timeout(bound, acquire());
}

std::size_t AsyncSemaphore::available() const { return core_->available(); }

AsyncMutex::AsyncMutex() : core_(std::make_shared<detail::SemaphoreCore>(1)) {}

Task<MutexGuard> AsyncMutex::lock() {
  co_await core_->take(1);
  co_return MutexGuard(core_, 1);
}

std::optional<MutexGuard> AsyncMutex::try_lock() {
  if (!core_->try_take(1)) return std::nullopt;
  return MutexGuard(core_, 1);
}

Task<std::optional<MutexGuard>> AsyncMutex::lock_for(Duration bound) {
  co_return co_await with_timeout(bound, lock());
}

bool AsyncMutex::is_locked() const { return core_->available() == 0; }

// A reader takes one permit and a writer all of them, so a writer gets in only when nobody holds
// any, and readers arriving behind a queued writer wait their turn.
AsyncRwLock::AsyncRwLock() : core_(std::make_shared<detail::SemaphoreCore>(kWriterWeight)) {}

Task<ReadGuard> AsyncRwLock::read() {
  co_await core_->take(1);
  co_return ReadGuard(core_, 1);
}

Task<WriteGuard> AsyncRwLock::write() {
  co_await core_->take(kWriterWeight);
  co_return WriteGuard(core_, kWriterWeight);
}

std::optional<ReadGuard> AsyncRwLock::try_read() {
  if (!core_->try_take(1)) return std::nullopt;
  return ReadGuard(core_, 1);
}

std::optional<WriteGuard> AsyncRwLock::try_write() {
  if (!core_->try_take(kWriterWeight)) return std::nullopt;
  return WriteGuard(core_, kWriterWeight);
}

Task<std::optional<ReadGuard>> AsyncRwLock::read_for(Duration bound) {
  co_return co_await with_timeout(bound, read());
}

Task<std::optional<WriteGuard>> AsyncRwLock::write_for(Duration bound) {
  co_return co_await with_timeout(bound, write());
}

}  // namespace pelorin::runtime
