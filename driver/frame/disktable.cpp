/*
 * Keeps a global array of DiskRecord pointers indexed by each record's DiskIndex. DiskTableCreate
 * allocates it with every slot null, the register and unregister entries fill and clear one slot,
 * and DiskTableDestroy frees it.
 */
#include "frame/disktable.h"

#include "drv/pooltags.h"
#include "frame/events.h"

DiskRecord* volatile* ZynDiskTable = nullptr;

NTSTATUS DiskTableCreate(VOID)
{
    // With 8-byte pointers, the 4096 slots take 32768 bytes.
    constexpr ULONG bytes = DiskTableSize * sizeof(DiskRecord*);
    auto* table = static_cast<DiskRecord* volatile*>(ExAllocatePoolWithTag(NonPagedPool, bytes, TAG_DISK_TABLE));
    if (table == nullptr) {
        // The table's size is reported as the 32-bit driver knows it: 4096 four-byte slots.
        ReportAllocationFailure(DiskTableSize * 4, "Disks");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    for (ULONG i = 0; i < DiskTableSize; ++i) {
        table[i] = nullptr;
    }
    ZynDiskTable = table;
    return STATUS_SUCCESS;
}

VOID DiskTableDestroy(VOID)
{
    DiskRecord* volatile* table = ZynDiskTable;
    // The global is cleared before the free, so code that tests ZynDiskTable afterwards finds no
    // table.
    ZynDiskTable = nullptr;
    if (table != nullptr) {
        ExFreePoolWithTag(const_cast<DiskRecord**>(table), TAG_DISK_TABLE);
    }
}

ULONG RegisterDiskEntry(DiskRecord* disk)
{
    // A missing table, a null record or an index at or above DiskTableSize is ignored, and the
    // answer is 0 either way.
    if (ZynDiskTable != nullptr && disk != nullptr && disk->DiskIndex < DiskTableSize) {
        ZynDiskTable[disk->DiskIndex] = disk;
    }
    return 0;
}

ULONG UnregisterDiskEntry(DiskRecord* disk)
{
    if (ZynDiskTable != nullptr && disk != nullptr && disk->DiskIndex < DiskTableSize) {
        ZynDiskTable[disk->DiskIndex] = nullptr;
    }
    return 0;
}
