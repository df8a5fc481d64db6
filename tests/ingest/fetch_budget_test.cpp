#include "ingest/fetch_budget.hpp"

#include <gtest/gtest.h>

#include "ingest/fetch_common.hpp"

namespace pelorin::ingest {
namespace {

constexpr FetchPoolLimits kLimits{.limit = 100, .reserve = 40, .floor_cap = 10, .share_limit = 50};

// A share's floor is its own whatever the others hold; above it a share borrows from the
// common part, at most its limit; the pool never holds more than its limit.
TEST(FetchPool, FloorsAreKeptAndBorrowingIsBounded) {
  auto pool = std::make_shared<FetchPool>(kLimits);
  std::vector<std::shared_ptr<FetchShare>> shares;
  for (int i = 0; i < 4; ++i) shares.push_back(pool->open_share());
  EXPECT_EQ(pool->floor(), 10u);  // min(floor_cap, 40 / 4)

  EXPECT_FALSE(shares[0]->try_take(51)) << "past one share's limit";
  EXPECT_TRUE(shares[0]->try_take(50));  // 10 floor + 40 borrowed
  EXPECT_TRUE(shares[1]->try_take(30));  // 10 floor + 20 borrowed: the common part (60) is full
  EXPECT_FALSE(shares[1]->try_take(1));
  EXPECT_FALSE(shares[2]->try_take(11)) << "above its floor, with nothing left to borrow";
  EXPECT_TRUE(shares[2]->try_take(10)) << "the floor is its own";
  EXPECT_TRUE(shares[3]->try_take(10));
  EXPECT_EQ(pool->held(), 100u);
  EXPECT_EQ(shares[0]->held(), 50u);

  shares[0]->give_back(25);
  EXPECT_TRUE(shares[2]->try_take(25));
  EXPECT_FALSE(shares[3]->try_take(1));
  EXPECT_EQ(shares[2]->peak(), 35u);

  // A new share lowers the floors (40 / 5 = 8): what was floor is now partly borrowed (68 of
  // 60), so nothing is lent and the pool stays within its limit until that drains; then the
  // newcomer has its floor.
  auto fifth = pool->open_share();
  EXPECT_EQ(pool->floor(), 8u);
  EXPECT_FALSE(fifth->try_take(8)) << "the pool is full";
  shares[0]->give_back(25);
  EXPECT_TRUE(fifth->try_take(8));
  EXPECT_EQ(pool->held(), 83u);
  EXPECT_TRUE(fifth->try_take(9));  // borrowed 51 + 9 = 60
  EXPECT_FALSE(fifth->try_take(1));
  EXPECT_LE(pool->held(), kLimits.limit);

  // All of it comes back, also from a share dropped while it holds.
  fifth->give_back(17);
  shares[1]->give_back(30);
  shares[2]->give_back(35);
  shares.pop_back();  // shares[3] leaves holding 10
  EXPECT_EQ(pool->held(), 0u);
  EXPECT_EQ(pool->shares(), 4u);
}

// The shipped pool: with nine channels each keeps 128 MiB / 9 for itself, so eight sources
// holding all they can leave the ninth room for its playlist and ordinary segments.
TEST(FetchPool, EightHoldersLeaveTheNinthItsFloor) {
  auto pool = std::make_shared<FetchPool>(default_fetch_pool_limits);
  std::vector<std::shared_ptr<FetchShare>> shares;
  for (int i = 0; i < 9; ++i) shares.push_back(pool->open_share());
  for (int i = 0; i < 8; ++i) {
    std::size_t got = 0;
    while (got < max_segment_bytes && shares[i]->try_take(64u << 10)) got += 64u << 10;
  }
  EXPECT_LE(pool->held(), default_fetch_body_budget);
  EXPECT_TRUE(shares[8]->try_take(14u << 20));
  EXPECT_TRUE(shares[8]->try_take(max_playlist_bytes / 128));
}

}  // namespace
}  // namespace pelorin::ingest
