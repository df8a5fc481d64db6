#pragma once
// Orders the operations that change channels, so that overlapping ones take effect
// one after another in the order they were accepted.
//
// Invariants:
// - An operation on one channel (edit, toggle, restart, delete, transcoding edit)
//   holds `one(name)` from before it reads anything until its file, memory and run
//   steps are all over; a second operation on that channel waits its turn.
// - An operation over the whole list (add, restart-all, reload, applying a list)
//   holds `every()`: it waits for the single-channel operations under way and holds
//   back those accepted after it.
// - Both waits are first come, first served; a holder never waits for `every()` or
//   for a second channel, so no two operations wait on each other.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "runtime/sync.hpp"
#include "runtime/task.hpp"

namespace pelorin::admin {

class ChannelOps {
 public:
  // Held by a single-channel operation: the shared side of the list lock, then the channel's own.
  struct OneChannel {
    std::shared_ptr<runtime::AsyncMutex> mutex;  // keeps the channel's lock alive while held
    runtime::ReadGuard list;
    runtime::MutexGuard channel;
  };

  // nullopt when `bound` passed before the operation's turn came (nothing is held then).
  runtime::Task<std::optional<OneChannel>> one(std::string name, std::optional<runtime::Duration> bound);
  runtime::Task<runtime::WriteGuard> every();

 private:
  std::shared_ptr<runtime::AsyncMutex> mutex_of(const std::string& name);

  runtime::AsyncRwLock list_;
  std::mutex mu_;
  std::map<std::string, std::weak_ptr<runtime::AsyncMutex>> channels_;
};

// The server's one instance.
ChannelOps& channel_ops();

}  // namespace pelorin::admin
