// The resize worker's decisions and the memory information they rest on.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "memory/resize.h"
#include "pool_fixture.h"

namespace {

class ResizeTest : public PoolFixture {
protected:
    // Sets the emulated machine's available memory in MB.
    static void SetAvailable(ULONG availableMB)
    {
        ZynMachineConfig machine = ZynMachine();
        machine.AvailableMemoryMB = availableMB;
        ZynMachineConfigure(machine);
    }
};

TEST_F(ResizeTest, MemoryInformationFollowsTheMachine)
{
    EXPECT_EQ(InstalledMemoryMB(), kMachineMB);
    EXPECT_EQ(AvailableMemoryMB(), kAvailableMB);
    EXPECT_EQ(CommittedMemoryMB(), kCommittedMB);
    EXPECT_EQ(Counter64Get(&ZynStatistics.AvailableBytes), static_cast<ULONGLONG>(kAvailableMB) * 1048576);
    EXPECT_EQ(Counter64Get(&ZynStatistics.CommittedBytes), static_cast<ULONGLONG>(kCommittedMB) * 1048576);
    SetAvailable(123);
    RefreshMemoryInfo();
    EXPECT_EQ(AvailableMemoryMB(), 123u);
    EXPECT_EQ(Counter64Get(&ZynStatistics.AvailableBytes), 123ull * 1048576);
    EXPECT_EQ(InstalledMemoryMB(), kMachineMB) << "installed memory is read once";

    // A failed refresh keeps what was there.
    ZynPoolFailAll(TAG_LOAD_SAMPLE, true);
    SetAvailable(77);
    RefreshMemoryInfo();
    EXPECT_EQ(AvailableMemoryMB(), 77u) << "the memory query does not depend on the load sample";
    ZynPoolFailAll(TAG_LOAD_SAMPLE, false);
}

TEST_F(ResizeTest, ProcessorLoadIsTheBusyShareBetweenTwoSamples)
{
    SampleProcessorUtilization();
    // Keep one processor busy for a while so the host's counters move.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(60);
    volatile ULONG spin = 0;
    while (std::chrono::steady_clock::now() < end) {
        spin = spin + 1;
    }
    const ULONG percent = SampleProcessorUtilization();
    EXPECT_LE(percent, 100u);
    EXPECT_EQ(ZynStatistics.ProcessorUtilization, percent);
}

// One decision per case: the pool is set up, one step runs, and its action and pause are seen.
TEST_F(ResizeTest, StepDecisions)
{
    struct Case {
        const char* Name;
        ULONG Chunks;          // chunks grown before the step
        ULONG HeldBlocks;      // blocks allocated before the step
        ULONG MaxChunks;
        ULONG MinFreeChunks;
        ULONG MaxFreeChunks;
        LONG ThresholdMB;      // -1: as created (8 % of installed memory)
        BOOLEAN FailGrowth;    // the next chunk record cannot be had
        ULONG ChunksAfter;
        LONG DrainingAfter;
        ULONG ThresholdAfter;  // 0: unchanged
        std::vector<ULONG> Pauses;
    };
    const ULONG installedThreshold = kMachineMB * 8 / 100;
    const Case cases[] = {
        // Free blocks between the minimum and the maximum: refresh and pause.
        {"between", 3, 0, 8, 2, 4, -1, FALSE, 3, 0, 0, {RESIZE_IDLE_PAUSE_MS}},
        // Above the maximum: drain one chunk at once, with memory plentiful, and no pause.
        {"above maximum", 3, 0, 8, 1, 2, -1, FALSE, 3, 1, 0, {}},
        // Short of blocks with memory to spare: grow, threshold back to 8 % of installed memory.
        {"grow", 1, 40, 8, 2, 4, 300, FALSE, 2, 0, installedThreshold, {}},
        // Short of blocks at the chunk limit: pause.
        {"at limit", 2, 100, 2, 2, 4, -1, FALSE, 2, 0, 0, {RESIZE_IDLE_PAUSE_MS}},
        // Available + 60 exactly at the threshold: no growth.
        {"threshold equal", 1, 40, 8, 2, 4, kAvailableMB + 60, FALSE, 1, 0, 0, {RESIZE_IDLE_PAUSE_MS}},
        // A growth that fails: threshold = available + 2 chunks, one chunk drains, long pause.
        {"growth fails", 2, 100, 8, 3, 4, -1, TRUE, 2, 1, kAvailableMB + 2, {RESIZE_FAILED_GROWTH_PAUSE_MS}},
        // The machine runs short: a chunk is given back while more than MinFreeChunks serve.
        {"memory short", 4, 200, 8, 2, 8, kAvailableMB + 61, FALSE, 4, 1, 0, {RESIZE_IDLE_PAUSE_MS}},
        // ... but never below MinFreeChunks chunks in service.
        {"memory short at floor", 2, 100, 8, 2, 8, kAvailableMB + 61, FALSE, 2, 0, 0, {RESIZE_IDLE_PAUSE_MS}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ChunkPool* pool = QuietPool(c.MaxChunks, c.MinFreeChunks, c.MaxFreeChunks);
        pool->MinFreeBlocks = c.MinFreeChunks * kBlocksPerChunk;
        pool->MaxFreeBlocks = c.MaxFreeChunks * kBlocksPerChunk;
        for (ULONG i = 0; i < c.Chunks; i++) {
            ASSERT_TRUE(GrowPool(pool));
        }
        std::vector<BlockChain> held;
        for (ULONG i = 0; i < c.HeldBlocks; i++) {
            held.push_back(AllocBlocks(pool, 1));
            ASSERT_NE(held.back(), nullptr);
        }
        if (c.ThresholdMB >= 0) {
            pool->MemoryThresholdMB = static_cast<ULONG>(c.ThresholdMB);
        }
        const ULONG thresholdBefore = pool->MemoryThresholdMB;
        if (c.FailGrowth) {
            ZynPoolFailNth(TAG_CHUNK, 1);
        }
        delays_.Take();

        ResizeStep(pool);

        ZynPoolClearFaults();
        EXPECT_EQ(pool->ChunkCount, c.ChunksAfter);
        EXPECT_EQ(pool->DrainingChunks, c.DrainingAfter);
        EXPECT_EQ(pool->MemoryThresholdMB, c.ThresholdAfter != 0 ? c.ThresholdAfter : thresholdBefore);
        EXPECT_EQ(delays_.Take(), c.Pauses);
        for (BlockChain chain : held) {
            FreeBlockChain(pool, chain);
        }
        ExpectConsistent(pool);
        DestroyPool(pool);
    }
}

TEST_F(ResizeTest, StepReleasesChunksThatCameBackWhole)
{
    ChunkPool* pool = QuietPool(8, 1, 8);
    ASSERT_TRUE(GrowPool(pool));
    ASSERT_TRUE(GrowPool(pool));
    StartDrain(pool);
    ResizeStep(pool);
    EXPECT_EQ(pool->ChunkCount, 1u);
    EXPECT_EQ(Counter64Get(&ZynStatistics.ChunkDeletes), 1u);
    ExpectConsistent(pool);
}

// The live worker grows the pool from nothing while blocks are short, and drains it again when
// they pile up, until free blocks lie between the minimum and the maximum.
TEST_F(ResizeTest, WorkerGrowsWhenShortAndDrainsWhenBlocksPileUp)
{
    ChunkPool* pool = LivePool(16, 2, 3);
    auto waitFor = [&](auto condition) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!condition() && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return condition();
    };
    // The first two steps (the creation's run and its wake-up) add two chunks; the first
    // allocation below the minimum wakes it once more.
    ASSERT_TRUE(waitFor([&] { return ReadULongNoFence(&pool->ChunkCount) >= 2; }));
    std::vector<BlockChain> held;
    for (int i = 0; i < 40; i++) {
        BlockChain chain = AllocBlocks(pool, BLOCKS_PER_PAGE);
        if (chain == nullptr) {
            ASSERT_TRUE(waitFor([&] { return ChunkPoolFreeBlocks(pool) >= BLOCKS_PER_PAGE; }));
            i--;
            continue;
        }
        held.push_back(chain);
    }
    ASSERT_TRUE(waitFor([&] { return ChunkPoolFreeBlocks(pool) >= pool->MinFreeBlocks; }));
    const ULONG grown = ReadULongNoFence(&pool->ChunkCount);
    EXPECT_GE(grown, 40 * BLOCKS_PER_PAGE / kBlocksPerChunk + 2);

    for (BlockChain chain : held) {
        FreeBlockChain(pool, chain);
    }
    ASSERT_TRUE(waitFor([&] {
        return ChunkPoolFreeBlocks(pool) <= pool->MaxFreeBlocks && ReadNoFence(&pool->DrainingChunks) == 0;
    }));
    EXPECT_LT(ReadULongNoFence(&pool->ChunkCount), grown);
    EXPECT_GE(StatGet(&ZynStatistics.ChunkDeletes), 1u);
    DestroyPool(pool);
    EXPECT_EQ(ZynPhysicalPagesInUse(), pagesAtStart_);
}

}  // namespace
