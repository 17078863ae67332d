// Write-back of dirty pages: one page at a time, with the background completions, failures and
// parked page images.
#include <cstring>

#include "engine/engine.h"
#include "engine/stats.h"
#include "frame/events.h"
#include "frame/globals.h"
#include "memory/worker.h"

namespace {

inline constexpr LONG FLUSH_WRITES_LIMIT = 512;

VOID SleepHundredNs(LONGLONG units)
{
    LARGE_INTEGER delay;
    delay.QuadPart = -units;
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
}

// Makes a context holding tag's image a one-page background write at the tag's page.
VOID MakeBackgroundWrite(IrpContext* context, CacheTag* tag, ULONGLONG page)
{
    context->MajorFunction = IRP_MJ_WRITE;
    context->Kind = ContextBackground;
    context->LoadTag = tag;
    context->PendingCount = nullptr;
    context->Incoming = nullptr;
    context->RunLength = 0;
    SetRun(context, ENGINE_PAGE_SIZE, 0, context->Buffer, page);
}

// Ends a background write: one less in flight, context back.
VOID EndBackground(BlockCache* cache, IrpContext* context)
{
    PutIrpContext(cache->Irps, context);
    InterlockedDecrement(&cache->OutstandingFlushIrps);
}

}  // namespace

IrpContext* WriteBackTag(BlockCache* cache, CacheTag* tag)
{
    // A request's write of these bins is on its way to the disk: an image written now could land
    // after it and overwrite it. The page waits for a later pass.
    if (ReadNoFence(&BinLockOf(cache, tag->BinNumber)->WritesInFlight) != 0) {
        return nullptr;
    }
    DiskRecord* disk = cache->Disks[tag->DiskIndex];
    if (disk == nullptr) {
        return nullptr;
    }
    IrpContext* context = NewIrpContext(cache, nullptr, disk, nullptr, 0, FALSE);
    if (context == nullptr) {
        return nullptr;
    }
    if (LoadTagPage(cache, tag, context->Buffer) != STATUS_SUCCESS) {
        // The page's only copy is damaged: writing it would put garbage over the older bytes on
        // the disk. The page is dropped; the codec has counted and reported it.
        PutIrpContext(cache->Irps, context);
        SetTagState(cache, tag, EvFree);
        return nullptr;
    }
    SetTagState(cache, tag, EvBusy);
    MakeBackgroundWrite(context, tag, TagOffset(tag));
    InterlockedIncrement(&cache->OutstandingFlushIrps);
    return context;
}

VOID SendWriteBack(BlockCache* cache, IrpContext* context, PIO_COMPLETION_ROUTINE completion)
{
    IssueBlockWrite(cache, context, completion);
}

NTSTATUS FlushBlock(BlockCache* cache, ULONG offsetLow, ULONG offsetHigh, USHORT disk)
{
    const ULONG bin = BinIndex(cache, offsetLow);
    IrpContext* write = nullptr;
    LockBin(cache, bin);
    CacheTag* tag = LookupTag(cache, offsetLow, offsetHigh, disk);
    if (tag != nullptr && tag->State == TagDirty) {
        write = WriteBackTag(cache, tag);
    } else if (tag != nullptr && tag->State == TagClean && tag->UseCount >= 2) {
        SetTagState(cache, tag, EvFree);
    }
    UnlockBin(cache, bin);
    if (write != nullptr) {
        SendWriteBack(cache, write, FlushWriteCompletion);
    }
    while (ReadNoFence(&cache->OutstandingFlushIrps) > FLUSH_WRITES_LIMIT) {
        SleepHundredNs(1000);
    }
    return STATUS_SUCCESS;
}

VOID WriteMergedPageBackground(BlockCache* cache, IrpContext* context)
{
    MakeBackgroundWrite(context, context->LoadTag, context->RunDiskOffset & ~static_cast<ULONGLONG>(ENGINE_PAGE_SIZE - 1));
    InterlockedIncrement(&cache->OutstandingFlushIrps);
    IssueBlockWrite(cache, context, BackgroundRewriteCompletion);
}

VOID BackgroundWriteFailed(BlockCache* cache, IrpContext* context)
{
    InterlockedIncrement(&cache->WriteFailures);
    CacheTag* tag = context->LoadTag;
    const ULONG bin = tag->BinNumber;
    const ULONGLONG page = context->RunDiskOffset;
    BOOLEAN park = FALSE;
    LIST_ENTRY finished;
    InitializeListHead(&finished);
    LockBin(cache, bin);
    const ULONG merged = DrainWaiters(cache, tag, context->Buffer, &finished);
    if (tag->Chain != nullptr && merged == 0) {
        // The chain still holds the image: the page is simply dirty again.
        SetTagState(cache, tag, EvDirty);
    } else if (StoreTag(cache, IRP_MJ_WRITE, context->Buffer, tag, PolicyWriteBack) != STATUS_SUCCESS) {
        SetTagOffset(tag, page);
        SetTagState(cache, tag, EvBusy);
        park = TRUE;
    }
    UnlockBin(cache, bin);
    FinishWaiters(cache, &finished);
    if (park) {
        context->Attempts++;
        ParkPage(cache, context);
    } else {
        PutIrpContext(cache->Irps, context);
    }
}

VOID ParkPage(BlockCache* cache, IrpContext* context)
{
    KIRQL old;
    KeAcquireSpinLock(&cache->ParkLock, &old);
    InsertTailList(&cache->Parked, &context->Link);
    InterlockedIncrement(&cache->ParkedPages);
    KeReleaseSpinLock(&cache->ParkLock, old);
    SignalWorker(static_cast<Worker*>(
        InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&cache->FlushWorker), nullptr, nullptr)));
}

ULONG ServiceParkedPages(BlockCache* cache, BOOLEAN giveUp)
{
    LIST_ENTRY work;
    InitializeListHead(&work);
    KIRQL old;
    KeAcquireSpinLock(&cache->ParkLock, &old);
    // The pages stay counted in ParkedPages until each is handed on below: a device flush that
    // finds the list empty meanwhile still knows a page of some disk is not on it yet.
    while (!IsListEmpty(&cache->Parked)) {
        InsertTailList(&work, RemoveHeadList(&cache->Parked));
    }
    KeReleaseSpinLock(&cache->ParkLock, old);

    ULONG handled = 0;
    while (!IsListEmpty(&work)) {
        IrpContext* context = CONTAINING_RECORD(RemoveHeadList(&work), IrpContext, Link);
        CacheTag* tag = context->LoadTag;
        const ULONG bin = tag->BinNumber;
        const ULONGLONG page = context->RunDiskOffset;
        BOOLEAN send = FALSE;
        handled++;
        LIST_ENTRY finished;
        InitializeListHead(&finished);
        LockBin(cache, bin);
        DrainWaiters(cache, tag, context->Buffer, &finished);
        if (cache->Disks[context->DiskIndex] == nullptr) {
            // The disk has left: its pages are discarded, as dirty pages of a gone disk are.
            SetTagState(cache, tag, EvFree);
        } else if (giveUp) {
            SetTagState(cache, tag, EvFree);
            InterlockedIncrement(&cache->LostPages);
        } else if (StoreTag(cache, IRP_MJ_WRITE, context->Buffer, tag, PolicyWriteBack) != STATUS_SUCCESS) {
            SetTagOffset(tag, page);
            SetTagState(cache, tag, EvBusy);
            send = TRUE;
        }
        UnlockBin(cache, bin);
        FinishWaiters(cache, &finished);
        if (send) {
            // Counted in OutstandingFlushIrps before it leaves ParkedPages.
            WriteMergedPageBackground(cache, context);
        } else {
            PutIrpContext(cache->Irps, context);
        }
        InterlockedDecrement(&cache->ParkedPages);
    }
    return handled;
}

NTSTATUS FlushWriteCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID argument)
{
    UNREFERENCED_PARAMETER(device);
    IrpContext* context = static_cast<IrpContext*>(argument);
    if (context == nullptr) {
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    BlockCache* cache = context->Cache;
    if (!NT_SUCCESS(irp->IoStatus.Status)) {
        BackgroundWriteFailed(cache, context);
        InterlockedDecrement(&cache->OutstandingFlushIrps);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    CacheTag* tag = context->LoadTag;
    const ULONG bin = tag->BinNumber;
    const ULONGLONG page = context->RunDiskOffset;
    BOOLEAN rewrite = FALSE;
    LIST_ENTRY finished;
    InitializeListHead(&finished);
    LockBin(cache, bin);
    const ULONG merged = DrainWaiters(cache, tag, context->Buffer, &finished);
    if (merged == 0) {
        SetTagState(cache, tag, EvClean);
    } else if (StoreTag(cache, IRP_MJ_WRITE, context->Buffer, tag, PolicyWriteBack) != STATUS_SUCCESS) {
        SetTagOffset(tag, page);
        SetTagState(cache, tag, EvBusy);
        rewrite = TRUE;
    }
    UnlockBin(cache, bin);
    FinishWaiters(cache, &finished);
    if (rewrite) {
        InterlockedDecrement(&cache->OutstandingFlushIrps);
        WriteMergedPageBackground(cache, context);
    } else {
        EndBackground(cache, context);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Shared by the drop and rewrite completions: the page leaves the cache unless writes were
// merged meanwhile, in which case the newer image is written again.
static NTSTATUS DropOrRewrite(PIRP irp, IrpContext* context)
{
    BlockCache* cache = context->Cache;
    if (!NT_SUCCESS(irp->IoStatus.Status)) {
        BackgroundWriteFailed(cache, context);
        InterlockedDecrement(&cache->OutstandingFlushIrps);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    CacheTag* tag = context->LoadTag;
    const ULONG bin = tag->BinNumber;
    const ULONGLONG page = context->RunDiskOffset;
    BOOLEAN rewrite = FALSE;
    LIST_ENTRY finished;
    InitializeListHead(&finished);
    LockBin(cache, bin);
    const ULONG merged = DrainWaiters(cache, tag, context->Buffer, &finished);
    SetTagState(cache, tag, EvFree);
    if (merged != 0) {
        // The chain (if any) holds the older image: the tag stays busy without it, so reads
        // wait for the newer one.
        SetTagOffset(tag, page);
        SetTagState(cache, tag, EvBusy);
        rewrite = TRUE;
    }
    UnlockBin(cache, bin);
    FinishWaiters(cache, &finished);
    InterlockedDecrement(&cache->OutstandingFlushIrps);
    if (rewrite) {
        WriteMergedPageBackground(cache, context);
    } else {
        PutIrpContext(cache->Irps, context);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS FlushDropCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID argument)
{
    UNREFERENCED_PARAMETER(device);
    IrpContext* context = static_cast<IrpContext*>(argument);
    if (context == nullptr) {
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    return DropOrRewrite(irp, context);
}

NTSTATUS BackgroundRewriteCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID argument)
{
    UNREFERENCED_PARAMETER(device);
    IrpContext* context = static_cast<IrpContext*>(argument);
    if (context == nullptr) {
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    return DropOrRewrite(irp, context);
}
