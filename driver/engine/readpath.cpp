// Completions of request I/O: runs, page loads for partial pieces, and their failures.
#include <cstring>

#include "engine/engine.h"
#include "engine/stats.h"
#include "frame/globals.h"

namespace {

// Frees the partial MDL a run was sent on.
VOID FreeRunMdl(IrpContext* context)
{
    PIRP irp = context->Irp;
    // Only an MDL from IoAllocateMdl (a run's partial MDL) is freed here. The embedded MDL belongs
    // to the context and is left alone.
    if (irp->MdlAddress != nullptr && irp->MdlAddress != context->EmbeddedMdl) {
        IoFreeMdl(irp->MdlAddress);
    }
    irp->MdlAddress = nullptr;
}

// Ends a run: drops its count, releases its reserved tags and gives the context back.
VOID FinishRun(BlockCache* cache, IrpContext* context)
{
    // The tags are read before DropPending. They are released before the context goes back to the
    // pool, where it can be taken again at once.
    CacheTag* leading = context->LeadingReservedTag;
    CacheTag* trailing = context->TrailingReservedTag;
    DropPending(cache, context->PendingCount, context->Incoming);
    if (leading != nullptr) {
        ReleaseReservedTag(cache, leading);
    }
    if (trailing != nullptr) {
        ReleaseReservedTag(cache, trailing);
    }
    PutIrpContext(cache->Irps, context);
}

// A write run failed: clean pages of its range may hold bytes the disk never got; they leave
// the cache so that reads return what the disk holds.
VOID DropCleanPages(BlockCache* cache, IrpContext* context)
{
    // The start is rounded down to its page, and every page touched up to the run's end is
    // visited. For example, offset 0x1800 with length 0x2000 ends at 0x3800 and visits the pages
    // at 0x1000, 0x2000 and 0x3000.
    ULONGLONG page = context->RunDiskOffset & ~static_cast<ULONGLONG>(ENGINE_PAGE_SIZE - 1);
    const ULONGLONG end = context->RunDiskOffset + context->RunLength;
    for (; page < end; page += ENGINE_PAGE_SIZE) {
        const ULONG bin = BinIndex(cache, static_cast<ULONG>(page));
        LockBin(cache, bin);
        CacheTag* tag = LookupTag(cache, static_cast<ULONG>(page), static_cast<ULONG>(page >> 32), context->DiskIndex);
        // Only clean pages are dropped. Dirty or busy tags belong to other writes and keep their
        // state.
        if (tag != nullptr && tag->State == TagClean) {
            SetTagState(cache, tag, EvFree);
        }
        UnlockBin(cache, bin);
    }
}

// Sends the loader's page read again (writes to the page's bins were in flight during it).
VOID ReloadPage(BlockCache* cache, IrpContext* loader, PIO_COMPLETION_ROUTINE completion)
{
    // These are copied first because IssueBlockRead may call the completion at once. That
    // completion can give the context back before the call returns.
    volatile LONG* pending = loader->PendingCount;
    PIRP incoming = loader->Incoming;
    IssueBlockRead(cache, loader, completion);
    // The new send has already taken its own count, so dropping the finished read's count cannot
    // bring the counter to 0 and complete the request in between.
    DropPending(cache, pending, incoming);
}

// Under the bin lock of a finished load: answers whether the load must be repeated.
BOOLEAN LoadMustRepeat(BlockCache* cache, IrpContext* loader)
{
    if (!loader->LoadSuspect) {
        return FALSE;
    }
    // The repeat read stays suspect only if writes to the bin are still in flight now. Each
    // finished read of a suspect load is repeated once more, and loading ends with the first read
    // made while no such write was outstanding.
    loader->LoadSuspect = ReadNoFence(&BinLockOf(cache, loader->LoadTag->BinNumber)->WritesInFlight) != 0 ? 1 : 0;
    return TRUE;
}

}  // namespace

NTSTATUS RunCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID argument)
{
    UNREFERENCED_PARAMETER(device);
    IrpContext* context = static_cast<IrpContext*>(argument);
    if (context == nullptr) {
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    BlockCache* cache = context->Cache;
    const NTSTATUS status = irp->IoStatus.Status;
    if (context->MajorFunction == IRP_MJ_WRITE) {
        // This runs before the status check, so a failed write also ends its in-flight accounting.
        NoteWritesFinished(cache, context->RunDiskOffset, context->RunLength);
    }
    if (!NT_SUCCESS(status)) {
        FailIncoming(context, status);
        FreeRunMdl(context);
        // After a failed write the disk may not hold the run's bytes. Clean pages over that range
        // are dropped so later reads go to the disk.
        if (context->MajorFunction == IRP_MJ_WRITE) {
            DropCleanPages(cache, context);
        }
        FinishRun(cache, context);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    // A successful run is offered for insertion whether it read or wrote. InsertAfterRead itself
    // refuses when the incoming request is a write.
    if ((context->Disk->BypassBits & DiskBypassMask) == 0) {
        InsertAfterRead(cache, context);
    }
    FreeRunMdl(context);
    FinishRun(cache, context);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS InsertAfterRead(BlockCache* cache, IrpContext* run)
{
    const UCHAR policy = run->Policy;
    // Nothing is entered unless caching is on, the policy asks for read pages and is not
    // pass-through, and the run has data and an incoming request.
    if (!cache->CachingEnabled || (policy & PolicyPassThrough) != 0 || (policy & PolicyEnterReadPages) == 0 ||
        run->RunLength == 0 || run->Incoming == nullptr ||
        IoGetCurrentIrpStackLocation(run->Incoming)->MajorFunction == IRP_MJ_WRITE) {
        return STATUS_UNSUCCESSFUL;
    }
    ULONG done = 0;
    while (done < run->RunLength) {
        const ULONGLONG offset = run->RunDiskOffset + done;
        // Each step reaches at most to the next page boundary, and only whole aligned pages are
        // entered. For example, offset 0x1200 with length 0x3000 enters the pages at 0x2000 and
        // 0x3000 and skips the 0xE00 and 0x200 bytes at the two ends.
        ULONG piece = ENGINE_PAGE_SIZE - static_cast<ULONG>(offset & (ENGINE_PAGE_SIZE - 1));
        if (piece > run->RunLength - done) {
            piece = run->RunLength - done;
        }
        if (piece == ENGINE_PAGE_SIZE) {
            const ULONG low = static_cast<ULONG>(offset);
            const ULONG high = static_cast<ULONG>(offset >> 32);
            const ULONG bin = BinIndex(cache, low);
            LockBin(cache, bin);
            // Data read while a write of these bins was on its way, or after one began, may be
            // older than that write: it is not entered.
            if (LookupTag(cache, low, high, run->DiskIndex) == nullptr && DiskDataCurrent(cache, bin, run->Snapshot)) {
                CacheTag* tag = AllocTag(cache, low, high, run->DiskIndex, run->Incoming);
                // StoreTag frees the tag itself when it fails, so a failure here only leaves the
                // page out of the cache.
                if (tag != nullptr && StoreTag(cache, IRP_MJ_READ, run->RunBuffer + done, tag, policy) == STATUS_SUCCESS) {
                    StatBytes(&ZynStatistics.ReadInsertBytes, ENGINE_PAGE_SIZE);
                }
            }
            UnlockBin(cache, bin);
        }
        done += piece;
    }
    return STATUS_SUCCESS;
}

VOID LoadFailed(BlockCache* cache, IrpContext* context, NTSTATUS status)
{
    FailIncoming(context, status);
    CacheTag* tag = context->LoadTag;
    if (tag != nullptr) {
        const ULONG bin = tag->BinNumber;
        LIST_ENTRY finished;
        InitializeListHead(&finished);
        LockBin(cache, bin);
        // Waiters are unlinked and given the failure under the bin lock. They are finished only
        // after the lock is dropped.
        FailWaiters(tag, status, &finished);
        // The loaded tag goes back to free, so a later request reloads the page from the disk.
        SetTagState(cache, tag, EvFree);
        UnlockBin(cache, bin);
        FinishWaiters(cache, &finished);
    }
    DropPending(cache, context->PendingCount, context->Incoming);
    PutIrpContext(cache->Irps, context);
}

NTSTATUS PartialReadCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID argument)
{
    UNREFERENCED_PARAMETER(device);
    IrpContext* loader = static_cast<IrpContext*>(argument);
    if (loader == nullptr) {
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    BlockCache* cache = loader->Cache;
    if (!NT_SUCCESS(irp->IoStatus.Status)) {
        LoadFailed(cache, loader, irp->IoStatus.Status);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    CacheTag* tag = loader->LoadTag;
    const ULONG bin = tag->BinNumber;
    // The page offset is saved before StoreTag, because a tag set free loses its offsets; 569 puts
    // the offset back.
    const ULONGLONG page = TagOffset(tag);
    LIST_ENTRY finished;
    InitializeListHead(&finished);
    LockBin(cache, bin);
    if (LoadMustRepeat(cache, loader)) {
        UnlockBin(cache, bin);
        ReloadPage(cache, loader, PartialReadCompletion);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    // The reader's bytes come from the disk image before any waiting writes are merged into the
    // page.
    std::memcpy(loader->RunBuffer, loader->Buffer + loader->RunBufferOffset, loader->RunLength);
    // The answer is the number of waiting pieces merged into the own buffer. With none, the page
    // is the disk's own data and is stored clean.
    const ULONG merged = DrainWaiters(cache, tag, loader->Buffer, &finished);
    BOOLEAN mustWrite = FALSE;
    NTSTATUS stored;
    if (merged == 0) {
        stored = StoreTag(cache, IRP_MJ_READ, loader->Buffer, tag, loader->Policy);
    } else {
        const UCHAR policy = loader->Policy;
        const UCHAR storePolicy =
            (policy & PolicyLoadOnPartialRead) != 0 && (policy & PolicyPassThrough) == 0 ? PolicyWriteBack : PolicyPassThrough;
        stored = StoreTag(cache, IRP_MJ_WRITE, loader->Buffer, tag, storePolicy);
        if (stored != STATUS_SUCCESS) {
            // If the merged page was not kept, the tag gets its offset back and is made busy while
            // WriteMergedPage sends the image to the disk.
            SetTagOffset(tag, page);
            SetTagState(cache, tag, EvBusy);
            mustWrite = TRUE;
        }
    }
    if (stored == STATUS_SUCCESS) {
        StatBytes(&ZynStatistics.ReadInsertBytes, ENGINE_PAGE_SIZE);
        StatBytes(&ZynStatistics.ReadPartialInsertBytes, ENGINE_PAGE_SIZE);
    }
    UnlockBin(cache, bin);
    FinishWaiters(cache, &finished);
    if (mustWrite) {
        WriteMergedPage(cache, loader);
    } else {
        // This is the loader's own count. The request completes here only if no other piece still
        // holds one.
        DropPending(cache, loader->PendingCount, loader->Incoming);
        PutIrpContext(cache->Irps, loader);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS PartialWriteCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID argument)
{
    UNREFERENCED_PARAMETER(device);
    IrpContext* loader = static_cast<IrpContext*>(argument);
    if (loader == nullptr) {
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    BlockCache* cache = loader->Cache;
    if (!NT_SUCCESS(irp->IoStatus.Status)) {
        LoadFailed(cache, loader, irp->IoStatus.Status);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    CacheTag* tag = loader->LoadTag;
    const ULONG bin = tag->BinNumber;
    const ULONGLONG page = TagOffset(tag);
    LIST_ENTRY finished;
    InitializeListHead(&finished);
    LockBin(cache, bin);
    if (LoadMustRepeat(cache, loader)) {
        UnlockBin(cache, bin);
        ReloadPage(cache, loader, PartialWriteCompletion);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    // The direction is the reverse of the read path: the incoming bytes overwrite their part of
    // the loaded disk page before the waiters are merged.
    std::memcpy(loader->Buffer + loader->RunBufferOffset, loader->RunBuffer, loader->RunLength);
    DrainWaiters(cache, tag, loader->Buffer, &finished);
    const UCHAR policy = loader->Policy;
    const UCHAR storePolicy =
        (policy & PolicyMergeOnPartialWrite) != 0 && (policy & PolicyPassThrough) == 0 ? PolicyWriteBack : PolicyPassThrough;
    const NTSTATUS stored = StoreTag(cache, IRP_MJ_WRITE, loader->Buffer, tag, storePolicy);
    // An answer below zero, such as STATUS_NO_MEMORY, means the cache does not hold the page. The
    // tag, with its offset back, stays busy while the merged page is written to the disk.
    if (stored < 0) {
        SetTagOffset(tag, page);
        SetTagState(cache, tag, EvBusy);
        UnlockBin(cache, bin);
        FinishWaiters(cache, &finished);
        WriteMergedPage(cache, loader);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    StatBytes(&ZynStatistics.WriteInsertBytes, ENGINE_PAGE_SIZE);
    StatBytes(&ZynStatistics.WritePartialInsertBytes, ENGINE_PAGE_SIZE);
    UnlockBin(cache, bin);
    FinishWaiters(cache, &finished);
    DropPending(cache, loader->PendingCount, loader->Incoming);
    PutIrpContext(cache->Irps, loader);
    return STATUS_MORE_PROCESSING_REQUIRED;
}
