// Tagged pool allocations with per-tag accounting and fault injection.
//
// Each block carries a 16-byte header just before the caller's bytes: the tag, the size and a
// magic word. Blocks of PAGE_SIZE or more are page aligned: they come from an allocation one page
// larger whose first page holds the header at its end. Per-tag figures live in a fixed open-
// addressed table, found without a lock.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "km/pool.h"

namespace {

constexpr ULONG kMagic = 0x5A504F4C;  // "ZPOL"
// Written over kMagic when a block is freed, so a second free of the same pointer, while its
// memory still holds the header, gets bug check parameter 7 instead of the 0x99 given to a header
// with neither magic.
constexpr ULONG kFreedMagic = 0x44454144;
// Size of the open-addressed tag table; a tag that finds no free slot is neither counted nor
// subject to fault injection, yet its blocks are still handed out.
constexpr ULONG kTagSlots = 1024;

// Sits directly before the caller's bytes; its 16-byte size and alignment keep those bytes 16-byte
// aligned in small blocks.
struct alignas(16) BlockHeader {
    ULONG Tag;
    ULONG Magic;
    ULONG Size;  // bytes asked (low 32 bits)
    ULONG Aligned;  // 1: page-aligned block with a leading page
};
static_assert(sizeof(BlockHeader) == 16);

// Allocations and Bytes rise on allocation and fall on free, so they hold what is live, while
// Failures only grows.
struct TagSlot {
    std::atomic<ULONG> Tag{0};  // 0: empty
    std::atomic<LONGLONG> Allocations{0};
    std::atomic<LONGLONG> Bytes{0};
    std::atomic<LONGLONG> Failures{0};
    std::atomic<LONG> FailNth{0};  // countdown: the allocation that brings it to 0 fails
    std::atomic<bool> FailAll{false};
};

TagSlot g_tags[kTagSlots];
// Live blocks over all tags, including blocks whose tag found no slot.
std::atomic<LONGLONG> g_outstanding{0};

// Linear probing from a multiplicative hash: key 1 gives 2654435761 mod 2^32 mod 1024 = 433, so
// slots 433, 434, … are tried, wrapping at 1024. Tag 0 is stored as 0xFFFFFFFF because 0 marks an
// empty slot. Slots are never emptied, so an empty slot ends the chain and lookup without create
// returns null there; a full table also returns null.
TagSlot* FindTag(ULONG tag, bool create)
{
    ULONG key = tag == 0 ? 0xFFFFFFFFu : tag;
    ULONG index = (key * 2654435761u) % kTagSlots;
    for (ULONG probe = 0; probe < kTagSlots; ++probe) {
        TagSlot& slot = g_tags[(index + probe) % kTagSlots];
        ULONG current = slot.Tag.load(std::memory_order_acquire);
        if (current == key) {
            return &slot;
        }
        if (current == 0) {
            if (!create) {
                return nullptr;
            }
            ULONG expected = 0;
            // A failed exchange leaves the winner's tag in expected; if it is the same tag,
            // another thread claimed this slot for it, otherwise probing goes on.
            if (slot.Tag.compare_exchange_strong(expected, key, std::memory_order_acq_rel) || expected == key) {
                return &slot;
            }
        }
    }
    return nullptr;
}

// FailNth counts down by one per allocation: set to 3, the first two calls pass, the third brings
// it to 0 and fails, and later calls see 0 and pass. The compare-exchange keeps two threads from
// taking the same step; on failure it reloads nth and retries.
bool ShouldFail(TagSlot* slot)
{
    if (slot->FailAll.load(std::memory_order_relaxed)) {
        return true;
    }
    LONG nth = slot->FailNth.load(std::memory_order_relaxed);
    while (nth > 0) {
        if (slot->FailNth.compare_exchange_weak(nth, nth - 1)) {
            return nth == 1;
        }
    }
    return false;
}

BlockHeader* HeaderOf(PVOID block) { return static_cast<BlockHeader*>(block) - 1; }

}  // namespace

PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T bytes, ULONG tag)
{
    UNREFERENCED_PARAMETER(type);
    TagSlot* slot = FindTag(tag, true);
    // Checked before any memory is taken; these injected failures are the only ones Failures
    // counts.
    if (slot != nullptr && ShouldFail(slot)) {
        slot->Failures.fetch_add(1);
        return nullptr;
    }
    // A zero-byte request still gets a real block of its own.
    if (bytes == 0) {
        bytes = 1;
    }
    char* data = nullptr;
    ULONG aligned = 0;
    // One extra leading page holds the header at its end: 5000 bytes round up to 2 pages plus 1,
    // 12288 bytes, with the data at base + 4096.
    if (bytes >= PAGE_SIZE) {
        char* base = static_cast<char*>(std::aligned_alloc(PAGE_SIZE, ((bytes + PAGE_SIZE - 1) / PAGE_SIZE + 1) * PAGE_SIZE));
        if (base == nullptr) {
            return nullptr;
        }
        data = base + PAGE_SIZE;
        aligned = 1;
    } else {
        // Rounds up to 16 so the total is a multiple of the alignment, as aligned_alloc needs: 20
        // bytes give 32 + 16 = 48.
        char* base = static_cast<char*>(std::aligned_alloc(16, (bytes + 15) / 16 * 16 + sizeof(BlockHeader)));
        if (base == nullptr) {
            return nullptr;
        }
        data = base + sizeof(BlockHeader);
    }
    BlockHeader* header = HeaderOf(data);
    header->Tag = tag;
    header->Magic = kMagic;
    header->Size = static_cast<ULONG>(bytes);
    header->Aligned = aligned;
    if (slot != nullptr) {
        slot->Allocations.fetch_add(1, std::memory_order_relaxed);
        slot->Bytes.fetch_add(static_cast<LONGLONG>(bytes), std::memory_order_relaxed);
    }
    g_outstanding.fetch_add(1, std::memory_order_relaxed);
    return data;
}

void ExFreePoolWithTag(PVOID block, ULONG tag)
{
    if (block == nullptr) {
        KeBugCheckEx(BAD_POOL_CALLER, 0x46, 0, tag, 0);
    }
    BlockHeader* header = HeaderOf(block);
    if (header->Magic != kMagic) {
        KeBugCheckEx(BAD_POOL_CALLER, header->Magic == kFreedMagic ? 7 : 0x99, reinterpret_cast<ULONG_PTR>(block),
                     header->Tag, tag);
    }
    // Tag 0 skips the tag check, which is how ExFreePool frees.
    if (tag != 0 && header->Tag != tag) {
        KeBugCheckEx(BAD_POOL_CALLER, 0x0A, reinterpret_cast<ULONG_PTR>(block), header->Tag, tag);
    }
    // Looked up without create, since a counted allocation already made its tag's slot.
    if (TagSlot* slot = FindTag(header->Tag, false); slot != nullptr) {
        slot->Allocations.fetch_sub(1, std::memory_order_relaxed);
        slot->Bytes.fetch_sub(header->Size, std::memory_order_relaxed);
    }
    g_outstanding.fetch_sub(1, std::memory_order_relaxed);
    // Marked before the memory goes back, so the freed magic is what a later free of the same
    // pointer reads.
    header->Magic = kFreedMagic;
    if (header->Aligned != 0) {
        // block - PAGE_SIZE is the base aligned_alloc returned; for small blocks the header itself
        // is that base.
        std::free(static_cast<char*>(block) - PAGE_SIZE);
    } else {
        std::free(header);
    }
}

void ExFreePool(PVOID block) { ExFreePoolWithTag(block, 0); }

ZynPoolTagUsage ZynPoolQueryTag(ULONG tag)
{
    ZynPoolTagUsage usage{};
    // An unknown tag reads as all zeros without taking a slot.
    if (TagSlot* slot = FindTag(tag, false); slot != nullptr) {
        usage.Allocations = slot->Allocations.load();
        usage.Bytes = slot->Bytes.load();
        usage.Failures = slot->Failures.load();
    }
    return usage;
}

LONGLONG ZynPoolOutstandingAllocations() { return g_outstanding.load(); }

void ZynPoolFailNth(ULONG tag, ULONG nth)
{
    // Creates the slot so the countdown is in place before the tag's first allocation; nth 0 turns
    // it off.
    if (TagSlot* slot = FindTag(tag, true); slot != nullptr) {
        slot->FailNth.store(static_cast<LONG>(nth));
    }
}

void ZynPoolFailAll(ULONG tag, bool on)
{
    if (TagSlot* slot = FindTag(tag, true); slot != nullptr) {
        slot->FailAll.store(on);
    }
}

void ZynPoolClearFaults()
{
    // Slots and counters stay; only the fault settings are reset.
    for (TagSlot& slot : g_tags) {
        slot.FailNth.store(0);
        slot.FailAll.store(false);
    }
}

ULONG ZynPoolReportLeaks()
{
    ULONG leaking = 0;
    for (TagSlot& slot : g_tags) {
        ULONG tag = slot.Tag.load();
        LONGLONG allocations = slot.Allocations.load();
        // Each tag with live blocks is printed and counted once, so the result is the number of
        // leaking tags, not of blocks.
        if (tag != 0 && allocations != 0) {
            // The tag's four bytes, low byte first.
            char name[5] = {static_cast<char>(tag), static_cast<char>(tag >> 8), static_cast<char>(tag >> 16),
                            static_cast<char>(tag >> 24), 0};
            std::fprintf(stderr, "pool: tag '%s' has %lld allocations (%lld bytes) outstanding\n", name,
                         static_cast<long long>(allocations), static_cast<long long>(slot.Bytes.load()));
            ++leaking;
        }
    }
    return leaking;
}
