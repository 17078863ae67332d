// The engine's request paths, write-back and workers.
//
// Entry: DispatchRequest (called by the filter entries with the request's PolicyByte). Every
// disk request the engine sends finishes in one of the completion routines below; each answers
// STATUS_MORE_PROCESSING_REQUIRED.
#pragma once

#include "engine/blockcache.h"
#include "engine/irplist.h"

struct Worker;

// ---------------------------------------------------------------------------------------------
// Requests (dispatch.cpp)
// ---------------------------------------------------------------------------------------------

// Splits a read or write into page pieces and serves each from the cache or the disk below
// under policy. STATUS_PENDING once accepted (possibly already completed); without completing
// it, STATUS_BUFFER_NOT_MAPPED when its buffer cannot be mapped and STATUS_INVALID_DEVICE_REQUEST
// for a request that is neither a read nor a write. PASSIVE_LEVEL or APC_LEVEL.
NTSTATUS DispatchRequest(BlockCache* cache, PIRP request, DiskRecord* disk, UCHAR policy);
// Serves one piece (at most one page): 0 when the cache took care of it, PIECE_RETRY when a
// context was needed and none could be had (nothing done), another negative value when the
// piece goes to the disk in the context's run.
NTSTATUS BlockIo(BlockCache* cache, IrpContext* current, PUCHAR data, ULONGLONG offset, ULONG length, UCHAR majorFunction,
                 UCHAR policy);

// ---------------------------------------------------------------------------------------------
// Read side (readpath.cpp, loads.cpp)
// ---------------------------------------------------------------------------------------------

// Serves a read piece from tag, or queues it behind the tag's load; caller holds the bin lock.
NTSTATUS ReadHit(BlockCache* cache, IrpContext* current, PUCHAR data, ULONG length, ULONG within, CacheTag* tag,
                 UCHAR policy);
// A read piece whose cached page is damaged: a clean page is dropped and the piece answered
// NOT_SERVED (read from the disk); a page newer than the disk fails the request with
// STATUS_DATA_ERROR. Caller holds the bin lock.
NTSTATUS DamagedPageRead(BlockCache* cache, IrpContext* current, CacheTag* tag);
// Hands the page image to tag's waiters in arrival order (reads copy out, writes merge in) and
// moves them to finished; answers the number of writes merged. Caller holds the bin lock.
ULONG DrainWaiters(BlockCache* cache, CacheTag* tag, PUCHAR image, PLIST_ENTRY finished);
// Fails tag's waiters with status, copying nothing, and moves them to finished; caller holds
// the bin lock.
VOID FailWaiters(CacheTag* tag, NTSTATUS status, PLIST_ENTRY finished);
// Finishes the pieces of drained or failed waiters (their requests may complete) and gives the
// contexts back. Called after the bin lock is released, so that no request completes, and no
// upper driver's completion runs, under an engine lock.
VOID FinishWaiters(BlockCache* cache, PLIST_ENTRY finished);
// Ends the reservation of tag: frees it, or makes its first waiter load the page.
VOID ReleaseReservedTag(BlockCache* cache, CacheTag* tag);
// Enters the whole pages of a finished read run; STATUS_UNSUCCESSFUL when nothing was to be done.
NTSTATUS InsertAfterRead(BlockCache* cache, IrpContext* run);
// Queues a piece of current's request as a waiter on busy tag; PIECE_RETRY without a context.
NTSTATUS QueueWaiter(BlockCache* cache, IrpContext* current, UCHAR majorFunction, PUCHAR data, ULONG length,
                     ULONG within, CacheTag* tag, UCHAR policy);
// Makes current's piece a loader of tag's whole page and answers it (the caller issues it after
// unlocking), or null when no context can be had. Caller holds the bin lock.
IrpContext* PrepareLoader(BlockCache* cache, IrpContext* current, UCHAR majorFunction, PUCHAR data, ULONG length,
                          ULONG within, CacheTag* tag, UCHAR policy);
// Keeps tag busy while current's run touches its page.
VOID ReserveTag(IrpContext* current, CacheTag* tag, ULONGLONG pageOffset, ULONG within);
// Sends a prepared loader; its completion merges and stores the page.
VOID IssueLoader(BlockCache* cache, IrpContext* loader);

IO_COMPLETION_ROUTINE RunCompletion;
IO_COMPLETION_ROUTINE PartialReadCompletion;
IO_COMPLETION_ROUTINE PartialWriteCompletion;
IO_COMPLETION_ROUTINE MergedWriteCompletion;

// A disk request made for an incoming request failed: the request and the page's waiters get
// status; the context is finished.
VOID LoadFailed(BlockCache* cache, IrpContext* context, NTSTATUS status);

// ---------------------------------------------------------------------------------------------
// Write side (writepath.cpp)
// ---------------------------------------------------------------------------------------------

// Applies a write piece to tag, or queues it while the tag is busy; caller holds the bin lock.
// *send receives a context to issue after unlocking (a rewrite of the merged page), if any.
NTSTATUS WriteHit(BlockCache* cache, IrpContext* current, PUCHAR data, ULONG length, ULONG within, CacheTag* tag,
                  UCHAR policy, IrpContext** send);
// Writes the merged page image held in context's own buffer as one page (context is reused);
// the tag stays busy until it completes.
VOID WriteMergedPage(BlockCache* cache, IrpContext* context);

// ---------------------------------------------------------------------------------------------
// Write-back (writeback.cpp)
// ---------------------------------------------------------------------------------------------

// Starts the write-back of dirty tag: answers the prepared context (to send with
// IssueBlockWrite after unlocking) or null when none could be had or the page must wait.
// Caller holds the bin lock.
IrpContext* WriteBackTag(BlockCache* cache, CacheTag* tag);
// Writes back one page if it is dirty, drops it if clean and used; sleeps while more than 512
// background writes are in flight. PASSIVE_LEVEL.
NTSTATUS FlushBlock(BlockCache* cache, ULONG offsetLow, ULONG offsetHigh, USHORT disk);
// Sends a prepared write-back with its completion.
VOID SendWriteBack(BlockCache* cache, IrpContext* context, PIO_COMPLETION_ROUTINE completion);
// Makes a context holding the page image of busy tag a background rewrite and sends it, or
// parks it for the flush worker when it must not be sent now. Caller does not hold the lock.
VOID WriteMergedPageBackground(BlockCache* cache, IrpContext* context);
// A background write of context's page image failed: the image stays in the cache (the page
// dirty again) or is parked; the page's waiters are served from it. Never drops the data.
VOID BackgroundWriteFailed(BlockCache* cache, IrpContext* context);
// Puts a context holding a page image on the park list and wakes the flush worker.
VOID ParkPage(BlockCache* cache, IrpContext* context);
// Tries every parked image again: stored into its tag, or written. Answers how many remain
// parked or were sent. PASSIVE_LEVEL.
ULONG ServiceParkedPages(BlockCache* cache, BOOLEAN giveUp);

IO_COMPLETION_ROUTINE FlushWriteCompletion;
IO_COMPLETION_ROUTINE FlushDropCompletion;
IO_COMPLETION_ROUTINE BackgroundRewriteCompletion;

// ---------------------------------------------------------------------------------------------
// Flushes and engine control (flush.cpp)
// ---------------------------------------------------------------------------------------------

// One flush pass: writes the dirty pages of bins whose mask word is set.
VOID FlushPass(BlockCache* cache, LONG dirtyTags, LONG averageDirty);
// Writes back every dirty page (returns once the writes are issued).
VOID FlushAll(BlockCache* cache);
// Writes back and drops every page of disk, waiting for the writes.
VOID FlushDisk(BlockCache* cache, DiskRecord* disk);
// Writes back every dirty page entered by requests of the stream fileContext.
VOID FlushFile(BlockCache* cache, ULONG_PTR fileContext);
// Teardown: writes back and drops every page; afterwards the cache holds no page.
VOID FlushAndPurgeAll(BlockCache* cache);
// Stops the disk filter handing requests, waits 50 ms and turns caching off; answers the
// previous CachingEnabled.
UCHAR EngineSuspend(BlockCache* cache);
// Restores CachingEnabled and lets the disk filter hand requests again.
VOID EngineResume(BlockCache* cache, UCHAR previous);
// Start-up: waits 500 ms, drains the disk filter's requests and turns caching on.
VOID EngineStart(BlockCache* cache);
// The per-device flush of either filter: flushes every disk whose target has device's stack top
// (parked pages are sent again first). STATUS_IO_DEVICE_ERROR when the disk failed write-backs
// meanwhile and a page of such a disk is still not on it (dirty or parked: it is kept and tried
// again later); STATUS_INVALID_DEVICE_STATE unless the engine runs.
NTSTATUS FlushDeviceEntry(PDEVICE_OBJECT device);

// ---------------------------------------------------------------------------------------------
// Workers (monitor.cpp)
// ---------------------------------------------------------------------------------------------

// The record shared by the monitor and flush workers, followed by the monitor's state.
struct FlushShared {
    ULONG Words[8];          // 0, 60, 0, 0, 0, 100, 100, HashSize x 8 (kept for the record)
    BlockCache* Cache;       // the cache the workers serve
    Worker* FlushWorker;     // the flush worker, whose period FlushTick sets
    LONG RingA[41];          // dirty-tag samples; monitor only
    LONG SumA;
    ULONG OldestA, NewestA;
    LONG RingB[5];           // OutstandingFlushIrps samples; monitor only
    LONG SumB;
    ULONG OldestB, NewestB;
    ULONG Ticks;             // 0 to 3
};

// The three engine workers and their shared record (non-paged pool, tag kzGB).
struct BackgroundThreads {
    Worker* DataManagement;  // "dmThread": TrimSweep
    Worker* Monitor;         // "monitor": MonitorTick
    Worker* Flush;           // "flush": FlushTick
    FlushShared Shared;
};

// One period of the monitor: samples dirty tags and flush writes and sets the flush quota.
VOID MonitorTick(PVOID shared);
// One period of the flush worker: parked pages, then a flush pass.
VOID FlushTick(PVOID shared);
// Creates the three workers for cache; null on failure (reported, nothing left behind).
BackgroundThreads* BackgroundThreadsCreate(BlockCache* cache);
// Stops the three workers and frees the record; accepts null.
VOID BackgroundThreadsDestroy(BackgroundThreads* threads);
// Initialises the monitor state of a shared record.
VOID FlushSharedInit(FlushShared* shared, BlockCache* cache);
