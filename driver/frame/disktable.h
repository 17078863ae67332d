// The DiskTable: one pointer per disk index to the disk filter's DiskRecord of that disk.
#pragma once

#include "drv/diskrecord.h"
#include "km/kernel.h"

// 4096 slots (pool tag kzID), null while no disk table exists.
extern DiskRecord* volatile* ZynDiskTable;

// Allocates and zeroes the table; STATUS_INSUFFICIENT_RESOURCES after reporting the allocation
// failure ("Disks").
NTSTATUS DiskTableCreate(VOID);
// Frees the table; accepts a table that does not exist.
VOID DiskTableDestroy(VOID);

// The disk filter registers a disk: its record goes into its slot. Answers 0.
ULONG RegisterDiskEntry(DiskRecord* disk);
// The disk filter withdraws a disk: its slot is cleared. Answers 0.
ULONG UnregisterDiskEntry(DiskRecord* disk);
