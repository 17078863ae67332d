// The physical page source: ranges, the reserve above 4 GB, chunk pages and mapping brackets.
#include "memory/physpagesource.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "drv/pooltags.h"
#include "frame/events.h"
#include "frame/globals.h"
#include "km/kernel.h"
#include "memory/fastmap.h"

namespace {

// Bug check of a mapping call that breaks the bracket's rules (MapBlock outside a bracket, past
// the last window or past the end of its page list; EndMapping without BeginMapping; a page
// list the source never handed out).
constexpr ULONG PHYS_PAGE_SOURCE_MISUSE = 0x5A590002;

constexpr ULONGLONG kMB = 1ull << 20;

// Subtracts by reading the whole 64-bit value and writing back the difference.
void Counter64Subtract(Counter64* counter, ULONGLONG amount)
{
    Counter64Set(counter, Counter64Get(counter) - amount);
}

PHYSICAL_ADDRESS Physical(ULONGLONG address)
{
    PHYSICAL_ADDRESS result;
    result.QuadPart = static_cast<LONGLONG>(address);
    return result;
}

// Takes exactly bytes of pages between base and base + length − 1; null when fewer come (those
// are given back). The list describes exactly bytes, also when bytes is not a page multiple.
PMDL TakeExactly(ULONGLONG base, ULONGLONG length, ULONG bytes)
{
    if (length == 0 || bytes == 0) {
        return nullptr;
    }
    PMDL pages = MmAllocatePagesForMdl(Physical(base), Physical(base + length - 1), Physical(0), bytes);
    if (pages == nullptr) {
        return nullptr;
    }
    // The allocator may return fewer bytes than asked; a short list is given back whole, so
    // callers get all of the bytes or nothing.
    if (MmGetMdlByteCount(pages) < bytes) {
        MmFreePagesFromMdl(pages);
        ExFreePool(pages);
        return nullptr;
    }
    // The byte count is set to exactly bytes, so a request for 6000 bytes is backed by two 4 KB
    // pages while the list reports 6000.
    pages->ByteCount = bytes;
    return pages;
}

void GiveBack(PMDL pages)
{
    MmFreePagesFromMdl(pages);
    ExFreePool(pages);
}

// Chooses the low range and the reserve's range from the machine's RAM ranges.
//
// The reserve's length is the length of the RAM range it starts, capped at the machine's RAM:
// that range is RAM from its base to its end, so every address the reserve asks for is memory.
void ChooseRanges(PhysPageSource* source)
{
    const ULONGLONG total = static_cast<ULONGLONG>(source->PhysicalPages) * PAGE_SIZE;
    // The range array ends at an entry whose length is zero.
    for (PPHYSICAL_MEMORY_RANGE range = source->Ranges; range != nullptr && range->NumberOfBytes.QuadPart != 0;
         ++range) {
        const auto base = static_cast<ULONGLONG>(range->BaseAddress.QuadPart);
        const auto length = static_cast<ULONGLONG>(range->NumberOfBytes.QuadPart);
        if (base < PHYS_4GB) {
            // Below 4 GB, the longest range that starts at or above PHYS_LOW_FLOOR wins.
            if (base >= PHYS_LOW_FLOOR && (source->LowLength == 0 || length > source->LowLength)) {
                source->LowBase = base;
                source->LowLength = length;
            }
        } else if (total > PHYS_4GB && (source->HighLength == 0 || length > source->HighLength)) {
            source->HighBase = base;
            source->HighLength = length < total ? length : total;
        }
    }
    // Unless the chosen low range starts exactly at the floor, it is replaced by a span that
    // starts at the floor with a fixed length, which TakeExactly then uses as its bounds.
    if (source->LowBase != PHYS_LOW_FLOOR) {
        source->LowBase = PHYS_LOW_FLOOR;
        source->LowLength = 0xFEFFFFFF;
    }
}

ULONG CurrentProcessor(PhysPageSource* source)
{
    const ULONG cpu = KeGetCurrentProcessorNumber();
    // Each caller has already raised to, or checked for, DISPATCH_LEVEL, so the answer stays this
    // thread's processor for the rest of the bracket.
    if (cpu >= source->ProcessorCount) {
        KeBugCheckEx(PHYS_PAGE_SOURCE_MISUSE, reinterpret_cast<ULONG_PTR>(source), cpu, 0, 0);
    }
    return cpu;
}

}  // namespace

PhysPageSource* PhysPageSourceCreate()
{
    void* memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(PhysPageSource), TAG_PAGE_SOURCE);
    if (memory == nullptr) {
        ReportAllocationFailure(sizeof(PhysPageSource), "phys");
        return nullptr;
    }
    // The memory is zeroed before construction so every pointer starts null, which lets Destroy
    // take down a partly built source.
    std::memset(memory, 0, sizeof(PhysPageSource));
    auto* source = new (memory) PhysPageSource{};
    ULONG processors = KeQueryActiveProcessorCount(nullptr);
    // ProcessorCount is capped at PHYS_MAX_PROCESSORS, and a processor numbered beyond it bug
    // checks in CurrentProcessor.
    source->ProcessorCount = processors < PHYS_MAX_PROCESSORS ? processors : PHYS_MAX_PROCESSORS;
    const SIZE_T cacheBytes = sizeof(PhysMapCache) * source->ProcessorCount;
    source->MapCaches = static_cast<PhysMapCache*>(ExAllocatePoolWithTag(NonPagedPool, cacheBytes, TAG_MAP_CACHES));
    if (source->MapCaches == nullptr) {
        ReportAllocationFailure(static_cast<ULONG>(cacheBytes), "PPC");
        source->~PhysPageSource();
        ExFreePoolWithTag(source, TAG_PAGE_SOURCE);
        return nullptr;
    }
    // Zeroed caches hold no page list, so the first MapBlock on each processor misses the cache.
    std::memset(source->MapCaches, 0, cacheBytes);

    // Each slot's link starts self-linked, the same state that ReleaseHighReserve leaves it in.
    for (HighReserveSlot& slot : source->Slots) {
        InitializeListHead(&slot.Link);
    }
    InitializeListHead(&source->ReserveFree);
    if (!NT_SUCCESS(ExInitializeResourceLite(&source->ReserveLock))) {
        ReportAllocationFailure(sizeof(ERESOURCE), "phys");
        // Destroy takes down whatever has been built so far.
        PhysPageSourceDestroy(source);
        return nullptr;
    }
    ZynParameters.PageMapper = PAGE_MAPPER_FASTMAP;

    // Each counted processor gets one FastMap with FASTMAP_WINDOWS_PER_PROCESSOR windows.
    for (ULONG i = 0; i < source->ProcessorCount; ++i) {
        source->FastMaps[i] = FastMapCreate(FASTMAP_WINDOWS_PER_PROCESSOR);
        if (source->FastMaps[i] == nullptr) {
            char name[24];
            std::snprintf(name, sizeof(name), "FMap[%u]", i);
            ReportAllocationFailure(sizeof(FastMap), name);
            PhysPageSourceDestroy(source);
            return nullptr;
        }
    }

    SYSTEM_BASIC_INFORMATION basic = {};
    // A failed query leaves PhysicalPages at 0, which keeps ChooseRanges from choosing any range
    // above 4 GB.
    if (NT_SUCCESS(ZwQuerySystemInformation(SystemBasicInformation, &basic, sizeof(basic), nullptr))) {
        source->PhysicalPages = basic.NumberOfPhysicalPages;
    }
    source->Ranges = MmGetPhysicalMemoryRanges();
    ChooseRanges(source);

    Counter64Set(&ZynParameters.LowRangeBase, source->LowBase);
    Counter64Set(&ZynParameters.LowRangeBytes, source->LowLength);
    Counter64Set(&ZynParameters.HighRangeBase, source->HighBase);
    Counter64Set(&ZynParameters.HighRangeBytes, source->HighLength);
    ZynStatistics.TotalPagesAllocated = 0;
    return source;
}

void PhysPageSourceDestroy(PhysPageSource* source)
{
    if (source == nullptr) {
        return;
    }
    // The reserve is given back first, while the lock it takes still exists.
    ReleaseHighReserve(source);
    ExDeleteResourceLite(&source->ReserveLock);
    if (source->Ranges != nullptr) {
        ExFreePool(source->Ranges);
    }
    for (FastMap*& fastMap : source->FastMaps) {
        FastMapDestroy(fastMap);
        fastMap = nullptr;
    }
    if (source->MapCaches != nullptr) {
        ExFreePoolWithTag(source->MapCaches, TAG_MAP_CACHES);
    }
    source->~PhysPageSource();
    ExFreePoolWithTag(source, TAG_PAGE_SOURCE);
}

void FillHighReserve(PhysPageSource* source)
{
    // A HighBase of 0 means no range above 4 GB was chosen; the empty reserve is marked filled so
    // later callers do not try again.
    if (source->HighBase == 0) {
        source->ReserveFilled.store(1);
        return;
    }
    KeEnterCriticalRegion();
    ExAcquireResourceExclusiveLite(&source->ReserveLock, TRUE);
    // The flag is checked again under the lock, so when two threads race, only the first fills the
    // reserve.
    if (source->ReserveFilled.load() == 0) {
        const ULONG chunkBytes = ZynParameters.BlocksPerChunk * 512;
        const ULONGLONG limit = static_cast<ULONGLONG>(ZynParameters.MaxPAEMemMB) * kMB;
        ULONGLONG allocated = 0;
        // The limits are checked before each chunk, so a limit of 0 takes nothing.
        for (HighReserveSlot& slot : source->Slots) {
            // With a 1 MB limit and 256 KB chunks, chunks are taken at 0, 256 KB, 512 KB and 768
            // KB, and the fifth check finds 1 MB reached, so four slots fill; the loop also stops
            // when the slots run out or less than a chunk of the range is left.
            if (chunkBytes == 0 || source->HighLength - allocated < chunkBytes || allocated >= limit) {
                break;
            }
            // Each chunk is requested from the whole high range.
            PMDL pages = TakeExactly(source->HighBase, source->HighLength, chunkBytes);
            if (pages == nullptr) {
                break;
            }
            allocated += chunkBytes;
            Counter64Add(&ZynStatistics.PhysAllocPAE, chunkBytes);
            slot.Pages = pages;
            slot.ByteCount = chunkBytes;
            slot.InUse = 0;
            InsertTailList(&source->ReserveFree, &slot.Link);
        }
        // The flag is set even when no chunk came, so a short reserve is not topped up until
        // ReleaseHighReserve clears the flag.
        source->ReserveFilled.store(1);
    }
    ExReleaseResourceLite(&source->ReserveLock);
    KeLeaveCriticalRegion();
}

void ReleaseHighReserve(PhysPageSource* source)
{
    if (source->ReserveFilled.load() == 0) {
        return;
    }
    KeEnterCriticalRegion();
    ExAcquireResourceExclusiveLite(&source->ReserveLock, TRUE);
    // Every slot holding pages gives them back, and the statistic drops by that slot's size.
    for (HighReserveSlot& slot : source->Slots) {
        if (slot.Pages != nullptr) {
            GiveBack(slot.Pages);
            Counter64Subtract(&ZynStatistics.PhysAllocPAE, slot.ByteCount);
        }
        slot.Pages = nullptr;
        slot.ByteCount = 0;
        slot.InUse = 0;
        InitializeListHead(&slot.Link);
    }
    InitializeListHead(&source->ReserveFree);
    // Clearing the flag lets the next AllocChunkPages fill the reserve again.
    source->ReserveFilled.store(0);
    ExReleaseResourceLite(&source->ReserveLock);
    KeLeaveCriticalRegion();
}

PMDL AllocChunkPages(PhysPageSource* source, ULONG bytes)
{
    if (source->ReserveFilled.load() == 0) {
        FillHighReserve(source);
    }
    PMDL pages = nullptr;
    KeEnterCriticalRegion();
    ExAcquireResourceExclusiveLite(&source->ReserveLock, TRUE);
    // Every slot holds one chunk of the size in force when the reserve was filled; a chunk of
    // another size comes from the low range instead.
    if (!IsListEmpty(&source->ReserveFree)) {
        // Only the first free slot is looked at, and a size mismatch there falls back to the low
        // range without checking the other slots.
        HighReserveSlot* slot = CONTAINING_RECORD(source->ReserveFree.Flink, HighReserveSlot, Link);
        if (slot->ByteCount == bytes) {
            RemoveEntryList(&slot->Link);
            InitializeListHead(&slot->Link);
            slot->InUse = 1;
            pages = slot->Pages;
        }
    }
    ExReleaseResourceLite(&source->ReserveLock);
    KeLeaveCriticalRegion();

    // Pages taken from the low range are counted as non-PAE bytes.
    if (pages == nullptr) {
        pages = TakeExactly(source->LowBase, source->LowLength, bytes);
        if (pages == nullptr) {
            return nullptr;
        }
        Counter64Add(&ZynStatistics.PhysAllocNonPAE, bytes);
    }
    // TotalPagesAllocated is updated after the lock is released, for pages from either source.
    ZynStatistics.TotalPagesAllocated += bytes / PAGE_SIZE;
    return pages;
}

void FreeChunkPages(PhysPageSource* source, PMDL pages)
{
    const ULONG bytes = MmGetMdlByteCount(pages);
    // The first frame decides the source: below PHYS_FIRST_HIGH_FRAME, the list came from the low
    // range and is given straight back.
    if (MmGetMdlPfnArray(pages)[0] < PHYS_FIRST_HIGH_FRAME) {
        GiveBack(pages);
        Counter64Subtract(&ZynStatistics.PhysAllocNonPAE, bytes);
        ZynStatistics.TotalPagesAllocated -= bytes / PAGE_SIZE;
        return;
    }
    HighReserveSlot* found = nullptr;
    KeEnterCriticalRegion();
    ExAcquireResourceExclusiveLite(&source->ReserveLock, TRUE);
    for (HighReserveSlot& slot : source->Slots) {
        // A high list must match a slot that is in use; freeing it twice, or freeing a list never
        // handed out, reaches the bug check below.
        if (slot.Pages == pages && slot.InUse != 0) {
            found = &slot;
            slot.InUse = 0;
            InsertTailList(&source->ReserveFree, &slot.Link);
            ZynStatistics.TotalPagesAllocated -= slot.ByteCount / PAGE_SIZE;
            break;
        }
    }
    ExReleaseResourceLite(&source->ReserveLock);
    KeLeaveCriticalRegion();
    if (found == nullptr) {
        KeBugCheckEx(PHYS_PAGE_SOURCE_MISUSE, reinterpret_cast<ULONG_PTR>(source), reinterpret_cast<ULONG_PTR>(pages),
                     0, 1);
    }
}

void BeginMapping(PhysPageSource* source)
{
    KIRQL oldIrql;
    KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
    // Only now is the caller bound to a processor: empty that processor's cache, so a page list
    // freed and made again at the same address can never hit a stale entry.
    const ULONG cpu = CurrentProcessor(source);
    FastMap* fastMap = source->FastMaps[cpu];
    // Nested brackets only add to the depth; the outermost one saves the IRQL to return to and
    // empties this processor's cache.
    if (fastMap->BracketDepth++ == 0) {
        fastMap->SavedIrql = oldIrql;
        source->MapCaches[cpu].Pages = nullptr;
    }
}

void EndMapping(PhysPageSource* source)
{
    // The IRQL is checked before the processor is read, since below DISPATCH_LEVEL the thread
    // could have moved to another processor.
    if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
        KeBugCheckEx(PHYS_PAGE_SOURCE_MISUSE, reinterpret_cast<ULONG_PTR>(source), KeGetCurrentIrql(), 0, 2);
    }
    FastMap* fastMap = source->FastMaps[CurrentProcessor(source)];
    if (fastMap->BracketDepth == 0) {
        KeBugCheckEx(PHYS_PAGE_SOURCE_MISUSE, reinterpret_cast<ULONG_PTR>(source), 0, 0, 2);
    }
    // Closing the outermost bracket frees all windows at once by resetting the count, then
    // restores the saved IRQL.
    if (--fastMap->BracketDepth == 0) {
        fastMap->WindowsInUse = 0;
        KeLowerIrql(fastMap->SavedIrql);
    }
}

PVOID MapBlock(PhysPageSource* source, PMDL pages, ULONG offset)
{
    if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
        KeBugCheckEx(PHYS_PAGE_SOURCE_MISUSE, reinterpret_cast<ULONG_PTR>(source), KeGetCurrentIrql(), 0, 3);
    }
    const ULONG cpu = CurrentProcessor(source);
    FastMap* fastMap = source->FastMaps[cpu];
    PhysMapCache* cache = &source->MapCaches[cpu];
    // With 4 KB pages, offset 0x1234 is page 1 of the list, 0x234 bytes into that page.
    const ULONG page = offset >> PAGE_SHIFT;
    const ULONG within = offset & (PAGE_SIZE - 1);
    if (fastMap->BracketDepth == 0) {
        KeBugCheckEx(PHYS_PAGE_SOURCE_MISUSE, reinterpret_cast<ULONG_PTR>(source), reinterpret_cast<ULONG_PTR>(pages),
                     offset, 3);
    }
    // A hit on the same list and page reuses the last window without taking a new one.
    if (cache->Pages == pages && cache->PageIndex == page) {
        return static_cast<char*>(cache->WindowAddress) + within;
    }
    // Windows are taken in order and none is handed back before the bracket ends; running out of
    // windows, or an offset past the list's byte count, bug checks.
    if (fastMap->WindowsInUse >= fastMap->WindowCount || offset >= MmGetMdlByteCount(pages)) {
        KeBugCheckEx(PHYS_PAGE_SOURCE_MISUSE, reinterpret_cast<ULONG_PTR>(source), reinterpret_cast<ULONG_PTR>(pages),
                     offset, 4);
    }
    FastMapWindow* window = &fastMap->Windows[fastMap->WindowsInUse++];
    // The list's frame number for that page, shifted by PAGE_SHIFT, is the page's physical
    // address.
    const ULONGLONG physical = static_cast<ULONGLONG>(MmGetMdlPfnArray(pages)[page]) << PAGE_SHIFT;
    PVOID address = MapWindow(window, physical);
    // The cache remembers only the last page mapped on this processor.
    cache->WindowAddress = address;
    cache->Pages = pages;
    cache->PageIndex = page;
    return static_cast<char*>(address) + within;
}
