#pragma once
// The room source fetches of the whole process have for bodies in flight, shared out by channel.
//
// Invariants (all under the pool's mutex):
// - each open share (one per running fetch task) holds at most `share_limit` bytes;
// - a share's first `floor()` bytes are its own: floor = min(floor_cap, reserve / open shares),
//   so the floors of all shares together never pass `reserve`, and no other channel can take
//   them (room for playlists and ordinary segments);
// - what a share holds beyond its floor is borrowed from the common part (limit - reserve);
//   `borrowed_` is the sum of those parts, and a take that would raise it past the common
//   part is refused. When a new share lowers the floor, borrowed_ may stand above the common
//   part for a while: nothing more is lent until it drains, and a floor is free again once
//   what stood above it did;
// - the sum of what all shares hold is never above `limit`.
// Bytes are taken as they arrive and given back when a body is handed over or dropped (by the
// HTTP client, through the BodyBudget interface). A refusal is this process's limit, not a
// fault of the source: the client marks its error `budget_refused`.
#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "http/client.hpp"

namespace pelorin::ingest {

struct FetchPoolLimits {
  std::size_t limit;       // all bodies in flight of the process
  std::size_t reserve;     // set apart for the floors
  std::size_t floor_cap;   // the most one share's floor can be
  std::size_t share_limit; // the most one share may hold
};

class FetchShare;

class FetchPool : public std::enable_shared_from_this<FetchPool> {
 public:
  explicit FetchPool(FetchPoolLimits limits) : limits_(limits) {}
  FetchPool(const FetchPool&) = delete;
  FetchPool& operator=(const FetchPool&) = delete;

  // A share for one fetch task; it leaves the pool when the last holder drops it.
  std::shared_ptr<FetchShare> open_share();

  const FetchPoolLimits& limits() const { return limits_; }
  std::size_t held() const;
  std::size_t floor() const;
  std::size_t shares() const;

 private:
  friend class FetchShare;
  bool take(FetchShare& share, std::size_t n);
  void give(FetchShare& share, std::size_t n);
  void leave(FetchShare& share);
  std::size_t floor_locked() const;
  void recount_locked();

  const FetchPoolLimits limits_;
  mutable std::mutex mu_;
  std::unordered_set<FetchShare*> members_;
  std::size_t held_ = 0;
  std::size_t borrowed_ = 0;
};

class FetchShare : public http::BodyBudget {
 public:
  FetchShare(std::shared_ptr<FetchPool> pool, std::size_t limit) : http::BodyBudget(limit), pool_(std::move(pool)) {}
  ~FetchShare() override;

  bool try_take(std::size_t n) override;
  void give_back(std::size_t n) override;
  std::size_t held() const override;
  std::size_t peak() const override;

 private:
  friend class FetchPool;
  std::shared_ptr<FetchPool> pool_;
  std::size_t own_ = 0;   // under the pool's mutex
  std::size_t peak_ = 0;  // under the pool's mutex
};

}  // namespace pelorin::ingest
