// The physical page source: hands out the physical pages of chunks and maps them, one page at a
// time, through the calling processor's FastMap windows.
//
// Chunk pages come first from a reserve taken above the 4 GB line (filled at the first chunk
// allocation, up to MaxPAEMemMB), then from memory between 16 MB and 4 GB. Cache memory is never
// mapped as a whole: between BeginMapping and EndMapping the caller runs at DISPATCH_LEVEL on
// one processor and MapBlock makes one page of a chunk visible at a time.
//
// Lock order: the reserve lock is the only lock of the source; it is taken at PASSIVE_LEVEL
// inside a critical region and no other lock is taken while it is held (the memory manager's
// own allocator lock excepted). Map caches and FastMaps are per processor and need no lock:
// the bracket's raise to DISPATCH_LEVEL binds the caller to its processor exclusively.
#pragma once

#include <atomic>

#include "km/mdl.h"
#include "km/physmem.h"
#include "km/resource.h"
#include "memory/fastmap.h"

// Room for one FastMap per processor of the largest machine the kernel layer emulates.
inline constexpr ULONG PHYS_MAX_PROCESSORS = 64;
// Reserve slots above 4 GB: one chunk's pages each.
inline constexpr ULONG HIGH_RESERVE_SLOTS = 2048;
// Windows of each processor's FastMap: distinct pages one bracket may map.
inline constexpr ULONG FASTMAP_WINDOWS_PER_PROCESSOR = 32;
// The page-mapping method published in the parameter record: per-processor windows.
inline constexpr ULONG PAGE_MAPPER_FASTMAP = 2;

// Chunk pages live at or above 16 MB below the 4 GB line.
inline constexpr ULONGLONG PHYS_LOW_FLOOR = 0x1000000ull;
inline constexpr ULONGLONG PHYS_4GB = 0x100000000ull;
// Frames at or above this number lie above 4 GB (and so in the reserve).
inline constexpr PFN_NUMBER PHYS_FIRST_HIGH_FRAME = 0x100000;

// One chunk's worth of reserve pages above 4 GB. Guarded by the reserve lock.
struct HighReserveSlot {
    LIST_ENTRY Link;  // on the reserve free list while free; self-linked otherwise
    PMDL Pages;       // the chunk's pages, or null when the slot was never filled
    UCHAR InUse;      // 1 while a chunk holds the pages
    ULONG ByteCount;  // bytes described by Pages
};

// The last page one processor mapped. Touched only by the processor that owns it, inside a
// mapping bracket; padded so that neighbouring processors' caches share no cache line.
struct PhysMapCache {
    PVOID WindowAddress;  // address at which the page is visible
    PMDL Pages;           // page list of the page, null when the cache is empty
    ULONG PageIndex;      // page number within Pages
    UCHAR Padding[PER_PROCESSOR_SPACING - 2 * sizeof(void*) - sizeof(ULONG)];
};
static_assert(sizeof(PhysMapCache) == PER_PROCESSOR_SPACING);

// The one page source of the driver (non-paged pool, tag kzAP).
struct PhysPageSource {
    PPHYSICAL_MEMORY_RANGE Ranges;  // the machine's RAM ranges, ending with a length of 0; fixed
    ULONG PhysicalPages;            // pages of the machine's RAM; fixed
    PhysMapCache* MapCaches;        // one per processor (tag kzCM); owned by that processor
    ULONG ProcessorCount;           // entries of MapCaches and FastMaps; fixed
    FastMap* FastMaps[PHYS_MAX_PROCESSORS];  // one per processor; owned by that processor
    ULONGLONG LowBase;              // chunk pages below 4 GB: first address allowed; fixed
    ULONGLONG LowLength;            //   and length in bytes; fixed
    ULONGLONG HighBase;             // reserve above 4 GB: first address, 0 for no reserve; fixed
    ULONGLONG HighLength;           //   and length in bytes; fixed
    LIST_ENTRY ReserveFree;         // free HighReserveSlots, taken at the head, returned to the
                                    // tail; reserve lock
    ERESOURCE ReserveLock;          // guards ReserveFree, the slots and ReserveFilled
    HighReserveSlot Slots[HIGH_RESERVE_SLOTS];  // reserve lock
    std::atomic<ULONG> ReserveFilled;  // 1 once the reserve was filled; set under the reserve
                                       // lock, read without it as a hint
};

// Builds the source and one FastMap per processor, chooses the low and high ranges and
// publishes them in the parameter record; null on failure (the failure is reported).
PhysPageSource* PhysPageSourceCreate();
// Gives the reserve back, destroys the FastMaps and frees the source; accepts null.
void PhysPageSourceDestroy(PhysPageSource* source);

// Answers a page list of exactly bytes of physical pages (a chunk), from the reserve first and
// the low range next, or null; PASSIVE_LEVEL.
PMDL AllocChunkPages(PhysPageSource* source, ULONG bytes);
// Takes back a page list from AllocChunkPages: reserve pages return to the reserve, others to
// the system; PASSIVE_LEVEL.
void FreeChunkPages(PhysPageSource* source, PMDL pages);

// Fills the reserve above 4 GB with chunks of BlocksPerChunk × 512 bytes, up to MaxPAEMemMB;
// runs once (AllocChunkPages calls it); PASSIVE_LEVEL.
void FillHighReserve(PhysPageSource* source);
// Gives every reserve page back to the system and marks the reserve unfilled; PASSIVE_LEVEL.
void ReleaseHighReserve(PhysPageSource* source);

// Opens the calling processor's mapping bracket: raises to DISPATCH_LEVEL and empties the
// processor's map cache. Brackets may nest; the outermost one restores the IRQL.
void BeginMapping(PhysPageSource* source);
// Closes the bracket: frees the processor's windows and lowers to the IRQL of BeginMapping.
void EndMapping(PhysPageSource* source);
// Answers the address of byte offset of the chunk described by pages, valid until EndMapping;
// inside a bracket only. A call for another page than the previous one takes a new window.
PVOID MapBlock(PhysPageSource* source, PMDL pages, ULONG offset);
