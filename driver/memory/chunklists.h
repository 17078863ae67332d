// List helpers shared by the chunk pool's files: the drained list of a chunk and the return of
// a run of free blocks to a free list.
#pragma once

#include <cstring>

#include "memory/chunkpool.h"
#include "memory/physpagesource.h"

// Pushes a descriptor at the head of its chunk's drained list; the chunk lock is held. Answers
// TRUE when the chunk's blocks have now all come back.
inline BOOLEAN PushDrained(Chunk* chunk, BlockDescriptor* descriptor)
{
    descriptor->Next = chunk->DrainedHead;
    if (chunk->DrainedHead == nullptr) {
        chunk->DrainedTail = descriptor;
    }
    chunk->DrainedHead = descriptor;
    chunk->DrainedCount++;
    return chunk->DrainedCount == chunk->BlockCount ? TRUE : FALSE;
}

// Block index of a descriptor within its chunk.
inline ULONG BlockIndex(const BlockDescriptor* descriptor)
{
    return static_cast<ULONG>(descriptor - descriptor->Owner->Descriptors);
}

// Maps a block of a chain inside a mapping bracket. A block in the same page of the same chunk
// as the block mapped just before it is reached through that block's window (a window shows its
// whole page), without asking the page source again.
inline PVOID MapChainBlock(PhysPageSource* source, const BlockDescriptor* block, const BlockDescriptor* previous,
                           PVOID previousAddress)
{
    const ULONG index = BlockIndex(block);
    constexpr ULONG blocksPerPage = PAGE_SIZE / BLOCK_SIZE;
    if (previous != nullptr && previous->Owner == block->Owner && index / blocksPerPage == BlockIndex(previous) / blocksPerPage) {
        return static_cast<PUCHAR>(previousAddress) +
               (static_cast<LONG>(index) - static_cast<LONG>(BlockIndex(previous))) * static_cast<LONG>(BLOCK_SIZE);
    }
    return MapBlock(source, block->Owner->Pages, index * BLOCK_SIZE);
}

// Copies bytes through the C library's copy routine. Left to itself the compiler expands copies
// whose size it can bound (a block, a page) inline as string instructions, which run at a third
// of the library's speed on page-sized copies; hiding the size keeps the library call.
inline void CopyBytes(void* target, const void* source, ULONG bytes)
{
    __asm__("" : "+r"(bytes));
    std::memcpy(target, source, bytes);
}

// Answers the chunk's state, read without a lock.
inline ULONG ChunkStateHint(const Chunk* chunk) { return ReadULongNoFence(&chunk->State); }

// Reads the pool's resize worker (stored once by ChunkPoolCreate while the worker may run).
inline Worker* PoolResizeWorker(ChunkPool* pool)
{
    return __atomic_load_n(&pool->ResizeWorker, __ATOMIC_ACQUIRE);
}

// Publishes the pool's free-block count in the statistics record.
void PublishFreeBlocks(const ChunkPool* pool);
