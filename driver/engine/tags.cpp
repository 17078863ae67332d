// Tags: replacement (AllocTag), the state machine and storing a page into a tag.
#include <cstring>

#include "engine/blockcache.h"
#include "engine/stats.h"
#include "frame/globals.h"
#include "memory/codec.h"
#include "memory/worker.h"

namespace {

// New state by old state (rows TagFree..TagBusy) and event (columns EvFree..EvBusy); 0 means
// the event is ignored.
constexpr UCHAR TagTransitionTable[5][4] = {
    {0, 0, 0, 0},
    {TagFree, TagClean, TagDirty, TagBusy},  // TagFree
    {TagFree, 0, TagDirty, 0},               // TagClean
    {TagFree, TagClean, 0, TagBusy},         // TagDirty
    {TagFree, TagClean, TagDirty, 0},        // TagBusy
};

// The file object a request belongs to: its own, or its master's for an associated request.
ULONG_PTR FileContextOf(PIRP incoming)
{
    if (incoming == nullptr) {
        return 0;
    }
    PFILE_OBJECT file = incoming->Tail.Overlay.OriginalFileObject;
    // An associated request without a file object takes the one of its master IRP. The answer is
    // that file object's FsContext, or 0.
    if (file == nullptr && (incoming->Flags & IRP_ASSOCIATED_IRP) != 0 && incoming->AssociatedIrp.MasterIrp != nullptr) {
        file = incoming->AssociatedIrp.MasterIrp->Tail.Overlay.OriginalFileObject;
    }
    return file != nullptr ? reinterpret_cast<ULONG_PTR>(file->FsContext) : 0;
}

VOID SetMaskBit(BlockCache* cache, ULONG bin, BOOLEAN set)
{
    // Each word holds the bits of 32 bins. For example, bin 70 is bit 6 of word 2.
    volatile LONG* word = &cache->CBinBitMask[bin >> 5];
    const LONG bit = static_cast<LONG>(1u << (bin & 31));
    if (set) {
        InterlockedOr(word, bit);
    } else {
        InterlockedAnd(word, ~bit);
    }
}

}  // namespace

CacheTag* AllocTag(BlockCache* cache, ULONG offsetLow, ULONG offsetHigh, USHORT disk, PIRP incoming)
{
    Bin* bin = &cache->HashTable[BinIndex(cache, offsetLow)];
    CacheTag* taken = nullptr;
    ChunkPool* pool = cache->Pool;

    // Free tags are taken first only while the pool has more than two chunks' worth of free
    // blocks. Below that, the resize worker is signalled and clean tags are evicted first.
    if (ChunkPoolFreeBlocks(pool) > 2 * pool->BlocksPerChunk) {
        for (CacheTag& tag : bin->Tags) {
            if (tag.State == TagFree) {
                taken = &tag;
                StatAdd(&ZynStatistics.HashHitsFree, 1);
                break;
            }
        }
    } else {
        // The pool publishes its worker once, while the worker may already run.
        SignalWorker(static_cast<Worker*>(
            InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&pool->ResizeWorker), nullptr, nullptr)));
    }
    if (taken == nullptr) {
        for (CacheTag& tag : bin->Tags) {
            // The first pass evicts a clean tag with UseCount at least 2; the next pass takes any
            // clean tag.
            if (tag.State == TagClean && tag.UseCount >= 2) {
                taken = &tag;
                StatAdd(&ZynStatistics.HashHitsLfu, 1);
                break;
            }
        }
    }
    if (taken == nullptr) {
        for (CacheTag& tag : bin->Tags) {
            if (tag.State == TagClean) {
                taken = &tag;
                StatAdd(&ZynStatistics.HashHitsAnythingClean, 1);
                break;
            }
        }
    }
    if (taken != nullptr && taken->State == TagClean) {
        // Eviction releases the clean tag's chain and clears its offsets before the tag is reused.
        SetTagState(cache, taken, EvFree);
    }
    // When memory is short, a free tag is still used if misses exceed an eighth of the free hits.
    // For example, 800 free hits allow it from the 101st miss on.
    if (taken == nullptr && ReadULongNoFence(&ZynStatistics.HashMisses) > ReadULongNoFence(&ZynStatistics.HashHitsFree) / 8) {
        for (CacheTag& tag : bin->Tags) {
            if (tag.State == TagFree) {
                taken = &tag;
                StatAdd(&ZynStatistics.HashHitsFree, 1);
                break;
            }
        }
    }
    if (taken == nullptr) {
        StatAdd(&ZynStatistics.HashMisses, 1);
        return nullptr;
    }

    // The tag keeps its current state, which is free after eviction; the caller's StoreTag or
    // SetTagState gives it its new state.
    InitializeListHead(&taken->Waiters);
    taken->DiskIndex = disk;
    taken->OffsetLow = offsetLow;
    taken->OffsetHigh = offsetHigh;
    taken->FileContext = FileContextOf(incoming);
    BumpUse(taken);
    return taken;
}

VOID SetTagState(BlockCache* cache, CacheTag* tag, UCHAR event)
{
    const UCHAR old = tag->State;
    const UCHAR next = TagTransitionTable[old][event];
    // A state may not be set again onto itself, except free, which still clears the chain and
    // offsets.
    if (next == 0 || (next == old && old != TagFree)) {
        return;
    }
    // ActiveTags counts tags in clean, dirty or busy. DirtyTags and the bin's mask bit follow
    // every move into or out of dirty.
    const BOOLEAN wasActive = old == TagClean || old == TagDirty || old == TagBusy;
    switch (next) {
    case TagFree:
        if (tag->Chain != nullptr) {
            FreeBlockChain(cache->Pool, tag->Chain);
            tag->Chain = nullptr;
        }
        tag->UseCount = 0;
        tag->OffsetLow = TAG_OFFSET_FREE;
        tag->OffsetHigh = TAG_OFFSET_FREE;
        if (wasActive) {
            StatAdd(&ZynStatistics.ActiveTags, -1);
        }
        if (old == TagDirty) {
            StatAdd(&ZynStatistics.DirtyTags, -1);
            SetMaskBit(cache, tag->BinNumber, FALSE);
        }
        break;
    case TagClean:
    case TagBusy:
        if (old == TagFree) {
            StatAdd(&ZynStatistics.ActiveTags, 1);
        }
        if (old == TagDirty) {
            StatAdd(&ZynStatistics.DirtyTags, -1);
            SetMaskBit(cache, tag->BinNumber, FALSE);
        }
        break;
    case TagDirty:
        if (old == TagFree) {
            StatAdd(&ZynStatistics.ActiveTags, 1);
        }
        StatAdd(&ZynStatistics.DirtyTags, 1);
        SetMaskBit(cache, tag->BinNumber, TRUE);
        break;
    default:
        break;
    }
    tag->State = next;
    // The per-state counts move on every accepted transition; free to free adds and removes on the
    // same entry.
    StatAdd(&ZynStatistics.SlotStateCounts[next], 1);
    StatAdd(&ZynStatistics.SlotStateCounts[old], -1);
}

VOID BumpUse(CacheTag* tag)
{
    // A count of 0 is treated as 1, so the first bump gives 2. Later bumps add 1 up to
    // TAG_USE_MAX.
    const UCHAR base = tag->UseCount < 1 ? 1 : tag->UseCount;
    tag->UseCount = base + 1 > TAG_USE_MAX ? TAG_USE_MAX : static_cast<UCHAR>(base + 1);
}

NTSTATUS StoreTag(BlockCache* cache, UCHAR majorFunction, const VOID* page, CacheTag* tag, UCHAR policy)
{
    // In pass-through the tag is set free without storing anything. The caller sends the page to
    // the disk itself.
    if ((policy & PolicyPassThrough) != 0) {
        SetTagState(cache, tag, EvFree);
        return STORE_ALSO_TO_DISK;
    }
    BlockChain previous = tag->Chain;
    UCHAR kind = 0;
    const NTSTATUS status = StorePage(cache->Codec, cache->Pool, page, policy, &tag->Chain, &kind);
    if (status == STATUS_SUCCESS) {
        tag->StorageKind = kind;
        // Only a write under a write-back policy makes the tag dirty; reads and other writes leave
        // it clean.
        const BOOLEAN dirty = majorFunction == IRP_MJ_WRITE && (policy & PolicyWriteBack) != 0;
        SetTagState(cache, tag, dirty ? EvDirty : EvClean);
        BumpUse(tag);
        // Under write-through the page is stored and the caller is also told to send it to the
        // disk.
        if (majorFunction == IRP_MJ_WRITE && (policy & PolicyWriteThrough) != 0) {
            return STORE_ALSO_TO_DISK;
        }
        return STATUS_SUCCESS;
    }
    if (status == STORE_NOT_READY) {
        // The codec left the previous chain alone: give it back with the tag.
        tag->Chain = previous;
    }
    // Any failure sets the tag free, and with it the chain the tag holds at this point.
    SetTagState(cache, tag, EvFree);
    return STATUS_NO_MEMORY;
}

NTSTATUS LoadTagPage(BlockCache* cache, CacheTag* tag, PVOID destination)
{
    // A tag with no chain stands for a page of zeros.
    if (tag->Chain == nullptr) {
        std::memset(destination, 0, ENGINE_PAGE_SIZE);
        return STATUS_SUCCESS;
    }
    return LoadPage(cache->Codec, cache->Pool, &tag->Chain, tag->StorageKind, destination);
}
