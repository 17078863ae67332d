// DiskRecord: the disk filter's per-disk record, handed with every request it passes to the
// cache.
//
// The record belongs to the disk filter; the cache reads the fields below and sets only
// CachedTrafficFlag. Offsets are those of the filter's record, with the device pointer in a
// pointer-sized slot.
#pragma once

#include <cstddef>

#include "km/kernel.h"

// Number of DiskTable slots; a disk index is below this.
inline constexpr ULONG DiskTableSize = 4096;

// Bypass bits of a disk: any of the low three set means the engine neither serves nor enters
// pages of the disk.
inline constexpr UCHAR DiskBypassMask = 0x07;

struct DiskRecord {
    ULONG DiskIndex;             // 0..4095, the disk's DiskTable slot
    UCHAR BypassBits;            // DiskBypassMask: the cache leaves the disk alone
    UCHAR Reserved5[3];
    PDEVICE_OBJECT TargetDevice; // the device below the disk filter, where disk requests go
    UCHAR Reserved16[16];
    ULONGLONG DiskLength;        // bytes
    UCHAR CachedTrafficFlag;     // set to 1 by the first request of a cached file; never cleared
    UCHAR Reserved41[7];
};
static_assert(offsetof(DiskRecord, DiskIndex) == 0);
static_assert(offsetof(DiskRecord, BypassBits) == 4);
static_assert(offsetof(DiskRecord, TargetDevice) == 8);
static_assert(offsetof(DiskRecord, DiskLength) == 32);
static_assert(offsetof(DiskRecord, CachedTrafficFlag) == 40);
using PDISK_RECORD = DiskRecord*;
