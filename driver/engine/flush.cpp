// Flush passes and request-driven flushes; suspend, resume and start of the engine.
#include "engine/engine.h"
#include "engine/stats.h"
#include "frame/events.h"
#include "frame/globals.h"

namespace {

// Bound on OutstandingFlushIrps that the sweeps throttle against: after each bin, FlushAll and
// FlushFile wait while more than 512 writes are in flight, and FlushDisk while 512 or more are.
inline constexpr LONG FLUSH_WRITES_LIMIT = 512;
// Rounds of teardown's write-back in which the disk failed writes, before it gives up.
inline constexpr ULONG PURGE_FAILED_ROUNDS = 3;

// The negative value makes the delay relative, in 100 ns units: 100 units is 10 µs, 10000 is 1 ms
// and 50 * 10000 is 50 ms.
VOID Sleep100Ns(LONGLONG units)
{
    LARGE_INTEGER delay;
    delay.QuadPart = -units;
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
}

// A slot emptied in the disk table means the page can no longer be written, so callers free such a
// tag even when it is dirty.
BOOLEAN DiskGone(BlockCache* cache, const CacheTag* tag) { return cache->Disks[tag->DiskIndex] == nullptr; }

// What a sweep does with each tag of a bin.
enum class SweepMode { All, Disk, File, Purge };

// One result is shared by every bin of a table sweep; SweepUntilDone sweeps again while Retries is
// not zero.
struct SweepResult {
    ULONG Retries;  // tags that could not be handled now
    ULONG Busy;     // busy tags seen
};

// Handles the tags of one bin under its lock and sends the write-backs after unlocking.
VOID SweepBin(BlockCache* cache, ULONG bin, SweepMode mode, ULONG diskIndex, ULONG_PTR fileContext, SweepResult* result)
{
    // A tag gives at most one write-back, so TAGS_PER_BIN entries are enough; the contexts are
    // collected under the bin lock and only sent after UnlockBin.
    IrpContext* writes[TAGS_PER_BIN] = {};
    ULONG count = 0;
    LockBin(cache, bin);
    for (CacheTag& tag : cache->HashTable[bin].Tags) {
        if (tag.State == TagFree) {
            continue;
        }
        if (mode == SweepMode::Disk && tag.DiskIndex != diskIndex) {
            continue;
        }
        // File sweeps only take dirty tags of that stream, so busy and clean tags never reach the
        // counts below for them.
        if (mode == SweepMode::File && (tag.State != TagDirty || tag.FileContext != fileContext)) {
            continue;
        }
        // Busy tags count as retries only when purging; the other modes pass them over, and
        // FlushDisk waits for in-flight writes afterwards instead.
        if (tag.State == TagBusy) {
            result->Busy++;
            if (mode == SweepMode::Purge) {
                result->Retries++;
            }
            continue;
        }
        // Clean pages are freed only by Disk and Purge sweeps; All and File sweeps keep them
        // cached.
        if (tag.State == TagClean) {
            if (mode == SweepMode::Disk || mode == SweepMode::Purge) {
                SetTagState(cache, &tag, EvFree);
            }
            continue;
        }
        if (DiskGone(cache, &tag)) {
            SetTagState(cache, &tag, EvFree);
            continue;
        }
        // A null answer (no context, or the page must wait) counts as a retry, so the whole table
        // is swept again.
        IrpContext* write = WriteBackTag(cache, &tag);
        if (write == nullptr) {
            result->Retries++;
        } else {
            writes[count++] = write;
        }
    }
    UnlockBin(cache, bin);
    // The sweeps that free clean pages, Disk and Purge, send with FlushDropCompletion; All and
    // File use FlushWriteCompletion.
    const BOOLEAN drop = mode == SweepMode::Disk || mode == SweepMode::Purge;
    for (ULONG i = 0; i < count; i++) {
        SendWriteBack(cache, writes[i], drop ? FlushDropCompletion : FlushWriteCompletion);
    }
}

// Sweeps the whole table until a sweep counts no retry.
VOID SweepUntilDone(BlockCache* cache, SweepMode mode, ULONG diskIndex, ULONG_PTR fileContext, LONG limit,
                    BOOLEAN limitInclusive)
{
    // Each round visits every bin and, after each, waits in 10 µs steps for the flush writes to
    // drop under the limit; the loop ends after a round with no retry, otherwise it sleeps 1 ms
    // and starts again from bin 0.
    for (;;) {
        SweepResult result{};
        for (ULONG bin = 0; bin < cache->HashSize; bin++) {
            SweepBin(cache, bin, mode, diskIndex, fileContext, &result);
            for (;;) {
                const LONG outstanding = ReadNoFence(&cache->OutstandingFlushIrps);
                if (limitInclusive ? outstanding < limit : outstanding <= limit) {
                    break;
                }
                Sleep100Ns(100);
            }
        }
        if (result.Retries == 0) {
            return;
        }
        Sleep100Ns(10000);
    }
}

// Polls every 10 µs until every flush write in flight, of any disk, has completed.
VOID WaitForBackgroundWrites(BlockCache* cache)
{
    while (ReadNoFence(&cache->OutstandingFlushIrps) != 0) {
        Sleep100Ns(100);
    }
}

// True when a page of the disk is newer than the disk (dirty) or has disk I/O pending (busy: a
// write in flight, or a parked page waiting for another try).
BOOLEAN DiskHoldsUnwritten(BlockCache* cache, ULONG diskIndex)
{
    // Stops at the first match; each bin is locked only while it is scanned, so the answer
    // reflects each bin at the moment it was looked at.
    BOOLEAN found = FALSE;
    for (ULONG bin = 0; bin < cache->HashSize && !found; bin++) {
        LockBin(cache, bin);
        for (const CacheTag& tag : cache->HashTable[bin].Tags) {
            if ((tag.State == TagDirty || tag.State == TagBusy) && tag.DiskIndex == diskIndex) {
                found = TRUE;
                break;
            }
        }
        UnlockBin(cache, bin);
    }
    return found;
}

}  // namespace

// Runs only when averageDirty, FlushQuota and dirtyTags are all positive, yet counts the pass
// either way. The mask words are walked from FlushCursor modulo MaskWords with wrap-around: with 4
// words and a cursor of 6 the order is 2, 3, 0, 1; word w covers bins w*32 to w*32+31, capped at
// HashSize.
VOID FlushPass(BlockCache* cache, LONG dirtyTags, LONG averageDirty)
{
    if (averageDirty > 0 && ReadNoFence(&cache->FlushQuota) > 0 && dirtyTags > 0) {
        const ULONG start = cache->FlushCursor % cache->MaskWords;
        for (ULONG i = 0; i < cache->MaskWords; i++) {
            const ULONG word = (start + i) % cache->MaskWords;
            if (ReadNoFence(&cache->CBinBitMask[word]) == 0) {
                continue;
            }
            for (ULONG bin = word * 32; bin < word * 32 + 32 && bin < cache->HashSize; bin++) {
                // Only the state and key of each slot are copied under the lock; the work is done
                // after unlocking because FlushBlock runs at PASSIVE_LEVEL and may sleep, and it
                // is handed the key rather than the slot because the slot may change meanwhile.
                struct Noted {
                    UCHAR State;
                    ULONG Low, High;
                    USHORT Disk;
                } noted[TAGS_PER_BIN];
                LockBin(cache, bin);
                for (ULONG slot = 0; slot < TAGS_PER_BIN; slot++) {
                    const CacheTag& tag = cache->HashTable[bin].Tags[slot];
                    noted[slot] = {tag.State, tag.OffsetLow, tag.OffsetHigh, tag.DiskIndex};
                }
                UnlockBin(cache, bin);
                for (const Noted& tag : noted) {
                    if (tag.State != TagDirty) {
                        continue;
                    }
                    // The bin is locked again and the page looked up by its key, and it is freed
                    // only if it is still dirty, because it may have changed since the snapshot.
                    if (cache->Disks[tag.Disk] == nullptr) {
                        LockBin(cache, bin);
                        CacheTag* current = LookupTag(cache, tag.Low, tag.High, tag.Disk);
                        if (current != nullptr && current->State == TagDirty) {
                            SetTagState(cache, current, EvFree);
                        }
                        UnlockBin(cache, bin);
                    } else {
                        FlushBlock(cache, tag.Low, tag.High, tag.Disk);
                    }
                }
            }
        }
        cache->FlushCursor = start;
    }
    InterlockedIncrement(&cache->FlushPassCount);
}

VOID FlushAll(BlockCache* cache)
{
    SweepUntilDone(cache, SweepMode::All, 0, 0, FLUSH_WRITES_LIMIT, FALSE);
}

VOID FlushDisk(BlockCache* cache, DiskRecord* disk)
{
    // Tags store the disk index as a USHORT, hence the low 16 bits; the wait afterwards covers
    // every flush write in flight, not only this disk's.
    SweepUntilDone(cache, SweepMode::Disk, disk->DiskIndex & 0xFFFF, 0, FLUSH_WRITES_LIMIT, TRUE);
    WaitForBackgroundWrites(cache);
}

VOID FlushFile(BlockCache* cache, ULONG_PTR fileContext)
{
    SweepUntilDone(cache, SweepMode::File, 0, fileContext, FLUSH_WRITES_LIMIT, FALSE);
    // Returns once no more than 5120 writes remain in flight, so the stream's write-backs may
    // still be running.
    while (ReadNoFence(&cache->OutstandingFlushIrps) > 5120) {
        Sleep100Ns(100);
    }
}

VOID FlushAndPurgeAll(BlockCache* cache)
{
    // Counts rounds in which WriteFailures changed; they need not be consecutive.
    ULONG failedRounds = 0;
    for (;;) {
        // Each round retries parked pages, purge-sweeps every bin and waits for all writes; it
        // ends when nothing was retried and no dirty tag or parked page is left anywhere.
        const LONG failuresBefore = ReadNoFence(&cache->WriteFailures);
        SweepResult result{};
        ServiceParkedPages(cache, FALSE);
        for (ULONG bin = 0; bin < cache->HashSize; bin++) {
            SweepBin(cache, bin, SweepMode::Purge, 0, 0, &result);
            while (ReadNoFence(&cache->OutstandingFlushIrps) > FLUSH_WRITES_LIMIT) {
                Sleep100Ns(100);
            }
        }
        WaitForBackgroundWrites(cache);
        if (result.Retries == 0 && ReadNoFence(&ZynStatistics.DirtyTags) == 0 && ReadNoFence(&cache->ParkedPages) == 0) {
            break;
        }
        if (ReadNoFence(&cache->WriteFailures) != failuresBefore && ++failedRounds >= PURGE_FAILED_ROUNDS) {
            // The disk keeps failing: what it would not take is lost. Say so.
            const LONG lostBefore = ReadNoFence(&cache->LostPages);
            ServiceParkedPages(cache, TRUE);
            for (ULONG bin = 0; bin < cache->HashSize; bin++) {
                LockBin(cache, bin);
                for (CacheTag& tag : cache->HashTable[bin].Tags) {
                    if (tag.State == TagDirty) {
                        SetTagState(cache, &tag, EvFree);
                        InterlockedIncrement(&cache->LostPages);
                    }
                }
                UnlockBin(cache, bin);
            }
            // lostBefore was read before the give-up ServiceParkedPages, so any LostPages counted
            // during that call is included with the dirty tags freed here.
            const LONG lost = ReadNoFence(&cache->LostPages) - lostBefore;
            ReportEvent(ZYN_MSG_SYSTEM_ERROR, static_cast<ULONG>(lost), "Write-back failed: %ld pages lost", static_cast<long>(lost));
            break;
        }
        if (result.Retries != 0) {
            Sleep100Ns(10000);
        }
    }
    // Once the loop ends, every tag still clean is freed as well.
    for (ULONG bin = 0; bin < cache->HashSize; bin++) {
        LockBin(cache, bin);
        for (CacheTag& tag : cache->HashTable[bin].Tags) {
            if (tag.State == TagClean) {
                SetTagState(cache, &tag, EvFree);
            }
        }
        UnlockBin(cache, bin);
    }
}

UCHAR EngineSuspend(BlockCache* cache)
{
    // The routine pointer is read once, so the null check and the call use the same value;
    // control(0, 0) stops the disk filter handing requests before caching is turned off.
    FilterControlRoutine control = ZynDiskFilterControl;
    if (control != nullptr) {
        control(0, 0);
    }
    Sleep100Ns(50 * 10000);
    const UCHAR previous = cache->CachingEnabled;
    cache->CachingEnabled = 0;
    return previous;
}

VOID EngineResume(BlockCache* cache, UCHAR previous)
{
    // Caching is restored before the disk filter hands requests again, the reverse of
    // EngineSuspend.
    cache->CachingEnabled = previous;
    FilterControlRoutine control = ZynDiskFilterControl;
    if (control != nullptr) {
        control(0, 1);
    }
}

VOID EngineStart(BlockCache* cache)
{
    // After 500 ms the disk filter is stopped and OutstandingIoIrps drained to zero before caching
    // is turned on; without the control routine there is no drain.
    Sleep100Ns(500 * 10000);
    FilterControlRoutine control = ZynDiskFilterControl;
    if (control != nullptr) {
        control(0, 0);
        while (ReadNoFence(&cache->OutstandingIoIrps) != 0) {
            Sleep100Ns(100);
        }
    }
    cache->CachingEnabled = 1;
    if (control != nullptr) {
        control(0, 1);
    }
}

NTSTATUS FlushDeviceEntry(PDEVICE_OBJECT device)
{
    BlockCache* cache = ZynBlockCache;
    // Works only while ZynEngineState is 2, and keeps the engine suspended through the whole flush
    // so the disk filter hands no requests meanwhile.
    if (ReadNoFence(&ZynEngineState) != 2 || cache == nullptr) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    NTSTATUS status = STATUS_SUCCESS;
    const LONG failuresBefore = ReadNoFence(&cache->WriteFailures);
    const UCHAR previous = EngineSuspend(cache);
    // Pages whose write-back failed before and that wait parked go out again with the rest.
    ServiceParkedPages(cache, FALSE);
    // Disks are matched by the top of their attached stack; each reference taken with
    // IoGetAttachedDeviceReference is released with ObDereferenceObject.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(device);
    for (ULONG index = 0; index < DiskTableSize; index++) {
        DiskRecord* disk = cache->Disks[index];
        if (disk == nullptr || disk->TargetDevice == nullptr) {
            continue;
        }
        PDEVICE_OBJECT diskTop = IoGetAttachedDeviceReference(disk->TargetDevice);
        if (diskTop == top) {
            FlushDisk(cache, disk);
            // A write-back the disk failed leaves its page dirty or parked for a later try: what
            // the caller wants durable is not all on the disk, and the flush must not say it is.
            // A parked page another thread has taken for its next try counts too: it is not on
            // the disk yet.
            if ((ReadNoFence(&cache->WriteFailures) != failuresBefore || ReadNoFence(&cache->ParkedPages) != 0) &&
                DiskHoldsUnwritten(cache, disk->DiskIndex & 0xFFFF)) {
                status = STATUS_IO_DEVICE_ERROR;
            }
        }
        ObDereferenceObject(diskTop);
    }
    ObDereferenceObject(top);
    EngineResume(cache, previous);
    return status;
}
