// The request road: DispatchRequest cuts a request into page pieces, BlockIo decides each piece.
#include <cstring>

#include "engine/engine.h"
#include "engine/stats.h"
#include "frame/globals.h"

namespace {

// Up to 11 mapping attempts, with a 1 ms sleep between them, each sleep counted in the statistics.
inline constexpr ULONG MAP_RETRIES = 10;

VOID SleepMs(LONG ms)
{
    LARGE_INTEGER delay;
    // A negative value is a relative wait in 100 ns units: 1 ms is -10000.
    delay.QuadPart = -static_cast<LONGLONG>(ms) * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
}

// The system address of the request's data, mapping its MDL when needed; null when it cannot.
PUCHAR MapRequestBuffer(PIRP request)
{
    PMDL mdl = request->MdlAddress;
    if (mdl == nullptr) {
        return nullptr;
    }
    // An MDL already mapped, or describing nonpaged pool, has a usable system address and is not
    // mapped again.
    if ((mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) != 0 && mdl->MappedSystemVa != nullptr) {
        return static_cast<PUCHAR>(mdl->MappedSystemVa);
    }
    for (ULONG attempt = 0;; attempt++) {
        // With the bug-check flag FALSE the call returns null on failure, which the retry loop
        // depends on.
        PVOID va = MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, FALSE, HighPagePriority);
        if (va != nullptr) {
            return static_cast<PUCHAR>(va);
        }
        if (attempt == MAP_RETRIES) {
            return nullptr;
        }
        InterlockedIncrement(reinterpret_cast<volatile LONG*>(&ZynStatistics.WaitOnMMGetSystemAddressDelay));
        SleepMs(1);
    }
}

// A context for the next piece of a request; waits (it runs at PASSIVE_LEVEL) until one comes
// back from the disk requests in flight. Only the first one waits in the throttle: a request
// already counted must not wait for the count it holds itself.
IrpContext* TakeContext(BlockCache* cache, PIRP request, DiskRecord* disk, volatile LONG* pending, UCHAR policy,
                        UCHAR majorFunction, BOOLEAN first)
{
    // The snapshot is taken as the context is handed out, before any of its pieces are decided, so
    // DiskDataCurrent later rejects disk data for its run if a write to the same bins began
    // meanwhile.
    for (;;) {
        IrpContext* context = first ? NewIrpContext(cache, request, disk, pending, policy, TRUE)
                                    : NewIrpContextUnthrottled(cache, request, disk, pending, policy, TRUE);
        if (context != nullptr) {
            context->MajorFunction = majorFunction;
            context->Snapshot = WriteSeqSnapshot(cache);
            return context;
        }
        SleepMs(1);
    }
}

// Sends the context's run; when it cannot be sent the request fails and the context ends.
VOID SendRun(BlockCache* cache, IrpContext* context)
{
    // STATUS_PENDING means the run is on its way and its completion now owns the context.
    const NTSTATUS status = IssueRun(cache, context, context->MajorFunction, RunCompletion);
    if (status == STATUS_PENDING) {
        return;
    }
    FailIncoming(context, status);
    // A failed write run never reaches the disk, so the in-flight counts BlockIo added for its
    // pieces are taken back; left raised, DiskDataCurrent would refuse those bins for good.
    if (context->MajorFunction == IRP_MJ_WRITE) {
        NoteWritesFinished(cache, context->RunDiskOffset, context->RunLength);
    }
    // Read out before PutIrpContext hands the context back to the list, where it may be taken
    // again.
    CacheTag* leading = context->LeadingReservedTag;
    CacheTag* trailing = context->TrailingReservedTag;
    PutIrpContext(cache->Irps, context);
    if (leading != nullptr) {
        ReleaseReservedTag(cache, leading);
    }
    if (trailing != nullptr) {
        ReleaseReservedTag(cache, trailing);
    }
}

// The read branches of BlockIo for a page with no tag; bin lock held.
NTSTATUS ReadMiss(BlockCache* cache, IrpContext* current, PUCHAR data, ULONGLONG page, ULONG within, ULONG length,
                  UCHAR policy, IrpContext** loader)
{
    // While caching is off, misses go to the disk and nothing is entered.
    if (!cache->CachingEnabled) {
        return NOT_SERVED;
    }
    StatBytes(&ZynStatistics.ReadMissBytes, length);
    // Whole-page reads go to the disk untagged, as do pages reaching past the disk end, which
    // cannot be loaded whole.
    if (page + ENGINE_PAGE_SIZE > current->Disk->DiskLength || length == ENGINE_PAGE_SIZE) {
        return NOT_SERVED;
    }
    CacheTag* tag = AllocTag(cache, static_cast<ULONG>(page), static_cast<ULONG>(page >> 32), current->DiskIndex,
                             current->Incoming);
    if (tag == nullptr) {
        return NOT_SERVED;
    }
    // A loader reads the whole page into its own buffer, and success takes the piece out of the
    // run; without one the tag is reserved and the piece joins the run.
    if ((policy & PolicyPassThrough) == 0 && (policy & PolicyLoadOnPartialRead) != 0) {
        *loader = PrepareLoader(cache, current, IRP_MJ_READ, data, length, within, tag, policy);
        if (*loader != nullptr) {
            return STATUS_SUCCESS;
        }
    }
    ReserveTag(current, tag, page, within);
    return NOT_SERVED;
}

// The write branches of BlockIo for a page with no tag; bin lock held.
NTSTATUS WriteMiss(BlockCache* cache, IrpContext* current, PUCHAR data, ULONGLONG page, ULONG within, ULONG length,
                   UCHAR policy, IrpContext** loader)
{
    if (!cache->CachingEnabled) {
        return NOT_SERVED;
    }
    const ULONG low = static_cast<ULONG>(page);
    const ULONG high = static_cast<ULONG>(page >> 32);
    // A whole page needs no disk data and is stored at once when policy allows. StoreTag's 0 means
    // the cache absorbed it; STORE_ALSO_TO_DISK and no-memory are negative, so the piece still
    // joins the run.
    if (length == ENGINE_PAGE_SIZE) {
        if ((policy & PolicyEnterWriteMiss) == 0 || (policy & PolicyPassThrough) != 0) {
            return NOT_SERVED;
        }
        CacheTag* tag = AllocTag(cache, low, high, current->DiskIndex, current->Incoming);
        if (tag == nullptr) {
            return NOT_SERVED;
        }
        const NTSTATUS status = StoreTag(cache, IRP_MJ_WRITE, data, tag, policy);
        StatBytes(status >= 0 ? &ZynStatistics.WriteInsertBytes : &ZynStatistics.WriteMissBytes, ENGINE_PAGE_SIZE);
        return status;
    }
    // A partial write needs the rest of the page, so a page past the disk end goes straight to the
    // disk.
    if (page + ENGINE_PAGE_SIZE > current->Disk->DiskLength) {
        return NOT_SERVED;
    }
    CacheTag* tag = AllocTag(cache, low, high, current->DiskIndex, current->Incoming);
    if (tag == nullptr) {
        return NOT_SERVED;
    }
    // The loader fetches the whole page so the written bytes can be merged into it before storing.
    if ((policy & PolicyPassThrough) == 0 && (policy & PolicyMergeOnPartialWrite) != 0) {
        *loader = PrepareLoader(cache, current, IRP_MJ_WRITE, data, length, within, tag, policy);
        if (*loader != nullptr) {
            return STATUS_SUCCESS;
        }
    }
    ReserveTag(current, tag, page, within);
    return NOT_SERVED;
}

}  // namespace

NTSTATUS BlockIo(BlockCache* cache, IrpContext* current, PUCHAR data, ULONGLONG offset, ULONG length, UCHAR majorFunction,
                 UCHAR policy)
{
    // Example: offset 0x12345 gives page 0x12000 and within 0x345; the bin comes from the page's
    // low word only.
    const ULONGLONG page = offset & ~static_cast<ULONGLONG>(ENGINE_PAGE_SIZE - 1);
    const ULONG within = static_cast<ULONG>(offset - page);
    const ULONG bin = BinIndex(cache, static_cast<ULONG>(page));
    IrpContext* loader = nullptr;
    IrpContext* rewrite = nullptr;
    NTSTATUS status = NOT_SERVED;

    LockBin(cache, bin);
    // On a bypassed disk status stays NOT_SERVED, so every piece joins the run.
    if ((current->Disk->BypassBits & DiskBypassMask) == 0 &&
        (majorFunction == IRP_MJ_READ || majorFunction == IRP_MJ_WRITE)) {
        CacheTag* tag = LookupTag(cache, static_cast<ULONG>(page), static_cast<ULONG>(page >> 32), current->DiskIndex);
        if (majorFunction == IRP_MJ_READ) {
            if (tag != nullptr) {
                status = ReadHit(cache, current, data, length, within, tag, policy);
                if (status == STATUS_SUCCESS) {
                    StatBytes(&ZynStatistics.ReadHitBytes, length);
                }
            } else {
                status = ReadMiss(cache, current, data, page, within, length, policy, &loader);
            }
        } else if (tag != nullptr) {
            status = WriteHit(cache, current, data, length, within, tag, policy, &rewrite);
        } else {
            status = WriteMiss(cache, current, data, page, within, length, policy, &loader);
        }
    }
    // Recorded under the bin lock, so a reader of the same bins sees it before deciding on disk
    // data. A negative status means the piece goes to disk and counts as in flight. PIECE_RETRY is
    // skipped because that piece will come through again.
    if (majorFunction == IRP_MJ_WRITE && status != PIECE_RETRY) {
        NoteWriteBegun(cache, bin, status < 0 ? TRUE : FALSE);
    }
    UnlockBin(cache, bin);

    // Sent only after unlocking: their completions take the bin lock and may run before the send
    // returns.
    if (loader != nullptr) {
        IssueLoader(cache, loader);
    }
    if (rewrite != nullptr) {
        SendWriteBack(cache, rewrite, BackgroundRewriteCompletion);
    }
    return status;
}

// Splits a read or write at page boundaries and feeds each piece to BlockIo, gathering consecutive
// unserved pieces in one context's run that reaches the disk as one request. Once the request is
// counted it always answers STATUS_PENDING; the earlier returns leave the request to the caller
// untouched.
NTSTATUS DispatchRequest(BlockCache* cache, PIRP request, DiskRecord* disk, UCHAR policy)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(request);
    const UCHAR majorFunction = stack->MajorFunction;
    // Read and Write parameters share one layout, so the Read fields serve writes too.
    const ULONG length = stack->Parameters.Read.Length;
    const ULONGLONG offset = static_cast<ULONGLONG>(stack->Parameters.Read.ByteOffset.QuadPart);
    if (majorFunction != IRP_MJ_READ && majorFunction != IRP_MJ_WRITE) {
        // Only reads and writes are the engine's; the caller keeps anything else.
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    volatile LONG* pending = PendingCountOf(request);
    // Starts at 1 as the dispatch loop's own hold, given back by DropPending after every piece has
    // been handed on.
    InterlockedExchange(pending, 1);

    PUCHAR buffer = nullptr;
    if (length != 0) {
        buffer = MapRequestBuffer(request);
        // This failure comes before the request is counted or marked pending, so nothing needs
        // undoing.
        if (buffer == nullptr) {
            return STATUS_BUFFER_NOT_MAPPED;
        }
    }
    // The first context is taken before the request counts as outstanding (the throttle waits
    // for others' requests, never for this one).
    IrpContext* current = nullptr;
    if (length != 0) {
        current = TakeContext(cache, request, disk, pending, policy, majorFunction, TRUE);
    }
    InterlockedIncrement(&cache->OutstandingIoIrps);
    IoMarkIrpPending(request);
    request->IoStatus.Status = STATUS_SUCCESS;
    request->IoStatus.Information = length;
    if (length == 0) {
        DropPending(cache, pending, request);
        return STATUS_PENDING;
    }

    ULONG done = 0;
    while (done < length) {
        const ULONGLONG pieceOffset = offset + done;
        // Up to the next page boundary, capped at what is left. Example: offset 0x1E00, length
        // 0x3000 give pieces 0x200, 0x1000, 0x1000 and 0xE00.
        ULONG piece = ENGINE_PAGE_SIZE - static_cast<ULONG>(pieceOffset & (ENGINE_PAGE_SIZE - 1));
        if (piece > length - done) {
            piece = length - done;
        }
        if (current == nullptr) {
            current = TakeContext(cache, request, disk, pending, policy, majorFunction, FALSE);
        }
        const NTSTATUS status = BlockIo(cache, current, buffer + done, pieceOffset, piece, majorFunction, policy);
        if (status == PIECE_RETRY) {
            // No context for a waiter: let the run go (it may hold tags others wait for), then
            // try the piece again once contexts come back.
            if (current->RunLength != 0) {
                SendRun(cache, current);
                current = nullptr;
            }
            SleepMs(1);
            continue;
        }
        // A negative status extends the run. A served piece breaks the run's contiguity on the
        // disk, so a run before it is sent and the next piece takes a fresh context.
        if (status < 0) {
            SetRun(current, piece, done, buffer + done, pieceOffset);
        } else if (current->RunLength != 0) {
            SendRun(cache, current);
            current = nullptr;
        }
        done += piece;
    }
    // A context left with an empty run, as after a final served piece, goes back unsent.
    if (current != nullptr) {
        if (current->RunLength != 0) {
            SendRun(cache, current);
        } else {
            PutIrpContext(cache->Irps, current);
        }
    }
    DropPending(cache, pending, request);
    return STATUS_PENDING;
}
