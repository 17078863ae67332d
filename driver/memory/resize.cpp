// The resize worker's decision step.
#include "memory/resize.h"

#include "memory/chunklists.h"
#include "memory/chunkpool.h"
#include "memory/memoryinfo.h"
#include "memory/worker.h"

// Sleeps for a fixed pause; no lock is held.
static void ResizePause(ULONG milliseconds)
{
    LARGE_INTEGER interval;
    interval.QuadPart = -static_cast<LONGLONG>(milliseconds) * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

void ResizeStep(PVOID context)
{
    ChunkPool* pool = static_cast<ChunkPool*>(context);
    ReleaseDrainedChunks(pool);
    RefreshMemoryInfo();

    const ULONG freeBlocks = ChunkPoolFreeBlocks(pool);
    const ULONG availableMB = AvailableMemoryMB();
    const ULONG chunkCount = ReadULongNoFence(&pool->ChunkCount);

    if (freeBlocks > pool->MaxFreeBlocks) {
        StartDrain(pool);
        return;
    }
    if (freeBlocks < pool->MinFreeBlocks && chunkCount < pool->MaxChunks &&
        availableMB + RESIZE_MEMORY_SLACK_MB > pool->MemoryThresholdMB) {
        if (GrowPool(pool)) {
            pool->MemoryThresholdMB = InstalledMemoryMB() * 8 / 100;
            // Still short: the next step follows at once (one chunk per step).
            if (ChunkPoolFreeBlocks(pool) < pool->MinFreeBlocks) {
                SignalWorker(PoolResizeWorker(pool));
            }
            return;
        }
        pool->MemoryThresholdMB = availableMB + 2 * pool->ChunkSizeMB;
        StartDrain(pool);
        ResizePause(RESIZE_FAILED_GROWTH_PAUSE_MS);
        return;
    }
    // The machine runs short of memory: give a chunk back, keeping MinFreeChunks in service.
    const LONG draining = ReadNoFence(&pool->DrainingChunks);
    if (availableMB + RESIZE_MEMORY_SLACK_MB < pool->MemoryThresholdMB && draining < RESIZE_MAX_DRAINING &&
        chunkCount - static_cast<ULONG>(draining) > pool->MinFreeChunks) {
        StartDrain(pool);
    }
    ResizePause(RESIZE_IDLE_PAUSE_MS);
}
