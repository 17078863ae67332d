// The chunk pool: the cache's memory of 512-byte blocks.
//
// The pool takes physical pages from the page source one chunk at a time (BlocksPerChunk
// blocks), hands blocks out as singly linked chains of descriptors and takes chains back. Every
// processor has a free list; a new chunk joins one list (round robin) at its tail, and freed
// blocks go back to the head of their chunk's list, so they are reused last-in, first-out.
//
// The pool grows and shrinks by whole chunks, only on the resize worker. Shrinking a chunk
// ("draining") moves its free blocks onto the chunk's own drained list; its blocks that hold
// cached data join that list as they come back (freed, moved by a read, replaced by a write).
// A chunk whose blocks have all come back is released; a draining chunk can also be returned to
// service when blocks run short again.
//
// Where a descriptor lives: on exactly one of a free list, its chunk's drained list, or one
// chain owned by a caller (a cache slot). The pool never looks at block contents.
//
// Lock order: the pool mutex, then a free-list lock, then a chunk lock. The mutex is taken only
// by the resize worker's operations (grow, drain, cancel, release), never on the I/O path.
// FreeBlockChain holds one chunk lock or one list lock at a time, never both.
//
// Descriptor arrays are ordinary pool memory under the tag kzLB. In this kernel layer pool
// memory is always resident, so the arrays need no memory descriptor list and no locking to be
// used at DISPATCH_LEVEL.
#pragma once

#include "km/kernel.h"

struct PhysPageSource;
struct Worker;
struct Chunk;

// Bytes of one block.
inline constexpr ULONG BLOCK_SIZE = 512;
// Blocks of a page kept raw: the longest chain the pool's callers use.
inline constexpr ULONG BLOCKS_PER_PAGE = 8;

// State of a chunk.
enum ChunkState : ULONG {
    ChunkDraining = 2,   // being emptied: blocks that come back stay on its drained list
    ChunkInService = 3,  // its free blocks are on its free list
};

// One block. Its index is its position in its chunk's descriptor array; its bytes are bytes
// index × 512 to index × 512 + 511 of the chunk's pages.
struct BlockDescriptor {
    Chunk* Owner;           // the chunk holding the block; fixed
    BlockDescriptor* Next;  // next descriptor of the list or chain holding this one; guarded by
                            // whatever guards that list (a list lock, a chunk lock, the chain's
                            // owner)
};

// A chain of blocks: the head descriptor of a null-terminated list linked through Next.
using BlockChain = BlockDescriptor*;

// A free list of one processor. Padded to its own cache line.
struct CpuFreeList {
    KSPIN_LOCK Lock;         // guards Head, Tail and Count
    BlockDescriptor* Head;   // first free descriptor, null when empty
    BlockDescriptor* Tail;   // last free descriptor, null when empty
    volatile ULONG Count;    // descriptors on the list; also read without the lock as a hint
    UCHAR Padding[64 - 2 * sizeof(void*) - sizeof(KSPIN_LOCK) - sizeof(ULONG)];
};
static_assert(sizeof(CpuFreeList) == 64);

// A chunk: BlockCount blocks of physical pages (non-paged pool, tag kzKC).
struct Chunk {
    ULONG ListIndex;               // the free list this chunk's blocks belong to; fixed
    volatile ULONG State;          // ChunkState: set to draining under the pool mutex, back to
                                   // service under the list lock and the chunk lock; read
                                   // without a lock as a hint
    PMDL Pages;                    // the chunk's physical pages; fixed
    BlockDescriptor* Descriptors;  // one per block, in block order (tag kzLB); fixed
    ULONG DrainedCount;            // descriptors on the drained list; chunk lock
    BlockDescriptor* DrainedHead;  // blocks that came back while draining; chunk lock
    BlockDescriptor* DrainedTail;  // last of them, null when the drained list is empty
    KSPIN_LOCK Lock;               // the chunk lock: drained list and the return to service
    ULONG BlockCount;              // blocks of the chunk; fixed
    Chunk* Next;                   // next chunk of the pool's chunk list; pool mutex
};

// The one chunk pool of the driver (non-paged pool, tag kzBB).
struct ChunkPool {
    PhysPageSource* Source;        // where chunk pages come from and are mapped; fixed
    ULONG ListCount;               // free lists, one per processor; fixed
    ULONG NextList;                // list that receives the next new chunk; pool mutex
    CpuFreeList* Lists;            // ListCount free lists (tag kzLF); fixed
    volatile LONG TotalBlocks;     // blocks of all chunks, draining ones included; interlocked
    volatile LONG DrainingChunks;  // chunks in ChunkDraining; interlocked
    volatile LONG FreeBlocks;      // blocks on the free lists (not those on drained lists);
                                   // interlocked
    volatile ULONG ChunkCount;     // chunks on the chunk list; pool mutex (read without it)
    Chunk* Chunks;                 // chunk list, newest first; pool mutex
    KMUTEX Mutex;                  // the pool mutex: grow, drain, cancel and release
    Worker* ResizeWorker;          // runs ResizeStep; fixed after creation
    ULONG MemoryThresholdMB;       // available memory that governs growth; resize worker only
    ULONG BlockSize;               // 512
    ULONG BlocksPerChunk;          // blocks of a new chunk; fixed
    ULONG ChunkSizeMB;             // chunk size in MB, at least 1; fixed
    ULONG MaxChunks;               // most chunks the pool may hold; fixed
    ULONG MinFreeChunks;           // chunks the pool keeps when it shrinks for memory; fixed
    ULONG MinFreeBlocks;           // fewer free blocks than this wake the resize worker; fixed
    ULONG MaxFreeBlocks;           // more free blocks than this drain a chunk; fixed
};

// Builds an empty pool and its resize worker (which adds the first chunks); null on failure.
// MemoryInfoInit must have run (the growth threshold starts at 8 % of the installed memory).
ChunkPool* ChunkPoolCreate(ULONG maxChunks, ULONG blocksPerChunk, ULONG minFreeChunks, ULONG maxFreeChunks,
                           PhysPageSource* source);
// Stops the resize worker, then frees every chunk whatever its state, the lists and the pool;
// accepts null; PASSIVE_LEVEL.
void ChunkPoolDestroy(ChunkPool* pool);

// Takes count blocks (1 to 8) as one null-terminated chain, or answers null when the free
// lists cannot supply them; IRQL <= DISPATCH_LEVEL.
BlockChain AllocBlocks(ChunkPool* pool, ULONG count);
// Takes a chain back and answers its length (0 for null); blocks of draining chunks go to
// their drained lists; IRQL <= DISPATCH_LEVEL.
ULONG FreeBlockChain(ChunkPool* pool, BlockChain chain);
// Maps the chain held in *holder block by block into addresses (at most BLOCKS_PER_PAGE) and
// answers the number of blocks mapped; a chain touching a draining chunk is first copied into
// fresh blocks when they can be had, and *holder then names the new chain. Inside a mapping
// bracket only.
ULONG MapChainForRead(ChunkPool* pool, BlockChain* holder, PVOID* addresses);
// Answers the length of the chain in *holder and its last descriptor in *tail, or releases the
// chain, clears both and answers 0 when it touches a draining chunk; IRQL <= DISPATCH_LEVEL.
ULONG PrepareChainForWrite(ChunkPool* pool, BlockChain* holder, BlockDescriptor** tail);

// Adds a chunk (or returns a draining one to service); TRUE when free blocks were gained.
// Resize worker only.
BOOLEAN GrowPool(ChunkPool* pool);
// Puts the newest chunk in service into ChunkDraining, moving its free blocks to its drained
// list; wakes the resize worker when that completes the chunk at once. Resize worker only.
void StartDrain(ChunkPool* pool);
// Returns the newest draining chunk to service with its collected blocks; TRUE if there was
// one. Called by GrowPool.
BOOLEAN CancelDrain(ChunkPool* pool);
// Frees every draining chunk whose blocks have all come back. Resize worker only.
void ReleaseDrainedChunks(ChunkPool* pool);

// Free blocks of the pool, read without a lock. The count is updated just after the lists, so
// for a moment it can lag behind them, even below zero; that moment reads as 0.
inline ULONG ChunkPoolFreeBlocks(const ChunkPool* pool)
{
    const LONG freeBlocks = ReadNoFence(&pool->FreeBlocks);
    return freeBlocks > 0 ? static_cast<ULONG>(freeBlocks) : 0;
}
