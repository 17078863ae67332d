// The cache object: sizing, the tag state machine with its counters, replacement, lookup, and
// the pool of request contexts.
#include <thread>

#include "engine_fixture.h"

namespace {

class BlockCacheTest : public EngineFixture {
protected:
    // A tag of the bin of page, taken with AllocTag under the bin lock (TagFree, keyed).
    CacheTag* Take(ULONGLONG page)
    {
        // Only the low 32 bits of the byte offset choose the bin. The high word is passed to
        // AllocTag separately, as part of the tag's key.
        const ULONG bin = BinIndex(cache_, static_cast<ULONG>(page));
        // The bin lock is held across AllocTag because replacement reads and changes the bin's
        // slots. The tag stays in the bin after the lock is dropped, so callers lock its BinNumber
        // again before touching its state.
        LockBin(cache_, bin);
        CacheTag* tag = AllocTag(cache_, static_cast<ULONG>(page), static_cast<ULONG>(page >> 32), 0, nullptr);
        UnlockBin(cache_, bin);
        return tag;
    }
    void Apply(CacheTag* tag, UCHAR event)
    {
        // SetTagState runs with the tag's own bin locked, the same lock AllocTag ran under. The
        // counters and the bin's mask bit therefore change under one lock.
        LockBin(cache_, tag->BinNumber);
        SetTagState(cache_, tag, event);
        UnlockBin(cache_, tag->BinNumber);
    }
    // The dirty mask packs one bit per bin into 32-bit words: bin 37 is bit 5 of word 1.
    bool MaskBit(ULONG bin) { return (cache_->CBinBitMask[bin >> 5] & (1 << (bin & 31))) != 0; }
    // Pages of one bin: page p and p + 128 pages share a bin for small page numbers.
    static ULONGLONG SameBin(ULONG k) { return static_cast<ULONGLONG>(5 + 128 * k) * ENGINE_PAGE_SIZE; }
};

TEST_F(BlockCacheTest, SizesFollowTheCachePagesAndShrinkWhenTheTableCannotBeHad)
{
    // 262144 pages give a table of 65536 bins, one bin per four pages, paired two bins per lock
    // into 32768 locks. The chosen size and its reserve, 65536 / 48 + 1536 = 2901, are written
    // back into the parameters.
    ZynParameters.MaxCacheSizePages = 1024 * 256;
    BlockCache* big = BlockCacheCreate(pool_, codec_, irps_, disks_);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->HashSize, 65536u);
    EXPECT_EQ(big->ScanPages, 2048u);
    EXPECT_EQ(big->LockWid, 32768u);
    EXPECT_EQ(big->HashEntriesPerLock, 2u);
    EXPECT_EQ(ZynParameters.HashSize, 65536u);
    EXPECT_EQ(ZynParameters.HashSizeReserve, 65536u / 48 + 1536);
    // The free-slot count is global, so it holds the fixture's 128 bins as well as this cache's
    // 65536, at eight tags each.
    EXPECT_EQ(ZynStatistics.SlotStateCounts[TagFree], (128u + 65536u) * 8);
    BlockCacheDestroy(big);

    // Two failures: 3/4, then 9/16 of the pages.
    ZynParameters.MaxCacheSizePages = 4096;
    // Failing the first bin-table allocation makes creation retry with fewer pages. 4096 pages
    // become 3072, written back into the parameters, and the table shrinks to 3072 / 4 = 768 bins.
    ZynPoolFailNth(TAG_BIN_TABLE, 1);
    BlockCache* first = BlockCacheCreate(pool_, codec_, irps_, disks_);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(ZynParameters.MaxCacheSizePages, 3072u);
    EXPECT_EQ(first->HashSize, 3072u / 8 * 2);
    BlockCacheDestroy(first);

    // An odd table size shares three bins per lock.
    ZynParameters.MaxCacheSizePages = 24;
    // 24 pages give six bins, grouped into three locks of two bins each.
    BlockCache* odd = BlockCacheCreate(pool_, codec_, irps_, disks_);
    ASSERT_NE(odd, nullptr);
    EXPECT_EQ(odd->HashSize, 6u);
    EXPECT_EQ(odd->LockWid, 3u);
    EXPECT_EQ(odd->HashEntriesPerLock, 2u);
    BlockCacheDestroy(odd);

    // 40 pages give ten bins, again two per lock.
    ZynParameters.MaxCacheSizePages = 40;
    BlockCache* three = BlockCacheCreate(pool_, codec_, irps_, disks_);
    ASSERT_NE(three, nullptr);
    EXPECT_EQ(three->HashSize, 10u);
    EXPECT_EQ(three->HashEntriesPerLock, 2u);
    BlockCacheDestroy(three);
}

TEST_F(BlockCacheTest, CreationFailuresFreeWhatWasBuilt)
{
    // Each of these allocations is failed once in turn, and each creation attempt must return
    // null.
    for (ULONG tag : {TAG_BLOCK_CACHE, TAG_LOCK_COUNTERS, TAG_BIN_MASK}) {
        ZynPoolFailNth(tag, 1);
        EXPECT_EQ(BlockCacheCreate(pool_, codec_, irps_, disks_), nullptr);
    }
    // With the bin table failed on every try, the shrinking retries run out as well. The counts
    // after that show only the fixture's cache, so nothing from the failed attempts is still
    // allocated.
    ZynPoolFailAll(TAG_BIN_TABLE, true);
    EXPECT_EQ(BlockCacheCreate(pool_, codec_, irps_, disks_), nullptr);
    ZynPoolFailAll(TAG_BIN_TABLE, false);
    EXPECT_EQ(ZynPoolQueryTag(TAG_BLOCK_CACHE).Allocations, 1);  // the fixture's own
    EXPECT_EQ(ZynPoolQueryTag(TAG_BIN_TABLE).Allocations, 1);
}

// Every cell of the transition table, with the counters it moves.
struct Transition {
    UCHAR From;
    UCHAR Event;
    UCHAR To;
    LONG Active;  // change of ActiveTags
    LONG Dirty;   // change of DirtyTags
    bool Bit;     // the bin's mask bit afterwards
};

TEST_F(BlockCacheTest, TransitionTableMovesStateAndCounters)
{
    // Busy is entered only from Free, Dirty or Busy; EvBusy on a clean tag leaves it clean.
    // Leaving Dirty for any other state lowers DirtyTags, and only a tag that ends dirty has its
    // bin's bit set.
    const Transition table[] = {
        {TagFree, EvFree, TagFree, 0, 0, false},    {TagFree, EvClean, TagClean, 1, 0, false},
        {TagFree, EvDirty, TagDirty, 1, 1, true},   {TagFree, EvBusy, TagBusy, 1, 0, false},
        {TagClean, EvFree, TagFree, -1, 0, false},  {TagClean, EvClean, TagClean, 0, 0, false},
        {TagClean, EvDirty, TagDirty, 0, 1, true},  {TagClean, EvBusy, TagClean, 0, 0, false},
        {TagDirty, EvFree, TagFree, -1, -1, false}, {TagDirty, EvClean, TagClean, 0, -1, false},
        {TagDirty, EvDirty, TagDirty, 0, 0, true},  {TagDirty, EvBusy, TagBusy, 0, -1, false},
        {TagBusy, EvFree, TagFree, -1, 0, false},   {TagBusy, EvClean, TagClean, 0, 0, false},
        {TagBusy, EvDirty, TagDirty, 0, 1, true},   {TagBusy, EvBusy, TagBusy, 0, 0, false},
    };
    // The array is indexed by state value, and each entry is the event that takes a free tag to
    // that state. The assertion after it checks this mapping for every starting state.
    const UCHAR reach[5] = {0, EvFree, EvClean, EvDirty, EvBusy};
    for (const Transition& t : table) {
        SCOPED_TRACE(testing::Message() << "from " << int(t.From) << " event " << int(t.Event));
        // Every row reuses the same bin. This works because each iteration ends by freeing its
        // tag.
        CacheTag* tag = Take(SameBin(0));
        ASSERT_NE(tag, nullptr);
        if (t.From != TagFree) {
            Apply(tag, reach[t.From]);
        }
        ASSERT_EQ(tag->State, t.From);
        const LONG active = ZynStatistics.ActiveTags;
        const LONG dirty = ZynStatistics.DirtyTags;
        // SlotStateCounts holds how many tags are in each state, so a real change of state must
        // raise the target's count by one.
        const ULONG before = ZynStatistics.SlotStateCounts[t.To];
        Apply(tag, t.Event);
        EXPECT_EQ(tag->State, t.To);
        EXPECT_EQ(ZynStatistics.ActiveTags - active, t.Active);
        EXPECT_EQ(ZynStatistics.DirtyTags - dirty, t.Dirty);
        EXPECT_EQ(MaskBit(tag->BinNumber), t.Bit);
        if (t.To != t.From) {
            EXPECT_EQ(ZynStatistics.SlotStateCounts[t.To], before + 1);
        }
        if (t.To == TagFree) {
            // A freed tag has its offset reset to the free marker and its use count cleared.
            EXPECT_EQ(tag->OffsetLow, TAG_OFFSET_FREE);
            EXPECT_EQ(tag->UseCount, 0);
        }
        Apply(tag, EvFree);
    }
    // With every tag freed, the free count covers all slots of the table again: 128 bins times
    // TAGS_PER_BIN here.
    EXPECT_EQ(ZynStatistics.SlotStateCounts[TagFree], cache_->HashSize * TAGS_PER_BIN);
}

TEST_F(BlockCacheTest, CleaningOneOfTwoDirtyTagsClearsTheBinBit)
{
    // SameBin(0) and SameBin(1) are 128 pages apart, so both tags land in one bin, as the
    // assertion below confirms.
    CacheTag* a = Take(SameBin(0));
    Apply(a, EvDirty);
    CacheTag* b = Take(SameBin(1));
    Apply(b, EvDirty);
    ASSERT_EQ(a->BinNumber, b->BinNumber);
    EXPECT_TRUE(MaskBit(a->BinNumber));
    Apply(a, EvClean);
    EXPECT_FALSE(MaskBit(a->BinNumber)) << "the bit goes although b is still dirty";
    EXPECT_EQ(b->State, TagDirty);
    Apply(a, EvFree);
    Apply(b, EvFree);
}

TEST_F(BlockCacheTest, LookupTellsPagesApartByHighWordAndSkipsFreeTags)
{
    // Both tags use low word 0x5000 and differ only in the high word. They share a bin, so the
    // lookup must compare the full key.
    const ULONG bin = BinIndex(cache_, 0x5000);
    LockBin(cache_, bin);
    // AllocTag and SetTagState are called directly here, with the bin lock held across the whole
    // test body.
    CacheTag* low = AllocTag(cache_, 0x5000, 0, 0, nullptr);
    SetTagState(cache_, low, EvClean);
    CacheTag* high = AllocTag(cache_, 0x5000, 1, 0, nullptr);
    SetTagState(cache_, high, EvClean);
    EXPECT_EQ(BinIndex(cache_, 0x5000), bin) << "the high word does not enter the hash";
    EXPECT_EQ(LookupTag(cache_, 0x5000, 0, 0), low);
    EXPECT_EQ(LookupTag(cache_, 0x5000, 1, 0), high);
    // A high word that was never stored finds nothing.
    EXPECT_EQ(LookupTag(cache_, 0x5000, 2, 0), nullptr);
    EXPECT_EQ(LookupTag(cache_, 0x5000, 0, 1), nullptr) << "another disk";
    EXPECT_EQ(LookupTag(cache_, TAG_OFFSET_FREE, TAG_OFFSET_FREE, 0), nullptr) << "free tags are skipped by state";
    SetTagState(cache_, low, EvFree);
    SetTagState(cache_, high, EvFree);
    UnlockBin(cache_, bin);
}

TEST_F(BlockCacheTest, UseCountStartsAtTwoAndStopsAtFour)
{
    CacheTag* tag = Take(SameBin(0));
    // A newly taken tag begins at use count 2. BumpUse adds one per call and stays at 4 once it
    // gets there.
    EXPECT_EQ(tag->UseCount, 2);
    for (UCHAR expected : {3, 4, 4}) {
        BumpUse(tag);
        EXPECT_EQ(tag->UseCount, expected);
    }
    Apply(tag, EvFree);
}

TEST_F(BlockCacheTest, ReplacementPrefersFreeTagsWithMemoryAndCleanOnesWithout)
{
    // With the resize worker stopped, the pool cannot refill. Draining it below puts the cache
    // short of blocks, which changes the slot AllocTag picks.
    StopResizeWorker();
    const ULONG bin = BinIndex(cache_, static_cast<ULONG>(SameBin(0)));
    LockBin(cache_, bin);
    // Slots are handed out in order: 0 and 1 here, then 2 for the free tag later.
    Bin* slots = &cache_->HashTable[bin];
    CacheTag* used = AllocTag(cache_, static_cast<ULONG>(SameBin(0)), 0, 0, nullptr);  // slot 0, UseCount 2
    SetTagState(cache_, used, EvClean);
    CacheTag* fresh = AllocTag(cache_, static_cast<ULONG>(SameBin(1)), 0, 0, nullptr);  // slot 1
    SetTagState(cache_, fresh, EvClean);
    // The use count is forced to 1 so the two clean tags differ. AllocTag is still expected to
    // pick slot 0, whose count is 2.
    fresh->UseCount = 1;
    // Both tags so far came from free slots, and each one counts as a free hit.
    EXPECT_EQ(ZynStatistics.HashHitsFree, 2u);
    UnlockBin(cache_, bin);

    // Take the pool's blocks down to two chunks' worth.
    std::vector<BlockChain> held;
    // Blocks are taken one at a time until the pool has at most two chunks' worth free, 2 * 64 =
    // 128 here.
    while (ChunkPoolFreeBlocks(pool_) > 2 * kBlocksPerChunk) {
        held.push_back(AllocBlocks(pool_, 1));
    }
    LockBin(cache_, bin);
    CacheTag* lfu = AllocTag(cache_, static_cast<ULONG>(SameBin(2)), 0, 0, nullptr);
    EXPECT_EQ(lfu, &slots->Tags[0]) << "a clean tag used twice goes first";
    EXPECT_EQ(ZynStatistics.HashHitsLfu, 1u);
    // Making each chosen tag dirty takes it out of the candidates for the next call.
    SetTagState(cache_, lfu, EvDirty);
    CacheTag* any = AllocTag(cache_, static_cast<ULONG>(SameBin(3)), 0, 0, nullptr);
    EXPECT_EQ(any, &slots->Tags[1]) << "then any clean tag";
    EXPECT_EQ(ZynStatistics.HashHitsAnythingClean, 1u);
    SetTagState(cache_, any, EvDirty);
    // No clean tag: a free one only while misses exceed an eighth of the free hits (2 / 8 = 0).
    ZynStatistics.HashMisses = 0;
    // The first call fails and records a miss. That single miss then exceeds 2 / 8 = 0, so the
    // retry is allowed to take the free slot.
    EXPECT_EQ(AllocTag(cache_, static_cast<ULONG>(SameBin(4)), 0, 0, nullptr), nullptr);
    EXPECT_EQ(ZynStatistics.HashMisses, 1u);
    // Slot 2 was never used, so taking it raises the free hit count to 3.
    CacheTag* free = AllocTag(cache_, static_cast<ULONG>(SameBin(4)), 0, 0, nullptr);
    EXPECT_EQ(free, &slots->Tags[2]);
    EXPECT_EQ(ZynStatistics.HashHitsFree, 3u);
    SetTagState(cache_, lfu, EvFree);
    SetTagState(cache_, any, EvFree);
    UnlockBin(cache_, bin);
    // Every drained chain goes back to the pool before teardown checks the counters.
    for (BlockChain chain : held) {
        FreeBlockChain(pool_, chain);
    }
}

TEST_F(BlockCacheTest, BinOfEightDirtyTagsYieldsNoTagAndTheWriteGoesToTheDisk)
{
    // Eight whole-page writes with policy 0xF1 fill every slot of one bin with dirty pages, and
    // none of them reaches the disk.
    for (ULONG k = 0; k < TAGS_PER_BIN; k++) {
        Write(SameBin(k), Pattern(4096, static_cast<UCHAR>(k)), 0xF1);
        EXPECT_EQ(StateOf(SameBin(k)), TagDirty);
    }
    EXPECT_EQ(disk_->Count(), 0u) << "write-back absorbs whole-page writes";
    const ULONG misses = ZynStatistics.HashMisses;
    // The ninth page of the bin finds no clean or free slot. AllocTag misses, no tag is kept, and
    // the write goes to the disk as one request at its own offset.
    Write(SameBin(8), Pattern(4096, 8), 0xF1);
    EXPECT_EQ(ZynStatistics.HashMisses, misses + 1);
    EXPECT_EQ(StateOf(SameBin(8)), TagFree);
    const std::vector<DiskRequest> sent = disk_->Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Major, IRP_MJ_WRITE);
    EXPECT_EQ(sent[0].Offset, SameBin(8));
    EXPECT_EQ(DiskBytes(SameBin(8), 4096), Pattern(4096, 8));
    // Reads of the eight cached pages, and of the ninth, which comes from the disk, all return
    // what was written.
    for (ULONG k = 0; k <= 8; k++) {
        EXPECT_EQ(Read(SameBin(k), 4096, 0xF1), Pattern(4096, static_cast<UCHAR>(k))) << k;
    }
}

TEST_F(BlockCacheTest, StoreTagFollowsThePolicy)
{
    // The page is all zeros except for a short text prefix, so it is expected to be stored
    // compressed unless the policy asks for raw storage.
    std::vector<UCHAR> page(4096, 0);
    std::memcpy(page.data(), "a compressible page", 19);
    // For a write, 0xF1 leaves the page dirty, while 0xF2 and 0x04 answer STORE_ALSO_TO_DISK; 0xF2
    // keeps the page clean and 0x04 keeps nothing. Reads are kept clean under both listed
    // policies.
    struct Case {
        UCHAR Major;
        UCHAR Policy;
        NTSTATUS Result;
        UCHAR State;
    } cases[] = {
        {IRP_MJ_READ, 0xF1, STATUS_SUCCESS, TagClean},     {IRP_MJ_WRITE, 0xF1, STATUS_SUCCESS, TagDirty},
        {IRP_MJ_WRITE, 0xF2, STORE_ALSO_TO_DISK, TagClean}, {IRP_MJ_READ, 0xF2, STATUS_SUCCESS, TagClean},
        {IRP_MJ_WRITE, 0x04, STORE_ALSO_TO_DISK, TagFree},  {IRP_MJ_WRITE, 0xF9, STATUS_SUCCESS, TagDirty},
    };
    for (const Case& c : cases) {
        CacheTag* tag = Take(SameBin(0));
        LockBin(cache_, tag->BinNumber);
        // StoreTag is called under the tag's bin lock, with the page bytes and the policy.
        EXPECT_EQ(StoreTag(cache_, c.Major, page.data(), tag, c.Policy), c.Result);
        EXPECT_EQ(tag->State, c.State);
        if (c.State != TagFree) {
            std::vector<UCHAR> back(4096);
            // Whenever the tag keeps the page, loading it back must give the exact bytes, whether
            // stored raw or compressed.
            LoadTagPage(cache_, tag, back.data());
            EXPECT_EQ(back, page);
            EXPECT_EQ(tag->StorageKind, (c.Policy & PolicyStoreRaw) != 0 ? StoreKindRaw : StoreKindCompressed);
        }
        SetTagState(cache_, tag, EvFree);
        UnlockBin(cache_, tag->BinNumber);
    }
    // Without blocks nothing is stored and the tag is freed.
    StopResizeWorker();
    CacheTag* tag = Take(SameBin(0));
    ASSERT_NE(tag, nullptr);
    std::vector<BlockChain> held;
    // Every block the pool has is taken, leaving StoreTag nothing to store into. The resize worker
    // was stopped first so the pool stays empty.
    while (BlockChain chain = AllocBlocks(pool_, 1)) {
        held.push_back(chain);
    }
    LockBin(cache_, tag->BinNumber);
    // Running out of blocks fails the store with STATUS_NO_MEMORY and returns the tag to TagFree.
    EXPECT_EQ(StoreTag(cache_, IRP_MJ_WRITE, page.data(), tag, 0xF9), STATUS_NO_MEMORY);
    EXPECT_EQ(tag->State, TagFree);
    UnlockBin(cache_, tag->BinNumber);
    for (BlockChain chain : held) {
        FreeBlockChain(pool_, chain);
    }
}

TEST_F(BlockCacheTest, TrimSweepAgesTagsAndFreesOnlyCleanOnes)
{
    // One clean and one dirty tag in the same bin, each given a raw chain of one block.
    CacheTag* clean = Take(SameBin(0));
    Apply(clean, EvClean);
    CacheTag* dirty = Take(SameBin(1));
    Apply(dirty, EvDirty);
    // Chains, so the sweep looks at them.
    for (CacheTag* tag : {clean, dirty}) {
        LockBin(cache_, tag->BinNumber);
        tag->Chain = AllocBlocks(pool_, 1);
        tag->StorageKind = StoreKindRaw;
        UnlockBin(cache_, tag->BinNumber);
    }
    // Both tags start at use count 4, so three sweeps are needed to bring them to 1.
    clean->UseCount = 4;
    dirty->UseCount = 4;
    // Pointing the cursor at the tags' bin and setting ScanPages to 1 makes each sweep visit that
    // single bin; the cursor then moves to the next bin.
    cache_->TrimCursor = clean->BinNumber;
    cache_->ScanPages = 1;
    TrimSweep(cache_);  // 4 -> 3, kept
    EXPECT_EQ(clean->State, TagClean);
    EXPECT_EQ(clean->UseCount, 3);
    EXPECT_EQ(cache_->TrimCursor, clean->BinNumber + 1);
    cache_->TrimCursor = clean->BinNumber;
    TrimSweep(cache_);  // 3 -> 2
    cache_->TrimCursor = clean->BinNumber;
    TrimSweep(cache_);  // 2 -> 1: freed
    EXPECT_EQ(clean->State, TagFree);
    EXPECT_EQ(dirty->State, TagDirty) << "dirty tags are aged, never freed";
    EXPECT_EQ(dirty->UseCount, 1);
    // The dirty tag is freed by hand so teardown finds no dirty tags.
    Apply(dirty, EvFree);
}

class IrpListTest : public EngineFixture {};

TEST_F(IrpListTest, ThirtyTwoExtraContextsBeyondTheListThenNone)
{
    std::vector<IrpContext*> taken;
    // Every preallocated context is drained with the extra flag FALSE. One more such call then
    // returns null without any dynamic allocation.
    for (ULONG i = 0; i < irps_->PreallocatedContexts; i++) {
        taken.push_back(GetIrpContext(irps_, FALSE, 1));
    }
    EXPECT_EQ(irps_->PreallocatedContexts, IRP_LIST_CONTEXTS);
    EXPECT_EQ(GetIrpContext(irps_, FALSE, 1), nullptr);
    EXPECT_EQ(ZynStatistics.IrpDynamicAllocations, 0u);
    // With the flag TRUE, IRP_LIST_MAX_EXTRA more contexts come from outside the list, each with
    // FromList 0. The next call past that limit fails.
    for (int i = 0; i < IRP_LIST_MAX_EXTRA; i++) {
        IrpContext* extra = GetIrpContext(irps_, TRUE, 1);
        ASSERT_NE(extra, nullptr);
        EXPECT_EQ(extra->FromList, 0);
        taken.push_back(extra);
    }
    EXPECT_EQ(GetIrpContext(irps_, TRUE, 1), nullptr);
    EXPECT_EQ(ZynStatistics.IrpDynamicAllocations, 33u);
    EXPECT_EQ(ZynStatistics.IrpMaxOutstandingAllocations, static_cast<LONG>(IRP_LIST_CONTEXTS));
    // Returning the extra contexts frees them, leaving no extra count and no live allocation under
    // the extra tag.
    for (IrpContext* context : taken) {
        PutIrpContext(irps_, context);
    }
    EXPECT_EQ(irps_->ExtraContexts, 0);
    EXPECT_EQ(ZynPoolQueryTag(TAG_IRP_CONTEXT_EXTRA).Allocations, 0);
}

TEST_F(IrpListTest, GivenBackContextsAreReusedFromTheTail)
{
    // A returned context comes out again only after every other preallocated context has been
    // taken once.
    IrpContext* first = GetIrpContext(irps_, FALSE, 1);
    PutIrpContext(irps_, first);
    for (ULONG i = 1; i < irps_->PreallocatedContexts; i++) {
        IrpContext* next = GetIrpContext(irps_, FALSE, 1);
        ASSERT_NE(next, first) << "reused after " << i;
        PutIrpContext(irps_, next);
    }
    IrpContext* again = GetIrpContext(irps_, FALSE, 1);
    EXPECT_EQ(again, first);
    PutIrpContext(irps_, again);
}

TEST_F(IrpListTest, ThrottleWaitsAtPassiveLevelOnly)
{
    // The I/O count is one below the limit and one flush is outstanding. Together they reach the
    // limit, so a new context must wait.
    InterlockedExchange(&cache_->OutstandingIoIrps, IRP_THROTTLE_LIMIT - 1);
    InterlockedExchange(&cache_->OutstandingFlushIrps, 1);
    std::atomic<IrpContext*> got{nullptr};
    // The waiter calls NewIrpContext on its own thread, without a bin lock, where the throttle
    // delays in a loop. Each delay raises WaitOnIrpDelay.
    std::thread waiter([&] { got = NewIrpContext(cache_, nullptr, &record_, nullptr, 0, TRUE); });
    // Three delays show that the waiter is really looping and has not simply failed to start.
    while (ReadULongNoFence(&ZynStatistics.WaitOnIrpDelay) < 3) {
        std::this_thread::yield();
    }
    EXPECT_EQ(got.load(), nullptr) << "still waiting";

    // Under a bin lock the throttle does not wait.
    LockBin(cache_, 0);
    IrpContext* atDispatch = NewIrpContext(cache_, nullptr, &record_, nullptr, 0, TRUE);
    UnlockBin(cache_, 0);
    EXPECT_NE(atDispatch, nullptr);
    PutIrpContext(irps_, atDispatch);

    // Dropping the flush count brings the total below the limit and releases the waiter. The
    // waiter must then get a fresh context with no major function set.
    InterlockedExchange(&cache_->OutstandingFlushIrps, 0);
    waiter.join();
    ASSERT_NE(got.load(), nullptr);
    EXPECT_EQ(got.load()->MajorFunction, CONTEXT_MAJOR_UNSET);
    PutIrpContext(irps_, got.load());
    // The I/O count is reset so teardown finds nothing outstanding.
    InterlockedExchange(&cache_->OutstandingIoIrps, 0);
}

TEST_F(IrpListTest, BlockReadOfAnEmptyRunSendsNothing)
{
    // A new context holds no pages. Reading it sends nothing and reports success, while writing it
    // reports STATUS_UNSUCCESSFUL; neither reaches the disk.
    IrpContext* context = NewIrpContext(cache_, nullptr, &record_, nullptr, 0, TRUE);
    EXPECT_EQ(IssueBlockRead(cache_, context, PartialReadCompletion), STATUS_SUCCESS);
    EXPECT_EQ(IssueBlockWrite(cache_, context, FlushWriteCompletion), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(disk_->Count(), 0u);
    PutIrpContext(irps_, context);
}

TEST_F(IrpListTest, TeardownWaitsForContextsStillOut)
{
    // A second list, apart from the fixture's, so destroying it here leaves the fixture's list
    // alone.
    IrpList* list = IrpListCreate(disks_);
    ASSERT_NE(list, nullptr);
    IrpContext* out = GetIrpContext(list, FALSE, 1);
    std::vector<ULONG> delays;
    // The statics let a lambda with no captures reach the test's state.
    static std::vector<ULONG>* seen;
    seen = &delays;
    static IrpList* owner;
    static IrpContext* late;
    owner = list;
    late = out;
    // On the first delay, the observer hands the outstanding context back, so the list's teardown
    // wait ends after one delay of 100 ms. Returning true skips the real sleep.
    ZynSetDelayObserver(
        [](ULONG ms, PVOID) {
            seen->push_back(ms);
            if (late != nullptr) {
                PutIrpContext(owner, late);
                late = nullptr;
            }
            return true;
        },
        nullptr);
    IrpListDestroy(list);
    // The fixture's observer is restored before the local vector the statics point at goes out of
    // scope.
    ZynSetDelayObserver(SkipLongDelays, nullptr);
    EXPECT_EQ(delays, std::vector<ULONG>{100});
}

}  // namespace
