// Busy tags: waiters queued behind a page's I/O, reserved tags, and page loaders.
#include <cstring>

#include "engine/engine.h"
#include "engine/stats.h"
#include "frame/globals.h"

// The waiter is a new context for the same incoming request and shares its pending count. It
// returns PIECE_RETRY when no context is free.
NTSTATUS QueueWaiter(BlockCache* cache, IrpContext* current, UCHAR majorFunction, PUCHAR data, ULONG length,
                     ULONG within, CacheTag* tag, UCHAR policy)
{
    IrpContext* waiter = NewIrpContext(cache, current->Incoming, current->Disk, current->PendingCount, policy, TRUE);
    if (waiter == nullptr) {
        return PIECE_RETRY;
    }
    waiter->MajorFunction = majorFunction;
    waiter->PieceFunction = majorFunction;
    SetRun(waiter, length, within, data, TagOffset(tag));
    // The extra pending count keeps the request open until the waiter is served. Adding at the
    // tail keeps the waiters in arrival order.
    InterlockedIncrement(current->PendingCount);
    InsertTailList(&tag->Waiters, &waiter->Link);
    return STATUS_SUCCESS;
}

// Serves the waiters in queue order against the page image. A queued write is copied into the
// image, and a read copies out of it, so a read queued after a write sees that write. It returns
// the number of writes merged. The waiters are moved to finished, which must then be passed to
// FinishWaiters.
ULONG DrainWaiters(BlockCache* cache, CacheTag* tag, PUCHAR image, PLIST_ENTRY finished)
{
    UNREFERENCED_PARAMETER(cache);
    ULONG merged = 0;
    while (!IsListEmpty(&tag->Waiters)) {
        IrpContext* waiter = CONTAINING_RECORD(RemoveHeadList(&tag->Waiters), IrpContext, Link);
        if (waiter->PieceFunction == IRP_MJ_WRITE) {
            std::memcpy(image + waiter->RunBufferOffset, waiter->RunBuffer, waiter->RunLength);
            merged++;
        } else {
            std::memcpy(waiter->RunBuffer, image + waiter->RunBufferOffset, waiter->RunLength);
        }
        InsertTailList(finished, &waiter->Link);
    }
    return merged;
}

// Marks every waiter's request as failed with the status and moves the waiter to finished, without
// touching any page image.
VOID FailWaiters(CacheTag* tag, NTSTATUS status, PLIST_ENTRY finished)
{
    while (!IsListEmpty(&tag->Waiters)) {
        IrpContext* waiter = CONTAINING_RECORD(RemoveHeadList(&tag->Waiters), IrpContext, Link);
        FailIncoming(waiter, status);
        InsertTailList(finished, &waiter->Link);
    }
}

// For each finished waiter, drops its share of the request's pending count and returns its context
// to the pool.
VOID FinishWaiters(BlockCache* cache, PLIST_ENTRY finished)
{
    while (!IsListEmpty(finished)) {
        IrpContext* waiter = CONTAINING_RECORD(RemoveHeadList(finished), IrpContext, Link);
        DropPending(cache, waiter->PendingCount, waiter->Incoming);
        PutIrpContext(cache->Irps, waiter);
    }
}

// A piece that starts inside the page (within not 0) reserves the leading tag. One that starts at
// the page's beginning reserves the trailing tag.
VOID ReserveTag(IrpContext* current, CacheTag* tag, ULONGLONG pageOffset, ULONG within)
{
    SetTagState(current->Cache, tag, EvBusy);
    SetTagOffset(tag, pageOffset);
    if (within != 0) {
        current->LeadingReservedTag = tag;
    } else {
        current->TrailingReservedTag = tag;
    }
}

// The loader always reads the page from the disk. PieceFunction remembers whether the piece itself
// is a read or a write, so that IssueLoader can choose the completion routine. It returns nullptr
// when no context is free, before the tag is changed.
IrpContext* PrepareLoader(BlockCache* cache, IrpContext* current, UCHAR majorFunction, PUCHAR data, ULONG length,
                          ULONG within, CacheTag* tag, UCHAR policy)
{
    IrpContext* loader = NewIrpContext(cache, current->Incoming, current->Disk, current->PendingCount, policy, TRUE);
    if (loader == nullptr) {
        return nullptr;
    }
    const ULONGLONG page = TagOffset(tag);
    loader->MajorFunction = IRP_MJ_READ;
    loader->PieceFunction = majorFunction;
    SetTagState(cache, tag, EvBusy);
    SetTagOffset(tag, page);
    loader->LoadTag = tag;
    SetRun(loader, length, within, data, page);
    // A request write of this page that went to the disk before the tag became busy may still
    // be in flight: the load is then repeated once it has finished.
    loader->LoadSuspect = ReadNoFence(&BinLockOf(cache, tag->BinNumber)->WritesInFlight) != 0 ? 1 : 0;
    return loader;
}

VOID IssueLoader(BlockCache* cache, IrpContext* loader)
{
    IssueBlockRead(cache, loader, loader->PieceFunction == IRP_MJ_WRITE ? PartialWriteCompletion : PartialReadCompletion);
}

// With no waiters, the reserved tag is simply freed. Otherwise the first waiter is turned into the
// page's loader, and the rest stay queued behind it.
VOID ReleaseReservedTag(BlockCache* cache, CacheTag* tag)
{
    const ULONG bin = tag->BinNumber;
    LockBin(cache, bin);
    if (IsListEmpty(&tag->Waiters)) {
        SetTagState(cache, tag, EvFree);
        UnlockBin(cache, bin);
        return;
    }
    IrpContext* waiter = CONTAINING_RECORD(RemoveHeadList(&tag->Waiters), IrpContext, Link);
    waiter->MajorFunction = IRP_MJ_READ;
    waiter->LoadTag = tag;
    waiter->LoadSuspect = ReadNoFence(&BinLockOf(cache, bin)->WritesInFlight) != 0 ? 1 : 0;
    UnlockBin(cache, bin);

    // The waiter's own count now rides on the page read.
    volatile LONG* pending = waiter->PendingCount;
    PIRP incoming = waiter->Incoming;
    IssueLoader(cache, waiter);
    DropPending(cache, pending, incoming);
}

// Returns NOT_SERVED for a clean page, so that the piece is read from the disk. For a dirty page
// it fails the request and returns STATUS_SUCCESS, meaning the piece is handled.
NTSTATUS DamagedPageRead(BlockCache* cache, IrpContext* current, CacheTag* tag)
{
    if (tag->State == TagClean) {
        // The disk holds the same bytes: the page is dropped and the piece read from there.
        SetTagState(cache, tag, EvFree);
        return NOT_SERVED;
    }
    // The page's only copy is lost: the request fails rather than return zeros for it.
    FailIncoming(current, STATUS_DATA_ERROR);
    return STATUS_SUCCESS;
}

NTSTATUS ReadHit(BlockCache* cache, IrpContext* current, PUCHAR data, ULONG length, ULONG within, CacheTag* tag,
                 UCHAR policy)
{
    // A busy tag is queued behind when others already wait on it, so reads keep their order after
    // queued writes, or when it has no image yet. A busy tag that still has its image, such as one
    // being written back, is served at once.
    if (tag->State == TagBusy && (!IsListEmpty(&tag->Waiters) || tag->Chain == nullptr)) {
        const NTSTATUS status = QueueWaiter(cache, current, IRP_MJ_READ, data, length, within, tag, policy);
        if (status != STATUS_SUCCESS) {
            return status;
        }
    } else {
        // A whole-page read loads straight into the caller's buffer. A partial read loads into the
        // context's buffer and copies its slice out: 100 bytes at within 300 take bytes 300 to
        // 399.
        PUCHAR page = length == ENGINE_PAGE_SIZE ? data : current->Buffer;
        if (LoadTagPage(cache, tag, page) != STATUS_SUCCESS) {
            return DamagedPageRead(cache, current, tag);
        }
        if (page != data) {
            std::memcpy(data, current->Buffer + within, length);
        }
    }
    BumpUse(tag);
    return STATUS_SUCCESS;
}
