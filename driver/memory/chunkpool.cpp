// The chunk pool: creation, destruction and the block operations of the I/O path.
#include "memory/chunkpool.h"

#include <cstring>

#include "control/zyncontrol.h"
#include "drv/pooltags.h"
#include "frame/events.h"
#include "frame/globals.h"
#include "memory/chunklists.h"
#include "memory/memoryinfo.h"
#include "memory/memstats.h"
#include "memory/physpagesource.h"
#include "memory/resize.h"
#include "memory/worker.h"

// Copies the pool's free-block count into the statistics, so every caller that changed the count
// republishes it; a negative count, seen while the count lags behind the lists, is published as 0.
void PublishFreeBlocks(const ChunkPool* pool)
{
    // The count as it is now, not as the caller computed it: a publisher that was overtaken
    // writes the newer figure.
    const LONG freeBlocks = ReadNoFence(&pool->FreeBlocks);
    StatSet(&ZynStatistics.FreeBlocks, freeBlocks > 0 ? static_cast<ULONGLONG>(freeBlocks) : 0);
}

ChunkPool* ChunkPoolCreate(ULONG maxChunks, ULONG blocksPerChunk, ULONG minFreeChunks, ULONG maxFreeChunks,
                           PhysPageSource* source)
{
    // The pool record comes from non-paged pool because its lists and counters are used at
    // DISPATCH_LEVEL on the I/O path.
    ChunkPool* pool = static_cast<ChunkPool*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(ChunkPool), TAG_CHUNK_POOL));
    if (pool == nullptr) {
        ReportAllocationFailure(sizeof(ChunkPool), "ChunkPool");
        return nullptr;
    }
    // Zeroing first leaves Lists, Chunks and the counters null or 0, so the failure paths below
    // can hand a partly built pool to ChunkPoolDestroy.
    std::memset(static_cast<void*>(pool), 0, sizeof(*pool));
    pool->Source = source;
    pool->BlockSize = BLOCK_SIZE;
    pool->BlocksPerChunk = blocksPerChunk;
    pool->MaxChunks = maxChunks;
    pool->MinFreeChunks = minFreeChunks;
    // The block limits are whole chunks turned into blocks; for example, 2 chunks of 2048 blocks
    // give a threshold of 4096 free blocks.
    pool->MinFreeBlocks = minFreeChunks * blocksPerChunk;
    pool->MaxFreeBlocks = maxFreeChunks * blocksPerChunk;
    // Integer arithmetic truncates: 16384 MB installed gives 16384 × 8 / 100 = 1310 MB.
    pool->MemoryThresholdMB = InstalledMemoryMB() * 8 / 100;
    // The 64-bit product keeps large chunks from overflowing before the division; 2048 blocks ×
    // 512 bytes give exactly 1 MB.
    pool->ChunkSizeMB = static_cast<ULONG>(static_cast<ULONGLONG>(blocksPerChunk) * BLOCK_SIZE / 1048576);
    // A chunk smaller than 1 MB divides down to 0 and is counted as 1; for example, 1024 blocks ×
    // 512 bytes = 524288 bytes gives 0, which becomes 1.
    if (pool->ChunkSizeMB < 2) {
        pool->ChunkSizeMB = 1;
    }

    // There is one free list per active processor; AllocBlocks picks its starting list from the
    // processor number modulo this count.
    pool->ListCount = KeQueryActiveProcessorCount(nullptr);
    pool->Lists = static_cast<CpuFreeList*>(
        ExAllocatePoolWithTag(NonPagedPool, pool->ListCount * sizeof(CpuFreeList), TAG_FREE_LISTS));
    if (pool->Lists == nullptr) {
        ReportAllocationFailure(pool->ListCount * static_cast<ULONG>(sizeof(CpuFreeList)), "FreeLists");
        ChunkPoolDestroy(pool);
        return nullptr;
    }
    std::memset(static_cast<void*>(pool->Lists), 0, pool->ListCount * sizeof(CpuFreeList));
    for (ULONG i = 0; i < pool->ListCount; i++) {
        KeInitializeSpinLock(&pool->Lists[i].Lock);
    }
    KeInitializeMutex(&pool->Mutex, 0);

    // The worker runs its first step at once; everything it reads is in place by now.
    Worker* worker = CreateWorker(ResizeStep, WORKER_NO_INTERVAL, pool, "resize");
    if (worker == nullptr) {
        ChunkPoolDestroy(pool);
        return nullptr;
    }
    // The worker pointer is published with an interlocked exchange before the signal, so the
    // worker's first step and the I/O path read a set pointer.
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&pool->ResizeWorker), worker);
    SignalWorker(worker);
    return pool;
}

void ChunkPoolDestroy(ChunkPool* pool)
{
    if (pool == nullptr) {
        return;
    }
    // The worker is stopped before any chunk is freed, so no resize step can walk or change the
    // chunk list while it is being torn down.
    StopWorker(PoolResizeWorker(pool));
    __atomic_store_n(&pool->ResizeWorker, nullptr, __ATOMIC_RELEASE);
    // Every chunk is freed whatever its state, draining ones included: first its descriptor array,
    // then its pages returned to the page source, then the chunk record.
    while (pool->Chunks != nullptr) {
        Chunk* chunk = pool->Chunks;
        pool->Chunks = chunk->Next;
        ExFreePoolWithTag(chunk->Descriptors, TAG_DESCRIPTORS);
        FreeChunkPages(pool->Source, chunk->Pages);
        ExFreePoolWithTag(chunk, TAG_CHUNK);
    }
    // Lists is null when creation failed before the free lists were allocated.
    if (pool->Lists != nullptr) {
        ExFreePoolWithTag(pool->Lists, TAG_FREE_LISTS);
    }
    ExFreePoolWithTag(pool, TAG_CHUNK_POOL);
}

BlockChain AllocBlocks(ChunkPool* pool, ULONG count)
{
    // The lockless count rejects a request early; for example, 3 free blocks spread over several
    // lists still cannot serve 4, because a chain is always taken from one list.
    if (count == 0 || ChunkPoolFreeBlocks(pool) < count) {
        return nullptr;
    }
    // Raising to DISPATCH_LEVEL allows the AtDpcLevel lock calls and keeps the processor number
    // valid while it picks the starting list.
    const KIRQL oldIrql = KeRaiseIrqlToDpcLevel();
    const ULONG listCount = pool->ListCount;
    ULONG index = KeGetCurrentProcessorNumber() % listCount;
    CpuFreeList* list = nullptr;

    // First pass: lists whose lock is free; second pass: wait for the lock.
    for (ULONG attempt = 0; attempt < 2 * listCount; attempt++, index = (index + 1) % listCount) {
        CpuFreeList* candidate = &pool->Lists[index];
        // The unlocked count is only a hint for skipping short lists; it is checked again once the
        // lock is held.
        if (ReadULongNoFence(&candidate->Count) < count) {
            continue;
        }
        // The first pass tries the locks without waiting, and the second pass waits. With 4 lists
        // on processor 2, the pass order is 2, 3, 0, 1 (try), then 2, 3, 0, 1 (wait).
        if (attempt < listCount) {
            if (!KeTryToAcquireSpinLockAtDpcLevel(&candidate->Lock)) {
                continue;
            }
        } else {
            KeAcquireSpinLockAtDpcLevel(&candidate->Lock);
        }
        if (ReadULongNoFence(&candidate->Count) >= count) {
            list = candidate;
            break;
        }
        KeReleaseSpinLockFromDpcLevel(&candidate->Lock);
    }
    if (list == nullptr) {
        KeLowerIrql(oldIrql);
        return nullptr;
    }

    // The chain is cut from the head, so the blocks freed last are handed out first; the cut
    // descriptor is terminated so the chain ends there.
    BlockDescriptor* head = list->Head;
    BlockDescriptor* last = head;
    for (ULONG i = 1; i < count; i++) {
        last = last->Next;
    }
    list->Head = last->Next;
    last->Next = nullptr;
    const ULONG remaining = ReadULongNoFence(&list->Count) - count;
    WriteULongNoFence(&list->Count, remaining);
    // An emptied list must also lose its tail, because ReturnRun sets Tail only when it finds Tail
    // null.
    if (remaining == 0) {
        list->Tail = nullptr;
    }
    KeReleaseSpinLockFromDpcLevel(&list->Lock);
    KeLowerIrql(oldIrql);

    // The interlocked add returns the old value; subtracting count gives the value after this
    // allocation, and that value decides whether to wake the worker.
    const LONG freeBlocks = InterlockedExchangeAdd(&pool->FreeBlocks, -static_cast<LONG>(count)) - static_cast<LONG>(count);
    StatAdd(&ZynStatistics.TotalBlockAllocations, count);
    PublishFreeBlocks(pool);
    InterlockedExchangeAdd(&ZynStatistics.ActiveBlocks, static_cast<LONG>(count));
    // Dropping below MinFreeBlocks wakes the resize worker so it can add a chunk or cancel a
    // drain.
    if (freeBlocks < static_cast<LONG>(pool->MinFreeBlocks)) {
        SignalWorker(PoolResizeWorker(pool));
    }
    return head;
}

// Returns a run of descriptors, all of chunks of free list index, to that list: the run goes
// in at the head. Descriptors whose chunk started draining since the caller looked go to the
// chunk's drained list instead (the list lock keeps such a chunk draining). The caller is at
// DISPATCH_LEVEL and holds no lock. Answers the blocks added to the free list; *completed is
// set when a chunk got all its blocks back.
static ULONG ReturnRun(ChunkPool* pool, ULONG index, BlockDescriptor* head, BOOLEAN* completed)
{
    CpuFreeList* list = &pool->Lists[index];
    BlockDescriptor* keptHead = nullptr;
    BlockDescriptor* keptTail = nullptr;
    ULONG kept = 0;

    KeAcquireSpinLockAtDpcLevel(&list->Lock);
    for (BlockDescriptor* descriptor = head; descriptor != nullptr;) {
        BlockDescriptor* next = descriptor->Next;
        Chunk* chunk = descriptor->Owner;
        // Under the list lock, a chunk seen draining stays draining, so the chunk lock is taken
        // only to append to its drained list.
        if (ChunkStateHint(chunk) == ChunkDraining) {
            KeAcquireSpinLockAtDpcLevel(&chunk->Lock);
            if (PushDrained(chunk, descriptor)) {
                *completed = TRUE;
            }
            KeReleaseSpinLockFromDpcLevel(&chunk->Lock);
        } else {
            if (keptTail == nullptr) {
                keptHead = descriptor;
            } else {
                keptTail->Next = descriptor;
            }
            keptTail = descriptor;
            kept++;
        }
        descriptor = next;
    }
    if (keptTail != nullptr) {
        // The kept run is spliced in ahead of the old head; Tail changes only when the list was
        // empty, because otherwise the old tail still ends the list.
        keptTail->Next = list->Head;
        list->Head = keptHead;
        if (list->Tail == nullptr) {
            list->Tail = keptTail;
        }
        WriteULongNoFence(&list->Count, ReadULongNoFence(&list->Count) + kept);
    }
    KeReleaseSpinLockFromDpcLevel(&list->Lock);

    if (kept != 0) {
        // FreeBlocks counts only blocks put back on a free list; blocks sent to drained lists are
        // left out.
        InterlockedExchangeAdd(&pool->FreeBlocks, static_cast<LONG>(kept));
        PublishFreeBlocks(pool);
    }
    return kept;
}

ULONG FreeBlockChain(ChunkPool* pool, BlockChain chain)
{
    if (chain == nullptr) {
        return 0;
    }
    const KIRQL oldIrql = KeRaiseIrqlToDpcLevel();
    ULONG count = 0;
    BOOLEAN completed = FALSE;
    BlockDescriptor* runHead = nullptr;
    BlockDescriptor* runTail = nullptr;
    ULONG runList = 0;

    BlockDescriptor* descriptor = chain;
    while (descriptor != nullptr) {
        BlockDescriptor* next = descriptor->Next;
        Chunk* chunk = descriptor->Owner;
        if (ChunkStateHint(chunk) == ChunkDraining) {
            KeAcquireSpinLockAtDpcLevel(&chunk->Lock);
            if (ChunkStateHint(chunk) == ChunkDraining) {
                if (PushDrained(chunk, descriptor)) {
                    completed = TRUE;
                }
                // The chunk lock is released before any list lock is taken, so this function holds
                // one lock at a time.
                KeReleaseSpinLockFromDpcLevel(&chunk->Lock);
                count++;
                descriptor = next;
                continue;
            }
            // Back in service meanwhile: the block goes to the free list.
            KeReleaseSpinLockFromDpcLevel(&chunk->Lock);
        }
        // Descriptors are grouped into runs of consecutive blocks with the same list index. For a
        // chain A0 A1 B0 A2 on lists 0, 0, 1, 0, this makes three ReturnRun calls: A0 A1 to list
        // 0, B0 to list 1 and A2 to list 0.
        if (runHead != nullptr && chunk->ListIndex != runList) {
            // The run's last descriptor still links to the rest of the caller's chain, so it is
            // cut before the run is handed over.
            runTail->Next = nullptr;
            ReturnRun(pool, runList, runHead, &completed);
            runHead = nullptr;
        }
        if (runHead == nullptr) {
            runHead = descriptor;
            runList = chunk->ListIndex;
        } else {
            runTail->Next = descriptor;
        }
        runTail = descriptor;
        count++;
        descriptor = next;
    }
    if (runHead != nullptr) {
        runTail->Next = nullptr;
        ReturnRun(pool, runList, runHead, &completed);
    }
    KeLowerIrql(oldIrql);

    // A chunk whose blocks have all come back, or too many free blocks, gives the resize worker
    // work: releasing the chunk or draining another.
    if (completed || ChunkPoolFreeBlocks(pool) > pool->MaxFreeBlocks) {
        SignalWorker(PoolResizeWorker(pool));
    }
    // count includes blocks that went to drained lists, because each of them stopped being active
    // just the same.
    InterlockedExchangeAdd(&ZynStatistics.ActiveBlocks, -static_cast<LONG>(count));
    return count;
}

ULONG MapChainForRead(ChunkPool* pool, BlockChain* holder, PVOID* addresses)
{
    // One snapshot of DrainingChunks spares the per-descriptor state reads while no chunk is
    // draining.
    const BOOLEAN anyDraining = ReadNoFence(&pool->DrainingChunks) > 0 ? TRUE : FALSE;
    BOOLEAN touchesDraining = FALSE;
    ULONG count = 0;
    const BlockDescriptor* previous = nullptr;
    for (BlockDescriptor* descriptor = *holder; descriptor != nullptr && count < BLOCKS_PER_PAGE;
         descriptor = descriptor->Next) {
        // Each mapping call also receives the previous descriptor and its address.
        addresses[count] = MapChainBlock(pool->Source, descriptor, previous, count != 0 ? addresses[count - 1] : nullptr);
        count++;
        previous = descriptor;
        if (anyDraining && ChunkStateHint(descriptor->Owner) == ChunkDraining) {
            touchesDraining = TRUE;
        }
    }
    if (!touchesDraining) {
        return count;
    }

    // Move the data out of the draining chunk while it is mapped anyway.
    BlockChain fresh = AllocBlocks(pool, count);
    if (fresh == nullptr) {
        // Without fresh blocks, the old mapping is still valid and the data is read from the
        // draining chunk.
        return count;
    }
    ULONG i = 0;
    previous = nullptr;
    PVOID previousTarget = nullptr;
    for (BlockDescriptor* descriptor = fresh; descriptor != nullptr; descriptor = descriptor->Next, i++) {
        PVOID target = MapChainBlock(pool->Source, descriptor, previous, previousTarget);
        // The data is copied block by block while both chains are mapped.
        CopyBytes(target, addresses[i], BLOCK_SIZE);
        addresses[i] = target;
        previous = descriptor;
        previousTarget = target;
    }
    // Releasing the old chain sends its draining blocks to their drained lists, which brings those
    // chunks closer to release.
    FreeBlockChain(pool, *holder);
    *holder = fresh;
    return count;
}

ULONG PrepareChainForWrite(ChunkPool* pool, BlockChain* holder, BlockDescriptor** tail)
{
    const BOOLEAN anyDraining = ReadNoFence(&pool->DrainingChunks) > 0 ? TRUE : FALSE;
    BOOLEAN touchesDraining = FALSE;
    BlockDescriptor* last = nullptr;
    ULONG count = 0;
    // The whole chain is walked: the caller needs both its length and its last descriptor.
    for (BlockDescriptor* descriptor = *holder; descriptor != nullptr; descriptor = descriptor->Next) {
        count++;
        last = descriptor;
        if (anyDraining && ChunkStateHint(descriptor->Owner) == ChunkDraining) {
            touchesDraining = TRUE;
        }
    }
    if (touchesDraining) {
        // The chain is released rather than written, so new data never lands in a chunk being
        // emptied, and its draining blocks return to their drained lists.
        FreeBlockChain(pool, *holder);
        *holder = nullptr;
        *tail = nullptr;
        return 0;
    }
    *tail = last;
    return count;
}
