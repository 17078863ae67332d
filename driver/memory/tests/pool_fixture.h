// A small machine, a page source and chunk pools for the chunk pool, resize and codec tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "drv/pooltags.h"
#include "frame/globals.h"
#include "km/kernel.h"
#include "km/physmem.h"
#include "memory/chunklists.h"
#include "memory/chunkpool.h"
#include "memory/memoryinfo.h"
#include "memory/memstats.h"
#include "memory/physpagesource.h"
#include "memory/worker.h"

// Records every relative kernel delay and skips it.
struct DelayLog {
    std::mutex Lock;
    std::vector<ULONG> Delays;

    static bool Observe(ULONG milliseconds, PVOID context)
    {
        auto* log = static_cast<DelayLog*>(context);
        std::lock_guard<std::mutex> guard(log->Lock);
        log->Delays.push_back(milliseconds);
        return true;
    }
    std::vector<ULONG> Take()
    {
        std::lock_guard<std::mutex> guard(Lock);
        std::vector<ULONG> taken;
        taken.swap(Delays);
        return taken;
    }
};

// A worker function that counts its runs (stands in for the resize worker to see wake-ups).
inline void CountRuns(PVOID context) { static_cast<std::atomic<int>*>(context)->fetch_add(1); }

class PoolFixture : public ::testing::Test {
protected:
    static constexpr ULONG kMachineMB = 512;
    static constexpr ULONG kAvailableMB = 400;
    static constexpr ULONG kCommittedMB = 100;
    static constexpr ULONG kBlocksPerChunk = 64;  // 32 KB chunks: 8 pages of 8 blocks

    void SetUp() override
    {
        ZynMachineConfig machine = ZynMachineDefaults();
        machine.PhysicalMemoryMB = kMachineMB;
        machine.AvailableMemoryMB = kAvailableMB;
        machine.CommittedMemoryMB = kCommittedMB;
        machine.Processors = 2;
        ZynMachineConfigure(machine);
        ZynResetRecords();
        ZynParameters.BlocksPerChunk = kBlocksPerChunk;
        ZynParameters.MaxPAEMemMB = 0;
        ZynSetDelayObserver(&DelayLog::Observe, &delays_);
        ASSERT_TRUE(NT_SUCCESS(MemoryInfoInit()));
        source_ = PhysPageSourceCreate();
        ASSERT_NE(source_, nullptr);
        pagesAtStart_ = ZynPhysicalPagesInUse();
    }

    void TearDown() override
    {
        for (ChunkPool* pool : pools_) {
            ChunkPoolDestroy(pool);
        }
        PhysPageSourceDestroy(source_);
        ZynSetDelayObserver(nullptr, nullptr);
        ZynPoolClearFaults();
        for (ULONG tag : {TAG_CHUNK_POOL, TAG_FREE_LISTS, TAG_CHUNK, TAG_DESCRIPTORS, TAG_WORKER, TAG_CODEC,
                          TAG_CODEC_WORK, TAG_CODEC_OUTPUT, TAG_CODEC_PAGE, TAG_CODEC_DICTIONARY, TAG_LOAD_SAMPLE}) {
            EXPECT_EQ(ZynPoolQueryTag(tag).Allocations, 0) << "leak of tag " << std::string(reinterpret_cast<char*>(&tag), 4);
        }
    }

    // A pool whose resize worker has been stopped: chunks come and go only when the test says.
    ChunkPool* QuietPool(ULONG maxChunks, ULONG minFreeChunks = 1, ULONG maxFreeChunks = 1000)
    {
        // No chunk may be added while the worker runs its first steps.
        ChunkPool* pool = ChunkPoolCreate(0, kBlocksPerChunk, minFreeChunks, maxFreeChunks, source_);
        EXPECT_NE(pool, nullptr);
        if (pool == nullptr) {
            return nullptr;
        }
        StopWorker(pool->ResizeWorker);
        pool->ResizeWorker = nullptr;
        pool->MaxChunks = maxChunks;
        pools_.push_back(pool);
        delays_.Take();
        return pool;
    }

    // A pool with its resize worker running (delays skipped).
    ChunkPool* LivePool(ULONG maxChunks, ULONG minFreeChunks, ULONG maxFreeChunks)
    {
        ChunkPool* pool = ChunkPoolCreate(maxChunks, kBlocksPerChunk, minFreeChunks, maxFreeChunks, source_);
        EXPECT_NE(pool, nullptr);
        if (pool != nullptr) {
            pools_.push_back(pool);
        }
        return pool;
    }

    // Destroys a pool made by QuietPool or LivePool before the fixture ends.
    void DestroyPool(ChunkPool* pool)
    {
        ChunkPoolDestroy(pool);
        std::erase(pools_, pool);
    }

    // Blocks on each free list, counted by walking it (takes each list's lock).
    static std::vector<ULONG> WalkLists(ChunkPool* pool)
    {
        std::vector<ULONG> counts;
        for (ULONG i = 0; i < pool->ListCount; i++) {
            CpuFreeList* list = &pool->Lists[i];
            KIRQL irql;
            KeAcquireSpinLock(&list->Lock, &irql);
            ULONG n = 0;
            BlockDescriptor* last = nullptr;
            for (BlockDescriptor* d = list->Head; d != nullptr; d = d->Next) {
                n++;
                last = d;
            }
            EXPECT_EQ(list->Tail, last) << "tail of list " << i;
            EXPECT_EQ(list->Count, n) << "count of list " << i;
            KeReleaseSpinLock(&list->Lock, irql);
            counts.push_back(n);
        }
        return counts;
    }

    // Checks the pool's invariants while no chain is held by anyone: every block is on a free
    // list or on its chunk's drained list, exactly once, and the counters agree.
    static void ExpectConsistent(ChunkPool* pool)
    {
        std::vector<ULONG> lists = WalkLists(pool);
        ULONG onLists = 0;
        for (ULONG n : lists) {
            onLists += n;
        }
        EXPECT_EQ(static_cast<ULONG>(pool->FreeBlocks), onLists);
        EXPECT_EQ(Counter64Get(&ZynStatistics.FreeBlocks), onLists);
        ULONG total = 0;
        ULONG drained = 0;
        LONG draining = 0;
        ULONG chunks = 0;
        for (Chunk* chunk = pool->Chunks; chunk != nullptr; chunk = chunk->Next) {
            chunks++;
            total += chunk->BlockCount;
            ULONG n = 0;
            for (BlockDescriptor* d = chunk->DrainedHead; d != nullptr; d = d->Next) {
                EXPECT_EQ(d->Owner, chunk);
                n++;
            }
            EXPECT_EQ(n, chunk->DrainedCount);
            if (chunk->State == ChunkDraining) {
                draining++;
            } else {
                EXPECT_EQ(chunk->DrainedCount, 0u) << "a chunk in service keeps no drained list";
            }
            drained += n;
        }
        EXPECT_EQ(chunks, pool->ChunkCount);
        EXPECT_EQ(draining, pool->DrainingChunks);
        EXPECT_EQ(static_cast<ULONG>(pool->TotalBlocks), total);
        EXPECT_EQ(onLists + drained, total) << "every block is on a free list or a drained list";
    }

    // Takes every free block of the pool, as chains of up to 8.
    static std::vector<BlockChain> TakeAll(ChunkPool* pool)
    {
        std::vector<BlockChain> chains;
        for (ULONG size = BLOCKS_PER_PAGE; size >= 1; size /= 2) {
            while (BlockChain chain = AllocBlocks(pool, size)) {
                chains.push_back(chain);
            }
        }
        return chains;
    }

    // The blocks of a chain, in order.
    static std::vector<BlockDescriptor*> Blocks(BlockChain chain)
    {
        std::vector<BlockDescriptor*> blocks;
        for (BlockDescriptor* d = chain; d != nullptr; d = d->Next) {
            blocks.push_back(d);
        }
        return blocks;
    }

    // Links blocks into one chain in the given order.
    static BlockChain Link(const std::vector<BlockDescriptor*>& blocks)
    {
        for (size_t i = 0; i < blocks.size(); i++) {
            blocks[i]->Next = i + 1 < blocks.size() ? blocks[i + 1] : nullptr;
        }
        return blocks.empty() ? nullptr : blocks[0];
    }

    // Address of a block's bytes, inside a mapping bracket.
    PVOID MapOne(BlockDescriptor* block) { return MapBlock(source_, block->Owner->Pages, BlockIndex(block) * BLOCK_SIZE); }

    DelayLog delays_;
    PhysPageSource* source_ = nullptr;
    std::vector<ChunkPool*> pools_;
    ULONGLONG pagesAtStart_ = 0;
};
