// The emulated machine's physical memory.
//
// The physical address space is laid out as a PC's: RAM from 0 up to at most 3 GB, a hole for
// devices up to the 4 GB line, and the rest of the RAM from 4 GB up. The whole address space is
// one anonymous, sparse mapping made without reserving swap, so a page costs host memory only
// once something writes it; pages given back are returned to the host with MADV_DONTNEED, after
// which they read as zeros again.
//
// Frames are handed out from a bitmap (one bit per frame of the address space, set while the
// frame belongs to a page list). The bitmap and the counters are guarded by one mutex; the view
// address is read without it.
//
// The layout follows the installed size of ZynMachine(). It is built at the first use and built
// again when a test configures another size while no page is taken and no I/O-space mapping is
// open.
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <mutex>
#include <vector>

#include "km/machine.h"
#include "km/physmem.h"
#include "km/pool.h"

namespace {

constexpr ULONGLONG kMB = 1ull << 20;
constexpr ULONGLONG kLowRamTop = 3ull << 30;  // RAM below the hole ends here at the most
constexpr ULONGLONG k4GB = 1ull << 32;

constexpr ULONG kRangeTag = PoolTag("MmRg");  // range arrays of MmGetPhysicalMemoryRanges
constexpr ULONG kMdlTag = PoolTag("MmPl");    // page lists of MmAllocatePagesForMdl

// Bug check of a page list that gives back a frame that is not taken.
constexpr ULONG PFN_LIST_CORRUPT = 0x4E;

struct RamRange {
    ULONGLONG Base;
    ULONGLONG Bytes;
};

struct PhysicalMemory {
    std::mutex Lock;                       // guards everything below but the two atomics
    std::atomic<char*> View{nullptr};      // address of physical address 0
    std::atomic<ULONGLONG> SpanBytes{0};   // bytes of the address space (RAM and hole)
    ULONG InstalledMB = 0;                 // size the layout was built for
    RamRange Ram[2] = {};                  // RAM ranges; a range of 0 bytes is absent
    std::vector<ULONGLONG> Taken;          // one bit per frame of the address space
    ULONGLONG PagesInUse = 0;              // frames set in Taken
    LONG IoMappings = 0;                   // open MmMapIoSpace mappings
};

PhysicalMemory& Memory()
{
    static PhysicalMemory memory;
    return memory;
}

// Builds the layout for the configured size when there is none yet or when the size changed
// and nothing is in use. Called with the lock held.
void EnsureLayoutLocked(PhysicalMemory& m)
{
    const ULONG wanted = ZynMachine().PhysicalMemoryMB;
    if (m.View.load() != nullptr && (wanted == m.InstalledMB || m.PagesInUse != 0 || m.IoMappings != 0)) {
        return;
    }
    char* old = m.View.load();
    if (old != nullptr) {
        munmap(old, m.SpanBytes.load());
        m.View.store(nullptr);
        m.SpanBytes.store(0);
    }
    const ULONGLONG ram = static_cast<ULONGLONG>(wanted) * kMB;
    const ULONGLONG below = std::min(ram, kLowRamTop);
    const ULONGLONG above = ram - below;
    m.Ram[0] = {0, below};
    m.Ram[1] = {above != 0 ? k4GB : 0, above};
    const ULONGLONG span = above != 0 ? k4GB + above : below;
    void* view = span != 0 ? mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)
                           : MAP_FAILED;
    m.InstalledMB = wanted;
    m.Taken.assign((span / PAGE_SIZE + 63) / 64, 0);
    m.PagesInUse = 0;
    if (view == MAP_FAILED) {
        m.Ram[0] = m.Ram[1] = {};
        return;
    }
    m.SpanBytes.store(span);
    m.View.store(static_cast<char*>(view));
}

void EnsureLayout()
{
    PhysicalMemory& m = Memory();
    std::lock_guard<std::mutex> guard(m.Lock);
    EnsureLayoutLocked(m);
}

bool IsTaken(const PhysicalMemory& m, ULONGLONG frame) { return (m.Taken[frame / 64] >> (frame % 64)) & 1; }

// Takes up to count free frames between firstFrame and lastFrame (inclusive) into frames, lowest
// first; answers how many were taken. Called with the lock held.
SIZE_T TakeFrames(PhysicalMemory& m, ULONGLONG firstFrame, ULONGLONG lastFrame, PPFN_NUMBER frames, SIZE_T count)
{
    SIZE_T got = 0;
    ULONGLONG frame = firstFrame;
    while (got < count && frame <= lastFrame) {
        const ULONGLONG word = frame / 64;
        ULONGLONG free = ~m.Taken[word] & (~0ull << (frame % 64));
        const ULONGLONG wordEnd = word * 64 + 63;
        if (wordEnd > lastFrame) {
            free &= ~0ull >> (wordEnd - lastFrame);
        }
        while (free != 0 && got < count) {
            const int bit = std::countr_zero(free);
            free &= free - 1;
            m.Taken[word] |= 1ull << bit;
            frames[got++] = static_cast<PFN_NUMBER>(word * 64 + bit);
        }
        frame = wordEnd + 1;
    }
    m.PagesInUse += got;
    return got;
}

// Gives the host memory of a run of frames back.
void DiscardFrames(char* view, ULONGLONG firstFrame, ULONGLONG frames)
{
    madvise(view + firstFrame * PAGE_SIZE, frames * PAGE_SIZE, MADV_DONTNEED);
}

}  // namespace

PPHYSICAL_MEMORY_RANGE MmGetPhysicalMemoryRanges()
{
    PhysicalMemory& m = Memory();
    RamRange ram[2];
    {
        std::lock_guard<std::mutex> guard(m.Lock);
        EnsureLayoutLocked(m);
        std::memcpy(ram, m.Ram, sizeof(ram));
    }
    auto* ranges = static_cast<PPHYSICAL_MEMORY_RANGE>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(PHYSICAL_MEMORY_RANGE) * 3, kRangeTag));
    if (ranges == nullptr) {
        return nullptr;
    }
    ULONG count = 0;
    for (const RamRange& range : ram) {
        if (range.Bytes != 0) {
            ranges[count].BaseAddress.QuadPart = static_cast<LONGLONG>(range.Base);
            ranges[count].NumberOfBytes.QuadPart = static_cast<LONGLONG>(range.Bytes);
            ++count;
        }
    }
    ranges[count].BaseAddress.QuadPart = 0;
    ranges[count].NumberOfBytes.QuadPart = 0;
    return ranges;
}

// Only a skip of 0 is supported: the pages come from [lowAddress, highAddress] alone.
PMDL MmAllocatePagesForMdl(PHYSICAL_ADDRESS lowAddress, PHYSICAL_ADDRESS highAddress, PHYSICAL_ADDRESS skipBytes,
                           SIZE_T totalBytes)
{
    UNREFERENCED_PARAMETER(skipBytes);
    // A page list describes at most 4 GB − 1 page (its byte count is 32 bits).
    const SIZE_T wanted = std::min<SIZE_T>((totalBytes + PAGE_SIZE - 1) / PAGE_SIZE, 0xFFFFF);
    if (wanted == 0 || lowAddress.QuadPart < 0 || highAddress.QuadPart < lowAddress.QuadPart) {
        return nullptr;
    }
    const SIZE_T mdlBytes = sizeof(MDL) + wanted * sizeof(PFN_NUMBER);
    auto* mdl = static_cast<PMDL>(ExAllocatePoolWithTag(NonPagedPool, mdlBytes, kMdlTag));
    if (mdl == nullptr) {
        return nullptr;
    }
    const auto low = static_cast<ULONGLONG>(lowAddress.QuadPart);
    const auto high = static_cast<ULONGLONG>(highAddress.QuadPart);
    PPFN_NUMBER frames = MmGetMdlPfnArray(mdl);
    SIZE_T got = 0;
    {
        PhysicalMemory& m = Memory();
        std::lock_guard<std::mutex> guard(m.Lock);
        EnsureLayoutLocked(m);
        for (const RamRange& range : m.Ram) {
            if (range.Bytes == 0 || got == wanted) {
                continue;
            }
            // Frames from the first whole page at or above low to the page holding high.
            const ULONGLONG first = std::max(range.Base / PAGE_SIZE, (low + PAGE_SIZE - 1) / PAGE_SIZE);
            const ULONGLONG last = std::min((range.Base + range.Bytes) / PAGE_SIZE - 1, high / PAGE_SIZE);
            if (first > last) {
                continue;
            }
            got += TakeFrames(m, first, last, frames + got, wanted - got);
        }
    }
    if (got == 0) {
        ExFreePool(mdl);
        return nullptr;
    }
    mdl->Next = nullptr;
    const SIZE_T usedBytes = sizeof(MDL) + got * sizeof(PFN_NUMBER);
    mdl->Size = static_cast<CSHORT>(std::min<SIZE_T>(usedBytes, 0x7FFF));  // saturates for long lists
    mdl->MdlFlags = MDL_PAGES_FROM_PHYSICAL;
    mdl->MappedSystemVa = nullptr;
    mdl->StartVa = nullptr;
    mdl->ByteCount = static_cast<ULONG>(got * PAGE_SIZE);
    mdl->ByteOffset = 0;
    return mdl;
}

void MmFreePagesFromMdl(PMDL mdl)
{
    if (mdl == nullptr || (mdl->MdlFlags & MDL_PAGES_FROM_PHYSICAL) == 0) {
        KeBugCheckEx(PFN_LIST_CORRUPT, reinterpret_cast<ULONG_PTR>(mdl), 0, 0, 0);
    }
    PhysicalMemory& m = Memory();
    char* view = m.View.load();
    const ULONGLONG spanFrames = m.SpanBytes.load() / PAGE_SIZE;
    const SIZE_T count = ADDRESS_AND_SIZE_TO_SPAN_PAGES(reinterpret_cast<void*>(ULONG_PTR{mdl->ByteOffset}),
                                                        mdl->ByteCount);
    PPFN_NUMBER frames = MmGetMdlPfnArray(mdl);
    {
        std::lock_guard<std::mutex> guard(m.Lock);
        for (SIZE_T i = 0; i < count; ++i) {
            if (frames[i] >= spanFrames || !IsTaken(m, frames[i])) {
                KeBugCheckEx(PFN_LIST_CORRUPT, reinterpret_cast<ULONG_PTR>(mdl), frames[i], i, 1);
            }
        }
    }
    // The frames still belong to this list, so nobody reuses them while their memory goes back.
    SIZE_T runStart = 0;
    for (SIZE_T i = 1; i <= count; ++i) {
        if (i == count || frames[i] != frames[i - 1] + 1) {
            DiscardFrames(view, frames[runStart], i - runStart);
            runStart = i;
        }
    }
    std::lock_guard<std::mutex> guard(m.Lock);
    for (SIZE_T i = 0; i < count; ++i) {
        m.Taken[frames[i] / 64] &= ~(1ull << (frames[i] % 64));
    }
    m.PagesInUse -= count;
}

PVOID MmMapIoSpace(PHYSICAL_ADDRESS physicalAddress, SIZE_T numberOfBytes, MEMORY_CACHING_TYPE cacheType)
{
    UNREFERENCED_PARAMETER(cacheType);
    PhysicalMemory& m = Memory();
    std::lock_guard<std::mutex> guard(m.Lock);
    EnsureLayoutLocked(m);
    const ULONGLONG span = m.SpanBytes.load();
    const auto address = static_cast<ULONGLONG>(physicalAddress.QuadPart);
    if (physicalAddress.QuadPart < 0 || numberOfBytes == 0 || address >= span || numberOfBytes > span - address) {
        return nullptr;
    }
    ++m.IoMappings;
    return m.View.load() + address;
}

void MmUnmapIoSpace(PVOID baseAddress, SIZE_T numberOfBytes)
{
    PhysicalMemory& m = Memory();
    std::lock_guard<std::mutex> guard(m.Lock);
    char* view = m.View.load();
    auto* address = static_cast<char*>(baseAddress);
    if (view == nullptr || address < view || address + numberOfBytes > view + m.SpanBytes.load() ||
        m.IoMappings == 0) {
        KeBugCheckEx(PFN_LIST_CORRUPT, reinterpret_cast<ULONG_PTR>(baseAddress), numberOfBytes, 0, 2);
    }
    --m.IoMappings;
}

PVOID ZynPhysicalAddressView(ULONGLONG physicalAddress)
{
    PhysicalMemory& m = Memory();
    char* view = m.View.load(std::memory_order_acquire);
    if (view == nullptr) {
        EnsureLayout();
        view = m.View.load(std::memory_order_acquire);
    }
    if (view == nullptr || physicalAddress >= m.SpanBytes.load(std::memory_order_relaxed)) {
        return nullptr;
    }
    return view + physicalAddress;
}

ULONGLONG ZynPhysicalPagesInUse()
{
    PhysicalMemory& m = Memory();
    std::lock_guard<std::mutex> guard(m.Lock);
    return m.PagesInUse;
}
