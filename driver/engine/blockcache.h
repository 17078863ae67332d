// The cache engine: the one BlockCache, its bins of page tags, and the operations on tags.
//
// Bins and tags
//   Every cached 4096-byte page of every disk is described by a CacheTag. Tags live in a fixed
//   array of bins of eight (the HashTable); a page can only ever be held by a tag of the bin its
//   offset hashes to (BinIndex), so lookup is a scan of eight tags. The page bytes are not in the
//   tag: the tag owns a BlockChain of the chunk pool, filled by StorePage and read by LoadPage.
//   A tag is TagFree, TagClean (same bytes as the disk), TagDirty (newer than the disk; its bin's
//   bit in CBinBitMask is set) or TagBusy (disk I/O in flight: a page load when it has no chain,
//   a write-back when it has one). While a tag is busy, requests for its page queue on its
//   waiter list in arrival order and are served when the I/O ends (DrainWaiters).
//
// The request road
//   DispatchRequest cuts a read or write into page pieces. BlockIo locks the piece's bin, looks
//   the page up and serves a hit from the chain (or absorbs a write into it); what it cannot
//   serve joins the context's run, and consecutive such pieces travel to the disk as one request
//   on the caller's own buffer. A run's completion enters whole pages read from the disk
//   (InsertAfterRead). A partial page that misses is either loaded whole into a context's own
//   buffer (then merged and stored) or reserved busy while the run touches it.
//
// Write-back
//   The flush worker visits bins whose mask word is set and writes dirty pages back, paced by the
//   monitor; flush requests, disk flushes and teardown sweep the whole table. A write-back keeps
//   the tag busy with its chain (reads are served, writes queue) and ends clean, or dirty again
//   when writes were merged meanwhile.
//
// The rule above all: a read returns the latest completed write of every byte
//   - A page image that holds acknowledged data the disk lacks is never dropped: a failed
//     background write leaves the page dirty, and an image that can neither be stored nor
//     written now is parked and retried by the flush worker (only teardown may give up, and it
//     reports the loss).
//   - Pages read from the disk are entered, and pages loaded for a partial piece are trusted,
//     only when no write of request data to the same bin lock's bins was in flight or began
//     meanwhile (BinLock::WritesInFlight and LastWriteSeq); otherwise the read's data may be
//     older than a completed write, and it is not entered (loads are repeated).
//   - A write-back is not started while a request's write to the same bins is in flight, so the
//     disk never sees an older cached image land after a newer request write.
//
// When no request context can be had
//   Code under a bin lock or in a completion never sleeps for a context. A loader that cannot
//   be had makes the piece reserve its tag and go to the disk in the run; a waiter (or the
//   carrier of a dirty page's new image) that cannot be had makes BlockIo answer PIECE_RETRY
//   with nothing changed, and DispatchRequest, which may sleep, sends its run and tries the
//   piece again after 1 ms. Completions that must write a merged page reuse their own context.
//   Only the first context of a request waits in the 5120 throttle, before the request counts
//   as outstanding, so the throttle never waits for the requests it counts.
//
// Locks, in the order they may be taken
//   1. one bin lock (BinLock, a spin lock for HashEntriesPerLock consecutive bins); never two;
//   2. the chunk pool's locks (the codec runs under the bin lock and takes them);
//   3. the IrpList lock (contexts are taken and given back under a bin lock).
//   The park lock of the BlockCache is never held with another lock. Disk requests are sent
//   only after the bin lock is released: their completion may run before the send returns and
//   takes the same lock. Code holding a bin lock runs at DISPATCH_LEVEL and never sleeps.
#pragma once

#include "drv/diskrecord.h"
#include "km/io.h"
#include "km/kernel.h"
#include "memory/chunkpool.h"

struct PageCodec;
struct IrpList;
struct IrpContext;

// Bytes of a cached page.
inline constexpr ULONG ENGINE_PAGE_SIZE = 4096;
// Tags of one bin.
inline constexpr ULONG TAGS_PER_BIN = 8;
// Offset word of a free tag.
inline constexpr ULONG TAG_OFFSET_FREE = 0xFFFFFFFF;
// Highest UseCount.
inline constexpr UCHAR TAG_USE_MAX = 4;

// Results of the engine's own operations.
// StoreTag: the caller must also write the disk (or, under pass-through, nothing was stored).
inline constexpr NTSTATUS STORE_ALSO_TO_DISK = static_cast<NTSTATUS>(0xC000002D);
// BlockIo: the piece goes to the disk in the context's run.
inline constexpr NTSTATUS NOT_SERVED = static_cast<NTSTATUS>(0x8000001A);
// BlockIo: no context could be had without sleeping; nothing was done, try the piece again.
inline constexpr NTSTATUS PIECE_RETRY = static_cast<NTSTATUS>(0x80000011);
// DispatchRequest: the request's buffer could not be mapped.
inline constexpr NTSTATUS STATUS_BUFFER_NOT_MAPPED = static_cast<NTSTATUS>(0xC0000141);

// State of a tag; 0 is never held.
enum TagState : UCHAR {
    TagFree = 1,   // holds nothing; never found by lookup
    TagClean = 2,  // holds the same bytes as the disk
    TagDirty = 3,  // holds a page newer than the disk; its bin's mask bit was set
    TagBusy = 4,   // disk I/O for the page is in flight
};

// Events applied to a tag (SetTagState).
enum TagEvent : UCHAR { EvFree = 0, EvClean = 1, EvDirty = 2, EvBusy = 3 };

// The descriptor of one cached page. All fields are guarded by the bin lock of its bin.
struct CacheTag {
    ULONG OffsetLow;         // byte offset of the page on its disk (multiple of 4096), low word;
    ULONG OffsetHigh;        //   high word; both all ones while free
    LIST_ENTRY Waiters;      // IrpContexts queued for the page while busy, in arrival order
    ULONG_PTR FileContext;   // FsContext of the request that entered the page, 0 when unknown
    USHORT DiskIndex;        // DiskTable index of the page's disk
    UCHAR State;             // TagState
    UCHAR UseCount;          // 0 to TAG_USE_MAX
    UCHAR StorageKind;       // what StorePage reported (1 compressed, 2 raw)
    ULONG BinNumber;         // the tag's own bin: mask word BinNumber >> 5, bit BinNumber & 31
    BlockChain Chain;        // the stored page, null when none
};

// One bin of the HashTable.
struct Bin {
    CacheTag Tags[TAGS_PER_BIN];
};

// The lock of HashEntriesPerLock consecutive bins, with the write-ordering guards of those bins.
// Records are 64 bytes apart so that neighbouring locks do not share a cache line.
struct BinLock {
    KSPIN_LOCK Lock;                 // the spin lock itself
    KIRQL SavedIrql;                 // level of the holder before it acquired; holder only
    volatile LONG WritesInFlight;    // request write pieces of these bins on their way to the disk
    volatile LONGLONG LastWriteSeq;  // WriteSeq of the latest write piece begun or finished here
    UCHAR Padding[64 - 3 * sizeof(LONGLONG)];
};
static_assert(sizeof(BinLock) == 64);

// The one cache engine object (non-paged pool, tag kzAC).
struct BlockCache {
    BinLock* CLocks;                 // LockWid lock records (tag kzLC); fixed
    Bin* HashTable;                  // HashSize bins (tag kzTH); fixed
    ULONG TrimCursor;                // bin where the next TrimSweep starts; dmThread only
    PVOID HashTableLock;             // descriptor keeping the table resident; unused here (null)
    volatile LONG OutstandingFlushIrps;  // background page writes in flight; interlocked
    volatile UCHAR CachingEnabled;   // 0: no new page enters the cache (hits still served)
    volatile LONG OutstandingIoIrps; // incoming requests inside the engine; interlocked
    ULONG MaskWords;                 // words of CBinBitMask: (HashSize + 32) >> 5; fixed
    volatile LONG* CBinBitMask;      // bit per bin, set when a tag of the bin became dirty
                                     // (tag mbBC); locked read-modify-write
    ULONG FlushCursor;               // mask word where the next flush pass starts; flush worker
    volatile LONG AvgDirtyTags;      // dirty-tag average of the monitor; atomic exchange
    ULONG FlushIntervalMs;           // period of the flush worker: 200, never changed
    volatile LONG FlushPassCount;    // flush passes run; interlocked
    volatile LONG FlushQuota;        // pages per interval set by the monitor; atomic exchange
    volatile LONG FlushRateKBps;     // flush rate of the monitor, 1024 at creation; atomic

    // Sizes in force; fixed after creation.
    ULONG HashSize;                  // bins
    ULONG ScanPages;                 // bins visited by one TrimSweep
    ULONG LockWid;                   // BinLock records
    ULONG HashEntriesPerLock;        // bins per BinLock

    // What the engine works with; fixed after creation.
    ChunkPool* Pool;                 // block memory of the pages
    PageCodec* Codec;                // StorePage and LoadPage
    IrpList* Irps;                   // contexts of the engine's disk requests
    DiskRecord* volatile* Disks;     // the DiskTable: DiskTableSize slots, null when unregistered

    // Write ordering: a global sequence of write pieces begun and finished (see BinLock).
    volatile LONGLONG WriteSeq;      // interlocked

    // Parked page images: contexts holding a page image that could neither be stored nor
    // written when last tried; each keeps its tag busy. Serviced by the flush worker.
    KSPIN_LOCK ParkLock;             // guards Parked; never held with another lock
    LIST_ENTRY Parked;               // IrpContexts, linked through their list link
    volatile LONG ParkedPages;       // contexts on Parked or taken off for a try not yet sent; interlocked
    volatile LONG LostPages;         // dirty pages teardown gave up on; interlocked
    volatile LONG WriteFailures;     // background page writes the disk failed; interlocked
    struct Worker* volatile FlushWorker;  // woken when a page is parked; null without workers
};

// The disk filter's control routine: (0, 0) stops it handing requests to the engine, (0, 1)
// lets it hand them again, (1, 0) unlinks.
using FilterControlRoutine = VOID (*)(ULONG unlink, ULONG deliver);

// The one cache object; null while none exists.
extern BlockCache* ZynBlockCache;
// The disk filter's control routine, stored when the filter links; null without one.
extern FilterControlRoutine volatile ZynDiskFilterControl;

// Builds the cache with its bins, locks and mask for the cache size in the parameter record and
// stores the sizes in force there; null on failure (reported). CachingEnabled starts at 0.
BlockCache* BlockCacheCreate(ChunkPool* pool, PageCodec* codec, IrpList* irps, DiskRecord* volatile* disks);
// Frees the cache's memory (its tags' chains too); accepts null. All I/O must have drained.
VOID BlockCacheDestroy(BlockCache* cache);

// Answers the bin of a page from the low word of its offset.
ULONG BinIndex(const BlockCache* cache, ULONG offsetLow);
// Answers the lock record that guards bin.
inline BinLock* BinLockOf(BlockCache* cache, ULONG bin) { return &cache->CLocks[bin / cache->HashEntriesPerLock]; }
// Acquires the lock of bin (raising to DISPATCH_LEVEL).
VOID LockBin(BlockCache* cache, ULONG bin);
// Releases the lock of bin, restoring the level saved by LockBin.
VOID UnlockBin(BlockCache* cache, ULONG bin);
// Takes the lock of bin without waiting; FALSE (and nothing held) when it is taken.
BOOLEAN TryLockBin(BlockCache* cache, ULONG bin);

// Answers the page's tag that is not free, or null; caller holds the bin lock.
CacheTag* LookupTag(BlockCache* cache, ULONG offsetLow, ULONG offsetHigh, USHORT disk);
// Chooses a tag of the page's bin for a new page (free, or evicting a clean one) and keys it;
// null when none may be taken. The tag stays TagFree until its user applies an event.
CacheTag* AllocTag(BlockCache* cache, ULONG offsetLow, ULONG offsetHigh, USHORT disk, PIRP incoming);
// Applies event to tag by the transition table, with its counters, mask bit and chain release.
VOID SetTagState(BlockCache* cache, CacheTag* tag, UCHAR event);
// Raises UseCount: min(max(UseCount, 1) + 1, 4).
VOID BumpUse(CacheTag* tag);
// Stores page into tag under policy for a request of major function: 0 stored, 0xC000002D the
// caller must also write the disk (or nothing stored under pass-through), 0xC0000017 no memory
// (tag freed).
NTSTATUS StoreTag(BlockCache* cache, UCHAR majorFunction, const VOID* page, CacheTag* tag, UCHAR policy);
// Copies the page held by tag into the 4096-byte destination; caller holds the bin lock.
// STATUS_DATA_ERROR when the stored page is damaged (the destination is then zeros and the codec
// has counted and reported it): the caller must not take the zeros for the page.
NTSTATUS LoadTagPage(BlockCache* cache, CacheTag* tag, PVOID destination);
// Sets the key of tag to a page (used to re-key a freed tag that must stay busy).
VOID SetTagOffset(CacheTag* tag, ULONGLONG offset);
// Answers the 64-bit page offset of tag.
inline ULONGLONG TagOffset(const CacheTag* tag)
{
    return (static_cast<ULONGLONG>(tag->OffsetHigh) << 32) | tag->OffsetLow;
}

// One period of the data-management worker: ages tags of ScanPages bins and frees clean ones.
VOID TrimSweep(PVOID cache);

// Write ordering guards (see BinLock).
// Notes a request write piece of the page going to the disk; caller holds the page's bin lock.
VOID NoteWriteBegun(BlockCache* cache, ULONG bin, BOOLEAN goesToDisk);
// Notes the end of the disk write of a request's pieces covering [offset, offset + length).
VOID NoteWritesFinished(BlockCache* cache, ULONGLONG offset, ULONG length);
// Answers whether disk data of bin read by an I/O decided at snapshot may be trusted: no write
// in flight and none begun or finished since; caller holds the bin lock.
BOOLEAN DiskDataCurrent(BlockCache* cache, ULONG bin, LONGLONG snapshot);
// Answers the current write sequence, for a snapshot.
inline LONGLONG WriteSeqSnapshot(BlockCache* cache) { return InterlockedExchangeAdd64(&cache->WriteSeq, 0); }
