// The engine's own disk requests: a pool of ready-made IrpContexts, each pairing an IRP with a
// 4096-byte buffer and an MDL, and the three ways of sending one to the disk below.
//
// A context is idle on the free list, taken (NewIrpContext), possibly queued as a waiter on a
// busy tag, sent (one disk request at a time), completed and given back. Every completion
// routine of the engine answers STATUS_MORE_PROCESSING_REQUIRED: the I/O manager never
// completes or frees an engine IRP.
//
// Taking a context never sleeps at DISPATCH_LEVEL (under a bin lock, in a completion routine):
// there the throttle is skipped and a null answer means "none now"; the caller then falls back
// to something that needs no context (see the engine's paths). Only a caller at PASSIVE_LEVEL
// waits in the throttle.
#pragma once

#include "engine/blockcache.h"

// Contexts made at creation.
inline constexpr ULONG IRP_LIST_CONTEXTS = 5120;
// Extra contexts that may be allocated beyond the list.
inline constexpr LONG IRP_LIST_MAX_EXTRA = 32;
// Stack locations of a preallocated context's IRP.
inline constexpr CCHAR IRP_CONTEXT_STACK = 8;
// Requests in flight (incoming plus background writes) at which NewIrpContext waits.
inline constexpr LONG IRP_THROTTLE_LIMIT = 5120;
// Major function of a context not yet set.
inline constexpr UCHAR CONTEXT_MAJOR_UNSET = 0xFF;

// How a context's completion should end, for work that can be retried later.
enum ContextKind : UCHAR {
    ContextRequest = 0,     // work for an incoming request
    ContextBackground = 1,  // a background page write
};

// One engine disk request with its buffer (non-paged pool, tag kzRI, extra ones kzR ).
struct IrpContext {
    LIST_ENTRY Link;              // free list while idle; a tag's waiter list while a waiter;
                                  // the park list while parked
    PIRP Irp;                     // owned for the context's whole life; reused for every request
    BlockCache* Cache;            // the cache the work is for (set by NewIrpContext)
    PUCHAR Buffer;                // 4096 bytes, page-aligned (tag kzBI, extra ones kzB )
    UCHAR FromList;               // 1: preallocated, goes back to the list; 0: extra, freed
    UCHAR MajorFunction;          // IRP_MJ_READ or IRP_MJ_WRITE; CONTEXT_MAJOR_UNSET while unset
    UCHAR Policy;                 // PolicyByte of the work
    UCHAR Attempts;               // failed disk writes of a parked or background image
    USHORT DiskIndex;             // DiskTable index of the disk
    DiskRecord* Disk;             // the disk's record (its TargetDevice receives the requests)
    volatile LONG* PendingCount;  // the incoming request's piece counter, or null (background)
    PIRP Incoming;                // the request the work is done for, or null
    ULONG RunLength;              // bytes of the run; 0 when empty
    ULONG RunBufferOffset;        // offset of the run's first byte in the request's buffer, or
                                  // within the page for a load or a waiter
    PUCHAR RunBuffer;             // address of the run's data
    ULONGLONG RunDiskOffset;      // disk offset of the run's first byte
    CacheTag* LoadTag;            // the tag this context loads or rewrites
    CacheTag* TrailingReservedTag;  // a partial page at the run's end reserved busy
    CacheTag* LeadingReservedTag;   // a partial page at the run's start reserved busy
    LONGLONG Snapshot;            // write sequence when the context's disk read was decided
    UCHAR LoadSuspect;            // 1: writes to the page's bins were in flight when the load began
    UCHAR Kind;                   // ContextKind of a parked or rewritten image
    UCHAR PieceFunction;          // a loader or waiter: the function of the piece it carries
    PMDL EmbeddedMdl;             // MDL of the own buffer (points into MdlSpace)
    ULONG_PTR MdlSpace[(sizeof(MDL) + 2 * sizeof(PFN_NUMBER)) / sizeof(ULONG_PTR) + 1];
};

// The pool of contexts (non-paged pool, tag kzCI).
struct IrpList {
    LIST_ENTRY Free;              // idle contexts: taken at the head, given back at the tail
    KIRQL SavedIrql;              // level of the lock holder before it acquired
    KSPIN_LOCK Lock;              // guards Free
    volatile LONG ExtraContexts;  // extra contexts out; at most IRP_LIST_MAX_EXTRA; interlocked
    ULONG PreallocatedContexts;   // contexts made at creation; fixed
    DiskRecord* volatile* Disks;  // the DiskTable, for the stack size of extra contexts
};

// Builds the list with up to 5120 contexts; null when the list record cannot be had.
IrpList* IrpListCreate(DiskRecord* volatile* disks);
// Frees every context, waiting in 100 ms steps until all preallocated ones are back; accepts null.
VOID IrpListDestroy(IrpList* list);
// Takes a context from the list or, when allowed, allocates an extra one; null when none.
IrpContext* GetIrpContext(IrpList* list, BOOLEAN mayAllocateExtra, ULONG pages);
// Gives a context back (to the list's tail, or frees an extra one); null is ignored.
VOID PutIrpContext(IrpList* list, IrpContext* context);
// Takes and prepares a context for work on disk for incoming; waits in the throttle only at
// PASSIVE_LEVEL; null when none can be had.
IrpContext* NewIrpContext(BlockCache* cache, PIRP incoming, DiskRecord* disk, volatile LONG* pendingCount,
                          UCHAR policy, BOOLEAN mayAllocateExtra);
// NewIrpContext without the throttle: for a request already counted in OutstandingIoIrps,
// which must not wait for itself to finish.
IrpContext* NewIrpContextUnthrottled(BlockCache* cache, PIRP incoming, DiskRecord* disk, volatile LONG* pendingCount,
                                     UCHAR policy, BOOLEAN mayAllocateExtra);
// Adds a piece to the context's run: sets all four fields when the run is empty, else lengthens it.
VOID SetRun(IrpContext* context, ULONG length, ULONG bufferOffset, PUCHAR buffer, ULONGLONG diskOffset);

// The three senders answer STATUS_PENDING once the request went to the disk (its completion
// routine then runs whatever the disk answers), or an error when nothing was sent.
// Sends the context's run on a partial MDL of the incoming request's buffer.
NTSTATUS IssueRun(BlockCache* cache, IrpContext* context, UCHAR majorFunction, PIO_COMPLETION_ROUTINE completion);
// Reads the whole page at the run's disk offset into the own buffer (nothing for an empty run).
NTSTATUS IssueBlockRead(BlockCache* cache, IrpContext* context, PIO_COMPLETION_ROUTINE completion);
// Writes the run length from the own buffer at the run's disk offset.
NTSTATUS IssueBlockWrite(BlockCache* cache, IrpContext* context, PIO_COMPLETION_ROUTINE completion);

// The incoming request's piece counter, kept in its next stack location's first parameter word.
volatile LONG* PendingCountOf(PIRP incoming);
// Drops one count of the context's request; the thread that takes it to 0 completes the
// request and drops OutstandingIoIrps. Null counts are ignored.
VOID DropPending(BlockCache* cache, volatile LONG* pendingCount, PIRP incoming);
// Fails the context's incoming request: status, and information 0.
VOID FailIncoming(IrpContext* context, NTSTATUS status);
