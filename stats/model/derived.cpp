// Derived statistics of the live dataset.
#include "model/derived.h"

namespace {

std::uint64_t Get(const Counter64& counter)
{
    return Counter64Get(&counter);
}

// part x 100 / whole, 0 for an empty whole. The product is formed in 128 bits so that counters
// beyond 2^64 / 100 still give the right percentage.
std::uint64_t Percent(std::uint64_t part, std::uint64_t whole)
{
    if (whole == 0) {
        return 0;
    }
    // Example: part 3, whole 8 gives 300 / 8 = 37, truncated.
    return static_cast<std::uint64_t>(static_cast<unsigned __int128>(part) * 100 / whole);
}

std::uint64_t Quotient(std::uint64_t dividend, std::uint64_t divisor)
{
    return divisor == 0 ? 0 : dividend / divisor;
}

std::uint64_t CacheableReadBytes(const StatisticsRecord& r)
{
    return Get(r.ReadHitBytes) + Get(r.ReadMissBytes);
}

}  // namespace

tDerivedStats ComputeDerivedStats(const StatisticsRecord& current, const StatisticsRecord& previous,
                                  bool firstInterval)
{
    const StatisticsRecord& c = current;
    tDerivedStats d;

    const std::uint64_t readHit = Get(c.ReadHitBytes);
    const std::uint64_t reads = CacheableReadBytes(c);
    const std::uint64_t writeHits =
        Get(c.WriteInsertBytes) + Get(c.WritePartialInsertBytes) + Get(c.WriteReplaceBytes);
    const std::uint64_t writes = writeHits + Get(c.WriteMissBytes);
    const std::uint64_t uncacheableReads = Get(c.UncacheableReadBytes);
    const std::uint64_t uncacheableWrites = Get(c.UncacheableWriteBytes);
    const std::uint64_t readInserts = Get(c.ReadInsertBytes) + Get(c.ReadPartialInsertBytes);
    const std::uint64_t writeInserts = Get(c.WriteInsertBytes) + Get(c.WritePartialInsertBytes);

    // The cast makes the product 64-bit; example: 300000 pages give 1228800000 bytes.
    d.CacheSize = static_cast<std::uint64_t>(c.TotalPagesAllocated) * 4096;
    // With no active tags the percentage keeps its default of 0 instead of dividing by zero.
    if (c.ActiveTags >= 1) {
        // Signed 32-bit result, worked in 64 bits so that a large tag count cannot overflow;
        // widened with its sign as the 32-bit result would be.
        const std::int64_t dirty = static_cast<std::int64_t>(c.DirtyTags) * 100 / c.ActiveTags;
        d.DirtyBuffersPercent = static_cast<std::uint64_t>(dirty);
    }
    d.ReadHitPercent = Percent(readHit, reads);
    d.WriteHitPercent = Percent(writeHits, writes);
    d.CacheHitPercent = Percent(writeHits + readHit, writes + reads);
    d.CacheableReadPercent = Percent(reads, reads + uncacheableReads);
    d.CacheableWritePercent = Percent(writes, writes + uncacheableWrites);
    d.CacheableIoPercent =
        Percent(writes + reads, writes + reads + uncacheableWrites + uncacheableReads);
    if (c.ActiveBlocks > 0) {
        // Example: 1000 active tags over 2000 active blocks give 1000 x 8 / 2000 = 4.0; left at
        // 0.0 when no blocks are active.
        d.CompressionRatio = static_cast<double>(c.ActiveTags) * 8.0 / c.ActiveBlocks;
    }
    d.BytesPerCacheableWriteIrp = Quotient(writes, Get(c.CacheableWriteIrps));
    d.BytesPerCacheableReadIrp = Quotient(reads, Get(c.CacheableReadIrps));
    d.InsertsFromReadPercent = Percent(readInserts, readInserts + writeInserts);

    const std::uint64_t previousReadHit = Get(previous.ReadHitBytes);
    const std::uint64_t previousReads = CacheableReadBytes(previous);
    // Uses only the growth since the previous record; skipped on the first interval and when
    // either read counter went down, where the unsigned subtraction would wrap. Example: hits 500
    // to 800 and reads 1000 to 1400 give 300 x 100 / 400 = 75.
    if (!firstInterval && readHit >= previousReadHit && reads >= previousReads) {
        d.ReadHitRatePercent = Percent(readHit - previousReadHit, reads - previousReads);
    }

    d.CacheReadBytes = readHit;
    // Replaced bytes are added once here, beside the read and write inserts; read misses and
    // uncacheable bytes are not included.
    d.CacheWriteBytes = readInserts + writeInserts + Get(c.WriteReplaceBytes);
    return d;
}
