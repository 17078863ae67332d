// The BlockCache object: creation and sizing, the hash, bin locks and lookup.
#include "engine/blockcache.h"

#include <cstring>

#include "drv/pooltags.h"
#include "engine/stats.h"
#include "frame/events.h"
#include "frame/globals.h"
#include "frame/parameters.h"
#include "memory/codec.h"

// Builds and tears down the single cache engine object and supplies its low-level bin services.
// Creation sizes the bin table from the cache size in the parameter record, shrinking it when
// allocation fails. It then allocates the lock records and the dirty mask, writes the sizes in
// force back to the parameter record and marks every tag free. Destruction frees whatever part
// exists, so creation calls it on every failure path. BinIndex maps a page to its bin, the lock
// functions guard that bin's record, and the write-sequence functions tell a reader under the lock
// whether disk data it fetched may be older than a request write.
BlockCache* ZynBlockCache = nullptr;
FilterControlRoutine volatile ZynDiskFilterControl = nullptr;

namespace {

// Sizes derived from a number of cache pages.
struct CacheSizes {
    // Bins of eight tags: (cachePages >> 3) * ratio bins hold about ratio tags per cache page.
    ULONG HashSize;
    ULONG LockWid;
    ULONG HashEntriesPerLock;
    // HashSize / 32, which is 0 when HashSize is under 32.
    ULONG ScanPages;
    ULONG MaxNumChunks;
};

CacheSizes SizesFor(ULONG cachePages)
{
    CacheSizes sizes{};
    // A ratio outside 2 to 8, including an unset 0, falls back to 2.
    ULONG ratio = ZynParameters.EstimatedCompressionRatio;
    if (ratio < 2 || ratio > 8) {
        ratio = 2;
    }
    sizes.HashSize = (cachePages >> 3) * ratio;
    // At least one bin, so the remainder in BinIndex never divides by zero.
    if (sizes.HashSize == 0) {
        sizes.HashSize = 1;
    }
    sizes.ScanPages = sizes.HashSize >> 5;
    // Example: 65536 cache pages at ratio 2 give HashSize 16384, ScanPages 512, LockWid 8192 and
    // HashEntriesPerLock 2.
    sizes.LockWid = sizes.HashSize >> 1;
    if (sizes.LockWid == 0) {
        sizes.LockWid = 1;
    }
    // Rounded up so every bin maps below LockWid in BinLockOf; HashSize 5 gives LockWid 2, 3 bins
    // per lock, and bin 4 uses record 1.
    sizes.HashEntriesPerLock = (sizes.HashSize + sizes.LockWid - 1) / sizes.LockWid;
    const ULONG blocksPerChunk = ZynParameters.BlocksPerChunk != 0 ? ZynParameters.BlocksPerChunk : 8192;
    sizes.MaxNumChunks = ZynMaxNumChunks(cachePages, blocksPerChunk);
    return sizes;
}

// Allocates the bin table, shrinking the cache by a quarter per failure down to a tenth.
Bin* AllocateHashTable(CacheSizes* sizes)
{
    ULONG cachePages = ZynParameters.MaxCacheSizePages;
    const ULONG floor = cachePages / 10;
    for (;;) {
        *sizes = SizesFor(cachePages);
        // Each attempt's sizes are written back at once, so after success the parameter record
        // matches the table actually allocated.
        ZynParameters.HashSize = sizes->HashSize;
        ZynParameters.MaxNumChunks = sizes->MaxNumChunks;
        const SIZE_T bytes = static_cast<SIZE_T>(sizes->HashSize) * sizeof(Bin);
        Bin* table = static_cast<Bin*>(ExAllocatePoolWithTag(PagedPool, bytes, TAG_BIN_TABLE));
        if (table != nullptr) {
            return table;
        }
        // Each failure retries with three quarters of the pages (100000, 75000, 56250, 42186, ...)
        // until the next size falls below a tenth of the start; the equality test stops a size
        // that can no longer shrink, such as 0.
        const ULONG smaller = (cachePages >> 2) * 3;
        if (smaller < floor || smaller == cachePages) {
            ReportAllocationFailure(static_cast<ULONG>(bytes), "cache->HashTable");
            return nullptr;
        }
        cachePages = smaller;
        ZynParameters.MaxCacheSizePages = cachePages;
    }
}

// BinNumber lets a tag find its mask bit without rehashing. The free count added here is taken
// back by BlockCacheDestroy.
VOID InitializeTags(BlockCache* cache)
{
    for (ULONG bin = 0; bin < cache->HashSize; bin++) {
        for (ULONG slot = 0; slot < TAGS_PER_BIN; slot++) {
            CacheTag* tag = &cache->HashTable[bin].Tags[slot];
            InitializeListHead(&tag->Waiters);
            tag->State = TagFree;
            tag->Chain = nullptr;
            tag->OffsetLow = TAG_OFFSET_FREE;
            tag->OffsetHigh = TAG_OFFSET_FREE;
            tag->BinNumber = bin;
        }
    }
    StatAdd(&ZynStatistics.SlotStateCounts[TagFree], static_cast<LONG>(cache->HashSize * TAGS_PER_BIN));
}

}  // namespace

// The object is zeroed and its park list set up before the first step that can fail, so
// BlockCacheDestroy, which frees only non-null pointers, can take it apart at any failure.
BlockCache* BlockCacheCreate(ChunkPool* pool, PageCodec* codec, IrpList* irps, DiskRecord* volatile* disks)
{
    BlockCache* cache = static_cast<BlockCache*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(BlockCache), TAG_BLOCK_CACHE));
    if (cache == nullptr) {
        ReportAllocationFailure(72, "cache");
        return nullptr;
    }
    std::memset(static_cast<void*>(cache), 0, sizeof(BlockCache));
    cache->Pool = pool;
    cache->Codec = codec;
    cache->Irps = irps;
    cache->Disks = disks;
    KeInitializeSpinLock(&cache->ParkLock);
    InitializeListHead(&cache->Parked);

    CacheSizes sizes{};
    cache->HashTable = AllocateHashTable(&sizes);
    if (cache->HashTable == nullptr) {
        BlockCacheDestroy(cache);
        return nullptr;
    }
    // These come from AllocateHashTable's last attempt and may be smaller than the configured
    // cache.
    cache->HashSize = sizes.HashSize;
    cache->ScanPages = sizes.ScanPages;
    cache->LockWid = sizes.LockWid;
    cache->HashEntriesPerLock = sizes.HashEntriesPerLock;
    std::memset(static_cast<void*>(cache->HashTable), 0, static_cast<SIZE_T>(sizes.HashSize) * sizeof(Bin));

    const SIZE_T lockBytes = static_cast<SIZE_T>(sizes.LockWid) * sizeof(BinLock);
    cache->CLocks = static_cast<BinLock*>(ExAllocatePoolWithTag(NonPagedPool, lockBytes, TAG_LOCK_COUNTERS));
    if (cache->CLocks == nullptr) {
        ReportAllocationFailure(static_cast<ULONG>(lockBytes), "CLocks");
        BlockCacheDestroy(cache);
        return nullptr;
    }
    std::memset(static_cast<void*>(cache->CLocks), 0, lockBytes);

    // Bin b uses word b >> 5, bit b & 31; the count gains a spare word when HashSize is a multiple
    // of 32, e.g. 16384 bins give 513 words.
    cache->MaskWords = (sizes.HashSize + 32) >> 5;
    const SIZE_T maskBytes = static_cast<SIZE_T>(cache->MaskWords) * sizeof(LONG);
    cache->CBinBitMask = static_cast<volatile LONG*>(ExAllocatePoolWithTag(NonPagedPool, maskBytes, TAG_BIN_MASK));
    if (cache->CBinBitMask == nullptr) {
        ReportAllocationFailure(static_cast<ULONG>(maskBytes), "CBinBitMask");
        BlockCacheDestroy(cache);
        return nullptr;
    }
    std::memset(const_cast<LONG*>(cache->CBinBitMask), 0, maskBytes);

    ZynParameters.LockWid = sizes.LockWid;
    ZynParameters.HashEntriesPerLock = sizes.HashEntriesPerLock;
    ZynParameters.ScanPages = sizes.ScanPages;
    // Example: 16384 bins give 341 + 1536 = 1877.
    ZynParameters.HashSizeReserve = sizes.HashSize / 48 + 1536;
    for (ULONG i = 0; i < sizes.LockWid; i++) {
        KeInitializeSpinLock(&cache->CLocks[i].Lock);
    }
    InitializeTags(cache);

    cache->FlushIntervalMs = 200;
    cache->FlushRateKBps = 1024;
    // While this is 0, ReadMiss and WriteMiss answer NOT_SERVED, so no page enters the cache.
    cache->CachingEnabled = 0;
    return cache;
}

// The tag sweep runs only when table, locks and mask all exist, the point at which creation has
// initialized every tag. Each busy, clean or dirty tag gets EvFree under its bin lock so its chain
// and counters are released. The table goes before the mask and locks the sweep used.
VOID BlockCacheDestroy(BlockCache* cache)
{
    if (cache == nullptr) {
        return;
    }
    if (cache->HashTable != nullptr) {
        if (cache->CLocks != nullptr && cache->CBinBitMask != nullptr) {
            for (ULONG bin = 0; bin < cache->HashSize; bin++) {
                LockBin(cache, bin);
                for (CacheTag& tag : cache->HashTable[bin].Tags) {
                    if (tag.State != TagFree) {
                        SetTagState(cache, &tag, EvFree);
                    }
                }
                UnlockBin(cache, bin);
            }
            StatAdd(&ZynStatistics.SlotStateCounts[TagFree], -static_cast<LONG>(cache->HashSize * TAGS_PER_BIN));
        }
        ExFreePoolWithTag(cache->HashTable, TAG_BIN_TABLE);
    }
    if (cache->CBinBitMask != nullptr) {
        ExFreePoolWithTag(const_cast<LONG*>(cache->CBinBitMask), TAG_BIN_MASK);
    }
    if (cache->CLocks != nullptr) {
        ExFreePoolWithTag(cache->CLocks, TAG_LOCK_COUNTERS);
    }
    ExFreePoolWithTag(cache, TAG_BLOCK_CACHE);
}

// Adds shifted copies of the page number's high bits (b is below 2^20, so the sum cannot overflow)
// and reduces by HashSize. Pages differing only in the high offset word share a bin; LookupTag
// tells them apart by OffsetHigh. Example: offset 0x3000 gives b = 3, bin 3.
ULONG BinIndex(const BlockCache* cache, ULONG offsetLow)
{
    const ULONG b = offsetLow >> 12;
    return (b + (b >> 13) + (b >> 17) + (b >> 23)) % cache->HashSize;
}

// Bins sharing a record share one spin lock, so a thread holding one bin that calls LockBin on a
// neighbour would spin forever. SavedIrql is written only once the lock is held.
VOID LockBin(BlockCache* cache, ULONG bin)
{
    BinLock* record = BinLockOf(cache, bin);
    KIRQL old;
    KeAcquireSpinLock(&record->Lock, &old);
    record->SavedIrql = old;
}

VOID UnlockBin(BlockCache* cache, ULONG bin)
{
    BinLock* record = BinLockOf(cache, bin);
    KeReleaseSpinLock(&record->Lock, record->SavedIrql);
}

// The DPC-level try needs DISPATCH_LEVEL; on failure the level is restored so the caller is left
// as it was.
BOOLEAN TryLockBin(BlockCache* cache, ULONG bin)
{
    BinLock* record = BinLockOf(cache, bin);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    if (!KeTryToAcquireSpinLockAtDpcLevel(&record->Lock)) {
        KeLowerIrql(old);
        return FALSE;
    }
    record->SavedIrql = old;
    return TRUE;
}

// The TagFree test matters because a tag keyed by AllocTag or SetTagOffset can carry a real offset
// while still free.
CacheTag* LookupTag(BlockCache* cache, ULONG offsetLow, ULONG offsetHigh, USHORT disk)
{
    Bin* bin = &cache->HashTable[BinIndex(cache, offsetLow)];
    for (CacheTag& tag : bin->Tags) {
        if (tag.OffsetLow == offsetLow && tag.OffsetHigh == offsetHigh && tag.State != TagFree &&
            tag.DiskIndex == disk) {
            return &tag;
        }
    }
    return nullptr;
}

VOID SetTagOffset(CacheTag* tag, ULONGLONG offset)
{
    tag->OffsetLow = static_cast<ULONG>(offset);
    tag->OffsetHigh = static_cast<ULONG>(offset >> 32);
}

namespace {

// Raises the record's LastWriteSeq to a new sequence number (never lowers it).
VOID RaiseWriteSeq(BlockCache* cache, BinLock* record)
{
    // The loop stores this number only while the record holds less, so a racing larger one
    // survives. Example: record 7, this caller draws 9, another stores 10; the exchange returns 10
    // and the loop ends, leaving 10.
    const LONGLONG seq = InterlockedIncrement64(&cache->WriteSeq);
    LONGLONG seen = InterlockedExchangeAdd64(&record->LastWriteSeq, 0);
    while (seen < seq) {
        const LONGLONG prior = InterlockedCompareExchange64(&record->LastWriteSeq, seq, seen);
        if (prior == seen) {
            break;
        }
        seen = prior;
    }
}

}  // namespace

// Every write piece raises the sequence, even one the cache absorbed, so an earlier read snapshot
// fails DiskDataCurrent; only disk-bound pieces count as in flight.
VOID NoteWriteBegun(BlockCache* cache, ULONG bin, BOOLEAN goesToDisk)
{
    BinLock* record = BinLockOf(cache, bin);
    RaiseWriteSeq(cache, record);
    if (goesToDisk) {
        InterlockedIncrement(&record->WritesInFlight);
    }
}

// One decrement per page the range touches, balancing the one NoteWriteBegun per piece. Example:
// offset 0x1800, length 0x2000 touch pages 0x1000, 0x2000 and 0x3000.
VOID NoteWritesFinished(BlockCache* cache, ULONGLONG offset, ULONG length)
{
    ULONGLONG page = offset & ~static_cast<ULONGLONG>(ENGINE_PAGE_SIZE - 1);
    const ULONGLONG end = offset + length;
    for (; page < end; page += ENGINE_PAGE_SIZE) {
        BinLock* record = BinLockOf(cache, BinIndex(cache, static_cast<ULONG>(page)));
        // The sequence moves before the count falls, so whoever sees the count drop also sees
        // that a write finished after its snapshot.
        RaiseWriteSeq(cache, record);
        InterlockedDecrement(&record->WritesInFlight);
    }
}

// The answer is per lock record, so a write to any bin sharing the record rejects the data.
BOOLEAN DiskDataCurrent(BlockCache* cache, ULONG bin, LONGLONG snapshot)
{
    BinLock* record = BinLockOf(cache, bin);
    if (ReadNoFence(&record->WritesInFlight) != 0) {
        return FALSE;
    }
    return InterlockedExchangeAdd64(&record->LastWriteSeq, 0) <= snapshot ? TRUE : FALSE;
}
