#include "config/segment_cache.hpp"

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "test_support.hpp"

using namespace pelorin::config;
using pelorin::runtime::Task;
using namespace std::chrono;
using pelorin::config::testing::LogCapture;

namespace {

Segment seg(std::int64_t order, std::string name = "", std::optional<UtcTime> pdt = std::nullopt) {
    if (name.empty()) name = "s" + std::to_string(order);
    return Segment{name, Bytes::copy_of(std::string_view(name)), order, 5000, true, pdt};
}

std::vector<std::int64_t> orders(const std::vector<Segment>& list) {
    std::vector<std::int64_t> out;
    for (auto& s : list) out.push_back(s.order);
    return out;
}

class SegmentCacheTest : public ::testing::Test {
protected:
    pelorin::runtime::Runtime rt{2};
    std::shared_ptr<std::atomic<std::uint64_t>> limit = std::make_shared<std::atomic<std::uint64_t>>(3);
    BufferSizeSource source() {
        return [l = limit] { return l->load(); };
    }
    template<class T>
    T run(Task<T> t) {
        return rt.block_on(std::move(t));
    }
};

TEST_F(SegmentCacheTest, EvictsOneOldestPerAdd) {
    ProcessedSegmentCache p(source());
    RawSegmentCache r(source());
    for (int i = 1; i <= 4; ++i) {
        run(p.add_segment(seg(i)));
        run(r.add_segment(seg(i)));
    }
    EXPECT_EQ(orders(run(p.get_all_segments())), (std::vector<std::int64_t>{2, 3, 4}));
    EXPECT_EQ(orders(run(r.get_all_segments())), (std::vector<std::int64_t>{2, 3, 4}));
    EXPECT_EQ(p.min_order(), 2);

    // Lowering the limit still removes only one entry per add.
    limit->store(30);
    for (int i = 5; i <= 31; ++i) run(p.add_segment(seg(i)));
    EXPECT_EQ(run(p.get_segments()).size(), 30u);
    limit->store(10);
    run(p.add_segment(seg(32)));
    EXPECT_EQ(run(p.get_segments()).size(), 30u);
}

// Readers of an unchanged list share one snapshot; every change (add, eviction, clear)
// makes the next reader see a new one equal to the list.
TEST_F(SegmentCacheTest, SnapshotIsSharedUntilTheListChanges) {
    ProcessedSegmentCache p(source());
    auto empty = run(p.snapshot());
    EXPECT_TRUE(empty->segments.empty());
    run(p.add_segment(seg(1)));
    auto first = run(p.snapshot());
    EXPECT_NE(first, empty);
    EXPECT_EQ(run(p.snapshot()), first);
    EXPECT_EQ(first->segments, run(p.get_segments()));
    for (int i = 2; i <= 4; ++i) run(p.add_segment(seg(i)));  // 4 evicts 1
    auto later = run(p.snapshot());
    EXPECT_NE(later, first);
    EXPECT_EQ(later->segments, run(p.get_segments()));
    EXPECT_EQ(later->segments.front().order, 2);
    EXPECT_EQ(first->segments.size(), 1u);  // a snapshot taken stays as it was
    run(p.clear());
    auto cleared = run(p.snapshot());
    EXPECT_NE(cleared, later);
    EXPECT_TRUE(cleared->segments.empty());
}

TEST_F(SegmentCacheTest, LookUpsAndOrders) {
    limit->store(30);
    ProcessedSegmentCache p(source());
    EXPECT_EQ(run(p.lowest_order()), 0);
    run(p.add_segment(seg(5, "a")));
    run(p.add_segment(seg(-2, "dup")));
    run(p.add_segment(seg(7, "dup")));
    EXPECT_EQ(run(p.get_segment("dup"))->order, -2);  // the older of two equal names
    EXPECT_FALSE(run(p.get_segment("DUP")));
    EXPECT_EQ(run(p.lowest_order()), -2);
    EXPECT_EQ(p.min_order(), -2);
    auto infos = run(p.get_segments());
    ASSERT_EQ(infos.size(), 3u);
    EXPECT_EQ(infos[0], seg(5, "a").info());  // arrival order, not order order
    EXPECT_EQ(infos[1].order, -2);

    auto before = p.last_updated();
    run(p.clear());
    EXPECT_EQ(p.min_order(), 0);
    EXPECT_GE(p.last_updated(), before);
    EXPECT_EQ(run(p.lowest_order()), 0);
    EXPECT_TRUE(run(p.get_all_segments()).empty());
}

TEST_F(SegmentCacheTest, BytesAreSharedAndOutliveEviction) {
    limit->store(1);
    ProcessedSegmentCache p(source());
    Segment s = seg(1, "keep");
    run(p.add_segment(s));
    auto got = run(p.get_segment("keep"));
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->data.shares_with(s.data));
    run(p.add_segment(seg(2)));  // evicts "keep"
    run(p.clear());
    EXPECT_EQ(got->data.view(), "keep");
    EXPECT_TRUE(run(p.get_all_segments()).empty());
}

// The raw cache's reader sleeps until an add: every add notifies the listener of the
// moment, and a run that ends takes away only its own listener.
TEST_F(SegmentCacheTest, AddsWakeTheCurrentListener) {
    RawSegmentCache r(source());
    pelorin::runtime::Wakeup first;
    pelorin::runtime::Wakeup second;
    const auto far = steady_clock::now() + hours(1);
    const auto soon = [] { return steady_clock::now() + milliseconds(20); };
    run(r.add_segment(seg(1)));
    const auto k1 = r.watch_adds(first);
    EXPECT_FALSE(run(first.wait_until(soon())));  // adds before the watch are not told
    run(r.add_segment(seg(2)));
    EXPECT_TRUE(run(first.wait_until(far)));  // told before the wait: kept, not lost

    const auto k2 = r.watch_adds(second);
    r.unwatch_adds(k1);  // an earlier run's key leaves the newer listener alone
    run(r.add_segment(seg(3)));
    EXPECT_TRUE(run(second.wait_until(far)));
    EXPECT_FALSE(run(first.wait_until(soon())));

    r.unwatch_adds(k2);
    run(r.add_segment(seg(4)));
    EXPECT_FALSE(run(second.wait_until(soon())));
    EXPECT_EQ(r.added(), 4u);
}

TEST_F(SegmentCacheTest, RawRemoveAndAgeCleanup) {
    limit->store(30);
    RawSegmentCache r(source());
    auto now = floor<seconds>(system_clock::now());
    run(r.add_segment(seg(1)));
    run(r.add_segment(seg(2)));
    run(r.add_segment(seg(1, "second-1")));
    {
        LogCapture logs;
        run(r.remove_segment(1));
        EXPECT_TRUE(logs.contains("Removed segment with order 1 from RawSegmentCache"));
    }
    auto left = run(r.get_all_segments());
    EXPECT_EQ(orders(left), (std::vector<std::int64_t>{2, 1}));
    EXPECT_EQ(left[1].name, "second-1");
    {
        LogCapture logs;
        run(r.remove_segment(99));
        EXPECT_EQ(logs.count("Removed segment"), 0u);
    }
    run(r.clear());

    // An hour older than needed so a second boundary passing mid-test cannot matter.
    run(r.add_segment(seg(10, "", now - seconds(3600))));
    run(r.add_segment(seg(11, "", now - seconds(59) + seconds(30))));
    run(r.add_segment(seg(12)));
    run(r.add_segment(seg(13, "", now + seconds(3600))));
    run(r.cleanup_old_segments(60));
    EXPECT_EQ(orders(run(r.get_all_segments())), (std::vector<std::int64_t>{11, 12, 13}));
}

TEST_F(SegmentCacheTest, AgeBoundaryIsInclusive) {
    limit->store(30);
    RawSegmentCache r(source());
    // Whole-second arithmetic: an entry exactly max_age old goes, one a second younger
    // stays. The clean-up reads the clock itself, so a pass that straddled a second
    // boundary is run again; one pass inside a single second must happen.
    bool checked = false;
    for (int attempt = 0; attempt < 10 && !checked; ++attempt) {
        run(r.clear());
        auto whole = floor<seconds>(system_clock::now());
        run(r.add_segment(seg(1, "", whole - seconds(60) + milliseconds(999))));
        run(r.add_segment(seg(2, "", whole - seconds(58))));
        run(r.cleanup_old_segments(60));
        auto left = orders(run(r.get_all_segments()));
        if (floor<seconds>(system_clock::now()) != whole) continue;
        EXPECT_EQ(left, (std::vector<std::int64_t>{2}));
        checked = true;
    }
    EXPECT_TRUE(checked) << "every pass straddled a second boundary";
}

}  // namespace


namespace {

Segment big(std::int64_t order, std::size_t bytes) {
    return Segment{"b" + std::to_string(order), Bytes(std::vector<std::uint8_t>(bytes, 0x47)), order, 1000, true, std::nullopt};
}

}  // namespace

// Bytes bound the caches as well as the count: each cache of a kind holds at most its share,
// all caches of the kind together at most their total, checked after every add of any of
// them; the oldest go first, the newest always stays, and what is dropped is freed.
TEST_F(SegmentCacheTest, BytesBoundEachCacheAndAllOfAKind) {
    struct Case {
        const char* name;
        CacheByteBounds bounds;
        int caches;
        std::size_t segment;
        std::size_t kept;  // segments each cache keeps once full
    };
    constexpr std::size_t MiB = 1u << 20;
    const Case cases[] = {
        {"per-cache bound", {.per_cache = 10 * MiB, .total = 100 * MiB}, 2, 3 * MiB, 3},
        {"total shared out", {.per_cache = 10 * MiB, .total = 12 * MiB}, 3, 1 * MiB, 4},
        {"a segment over the bound is kept alone", {.per_cache = 2 * MiB, .total = 4 * MiB}, 2, 3 * MiB, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        limit->store(1000);
        CacheLedger ledger(c.bounds);
        std::vector<std::unique_ptr<ProcessedSegmentCache>> caches;
        for (int i = 0; i < c.caches; ++i) caches.push_back(std::make_unique<ProcessedSegmentCache>(source(), ledger));
        std::vector<std::weak_ptr<const std::vector<std::uint8_t>>> first_buffers;
        for (int round = 0; round < 12; ++round) {
            for (int i = 0; i < c.caches; ++i) {
                auto s = big(round, c.segment);
                if (round == 0) first_buffers.push_back(s.data.shared());
                run(caches[i]->add_segment(std::move(s)));
                std::size_t sum = 0;
                for (const auto& cache : caches) {
                    ASSERT_LE(cache->bytes(), std::max(ledger.cache_limit(), c.segment));
                    sum += cache->bytes();
                }
                ASSERT_EQ(ledger.held(), sum);
                if (c.segment <= ledger.cache_limit()) {
                    ASSERT_LE(ledger.held(), c.bounds.total);
                }
            }
        }
        for (const auto& cache : caches) {
            const auto list = run(cache->get_all_segments());
            ASSERT_EQ(list.size(), c.kept);
            EXPECT_EQ(list.back().order, 11);  // the newest, and the ones before it in order
            EXPECT_EQ(list.front().order, static_cast<std::int64_t>(12 - c.kept));
        }
        for (const auto& w : first_buffers) EXPECT_TRUE(w.expired()) << "a dropped segment's bytes are still held";
        run(caches[1]->clear());
        EXPECT_EQ(caches[1]->bytes(), 0u);
        caches.clear();
        EXPECT_EQ(ledger.held(), 0u);
        EXPECT_EQ(ledger.caches(), 0u);
    }
}

// With the shipped bounds, two channels of 60 MiB segments keep their raw and processed caches
// within 128 MiB each and 128 MiB (raw) and 384 MiB (processed) in all, whatever buffer_size
// says, and removing what the pipeline took gives its bytes back at once.
TEST_F(SegmentCacheTest, ShippedBoundsHoldForChannelsOfSixtyMebibyteSegments) {
    limit->store(30);  // the shipped buffer_size
    constexpr std::size_t MiB = 1u << 20;
    auto& raw_ledger = raw_cache_ledger();
    auto& processed_ledger = processed_cache_ledger();
    const auto raw_before = raw_ledger.held();
    const auto processed_before = processed_ledger.held();
    {
        std::vector<std::unique_ptr<RawSegmentCache>> raw;
        std::vector<std::unique_ptr<ProcessedSegmentCache>> processed;
        for (int i = 0; i < 2; ++i) {
            raw.push_back(std::make_unique<RawSegmentCache>(source()));
            processed.push_back(std::make_unique<ProcessedSegmentCache>(source()));
        }
        for (int round = 0; round < 8; ++round) {
            for (int i = 0; i < 2; ++i) {
                auto s = big(round, 60 * MiB);
                run(raw[i]->add_segment(s));
                run(processed[i]->add_segment(s));
                ASSERT_LE(raw[i]->bytes(), raw_cache_bounds.per_cache);
                ASSERT_LE(processed[i]->bytes(), processed_cache_bounds.per_cache);
                ASSERT_LE(raw_ledger.held(), raw_cache_bounds.total);
                ASSERT_LE(processed_ledger.held(), processed_cache_bounds.total);
            }
        }
        EXPECT_EQ(run(processed[0]->get_all_segments()).size(), 2u);
        EXPECT_EQ(run(raw[0]->get_all_segments()).size(), 1u);  // two raw caches share 128 MiB
        run(raw[0]->remove_segment(7));
        EXPECT_EQ(raw[0]->bytes(), 0u);
    }
    EXPECT_EQ(raw_ledger.held(), raw_before);
    EXPECT_EQ(processed_ledger.held(), processed_before);
}
