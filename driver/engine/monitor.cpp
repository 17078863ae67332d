// The engine's workers: the monitor that paces write-back, the flush worker, and their creation.
#include <cstring>

#include "drv/pooltags.h"
#include "engine/engine.h"
#include "frame/events.h"
#include "frame/globals.h"
#include "memory/worker.h"

namespace {

// The ring sizes are one more than the number of samples averaged. With OldestA one slot ahead of
// NewestA, the sum always covers the last 40 samples of A and the last 4 of B.
inline constexpr ULONG RING_A = 41;
inline constexpr ULONG RING_B = 5;

// A parameter left at 0 means the default given at each use.
ULONG OrDefault(ULONG value, ULONG fallback) { return value != 0 ? value : fallback; }

}  // namespace

VOID FlushSharedInit(FlushShared* shared, BlockCache* cache)
{
    std::memset(static_cast<void*>(shared), 0, sizeof(FlushShared));
    const ULONG words[8] = {0, 60, 0, 0, 0, 100, 100, cache->HashSize * 8};
    std::memcpy(shared->Words, words, sizeof(words));
    shared->Cache = cache;
    // Oldest starts one slot ahead of Newest, and both advance together. The slot subtracted each
    // tick is therefore the one written 40 ticks earlier (or 4 for ring B); until the rings fill,
    // those slots are still 0 from the memset.
    shared->OldestA = 1;
    shared->NewestA = 0;
    shared->OldestB = 1;
    shared->NewestB = 0;
}

VOID MonitorTick(PVOID argument)
{
    FlushShared* shared = static_cast<FlushShared*>(argument);
    BlockCache* cache = shared->Cache;
    const LONG dirty = ReadNoFence(&ZynStatistics.DirtyTags);

    // This is a running sum: the sample that leaves the window is subtracted and the new one is
    // added. During the first 40 ticks the zeros still in the ring pull avgDirty below the true
    // mean.
    shared->SumA = shared->SumA - shared->RingA[shared->OldestA] + dirty;
    shared->RingA[shared->NewestA] = dirty;
    shared->OldestA = (shared->OldestA + 1) % RING_A;
    shared->NewestA = (shared->NewestA + 1) % RING_A;
    const LONG avgDirty = shared->SumA / 40;

    const LONG flushes = ReadNoFence(&cache->OutstandingFlushIrps);
    shared->SumB = shared->SumB - shared->RingB[shared->OldestB] + flushes;
    shared->RingB[shared->NewestB] = flushes;
    shared->OldestB = (shared->OldestB + 1) % RING_B;
    shared->NewestB = (shared->NewestB + 1) % RING_B;
    const LONG avgFlushes = shared->SumB / 4;

    const LONG interval = static_cast<LONG>(cache->FlushIntervalMs);
    const LONG rate = ReadNoFence(&cache->FlushRateKBps);
    // FlushLookAhead is in milliseconds, default 10000, and becomes whole seconds here (10). A
    // setting below 1000 gives 0 and is raised to 1.
    LONG lookAhead = static_cast<LONG>(OrDefault(ZynParameters.FlushLookAhead, 10000) / 1000);
    if (lookAhead == 0) {
        lookAhead = 1;
    }
    // This is the number of dirty pages that would have to be written per tick to clear the
    // average backlog within the look-ahead. For example, avgDirty 5000, lookAhead 10 and interval
    // 200 ms give 500 pages per second, times 200 / 1000, so 100 pages.
    LONG target = ((avgDirty / lookAhead) * interval) / 1000;
    if (target >= 0 && dirty > 0) {
        target = 1;
    }
    // This turns the rate in KB/s into pages per tick. For example, 4096 KB/s is 1024 pages per
    // second; at an interval of 200 ms that is 204 pages.
    LONG pace = (rate * 1024 / 4096 * interval) / 1000;
    InterlockedExchange(&cache->AvgDirtyTags, avgDirty);

    // The rate is corrected only every fourth tick. It falls by a share of any surplus. It rises
    // only while fewer than 512 flush IRPs are outstanding and their 4-sample average stays under
    // interval * 512 / 1000.
    if (++shared->Ticks == 4) {
        shared->Ticks = 0;
        const LONG diff = target - pace;
        if (diff <= 0) {
            pace = pace + diff / lookAhead;
        } else if (flushes < 512 && avgFlushes < (interval * 512) / 1000) {
            pace = pace + diff / lookAhead + 1;
        }
        // This converts pages per tick back to KB/s. For example, 204 pages at 200 ms gives 1020
        // pages per second, which is 4080 KB/s. The next ticks start from this rate.
        InterlockedExchange(&cache->FlushRateKBps, ((pace * 1000 / interval) * 4096) / 1024);
    }
    // FlushQuota is written on every tick, whether or not the rate was corrected.
    InterlockedExchange(&cache->FlushQuota, pace);
}

VOID FlushTick(PVOID argument)
{
    FlushShared* shared = static_cast<FlushShared*>(argument);
    BlockCache* cache = shared->Cache;
    // Parked pages are serviced before the flush pass, which then uses the current dirty count and
    // the monitor's latest average.
    ServiceParkedPages(cache, FALSE);
    const LONG dirty = ReadNoFence(&ZynStatistics.DirtyTags);
    FlushPass(cache, dirty, ReadNoFence(&cache->AvgDirtyTags));
    // The compare-exchange with null is an atomic read. The pointer is published only after
    // CreateWorker returns, so an early pass may see null and skip setting the interval.
    Worker* flush = static_cast<Worker*>(
        InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&shared->FlushWorker), nullptr, nullptr));
    if (flush != nullptr) {
        // The interval is set again on every pass, so a changed FlushIntervalMs takes effect at
        // the next wait.
        SetWorkerInterval(flush, cache->FlushIntervalMs);
    }
}

BackgroundThreads* BackgroundThreadsCreate(BlockCache* cache)
{
    BackgroundThreads* threads =
        static_cast<BackgroundThreads*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(BackgroundThreads), TAG_BACKGROUND));
    if (threads == nullptr) {
        ReportAllocationFailure(52, "Background");
        return nullptr;
    }
    std::memset(static_cast<void*>(threads), 0, sizeof(BackgroundThreads));
    // The shared record is ready before any worker that receives it is created.
    FlushSharedInit(&threads->Shared, cache);

    threads->DataManagement =
        CreateWorker(TrimSweep, OrDefault(ZynParameters.DMThreadInterval, 2000), cache, "dmThread");
    if (threads->DataManagement == nullptr) {
        ReportVerbose(ZYN_MSG_SYSTEM_ERROR, 0, "DataManagement thread failed.");
        // Destroy also handles a record whose later workers were never made; their pointers are
        // still null from the memset.
        BackgroundThreadsDestroy(threads);
        return nullptr;
    }
    threads->Monitor =
        CreateWorker(MonitorTick, OrDefault(ZynParameters.FlushMonitorInterval, 250), &threads->Shared, "monitor");
    if (threads->Monitor == nullptr) {
        ReportVerbose(ZYN_MSG_SYSTEM_ERROR, 0, "Monitor flush thread failed.");
        BackgroundThreadsDestroy(threads);
        return nullptr;
    }
    // The flush worker learns its own worker before its first pass can need it.
    threads->Flush = CreateWorker(FlushTick, OrDefault(ZynParameters.FlushThreadInterval, 200), &threads->Shared, "flush");
    if (threads->Flush == nullptr) {
        ReportVerbose(ZYN_MSG_SYSTEM_ERROR, 0, "Flush thread failed.");
        BackgroundThreadsDestroy(threads);
        return nullptr;
    }
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&threads->Shared.FlushWorker), threads->Flush);
    // The same worker is also published in the cache, where other paths can reach it. Destroy
    // withdraws it there before stopping it.
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&cache->FlushWorker), threads->Flush);
    return threads;
}

VOID BackgroundThreadsDestroy(BackgroundThreads* threads)
{
    if (threads == nullptr) {
        return;
    }
    if (threads->Shared.Cache != nullptr) {
        // The cache stops handing out the flush worker before that worker is stopped.
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&threads->Shared.Cache->FlushWorker), nullptr);
    }
    // The workers are stopped before the record that holds their shared state is freed.
    StopWorker(threads->Flush);
    StopWorker(threads->Monitor);
    StopWorker(threads->DataManagement);
    ExFreePoolWithTag(threads, TAG_BACKGROUND);
}
