// The trim sweep of the data-management worker: ages tags and gives memory of clean pages back.
#include "engine/blockcache.h"
#include "frame/globals.h"

// Visits up to ScanPages bins, starting at TrimCursor and skipping any bin it cannot lock, and
// stops early once goal tags have been freed.
VOID TrimSweep(PVOID context)
{
    BlockCache* cache = static_cast<BlockCache*>(context);
    ChunkPool* pool = cache->Pool;
    const ULONG goal = ZynParameters.PageTrimGoal != 0 ? ZynParameters.PageTrimGoal : 128;
    ULONG bin = cache->TrimCursor % cache->HashSize;
    ULONG freed = 0;

    for (ULONG visited = 0; visited < cache->ScanPages && freed < goal; visited++) {
        const ULONG current = bin;
        bin = (bin + 1) % cache->HashSize;
        if (!TryLockBin(cache, current)) {
            continue;
        }
        for (CacheTag& tag : cache->HashTable[current].Tags) {
            if (tag.Chain == nullptr || (tag.State != TagClean && tag.State != TagDirty)) {
                continue;
            }
            const ULONG freeBlocks = ChunkPoolFreeBlocks(pool);
            // Ages each tag that has an image. When free blocks fall below two chunks' worth, the
            // count drops by 2, otherwise by 1. A count of 1 goes to 0. Example: a clean tag at 3
            // with plenty of room becomes 2 and is kept; on the next sweep it becomes 1 and is
            // freed.
            if (tag.UseCount >= 2) {
                tag.UseCount = static_cast<UCHAR>(tag.UseCount - (freeBlocks < 2 * pool->BlocksPerChunk ? 2 : 1));
            } else if (tag.UseCount == 1) {
                tag.UseCount = 0;
            }
            // Only clean tags are freed here. Below 300 free blocks, every clean tag visited is
            // freed whatever its count.
            if (tag.State == TagClean && (tag.UseCount <= 1 || freeBlocks < 300)) {
                SetTagState(cache, &tag, EvFree);
                freed++;
            }
        }
        UnlockBin(cache, current);
    }
    // Saves the cursor so the next sweep resumes after the last bin visited.
    cache->TrimCursor = bin;
}
