// The chunk pool: block chains, free lists, draining, cancelling and releasing chunks.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "memory/fastmap.h"
#include "pool_fixture.h"

namespace {

// Adds no members: every test uses PoolFixture's source_ and pagesAtStart_, its helpers, and its
// set-up and teardown.
class ChunkPoolTest : public PoolFixture {};

// Blocks of a chain that belong to chunk.
std::vector<BlockDescriptor*> OwnedBy(const std::vector<BlockDescriptor*>& blocks, const Chunk* chunk)
{
    std::vector<BlockDescriptor*> owned;
    // Keeps the input's order and compares Owner pointers only, so an empty result means no block
    // of blocks belongs to chunk.
    std::copy_if(blocks.begin(), blocks.end(), std::back_inserter(owned),
                 [chunk](BlockDescriptor* d) { return d->Owner == chunk; });
    return owned;
}

// Every block of the given chains, in order.
std::vector<BlockDescriptor*> AllBlocks(const std::vector<BlockChain>& chains)
{
    std::vector<BlockDescriptor*> blocks;
    // Chains are taken in vector order and each is walked along Next until null, so a null chain
    // adds nothing to the result.
    for (BlockChain chain : chains) {
        for (BlockDescriptor* d = chain; d != nullptr; d = d->Next) {
            blocks.push_back(d);
        }
    }
    return blocks;
}

TEST_F(ChunkPoolTest, ChunkSizeInMegabytesIsAtLeastOne)
{
    struct Case {
        ULONG BlocksPerChunk;
        ULONG ChunkMB;
    } cases[] = {{512, 1}, {2048, 1}, {4095, 1}, {4096, 2}, {8192, 4}, {65536, 32}};
    for (const Case& c : cases) {
        ChunkPool* pool = ChunkPoolCreate(0, c.BlocksPerChunk, 3, 8, source_);
        ASSERT_NE(pool, nullptr);
        EXPECT_EQ(pool->ChunkSizeMB, c.ChunkMB) << c.BlocksPerChunk;
        EXPECT_EQ(pool->MinFreeBlocks, 3 * c.BlocksPerChunk);
        EXPECT_EQ(pool->MaxFreeBlocks, 8 * c.BlocksPerChunk);
        // The starting threshold is 8 % of the machine's memory, the same formula ResizeStep
        // applies after a growth.
        EXPECT_EQ(pool->MemoryThresholdMB, kMachineMB * 8 / 100);
        ChunkPoolDestroy(pool);
    }
}

TEST_F(ChunkPoolTest, CreationFailuresLeaveNothingBehind)
{
    for (ULONG tag : {TAG_CHUNK_POOL, TAG_FREE_LISTS, TAG_WORKER}) {
        // Only the first allocation of one tag fails in each round; clearing the fault before the
        // next tag keeps the rounds independent.
        ZynPoolFailNth(tag, 1);
        EXPECT_EQ(ChunkPoolCreate(4, kBlocksPerChunk, 1, 2, source_), nullptr);
        ZynPoolClearFaults();
    }
    // The fixture's teardown finds no allocation of the pool's tags.
}

TEST_F(ChunkPoolTest, AllocationTakesFromOneListAndReusesFreedBlocksFirst)
{
    ChunkPool* pool = QuietPool(4);
    ASSERT_TRUE(GrowPool(pool));
    ASSERT_TRUE(GrowPool(pool));
    EXPECT_EQ(pool->FreeBlocks, static_cast<LONG>(2 * kBlocksPerChunk));
    EXPECT_EQ(Counter64Get(&ZynStatistics.ChunkGrows), 2u);

    // One block more than the two chunks hold is refused, and so is a request for zero blocks.
    EXPECT_EQ(AllocBlocks(pool, 2 * kBlocksPerChunk + 1), nullptr) << "more than are free";
    EXPECT_EQ(AllocBlocks(pool, 0), nullptr);

    BlockChain chain = AllocBlocks(pool, 5);
    ASSERT_NE(chain, nullptr);
    std::vector<BlockDescriptor*> blocks = Blocks(chain);
    ASSERT_EQ(blocks.size(), 5u);
    for (BlockDescriptor* d : blocks) {
        EXPECT_EQ(d->Owner->ListIndex, blocks[0]->Owner->ListIndex) << "one chain comes from one list";
    }
    EXPECT_EQ(Counter64Get(&ZynStatistics.TotalBlockAllocations), 5u);
    EXPECT_EQ(ZynStatistics.ActiveBlocks, 5);
    EXPECT_EQ(Counter64Get(&ZynStatistics.FreeBlocks), 2 * kBlocksPerChunk - 5);

    // FreeBlockChain answers the number of blocks it took back; a null chain gives 0 and changes
    // nothing.
    EXPECT_EQ(FreeBlockChain(pool, chain), 5u);
    EXPECT_EQ(FreeBlockChain(pool, nullptr), 0u);
    EXPECT_EQ(ZynStatistics.ActiveBlocks, 0);
    // Last in, first out: the same blocks come back, in the same order.
    BlockChain again = AllocBlocks(pool, 5);
    EXPECT_EQ(Blocks(again), blocks);
    FreeBlockChain(pool, again);
    ExpectConsistent(pool);
}

TEST_F(ChunkPoolTest, AllocationFailsWhenNoSingleListHoldsEnough)
{
    ChunkPool* pool = QuietPool(4);
    ASSERT_TRUE(GrowPool(pool));
    ASSERT_TRUE(GrowPool(pool));
    ASSERT_GE(pool->ListCount, 2u);
    // Leave 4 blocks on each list: 8 are free, but no list can give 8.
    std::vector<BlockChain> taken = TakeAll(pool);
    std::vector<BlockDescriptor*> all = AllBlocks(taken);
    std::vector<BlockDescriptor*> giveBack;
    // Pass 0 collects list 0's blocks until giveBack holds 4, pass 1 adds list 1's blocks until it
    // holds 8: four free blocks on each list, 8 in all, and no list able to give 8.
    for (ULONG list = 0; list < 2; list++) {
        for (BlockDescriptor* d : all) {
            if (d->Owner->ListIndex == list && giveBack.size() < 4 * (list + 1)) {
                giveBack.push_back(d);
            }
        }
    }
    // Every block not given back is kept here and freed at the end, so ExpectConsistent sees the
    // whole pool free again.
    std::vector<BlockDescriptor*> kept;
    for (BlockDescriptor* d : all) {
        if (std::find(giveBack.begin(), giveBack.end(), d) == giveBack.end()) {
            kept.push_back(d);
        }
    }
    FreeBlockChain(pool, Link(giveBack));
    EXPECT_EQ(pool->FreeBlocks, 8);
    EXPECT_EQ(AllocBlocks(pool, 8), nullptr);
    EXPECT_EQ(pool->FreeBlocks, 8) << "a failed allocation changes nothing";
    BlockChain four = AllocBlocks(pool, 4);
    EXPECT_NE(four, nullptr);
    FreeBlockChain(pool, four);
    FreeBlockChain(pool, Link(kept));
    ExpectConsistent(pool);
}

TEST_F(ChunkPoolTest, ChainOverSeveralListsGoesBackOneRunPerList)
{
    ChunkPool* pool = QuietPool(4);
    ASSERT_TRUE(GrowPool(pool));
    ASSERT_TRUE(GrowPool(pool));
    ASSERT_GE(pool->ListCount, 2u);
    std::vector<BlockDescriptor*> all = AllBlocks(TakeAll(pool));
    ASSERT_EQ(all.size(), 2 * kBlocksPerChunk);
    // The chunk list starts with the newest chunk, so Chunks->Next is the first chunk grown (list
    // 0) and Chunks the second (list 1).
    std::vector<BlockDescriptor*> a = OwnedBy(all, pool->Chunks->Next);  // list 0
    std::vector<BlockDescriptor*> b = OwnedBy(all, pool->Chunks);        // list 1

    // A, A, B, A, B, B: four runs; each list gets exactly its blocks, reused last in first out.
    std::vector<BlockDescriptor*> mixed = {a[0], a[1], b[0], a[2], b[1], b[2]};
    // The chain splits into the runs [a0 a1], [b0], [a2], [b1 b2]; each run goes in front of its
    // list, so list 0 ends as a2, a0, a1 and list 1 as b1, b2, b0, which gives the heads and tails
    // checked below.
    EXPECT_EQ(FreeBlockChain(pool, Link(mixed)), 6u);
    EXPECT_EQ(pool->Lists[0].Count, 3u);
    EXPECT_EQ(pool->Lists[1].Count, 3u);
    EXPECT_EQ(pool->Lists[0].Head, a[2]);
    EXPECT_EQ(pool->Lists[1].Head, b[1]);
    EXPECT_EQ(pool->Lists[0].Tail, a[1]);
    EXPECT_EQ(pool->Lists[1].Tail, b[0]);
    EXPECT_EQ(pool->FreeBlocks, 6);

    std::vector<BlockDescriptor*> rest;
    for (BlockDescriptor* d : all) {
        if (std::find(mixed.begin(), mixed.end(), d) == mixed.end()) {
            rest.push_back(d);
        }
    }
    FreeBlockChain(pool, Link(rest));
    ExpectConsistent(pool);
}

TEST_F(ChunkPoolTest, DrainCollectsBlocksComingBackFromSeveralListsAndReleasesTheChunk)
{
    ChunkPool* pool = QuietPool(4);
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(GrowPool(pool));
    }
    std::atomic<int> wakes{0};
    // wakes counts the worker's runs; the loop waits for its first run after creation, so any
    // later increase can only come from a wake by the pool.
    pool->ResizeWorker = CreateWorker(CountRuns, WORKER_NO_INTERVAL, &wakes, "probe");
    ASSERT_NE(pool->ResizeWorker, nullptr);
    while (wakes.load() < 1) {
        std::this_thread::yield();
    }

    std::vector<BlockDescriptor*> all = AllBlocks(TakeAll(pool));
    Chunk* newest = pool->Chunks;
    std::vector<BlockDescriptor*> drainee = OwnedBy(all, newest);
    std::vector<BlockDescriptor*> others;
    for (BlockDescriptor* d : all) {
        if (d->Owner != newest) {
            others.push_back(d);
        }
    }
    // Give a few of the newest chunk's blocks back before the drain starts: the drain sweeps them.
    FreeBlockChain(pool, Link({drainee[0], drainee[1], drainee[2]}));
    EXPECT_EQ(pool->FreeBlocks, 3);

    // StartDrain takes the newest chunk in service; its three free blocks leave the free list for
    // the chunk's drained count, so no block counts as free any more.
    StartDrain(pool);
    EXPECT_EQ(newest->State, ChunkDraining);
    EXPECT_EQ(pool->DrainingChunks, 1);
    EXPECT_EQ(newest->DrainedCount, 3u);
    EXPECT_EQ(pool->FreeBlocks, 0);
    EXPECT_EQ(Counter64Get(&ZynStatistics.ChunkShrinks), 1u);

    // A chain mixing blocks of the draining chunk with blocks of both other lists.
    const int wakesBefore = wakes.load();
    std::vector<BlockDescriptor*> mixed = {others[0], drainee[3], others.back(), drainee[4]};
    // The two draining-chunk blocks raise DrainedCount from 3 to 5, while the two others go back
    // to their lists and are the only free blocks.
    EXPECT_EQ(FreeBlockChain(pool, Link(mixed)), 4u);
    EXPECT_EQ(newest->DrainedCount, 5u);
    EXPECT_EQ(pool->FreeBlocks, 2) << "blocks of a draining chunk do not count as free";

    // The rest of the draining chunk comes back interleaved with other blocks; the last one
    // completes the chunk and wakes the resize worker.
    std::vector<BlockDescriptor*> rest(drainee.begin() + 5, drainee.end());
    // others[1] goes second, between drainee[5] and drainee[6], so the chain switches chunks
    // twice.
    rest.insert(rest.begin() + 1, others[1]);
    FreeBlockChain(pool, Link(rest));
    EXPECT_EQ(newest->DrainedCount, kBlocksPerChunk);
    while (wakes.load() == wakesBefore) {
        std::this_thread::yield();
    }

    const ULONGLONG pagesBefore = ZynPhysicalPagesInUse();
    // Releasing the complete chunk takes the count from 3 to 2, removes its blocks from
    // TotalBlocks and its TAG_CHUNK allocation, and gives back kBlocksPerChunk × BLOCK_SIZE /
    // PAGE_SIZE physical pages.
    ReleaseDrainedChunks(pool);
    EXPECT_EQ(pool->ChunkCount, 2u);
    EXPECT_EQ(pool->TotalBlocks, static_cast<LONG>(2 * kBlocksPerChunk));
    EXPECT_EQ(pool->DrainingChunks, 0);
    EXPECT_EQ(Counter64Get(&ZynStatistics.ChunkDeletes), 1u);
    EXPECT_EQ(ZynPoolQueryTag(TAG_CHUNK).Allocations, 2);
    EXPECT_EQ(ZynPhysicalPagesInUse(), pagesBefore - kBlocksPerChunk * BLOCK_SIZE / PAGE_SIZE);

    // Skips the blocks already freed: the two others of mixed and others[1].
    std::vector<BlockDescriptor*> remaining;
    for (BlockDescriptor* d : others) {
        if (std::find(mixed.begin(), mixed.end(), d) == mixed.end() && d != others[1]) {
            remaining.push_back(d);
        }
    }
    FreeBlockChain(pool, Link(remaining));
    ExpectConsistent(pool);
    StopWorker(pool->ResizeWorker);
    pool->ResizeWorker = nullptr;
}

TEST_F(ChunkPoolTest, DrainOfAWhollyFreeChunkCompletesAtOnceAndWakesTheWorker)
{
    ChunkPool* pool = QuietPool(4);
    ASSERT_TRUE(GrowPool(pool));
    ASSERT_TRUE(GrowPool(pool));
    std::atomic<int> wakes{0};
    pool->ResizeWorker = CreateWorker(CountRuns, WORKER_NO_INTERVAL, &wakes, "probe");
    while (wakes.load() < 1) {
        std::this_thread::yield();
    }
    StartDrain(pool);
    // Both chunks are wholly free, so the drain of the newest completes at once with DrainedCount
    // equal to the chunk's block count, and the worker gets its second run.
    EXPECT_EQ(pool->Chunks->DrainedCount, kBlocksPerChunk);
    while (wakes.load() < 2) {
        std::this_thread::yield();
    }
    StartDrain(pool);
    StartDrain(pool);  // every chunk already drains: nothing changes
    EXPECT_EQ(pool->DrainingChunks, 2);
    EXPECT_EQ(Counter64Get(&ZynStatistics.ChunkShrinks), 2u);
    ExpectConsistent(pool);
    ReleaseDrainedChunks(pool);
    EXPECT_EQ(pool->ChunkCount, 0u);
    EXPECT_EQ(pool->TotalBlocks, 0);
    // With both chunks released, every physical page counted at the fixture's start is back.
    EXPECT_EQ(ZynPhysicalPagesInUse(), pagesAtStart_);
    StopWorker(pool->ResizeWorker);
    pool->ResizeWorker = nullptr;
}

TEST_F(ChunkPoolTest, CancelReturnsTheDrainedBlocksToTheTailOfTheList)
{
    ChunkPool* pool = QuietPool(4);
    ASSERT_TRUE(GrowPool(pool));
    std::vector<BlockChain> chains = TakeAll(pool);
    StartDrain(pool);
    Chunk* chunk = pool->Chunks;
    CpuFreeList* list = &pool->Lists[chunk->ListIndex];

    // An empty drained list: the list stays as it was.
    EXPECT_TRUE(CancelDrain(pool));
    EXPECT_EQ(list->Head, nullptr);
    EXPECT_EQ(list->Tail, nullptr);
    EXPECT_FALSE(CancelDrain(pool)) << "nothing drains any more";

    // Blocks that came back while draining join the list's tail on cancel.
    BlockChain first = AllocBlocks(pool, 1);
    EXPECT_EQ(first, nullptr);
    FreeBlockChain(pool, chains[0]);
    // listed records that the freed chain reached the list before the next drain sweeps it.
    BlockDescriptor* listed = list->Head;
    StartDrain(pool);
    EXPECT_EQ(list->Head, nullptr) << "the drain swept the free blocks";
    FreeBlockChain(pool, chains[1]);
    const ULONG drained = chunk->DrainedCount;
    // chains[0], swept by the drain, plus chains[1], freed while draining.
    EXPECT_EQ(drained, 2 * BLOCKS_PER_PAGE);
    FreeBlockChain(pool, chains[2]);  // 8 more while draining
    EXPECT_TRUE(GrowPool(pool)) << "growing cancels the drain first";
    EXPECT_EQ(pool->ChunkCount, 1u);
    // The expected count of 2 matches the two cancels that succeeded: the explicit one above and
    // the one this growth makes instead of adding a chunk.
    EXPECT_EQ(Counter64Get(&ZynStatistics.FakeChunkGrows), 2u);
    // The drained blocks rejoin the list: 2 × BLOCKS_PER_PAGE from before plus the BLOCKS_PER_PAGE
    // of chains[2] gives 3 × BLOCKS_PER_PAGE, all free again.
    EXPECT_EQ(list->Count, 3 * BLOCKS_PER_PAGE);
    EXPECT_EQ(pool->FreeBlocks, static_cast<LONG>(3 * BLOCKS_PER_PAGE));
    EXPECT_NE(listed, nullptr);
    for (size_t i = 3; i < chains.size(); i++) {
        FreeBlockChain(pool, chains[i]);
    }
    ExpectConsistent(pool);
}

TEST_F(ChunkPoolTest, GrowthStopsAtTheLimitAndLeavesNoPartialChunk)
{
    // The limit here is two chunks, so the third growth below fails.
    ChunkPool* pool = QuietPool(2);
    for (ULONG tag : {TAG_CHUNK, TAG_DESCRIPTORS}) {
        // Failing the chunk record or the descriptor allocation aborts the growth; afterwards no
        // chunk, no TAG_CHUNK allocation and no physical page of it remain.
        ZynPoolFailNth(tag, 1);
        EXPECT_FALSE(GrowPool(pool));
        ZynPoolClearFaults();
        EXPECT_EQ(pool->ChunkCount, 0u);
        EXPECT_EQ(ZynPoolQueryTag(TAG_CHUNK).Allocations, 0);
        EXPECT_EQ(ZynPhysicalPagesInUse(), pagesAtStart_) << "the pages went back";
    }
    EXPECT_TRUE(GrowPool(pool));
    EXPECT_TRUE(GrowPool(pool));
    EXPECT_FALSE(GrowPool(pool));
    EXPECT_EQ(pool->ChunkCount, 2u);
    // The second chunk goes to list 1 modulo the list count, the first to list 0.
    EXPECT_EQ(pool->Chunks->ListIndex, 1u % pool->ListCount) << "new chunks go round the lists";
    ExpectConsistent(pool);
}

TEST_F(ChunkPoolTest, ReadOfAChainInADrainingChunkMovesItsData)
{
    ChunkPool* pool = QuietPool(4);
    ASSERT_TRUE(GrowPool(pool));
    BlockChain chain = AllocBlocks(pool, 3);
    BeginMapping(source_);
    for (BlockDescriptor* d = chain; d != nullptr; d = d->Next) {
        // Each block is filled with 0x40 plus its index, so a copy can later be matched to the
        // block it came from.
        std::memset(MapOne(d), 0x40 + static_cast<int>(BlockIndex(d)), BLOCK_SIZE);
    }
    EndMapping(source_);
    std::vector<BlockDescriptor*> old = Blocks(chain);
    ASSERT_TRUE(GrowPool(pool));  // the newer chunk stays in service
    // Drain the chain's chunk: it is now the second on the chunk list.
    Chunk* oldChunk = old[0]->Owner;
    Chunk* newer = pool->Chunks;
    StartDrain(pool);
    ASSERT_EQ(newer->State, ChunkDraining);
    ASSERT_TRUE(CancelDrain(pool));
    // StartDrain takes the newest chunk in service; drain both, then bring the newer one back.
    StartDrain(pool);
    StartDrain(pool);
    ASSERT_EQ(oldChunk->State, ChunkDraining);
    ASSERT_TRUE(CancelDrain(pool));  // the newest draining chunk: newer
    ASSERT_EQ(newer->State, ChunkInService);
    ASSERT_EQ(oldChunk->State, ChunkDraining);
    const ULONG drainedBefore = oldChunk->DrainedCount;

    PVOID addresses[BLOCKS_PER_PAGE] = {};
    BeginMapping(source_);
    BlockChain holder = chain;
    // Reading a chain of a draining chunk copies its blocks into free blocks of newer, puts the
    // new chain in holder and sends the three old blocks to the drained list; addresses point at
    // the copies.
    EXPECT_EQ(MapChainForRead(pool, &holder, addresses), 3u);
    std::vector<BlockDescriptor*> moved = Blocks(holder);
    ASSERT_EQ(moved.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(moved[i]->Owner, newer);
        EXPECT_EQ(addresses[i], MapOne(moved[i]));
        const UCHAR expected = static_cast<UCHAR>(0x40 + BlockIndex(old[i]));
        const UCHAR* bytes = static_cast<const UCHAR*>(addresses[i]);
        EXPECT_TRUE(std::all_of(bytes, bytes + BLOCK_SIZE, [&](UCHAR b) { return b == expected; })) << i;
    }
    EndMapping(source_);
    EXPECT_EQ(oldChunk->DrainedCount, drainedBefore + 3) << "the old blocks went to the drained list";

    // A second read finds nothing to move.
    BeginMapping(source_);
    BlockChain again = holder;
    // The moved chain lies in a chunk in service, so the read maps it in place and holder stays as
    // it is.
    EXPECT_EQ(MapChainForRead(pool, &again, addresses), 3u);
    EndMapping(source_);
    EXPECT_EQ(again, holder);
    FreeBlockChain(pool, holder);
    ExpectConsistent(pool);
}

TEST_F(ChunkPoolTest, ReadInADrainingChunkWithNoFreeBlocksKeepsTheOldChain)
{
    ChunkPool* pool = QuietPool(4);
    ASSERT_TRUE(GrowPool(pool));
    std::vector<BlockChain> chains = TakeAll(pool);
    StartDrain(pool);
    PVOID addresses[BLOCKS_PER_PAGE] = {};
    BlockChain holder = chains[0];
    BeginMapping(source_);
    // With no free block in the pool the read cannot move the chain: it maps the old blocks where
    // they are, the chain stays in holder, and nothing joins the drained list.
    EXPECT_EQ(MapChainForRead(pool, &holder, addresses), BLOCKS_PER_PAGE);
    EXPECT_EQ(addresses[0], MapOne(chains[0]));
    EndMapping(source_);
    EXPECT_EQ(holder, chains[0]);
    EXPECT_EQ(pool->Chunks->DrainedCount, 0u);
    for (BlockChain chain : chains) {
        FreeBlockChain(pool, chain);
    }
    ExpectConsistent(pool);
}

TEST_F(ChunkPoolTest, WriteToAChainInADrainingChunkReleasesIt)
{
    ChunkPool* pool = QuietPool(4);
    ASSERT_TRUE(GrowPool(pool));
    BlockChain chain = AllocBlocks(pool, 4);
    BlockDescriptor* tail = nullptr;
    BlockChain holder = chain;
    // In a chunk in service the chain is kept as it is; tail answers its last block and the result
    // its length.
    EXPECT_EQ(PrepareChainForWrite(pool, &holder, &tail), 4u);
    EXPECT_EQ(holder, chain);
    EXPECT_EQ(tail, Blocks(chain).back());

    StartDrain(pool);
    // Once its chunk drains, the chain is given up: holder and tail become null, the count is 0,
    // and its four blocks join the swept free blocks so the whole chunk counts as drained.
    EXPECT_EQ(PrepareChainForWrite(pool, &holder, &tail), 0u);
    EXPECT_EQ(holder, nullptr);
    EXPECT_EQ(tail, nullptr);
    EXPECT_EQ(pool->Chunks->DrainedCount, kBlocksPerChunk);
    BlockChain none = nullptr;
    // A null chain answers 0.
    EXPECT_EQ(PrepareChainForWrite(pool, &none, &tail), 0u);
    ExpectConsistent(pool);
}

TEST_F(ChunkPoolTest, ConsecutiveBlocksOfOnePageShareOneWindow)
{
    ChunkPool* pool = QuietPool(4);
    ASSERT_TRUE(GrowPool(pool));
    // A fresh chunk hands out its blocks in order: 8 blocks fill one page.
    BlockChain samePage = AllocBlocks(pool, BLOCKS_PER_PAGE);
    std::vector<BlockChain> chains = TakeAll(pool);
    // One block from each of the other pages.
    std::vector<BlockDescriptor*> spread;
    for (BlockChain chain : chains) {
        // spread gets the first block of each remaining chain.
        spread.push_back(chain);
        chain = chain->Next;
    }
    ASSERT_GE(spread.size(), BLOCKS_PER_PAGE - 1);
    // saved keeps each chain's blocks before Link rewires the first blocks into spreadChain, so
    // the chains can be relinked whole and freed at the end.
    std::vector<std::vector<BlockDescriptor*>> saved;
    for (BlockChain chain : chains) {
        saved.push_back(Blocks(chain));
    }
    // Seven blocks, so that with the page mapped first they need BLOCKS_PER_PAGE windows.
    spread.resize(BLOCKS_PER_PAGE - 1);
    BlockChain spreadChain = Link(spread);

    PVOID addresses[BLOCKS_PER_PAGE];
    BeginMapping(source_);
    FastMap* fastMap = source_->FastMaps[KeGetCurrentProcessorNumber()];
    BlockChain holder = samePage;
    EXPECT_EQ(MapChainForRead(pool, &holder, addresses), BLOCKS_PER_PAGE);
    // Eight blocks of one page share a single window and lie BLOCK_SIZE apart in it.
    EXPECT_EQ(fastMap->WindowsInUse, 1u);
    for (ULONG i = 1; i < BLOCKS_PER_PAGE; i++) {
        EXPECT_EQ(addresses[i], static_cast<PUCHAR>(addresses[0]) + i * BLOCK_SIZE);
    }
    holder = spreadChain;
    EXPECT_EQ(MapChainForRead(pool, &holder, addresses), BLOCKS_PER_PAGE - 1);
    // Each of the seven spread blocks lies on another page and takes a window of its own: 1 + 7 =
    // BLOCKS_PER_PAGE windows.
    EXPECT_EQ(fastMap->WindowsInUse, BLOCKS_PER_PAGE);
    EndMapping(source_);

    FreeBlockChain(pool, samePage);
    for (auto& blocks : saved) {
        FreeBlockChain(pool, Link(blocks));
    }
    ExpectConsistent(pool);
}

// Frees and allocations on two threads while the drain of their chunk starts and is cancelled
// again and again: no block is lost or counted twice, whichever side wins each race.
TEST_F(ChunkPoolTest, DrainAndCancelRacingWithFreesKeepEveryBlock)
{
    ChunkPool* pool = QuietPool(4);
    ASSERT_TRUE(GrowPool(pool));
    ASSERT_TRUE(GrowPool(pool));
    std::atomic<bool> stop{false};
    std::atomic<long> operations{0};
    auto churn = [&] {
        // Each thread holds at most 12 chains; below that it allocates 1 to BLOCKS_PER_PAGE
        // blocks, and it frees its newest chain when full or when the allocation fails.
        std::vector<BlockChain> held;
        ULONG step = 0;
        while (!stop.load()) {
            step++;
            operations.fetch_add(1);
            if (held.size() < 12) {
                if (BlockChain chain = AllocBlocks(pool, 1 + step % BLOCKS_PER_PAGE)) {
                    held.push_back(chain);
                    continue;
                }
            }
            if (!held.empty()) {
                FreeBlockChain(pool, held.back());
                held.pop_back();
            }
        }
        for (BlockChain chain : held) {
            FreeBlockChain(pool, chain);
        }
    };
    std::thread a(churn);
    std::thread b(churn);
    // Bounded by time: at least a fifth of a second and 2000 operations, at most two seconds.
    const auto start = std::chrono::steady_clock::now();
    auto racing = [&] {
        const auto elapsed = std::chrono::steady_clock::now() - start;
        return elapsed < std::chrono::seconds(2) &&
               (elapsed < std::chrono::milliseconds(200) || operations.load() < 2000);
    };
    // Each round drains one chunk, or two in two rounds out of three, and then cancels every
    // drain, so the frees race with both starting and cancelling.
    for (int i = 0; racing(); i++) {
        StartDrain(pool);
        if (i % 3 != 0) {
            StartDrain(pool);
        }
        while (CancelDrain(pool)) {
        }
    }
    stop = true;
    a.join();
    b.join();
    EXPECT_GE(operations.load(), 2000);
    // The free-block gauge may lag behind a racing update; the next quiet update settles it.
    FreeBlockChain(pool, AllocBlocks(pool, 1));
    ExpectConsistent(pool);
    // With every chain freed, all blocks of both chunks must be free and none active.
    EXPECT_EQ(pool->FreeBlocks, static_cast<LONG>(2 * kBlocksPerChunk));
    EXPECT_EQ(ZynStatistics.ActiveBlocks, 0);
}

}  // namespace
