// Derived statistics of the live dataset.
#include "model/derived.h"

#include <gtest/gtest.h>

namespace {

StatisticsRecord Record(std::uint64_t readHit, std::uint64_t readMiss)
{
    // Sets only the stats version and the read hit and miss byte counters; everything else stays
    // zero.
    StatisticsRecord r = {};
    r.StatsVersion = 22;
    Counter64Set(&r.ReadHitBytes, readHit);
    Counter64Set(&r.ReadMissBytes, readMiss);
    return r;
}

TEST(DerivedStats, AllZeroRecordGivesZeros)
{
    const StatisticsRecord zero = {};
    // Every share and ratio has a zero denominator here, and each comes out as 0 instead of
    // failing.
    const tDerivedStats d = ComputeDerivedStats(zero, zero, false);
    EXPECT_EQ(d.CacheSize, 0u);
    EXPECT_EQ(d.DirtyBuffersPercent, 0u);
    EXPECT_EQ(d.ReadHitPercent, 0u);
    EXPECT_EQ(d.WriteHitPercent, 0u);
    EXPECT_EQ(d.CacheHitPercent, 0u);
    EXPECT_EQ(d.CacheableReadPercent, 0u);
    EXPECT_EQ(d.CacheableWritePercent, 0u);
    EXPECT_EQ(d.CacheableIoPercent, 0u);
    EXPECT_EQ(d.CompressionRatio, 0.0);
    EXPECT_EQ(d.BytesPerCacheableWriteIrp, 0u);
    EXPECT_EQ(d.BytesPerCacheableReadIrp, 0u);
    EXPECT_EQ(d.InsertsFromReadPercent, 0u);
    EXPECT_EQ(d.ReadHitRatePercent, 0u);
    EXPECT_EQ(d.CacheReadBytes, 0u);
    EXPECT_EQ(d.CacheWriteBytes, 0u);
}

struct ReadHitCase {
    std::uint64_t hit, miss, percent;
};

class ReadHit : public testing::TestWithParam<ReadHitCase> {};

TEST_P(ReadHit, TruncatesTheQuotient)
{
    const ReadHitCase& c = GetParam();
    const StatisticsRecord r = Record(c.hit, c.miss);
    // ReadHitPercent is hit * 100 / (hit + miss) truncated toward zero: 2 hits and 1 miss give 200
    // / 3 = 66.
    EXPECT_EQ(ComputeDerivedStats(r, r, true).ReadHitPercent, c.percent);
}

INSTANTIATE_TEST_SUITE_P(Table, ReadHit,
                         testing::Values(ReadHitCase{3, 1, 75}, ReadHitCase{2, 1, 66},
                                         ReadHitCase{0, 5, 0}, ReadHitCase{5, 0, 100},
                                         // a product beyond 64 bits still gives the share
                                         ReadHitCase{1ull << 62, 1ull << 62, 50}));

struct DirtyCase {
    std::int32_t active, dirty;
    std::uint64_t percent;
};

class DirtyBuffers : public testing::TestWithParam<DirtyCase> {};

TEST_P(DirtyBuffers, SignedQuotient)
{
    const DirtyCase& c = GetParam();
    StatisticsRecord r = {};
    r.ActiveTags = c.active;
    r.DirtyTags = c.dirty;
    // The dirty buffers share is dirty * 100 / active: 3 active and 1 dirty give 33, while zero or
    // negative active counts give 0.
    EXPECT_EQ(ComputeDerivedStats(r, r, true).DirtyBuffersPercent, c.percent);
}

// The large case has 30000000 * 100 = 3e9, above the signed 32-bit range, and still gives 75.
INSTANTIATE_TEST_SUITE_P(Table, DirtyBuffers,
                         testing::Values(DirtyCase{0, 5, 0}, DirtyCase{3, 1, 33},
                                         DirtyCase{-4, 1, 0}, DirtyCase{4, 4, 100},
                                         // 30 million dirty tags: no 32-bit overflow
                                         DirtyCase{40000000, 30000000, 75}));

TEST(DerivedStats, WritesInsertsAndSizes)
{
    StatisticsRecord r = {};
    r.TotalPagesAllocated = 3;
    r.ActiveTags = 10;
    r.ActiveBlocks = 16;
    Counter64Set(&r.ReadHitBytes, 600);
    Counter64Set(&r.ReadMissBytes, 200);
    Counter64Set(&r.ReadInsertBytes, 100);
    Counter64Set(&r.ReadPartialInsertBytes, 50);
    Counter64Set(&r.WriteInsertBytes, 100);
    Counter64Set(&r.WritePartialInsertBytes, 50);
    Counter64Set(&r.WriteReplaceBytes, 150);
    Counter64Set(&r.WriteMissBytes, 100);
    Counter64Set(&r.UncacheableReadBytes, 200);
    Counter64Set(&r.UncacheableWriteBytes, 400);
    Counter64Set(&r.CacheableReadIrps, 3);
    Counter64Set(&r.CacheableWriteIrps, 0);

    // The same record is passed as current and previous and flagged as the first sample, so only
    // the cumulative fields are checked here.
    const tDerivedStats d = ComputeDerivedStats(r, r, true);
    // R = 800, W = 400
    EXPECT_EQ(d.CacheSize, 3u * 4096);
    EXPECT_EQ(d.WriteHitPercent, 75u);               // 300 * 100 / 400
    EXPECT_EQ(d.CacheHitPercent, 75u);               // 900 * 100 / 1200
    EXPECT_EQ(d.CacheableReadPercent, 80u);          // 800 * 100 / 1000
    EXPECT_EQ(d.CacheableWritePercent, 50u);         // 400 * 100 / 800
    EXPECT_EQ(d.CacheableIoPercent, 66u);            // 1200 * 100 / 1800
    EXPECT_DOUBLE_EQ(d.CompressionRatio, 5.0);       // 10 * 8 / 16
    EXPECT_EQ(d.BytesPerCacheableReadIrp, 266u);     // 800 / 3
    EXPECT_EQ(d.BytesPerCacheableWriteIrp, 0u);      // no write requests
    EXPECT_EQ(d.InsertsFromReadPercent, 50u);        // 150 * 100 / 300
    EXPECT_EQ(d.CacheReadBytes, 600u);
    EXPECT_EQ(d.CacheWriteBytes, 450u);              // 150 + 150 + 150
}

TEST(DerivedStats, ReadHitRateIsOfTheInterval)
{
    const StatisticsRecord before = Record(1000, 1000);
    const StatisticsRecord after = Record(1090, 1010);  // 90 of 100 new bytes hit
    // ReadHitRatePercent divides the change in hits by the change in hit plus miss bytes, whereas
    // ReadHitPercent uses the totals: 1090 * 100 / 2100 = 51.
    EXPECT_EQ(ComputeDerivedStats(after, before, false).ReadHitRatePercent, 90u);
    EXPECT_EQ(ComputeDerivedStats(after, before, false).ReadHitPercent, 51u);
    // The first sample, and an interval without reads, give 0.
    EXPECT_EQ(ComputeDerivedStats(after, before, true).ReadHitRatePercent, 0u);
    EXPECT_EQ(ComputeDerivedStats(after, after, false).ReadHitRatePercent, 0u);
}

TEST(DerivedStats, ReadHitRateAfterADriverRestartIsZero)
{
    // The counters went back (driver restarted, or it vanished and the record is zero): the
    // unsigned differences would wrap into a meaningless percentage.
    const StatisticsRecord before = Record(1000000, 1000);
    // Both counters fall here, hits from 1000000 to 10 and misses from 1000 to 90, and the rate is
    // 0 rather than a wrapped share.
    EXPECT_EQ(ComputeDerivedStats(Record(10, 90), before, false).ReadHitRatePercent, 0u);
    EXPECT_EQ(ComputeDerivedStats(StatisticsRecord{}, before, false).ReadHitRatePercent, 0u);
}

}  // namespace
