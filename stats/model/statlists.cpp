// The live statistic lists.
#include "model/statlists.h"

#include <iterator>

namespace {

using tMakeValue = std::unique_ptr<tValue> (*)(tLiveData*);

// Each table row pairs a displayed name with a function that builds the item's accessor over a
// given tLiveData.
struct tStatDef {
    const char* name;  // the statistic's name
    tMakeValue make;   // builds its accessor
};

// The lambda captures nothing, so it converts to tMakeValue. It hands MakeValue the field's
// address, so every update reads the field where it lies, which is why tLiveData must not move.
#define ZYN_FIELD(expr) [](tLiveData* d) { return MakeValue(&d->expr); }

// The cast passes the TimeText buffer as a const char*, where every other entry passes a field's
// address.
const tStatDef kTime = {"Time", [](tLiveData* d) { return MakeValue(static_cast<const char*>(d->TimeText)); }};
// kTime and kElapsed open both lists, so Elapsed Seconds sits at index 1 in each, as
// kElapsedItemIndex states.
const tStatDef kElapsed = {"Elapsed Seconds", ZYN_FIELD(Elapsed)};

const tStatDef kBasicList[] = {
    kTime,
    kElapsed,
    {"Physical Memory MB", ZYN_FIELD(PhysicalMemoryMB)},
    {"Cache Size", ZYN_FIELD(Derived.CacheSize)},
    {"Open Cached Files", ZYN_FIELD(Current.CachedFiles)},
    {"Compression Ratio", ZYN_FIELD(Derived.CompressionRatio)},
    {"Read Hit %", ZYN_FIELD(Derived.ReadHitPercent)},
    {"Dirty Buffers %", ZYN_FIELD(Derived.DirtyBuffersPercent)},
    {"Cacheable IO %", ZYN_FIELD(Derived.CacheableIoPercent)},
    {"Cache Read Bytes", ZYN_FIELD(Derived.CacheReadBytes)},
    {"Cache Write Bytes", ZYN_FIELD(Derived.CacheWriteBytes)},
};

// The field name is stringized, so the shown name equals the record field: ZYN_RECORD(FreeBlocks)
// is named "FreeBlocks" and reads Current.FreeBlocks.
#define ZYN_RECORD(field) {#field, ZYN_FIELD(Current.field)}
// The label is 1-based and the array index 0-based. ZYN_BY_BLOCKS(3) gives "Compressions[3 block]"
// and reads CompressionsByBlocks[2]; the literal pieces join at compile time.
#define ZYN_BY_BLOCKS(n) {"Compressions[" #n " block]", ZYN_FIELD(Current.CompressionsByBlocks[n - 1])}

// "Total Pages Allocated" and "TotalPagesAllocated" both read Current.TotalPagesAllocated. They
// have different names, so FindItem tells them apart.
const tStatDef kAdvancedList[] = {
    kTime,
    kElapsed,
    {"Cache Size", ZYN_FIELD(Derived.CacheSize)},
    {"Total Pages Allocated", ZYN_FIELD(Current.TotalPagesAllocated)},
    ZYN_RECORD(PhysAllocPAE),
    ZYN_RECORD(PhysAllocNonPAE),
    {"Cached Files", ZYN_FIELD(Current.CachedFiles)},
    {"Compression Ratio", ZYN_FIELD(Derived.CompressionRatio)},
    ZYN_RECORD(TotalBlockAllocations),
    ZYN_RECORD(FreeBlocks),
    ZYN_RECORD(ChunkGrows),
    ZYN_RECORD(ChunkShrinks),
    ZYN_RECORD(ChunkDeletes),
    ZYN_RECORD(FakeChunkGrows),
    {"Cache Read Bytes", ZYN_FIELD(Derived.CacheReadBytes)},
    {"Cache Write Bytes", ZYN_FIELD(Derived.CacheWriteBytes)},
    {"Read Hit %", ZYN_FIELD(Derived.ReadHitPercent)},
    {"Read Hit Rate %", ZYN_FIELD(Derived.ReadHitRatePercent)},
    {"Write Hit %", ZYN_FIELD(Derived.WriteHitPercent)},
    {"Cache Hit %", ZYN_FIELD(Derived.CacheHitPercent)},
    {"Cacheable Read %", ZYN_FIELD(Derived.CacheableReadPercent)},
    {"Cacheable Write %", ZYN_FIELD(Derived.CacheableWritePercent)},
    {"Cacheable IO %", ZYN_FIELD(Derived.CacheableIoPercent)},
    {"% Inserts from Read", ZYN_FIELD(Derived.InsertsFromReadPercent)},
    {"BytesPerCacheableWriteIrp", ZYN_FIELD(Derived.BytesPerCacheableWriteIrp)},
    {"BytesPerCacheableReadIrp", ZYN_FIELD(Derived.BytesPerCacheableReadIrp)},
    ZYN_RECORD(TotalReadIrps),
    ZYN_RECORD(CacheableReadIrps),
    ZYN_RECORD(TotalWriteIrps),
    ZYN_RECORD(CacheableWriteIrps),
    ZYN_RECORD(UncacheableReadBytes),
    ZYN_RECORD(ReadHitBytes),
    ZYN_RECORD(ReadMissBytes),
    ZYN_RECORD(ReadInsertBytes),
    ZYN_RECORD(ReadPartialInsertBytes),
    ZYN_RECORD(UncacheableWriteBytes),
    ZYN_RECORD(WriteInsertBytes),
    ZYN_RECORD(WritePartialInsertBytes),
    ZYN_RECORD(WriteReplaceBytes),
    ZYN_RECORD(WriteMissBytes),
    ZYN_RECORD(TotalPagesAllocated),
    ZYN_RECORD(ActiveTags),
    ZYN_RECORD(DirtyTags),
    ZYN_RECORD(ActiveBlocks),
    ZYN_RECORD(IrpListAllocations),
    ZYN_RECORD(IrpListAllocationFails),
    ZYN_RECORD(IrpDynamicAllocations),
    ZYN_RECORD(IrpMaxOutstandingAllocations),
    ZYN_RECORD(IrpCurrentOutstandingAllocations),
    ZYN_RECORD(OutstandingIoIrps),
    ZYN_RECORD(OutstandingFlushIrps),
    ZYN_RECORD(WaitOnIrpDelay),
    ZYN_RECORD(WaitOnMMGetSystemAddressDelay),
    ZYN_RECORD(Compressions),
    ZYN_RECORD(Decompressions),
    ZYN_RECORD(FastCodecCompressions),
    ZYN_RECORD(FastCodecDecompressions),
    ZYN_RECORD(CompressionOutOfSpace),
    ZYN_BY_BLOCKS(1),
    ZYN_BY_BLOCKS(2),
    ZYN_BY_BLOCKS(3),
    ZYN_BY_BLOCKS(4),
    ZYN_BY_BLOCKS(5),
    ZYN_BY_BLOCKS(6),
    ZYN_BY_BLOCKS(7),
    ZYN_BY_BLOCKS(8),
    ZYN_RECORD(HashMisses),
    ZYN_RECORD(HashHitsFree),
    ZYN_RECORD(HashHitsLfu),
    ZYN_RECORD(HashHitsLru),
    ZYN_RECORD(HashHitsAnythingFree),
    ZYN_RECORD(HashHitsAnythingClean),
    ZYN_RECORD(ProcessorUtilization),
    ZYN_RECORD(AvailableBytes),
    ZYN_RECORD(CommittedBytes),
    ZYN_RECORD(OpenFileHashSize),
    ZYN_RECORD(TrackedFileCreates),
    ZYN_RECORD(UntrackedFileCreates),
    ZYN_RECORD(CreateFlagWriteThrough),
    ZYN_RECORD(CreateFlagNonBuffered),
    ZYN_RECORD(CreateFlagDeleteOnClose),
    ZYN_RECORD(CreateFlagTemporary),
    ZYN_RECORD(CreateFlagOpenedById),
    ZYN_RECORD(CreateFlagSequential),
    ZYN_RECORD(CreateFlagRandom),
    ZYN_RECORD(CreateFlagDir),
    ZYN_RECORD(CreateFlagStream),
    ZYN_RECORD(OpenedFileCloses),
    ZYN_RECORD(NonOpenedCloses),
    ZYN_RECORD(ReadWriteIrpsTracked),
    ZYN_RECORD(ReadWriteIrpsNotTracked),
};

#undef ZYN_BY_BLOCKS
#undef ZYN_RECORD
#undef ZYN_FIELD

// These counts must match the ones stated in statlists.h. Adding or removing a row fails the build
// until both are updated.
static_assert(std::size(kBasicList) == 11);
static_assert(std::size(kAdvancedList) == 91);

}  // namespace

std::vector<std::unique_ptr<iStatItem>> BuildDriverStatItems(tLiveData* data, bool advanced)
{
    // The begin and end pointers are chosen from the same array by the same flag, so the loop
    // never crosses tables.
    const tStatDef* begin = advanced ? std::begin(kAdvancedList) : std::begin(kBasicList);
    const tStatDef* end = advanced ? std::end(kAdvancedList) : std::end(kBasicList);
    std::vector<std::unique_ptr<iStatItem>> items;
    // Reserving once means exactly one allocation, since the table size is known.
    items.reserve(static_cast<size_t>(end - begin));
    for (const tStatDef* def = begin; def != end; ++def) {
        // Each item gets a fresh accessor from its row. The accessors point into data, so data
        // must outlive the returned items.
        items.push_back(std::make_unique<tStatItem>(def->name, def->make(data)));
    }
    return items;
}
