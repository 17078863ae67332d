// FastMap windows over the memory manager's view of physical memory.
#include "memory/fastmap.h"

#include "drv/pooltags.h"
#include "frame/events.h"
#include "km/kernel.h"
#include "km/physmem.h"

FastMap* FastMapCreate(ULONG windowCount)
{
    auto* fastMap = static_cast<FastMap*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(FastMap), TAG_FASTMAP));
    if (fastMap == nullptr) {
        ReportAllocationFailure(sizeof(FastMap), "fastmap");
        return nullptr;
    }
    fastMap->SavedIrql = PASSIVE_LEVEL;
    fastMap->WindowCount = windowCount;
    fastMap->WindowsInUse = 0;
    fastMap->BracketDepth = 0;
    const SIZE_T bytes = sizeof(FastMapWindow) * windowCount;
    // If the window array cannot be allocated, the FastMap itself is freed, so a failure leaves
    // nothing allocated.
    fastMap->Windows = static_cast<FastMapWindow*>(ExAllocatePoolWithTag(NonPagedPool, bytes, TAG_FASTMAP_WINDOWS));
    if (fastMap->Windows == nullptr) {
        ReportAllocationFailure(static_cast<ULONG>(bytes), "FMap");
        ExFreePoolWithTag(fastMap, TAG_FASTMAP);
        return nullptr;
    }
    // Every window starts out showing no page.
    for (ULONG i = 0; i < windowCount; ++i) {
        RestoreWindow(&fastMap->Windows[i]);
    }
    return fastMap;
}

void FastMapDestroy(FastMap* fastMap)
{
    if (fastMap == nullptr) {
        return;
    }
    // Windows are reset from last to first before both allocations are freed.
    for (ULONG i = fastMap->WindowCount; i-- > 0;) {
        RestoreWindow(&fastMap->Windows[i]);
    }
    ExFreePoolWithTag(fastMap->Windows, TAG_FASTMAP_WINDOWS);
    ExFreePoolWithTag(fastMap, TAG_FASTMAP);
}

PVOID MapWindow(FastMapWindow* window, ULONGLONG physicalAddress)
{
    // The address is rounded down to its page: with 4 KB pages, 0x12345 gives 0x12000, and the
    // view address answered is that page's, not the byte's.
    const ULONGLONG page = physicalAddress & ~ULONGLONG{PAGE_SIZE - 1};
    window->PhysicalAddress = page;
    window->WindowAddress = ZynPhysicalAddressView(page);
    return window->WindowAddress;
}

void RestoreWindow(FastMapWindow* window)
{
    // Resetting only clears the record; nothing is unmapped.
    window->WindowAddress = nullptr;
    window->PhysicalAddress = FASTMAP_NO_PAGE;
}
