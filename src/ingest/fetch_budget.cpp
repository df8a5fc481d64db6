/*
 * Keeps the byte accounts of the fetch pool: what each share holds, the total, and the borrowed
 * sum, changed together under one mutex. FetchShare only forwards to the pool, which its own
 * pointer keeps alive. The floor depends on the number of open shares, so joining and leaving
 * recompute the borrowed sum, while takes and returns adjust it by a difference.
 */
#include "ingest/fetch_budget.hpp"

#include <algorithm>

namespace pelorin::ingest {

namespace {
std::size_t above(std::size_t held, std::size_t floor) { return held > floor ? held - floor : 0; }
}  // namespace

std::shared_ptr<FetchShare> FetchPool::open_share() {
  // Made before the lock is taken: if the insert throws, the lock is released first, and the
  // share's destructor can then lock the same mutex in leave().
  auto share = std::make_shared<FetchShare>(shared_from_this(), limits_.share_limit);
  std::lock_guard lock(mu_);
  members_.insert(share.get());
  recount_locked();
  return share;
}

std::size_t FetchPool::floor_locked() const {
  const std::size_t n = std::max<std::size_t>(members_.size(), 1);
  return std::min(limits_.floor_cap, limits_.reserve / n);
}

void FetchPool::recount_locked() {
  const std::size_t f = floor_locked();
  borrowed_ = 0;
  for (const auto* m : members_) borrowed_ += above(m->own_, f);
}

bool FetchPool::take(FetchShare& share, std::size_t n) {
  std::lock_guard lock(mu_);
  if (n > limits_.share_limit || share.own_ > limits_.share_limit - n) return false;
  const std::size_t f = floor_locked();
  // Only growth above the floor is borrowed: with a 16 MiB floor and 10 MiB held, taking 10 more
  // borrows 4.
  const std::size_t more = above(share.own_ + n, f) - above(share.own_, f);
  const std::size_t common = limits_.limit - limits_.reserve;
  // borrowed_ may already exceed common, so that is tested before the subtraction could wrap.
  if (more > 0 && (borrowed_ > common || more > common - borrowed_)) return false;
  // After a join lowered the floors, what was lent before may still stand: the total is kept.
  if (held_ + n > limits_.limit) return false;
  share.own_ += n;
  share.peak_ = std::max(share.peak_, share.own_);
  borrowed_ += more;
  held_ += n;
  return true;
}

void FetchPool::give(FetchShare& share, std::size_t n) {
  std::lock_guard lock(mu_);
  n = std::min(n, share.own_);
  const std::size_t f = floor_locked();
  borrowed_ -= std::min(borrowed_, above(share.own_, f) - above(share.own_ - n, f));
  share.own_ -= n;
  held_ -= n;
}

void FetchPool::leave(FetchShare& share) {
  std::lock_guard lock(mu_);
  held_ -= std::min(held_, share.own_);
  share.own_ = 0;
  // Erased before the recount, so the new floor is that of the remaining shares.
  members_.erase(&share);
  recount_locked();
}

std::size_t FetchPool::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

std::size_t FetchPool::floor() const {
  std::lock_guard lock(mu_);
  return floor_locked();
}

std::size_t FetchPool::shares() const {
  std::lock_guard lock(mu_);
  return members_.size();
}

FetchShare::~FetchShare() { pool_->leave(*this); }

bool FetchShare::try_take(std::size_t n) { return pool_->take(*this, n); }

void FetchShare::give_back(std::size_t n) { pool_->give(*this, n); }

std::size_t FetchShare::held() const {
  std::lock_guard lock(pool_->mu_);
  return own_;
}

std::size_t FetchShare::peak() const {
  std::lock_guard lock(pool_->mu_);
  return peak_;
}

}  // namespace pelorin::ingest
