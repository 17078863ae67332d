// The write side: writes into cached pages, and merged pages that must reach the disk whole.
#include <cstring>

#include "engine/engine.h"
#include "engine/stats.h"
#include "frame/globals.h"
#include "memory/codec.h"

namespace {

// Makes context a one-page write of its own buffer at the page of its tag.
VOID MakePageWrite(IrpContext* context, CacheTag* tag, ULONGLONG page)
{
    context->MajorFunction = IRP_MJ_WRITE;
    context->LoadTag = tag;
    context->RunLength = 0;
    SetRun(context, ENGINE_PAGE_SIZE, 0, context->Buffer, page);
}

}  // namespace

NTSTATUS WriteHit(BlockCache* cache, IrpContext* current, PUCHAR data, ULONG length, ULONG within, CacheTag* tag,
                  UCHAR policy, IrpContext** send)
{
    const UCHAR oldState = tag->State;
    const ULONGLONG page = TagOffset(tag);
    if (oldState == TagBusy) {
        // Merged into the page, in arrival order, when the I/O in flight completes.
        const NTSTATUS status = QueueWaiter(cache, current, IRP_MJ_WRITE, data, length, within, tag, policy);
        if (status == STATUS_SUCCESS) {
            BumpUse(tag);
        }
        return status;
    }

    // A dirty page holds acknowledged data the disk lacks: if the new image cannot be stored it
    // must be written, so the context that carries it is taken before anything changes.
    IrpContext* carrier = nullptr;
    if (oldState == TagDirty) {
        carrier = NewIrpContext(cache, nullptr, current->Disk, nullptr, 0, TRUE);
        if (carrier == nullptr) {
            return PIECE_RETRY;
        }
    }
    const UCHAR* image = data;
    if (length != ENGINE_PAGE_SIZE) {
        if (LoadTagPage(cache, tag, current->Buffer) != STATUS_SUCCESS) {
            if (carrier != nullptr) {
                PutIrpContext(cache->Irps, carrier);
            }
            if (oldState == TagClean) {
                // The disk holds the rest of the page: it is dropped and the piece goes there.
                SetTagState(cache, tag, EvFree);
                return NOT_SERVED;
            }
            // The rest of the page is lost: the piece is not merged into it and the request fails.
            FailIncoming(current, STATUS_DATA_ERROR);
            return STATUS_SUCCESS;
        }
        std::memcpy(current->Buffer + within, data, length);
        image = current->Buffer;
    }
    BumpUse(tag);

    BlockChain previous = tag->Chain;
    UCHAR kind = 0;
    const NTSTATUS stored = StorePage(cache->Codec, cache->Pool, image, policy, &tag->Chain, &kind);
    if (stored != STATUS_SUCCESS) {
        if (stored == STORE_NOT_READY) {
            tag->Chain = previous;
        }
        StatBytes(&ZynStatistics.WriteMissBytes, length);
        SetTagState(cache, tag, EvFree);
        if (carrier == nullptr) {
            // The page was clean: the disk holds the rest of it, the piece goes there.
            return NOT_SERVED;
        }
        // The page stays busy, without a chain, until its image is on the disk or stored.
        SetTagOffset(tag, page);
        SetTagState(cache, tag, EvBusy);
        std::memcpy(carrier->Buffer, image, ENGINE_PAGE_SIZE);
        MakePageWrite(carrier, tag, page);
        carrier->Kind = ContextBackground;
        InterlockedIncrement(&cache->OutstandingFlushIrps);
        *send = carrier;
        return STATUS_SUCCESS;
    }
    PutIrpContext(cache->Irps, carrier);
    tag->StorageKind = kind;
    StatBytes(&ZynStatistics.WriteReplaceBytes, length);
    if ((policy & PolicyWriteBack) != 0) {
        SetTagState(cache, tag, EvDirty);
        return STATUS_SUCCESS;
    }
    if (oldState == TagDirty) {
        // Still newer than the disk in its other bytes: it stays dirty. A whole page also goes
        // to the disk now, as the request's mode asks.
        SetTagState(cache, tag, EvDirty);
        return length == ENGINE_PAGE_SIZE ? NOT_SERVED : STATUS_SUCCESS;
    }
    SetTagState(cache, tag, EvClean);
    return NOT_SERVED;
}

VOID WriteMergedPage(BlockCache* cache, IrpContext* context)
{
    CacheTag* tag = context->LoadTag;
    MakePageWrite(context, tag, context->RunDiskOffset & ~static_cast<ULONGLONG>(ENGINE_PAGE_SIZE - 1));
    // The write takes its own count of the request; the one the context held is dropped after.
    volatile LONG* pending = context->PendingCount;
    PIRP incoming = context->Incoming;
    IssueBlockWrite(cache, context, MergedWriteCompletion);
    DropPending(cache, pending, incoming);
}

NTSTATUS MergedWriteCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID argument)
{
    UNREFERENCED_PARAMETER(device);
    IrpContext* context = static_cast<IrpContext*>(argument);
    if (context == nullptr) {
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    BlockCache* cache = context->Cache;
    volatile LONG* pending = context->PendingCount;
    PIRP incoming = context->Incoming;
    if (!NT_SUCCESS(irp->IoStatus.Status)) {
        // The request fails, but the image may carry writes already acknowledged to others: it
        // is kept as background work (stored dirty, or parked and retried).
        FailIncoming(context, irp->IoStatus.Status);
        context->PendingCount = nullptr;
        context->Incoming = nullptr;
        context->Kind = ContextBackground;
        BackgroundWriteFailed(cache, context);
        DropPending(cache, pending, incoming);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    CacheTag* tag = context->LoadTag;
    const ULONG bin = tag->BinNumber;
    const ULONGLONG page = context->RunDiskOffset;
    LIST_ENTRY finished;
    InitializeListHead(&finished);
    LockBin(cache, bin);
    const ULONG merged = DrainWaiters(cache, tag, context->Buffer, &finished);
    BOOLEAN rewrite = FALSE;
    if (merged == 0) {
        SetTagState(cache, tag, EvFree);
    } else if (StoreTag(cache, IRP_MJ_WRITE, context->Buffer, tag, PolicyWriteBack) != STATUS_SUCCESS) {
        SetTagOffset(tag, page);
        SetTagState(cache, tag, EvBusy);
        rewrite = TRUE;
    }
    UnlockBin(cache, bin);
    FinishWaiters(cache, &finished);
    if (rewrite) {
        WriteMergedPage(cache, context);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    DropPending(cache, pending, incoming);
    PutIrpContext(cache->Irps, context);
    return STATUS_MORE_PROCESSING_REQUIRED;
}
