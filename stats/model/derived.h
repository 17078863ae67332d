// Derived statistics of the live dataset: ratios, percentages and byte counts computed from
// the driver's statistics record.
//
// Let R = ReadHitBytes + ReadMissBytes (cacheable read bytes) and W = WriteInsertBytes +
// WritePartialInsertBytes + WriteReplaceBytes + WriteMissBytes (cacheable write bytes). Every
// quotient is an unsigned integer division that truncates, and is 0 when its denominator is 0.
#pragma once

#include <cstdint>

#include "control/zyncontrol.h"

struct tDerivedStats {
    std::uint64_t CacheSize = 0;                  // TotalPagesAllocated x 4096 bytes
    std::uint64_t DirtyBuffersPercent = 0;        // DirtyTags x 100 / ActiveTags (signed)
    std::uint64_t ReadHitPercent = 0;             // ReadHitBytes x 100 / R
    std::uint64_t WriteHitPercent = 0;            // (W - WriteMissBytes) x 100 / W
    std::uint64_t CacheHitPercent = 0;            // (W - WriteMissBytes + ReadHitBytes) x 100 / (W + R)
    std::uint64_t CacheableReadPercent = 0;       // R x 100 / (R + UncacheableReadBytes)
    std::uint64_t CacheableWritePercent = 0;      // W x 100 / (W + UncacheableWriteBytes)
    std::uint64_t CacheableIoPercent = 0;         // (W + R) x 100 / (W + R + uncacheable bytes)
    double CompressionRatio = 0.0;                // ActiveTags x 8 / ActiveBlocks
    std::uint64_t BytesPerCacheableWriteIrp = 0;  // W / CacheableWriteIrps
    std::uint64_t BytesPerCacheableReadIrp = 0;   // R / CacheableReadIrps
    std::uint64_t InsertsFromReadPercent = 0;     // read inserts x 100 / all inserts
    std::uint64_t ReadHitRatePercent = 0;         // the interval's ReadHitBytes x 100 / R
    std::uint64_t CacheReadBytes = 0;             // ReadHitBytes
    std::uint64_t CacheWriteBytes = 0;            // all inserted and replaced bytes
};

// Computes the derived statistics of current. previous is the record of the sample before;
// firstInterval says that no time passed since it (the first sample), which makes the
// interval rate 0. An interval in which the read counters went back (the driver restarted)
// also gives a rate of 0.
tDerivedStats ComputeDerivedStats(const StatisticsRecord& current, const StatisticsRecord& previous,
                                  bool firstInterval);
