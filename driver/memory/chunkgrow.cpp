// The chunk pool's resize operations: adding a chunk, draining one, returning a draining chunk
// to service and releasing drained chunks. They run on the resize worker at PASSIVE_LEVEL and
// hold the pool mutex throughout.
#include <cstring>

#include "control/zyncontrol.h"
#include "drv/pooltags.h"
#include "frame/globals.h"
#include "memory/chunklists.h"
#include "memory/chunkpool.h"
#include "memory/memstats.h"
#include "memory/physpagesource.h"
#include "memory/worker.h"

// Waits with no timeout and is not alertable. The resize operations each take this mutex, which
// serializes them with one another.
static void AcquirePoolMutex(ChunkPool* pool)
{
    KeWaitForSingleObject(&pool->Mutex, Executive, KernelMode, FALSE, nullptr);
}

static void ReleasePoolMutex(ChunkPool* pool) { KeReleaseMutex(&pool->Mutex, FALSE); }

// Frees what a chunk record holds and the record itself.
static void FreeChunk(ChunkPool* pool, Chunk* chunk)
{
    // Either pointer is null when BuildChunk fails partway; the zeroed record makes that so.
    if (chunk->Descriptors != nullptr) {
        ExFreePoolWithTag(chunk->Descriptors, TAG_DESCRIPTORS);
    }
    if (chunk->Pages != nullptr) {
        FreeChunkPages(pool->Source, chunk->Pages);
    }
    ExFreePoolWithTag(chunk, TAG_CHUNK);
}

// Builds a chunk record with its pages and its descriptors, each descriptor linked to the next;
// null when any part cannot be had.
static Chunk* BuildChunk(ChunkPool* pool)
{
    Chunk* chunk = static_cast<Chunk*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Chunk), TAG_CHUNK));
    if (chunk == nullptr) {
        return nullptr;
    }
    // Zeroing first lets FreeChunk tell which parts were obtained.
    std::memset(static_cast<void*>(chunk), 0, sizeof(*chunk));
    chunk->State = ChunkInService;
    KeInitializeSpinLock(&chunk->Lock);
    // One allocation of BlockSize x BlocksPerChunk bytes holds all of the chunk's pages.
    chunk->Pages = AllocChunkPages(pool->Source, pool->BlockSize * pool->BlocksPerChunk);
    if (chunk->Pages == nullptr) {
        FreeChunk(pool, chunk);
        return nullptr;
    }
    chunk->BlockCount = pool->BlocksPerChunk;
    // Pool memory is resident here, so the paged array is usable at DISPATCH_LEVEL as it is.
    chunk->Descriptors = static_cast<BlockDescriptor*>(
        ExAllocatePoolWithTag(PagedPool, static_cast<SIZE_T>(chunk->BlockCount) * sizeof(BlockDescriptor),
                              TAG_DESCRIPTORS));
    if (chunk->Descriptors == nullptr) {
        FreeChunk(pool, chunk);
        return nullptr;
    }
    // Each descriptor records its chunk, and the chain runs in index order ending in null. The
    // whole chunk therefore joins a free list as one run, from Descriptors[0] to the last.
    for (ULONG i = 0; i < chunk->BlockCount; i++) {
        chunk->Descriptors[i].Owner = chunk;
        chunk->Descriptors[i].Next = i + 1 < chunk->BlockCount ? &chunk->Descriptors[i + 1] : nullptr;
    }
    return chunk;
}

BOOLEAN GrowPool(ChunkPool* pool)
{
    // Returning a draining chunk to service counts as growth and needs no new memory. CancelDrain
    // takes the mutex itself, so it is called before this function takes it.
    if (CancelDrain(pool)) {
        return TRUE;
    }
    BOOLEAN grown = FALSE;
    AcquirePoolMutex(pool);
    // At MaxChunks, or when BuildChunk fails, nothing changes and FALSE is returned.
    if (pool->ChunkCount < pool->MaxChunks) {
        Chunk* chunk = BuildChunk(pool);
        if (chunk != nullptr) {
            chunk->ListIndex = pool->NextList;
            // Chunks are spread over the lists in turn: with 4 lists they go to 0, 1, 2, 3, 0 and
            // so on.
            pool->NextList = (pool->NextList + 1) % pool->ListCount;

            // A new chunk's blocks join its list at the tail.
            CpuFreeList* list = &pool->Lists[chunk->ListIndex];
            KIRQL oldIrql;
            KeAcquireSpinLock(&list->Lock, &oldIrql);
            // An empty list has a null Tail, and the new run then becomes the whole list.
            if (list->Tail == nullptr) {
                list->Head = &chunk->Descriptors[0];
            } else {
                list->Tail->Next = &chunk->Descriptors[0];
            }
            list->Tail = &chunk->Descriptors[chunk->BlockCount - 1];
            WriteULongNoFence(&list->Count, ReadULongNoFence(&list->Count) + chunk->BlockCount);
            KeReleaseSpinLock(&list->Lock, oldIrql);

            InterlockedExchangeAdd(&pool->TotalBlocks, static_cast<LONG>(chunk->BlockCount));
            InterlockedExchangeAdd(&pool->FreeBlocks, static_cast<LONG>(chunk->BlockCount));
            PublishFreeBlocks(pool);
            // New chunks go at the head of pool->Chunks, so StartDrain's walk from the head
            // reaches the newest chunk first.
            chunk->Next = pool->Chunks;
            pool->Chunks = chunk;
            StatAdd(&ZynStatistics.ChunkGrows, 1);
            WriteULongNoFence(&pool->ChunkCount, pool->ChunkCount + 1);
            grown = TRUE;
        }
    }
    ReleasePoolMutex(pool);
    return grown;
}

void StartDrain(ChunkPool* pool)
{
    BOOLEAN completed = FALSE;
    AcquirePoolMutex(pool);
    Chunk* chunk = pool->Chunks;
    // Skips chunks already draining. When every chunk drains, or there are none, nothing is done.
    while (chunk != nullptr && chunk->State == ChunkDraining) {
        chunk = chunk->Next;
    }
    if (chunk != nullptr) {
        WriteULongNoFence(&chunk->State, ChunkDraining);
        InterlockedIncrement(&pool->DrainingChunks);
        StatAdd(&ZynStatistics.ChunkShrinks, 1);

        // Sweep the chunk's list: free blocks of every draining chunk move to their drained list
        // (this chunk's, and any that reached the list after an earlier drain started).
        CpuFreeList* list = &pool->Lists[chunk->ListIndex];
        ULONG moved = 0;
        KIRQL oldIrql;
        KeAcquireSpinLock(&list->Lock, &oldIrql);
        // link points at the pointer leading to the current descriptor, so a removal rewrites Head
        // or the previous Next in place.
        BlockDescriptor** link = &list->Head;
        BlockDescriptor* lastKept = nullptr;
        while (*link != nullptr) {
            BlockDescriptor* descriptor = *link;
            Chunk* owner = descriptor->Owner;
            if (owner->State == ChunkDraining) {
                *link = descriptor->Next;
                // Holding the list lock puts the code at DISPATCH_LEVEL, so the owner's lock is
                // taken at DPC level. The order is list lock then chunk lock, as in CancelDrain.
                KeAcquireSpinLockAtDpcLevel(&owner->Lock);
                if (PushDrained(owner, descriptor)) {
                    completed = TRUE;
                }
                KeReleaseSpinLockFromDpcLevel(&owner->Lock);
                moved++;
            } else {
                lastKept = descriptor;
                link = &descriptor->Next;
            }
        }
        // The last kept descriptor becomes the tail. It is null when every block left, and then
        // Head is null too.
        list->Tail = lastKept;
        WriteULongNoFence(&list->Count, ReadULongNoFence(&list->Count) - moved);
        KeReleaseSpinLock(&list->Lock, oldIrql);

        // Moved blocks stop counting as free; CancelDrain adds them back if the drain is
        // cancelled.
        InterlockedExchangeAdd(&pool->FreeBlocks, -static_cast<LONG>(moved));
        PublishFreeBlocks(pool);
    }
    ReleasePoolMutex(pool);
    // A chunk whose blocks were all free is complete at once: let the next step release it.
    if (completed) {
        SignalWorker(PoolResizeWorker(pool));
    }
}

BOOLEAN CancelDrain(ChunkPool* pool)
{
    BOOLEAN cancelled = FALSE;
    AcquirePoolMutex(pool);
    Chunk* chunk = pool->Chunks;
    // Takes the first draining chunk in list order.
    while (chunk != nullptr && chunk->State != ChunkDraining) {
        chunk = chunk->Next;
    }
    if (chunk != nullptr) {
        CpuFreeList* list = &pool->Lists[chunk->ListIndex];
        KIRQL oldIrql;
        KeAcquireSpinLock(&list->Lock, &oldIrql);
        KeAcquireSpinLockAtDpcLevel(&chunk->Lock);
        WriteULongNoFence(&chunk->State, ChunkInService);
        const ULONG drained = chunk->DrainedCount;
        // The drained run joins the free list's tail in one step through DrainedHead and
        // DrainedTail. An empty drained list leaves the free list unchanged.
        if (chunk->DrainedHead != nullptr) {
            if (list->Tail == nullptr) {
                list->Head = chunk->DrainedHead;
            } else {
                list->Tail->Next = chunk->DrainedHead;
            }
            list->Tail = chunk->DrainedTail;
            WriteULongNoFence(&list->Count, ReadULongNoFence(&list->Count) + drained);
        }
        InterlockedDecrement(&pool->DrainingChunks);
        InterlockedExchangeAdd(&pool->FreeBlocks, static_cast<LONG>(drained));
        PublishFreeBlocks(pool);
        chunk->DrainedCount = 0;
        chunk->DrainedHead = nullptr;
        chunk->DrainedTail = nullptr;
        KeReleaseSpinLockFromDpcLevel(&chunk->Lock);
        KeReleaseSpinLock(&list->Lock, oldIrql);
        StatAdd(&ZynStatistics.FakeChunkGrows, 1);
        cancelled = TRUE;
    }
    ReleasePoolMutex(pool);
    return cancelled;
}

void ReleaseDrainedChunks(ChunkPool* pool)
{
    // Unlocked read: with no chunk draining there is nothing to release, so the mutex is not
    // taken.
    if (ReadNoFence(&pool->DrainingChunks) == 0) {
        return;
    }
    AcquirePoolMutex(pool);
    Chunk* released = nullptr;
    Chunk** link = &pool->Chunks;
    while (*link != nullptr) {
        Chunk* chunk = *link;
        BOOLEAN complete = FALSE;
        if (chunk->State == ChunkDraining) {
            KIRQL oldIrql;
            KeAcquireSpinLock(&chunk->Lock, &oldIrql);
            // A chunk is complete only when every one of its blocks is on its drained list.
            complete = chunk->DrainedCount == chunk->BlockCount ? TRUE : FALSE;
            KeReleaseSpinLock(&chunk->Lock, oldIrql);
        }
        if (!complete) {
            link = &chunk->Next;
            continue;
        }
        *link = chunk->Next;
        chunk->Next = released;
        released = chunk;
        InterlockedDecrement(&pool->DrainingChunks);
        InterlockedExchangeAdd(&pool->TotalBlocks, -static_cast<LONG>(chunk->BlockCount));
        WriteULongNoFence(&pool->ChunkCount, pool->ChunkCount - 1);
        StatAdd(&ZynStatistics.ChunkDeletes, 1);
    }
    while (released != nullptr) {
        Chunk* chunk = released;
        released = chunk->Next;
        FreeChunk(pool, chunk);
    }
    ReleasePoolMutex(pool);
}
