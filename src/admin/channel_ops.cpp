/*
 * Hands out the turns that keep channel operations apart. A single-channel operation takes the
 * list lock shared and then its channel's mutex, while a whole-list operation takes the list lock
 * exclusively. Channel mutexes are created on demand and owned by their users; the map only refers
 * to them weakly.
 */
#include "admin/channel_ops.hpp"

#include <chrono>

namespace pelorin::admin {

std::shared_ptr<runtime::AsyncMutex> ChannelOps::mutex_of(const std::string& name) {
  std::lock_guard lock(mu_);
  // Locks nobody holds or waits for any more are dropped on the way.
  for (auto it = channels_.begin(); it != channels_.end();) {
    // The requested name is spared, since its slot is looked up or refilled just below.
    if (it->second.expired() && it->first != name) it = channels_.erase(it);
    else ++it;
  }
  auto& slot = channels_[name];
  auto m = slot.lock();
  if (!m) {
    m = std::make_shared<runtime::AsyncMutex>();
    slot = m;
  }
  return m;
}

runtime::Task<std::optional<ChannelOps::OneChannel>> ChannelOps::one(std::string name,
                                                                    std::optional<runtime::Duration> bound) {
  // One deadline covers both waits: with a bound of 5 s, 3 s spent on the list lock leave 2 s for
  // the channel.
  const auto deadline = bound ? std::optional(std::chrono::steady_clock::now() + *bound) : std::nullopt;
  auto left = [&] {
    return std::max<runtime::Duration>(runtime::Duration::zero(), *deadline - std::chrono::steady_clock::now());
  };
  OneChannel held;
  // Taken before any waiting, so the mutex stays shared with later callers of the same name.
  held.mutex = mutex_of(name);
  if (deadline) {
    auto list = co_await list_.read_for(left());
    if (!list) co_return std::nullopt;
    held.list = std::move(*list);
    auto channel = co_await held.mutex->lock_for(left());
    if (!channel) co_return std::nullopt;
    held.channel = std::move(*channel);
  } else {
    held.list = co_await list_.read();
    held.channel = co_await held.mutex->lock();
  }
  co_return std::optional<OneChannel>(std::move(held));
}

runtime::Task<runtime::WriteGuard> ChannelOps::every() { co_return co_await list_.write(); }

ChannelOps& channel_ops() {
  // Never deleted, so it stays usable while other statics are destroyed at exit.
  static auto* ops = new ChannelOps;
  return *ops;
}

}  // namespace pelorin::admin
