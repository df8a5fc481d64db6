#pragma once
// Asynchronous locks that may be held across co_await. FIFO: a waiter is
// served before anyone who came later. Guards release from any thread.
#include <cstddef>
#include <memory>
#include <optional>

#include "runtime/task.hpp"

namespace pelorin::runtime {

namespace detail {
class SemaphoreCore;  // sync.cpp

// Move-only ownership of `count` permits of a semaphore core.
class Held {
 public:
  Held() = default;
  Held(std::shared_ptr<SemaphoreCore> core, std::size_t count);
  Held(Held&& o) noexcept;
  Held& operator=(Held&& o) noexcept;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held();
  void release();
  bool owns() const { return core_ != nullptr; }
  explicit operator bool() const { return owns(); }

 private:
  std::shared_ptr<SemaphoreCore> core_;
  std::size_t count_ = 0;
};
}  // namespace detail

class Permit : public detail::Held {
  using Held::Held;
  friend class AsyncSemaphore;
};
class MutexGuard : public detail::Held {
  using Held::Held;
  friend class AsyncMutex;

 public:
  MutexGuard() = default;
  void unlock() { release(); }
};
class ReadGuard : public detail::Held {
  using Held::Held;
  friend class AsyncRwLock;

 public:
  ReadGuard() = default;
  void unlock() { release(); }
};
class WriteGuard : public detail::Held {
  using Held::Held;
  friend class AsyncRwLock;

 public:
  WriteGuard() = default;
  void unlock() { release(); }
};

class AsyncSemaphore {
 public:
  using Permit = runtime::Permit;
  explicit AsyncSemaphore(std::size_t permits);
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  Task<Permit> acquire();
  Task<Permit> acquire_many(std::size_t n);
  std::optional<Permit> try_acquire();
  // nullopt when `bound` lapsed before a permit was granted.
  Task<std::optional<Permit>> acquire_for(Duration bound);
  std::size_t available() const;

 private:
  std::shared_ptr<detail::SemaphoreCore> core_;
};

class AsyncMutex {
 public:
  using Guard = MutexGuard;
  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  Task<Guard> lock();
  std::optional<Guard> try_lock();
  // nullopt when `bound` lapsed before the lock was granted.
  Task<std::optional<Guard>> lock_for(Duration bound);
  bool is_locked() const;

 private:
  std::shared_ptr<detail::SemaphoreCore> core_;
};

// Readers share, a writer is alone; queued in arrival order, so a waiting
// writer holds back readers that came after it.
class AsyncRwLock {
 public:
  using ReadGuard = runtime::ReadGuard;
  using WriteGuard = runtime::WriteGuard;
  AsyncRwLock();
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  Task<ReadGuard> read();
  Task<WriteGuard> write();
  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();
  Task<std::optional<ReadGuard>> read_for(Duration bound);
  Task<std::optional<WriteGuard>> write_for(Duration bound);

 private:
  std::shared_ptr<detail::SemaphoreCore> core_;
};

}  // namespace pelorin::runtime
