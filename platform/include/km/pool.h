// Pool allocation with four-character tags.
//
// Every allocation is counted under its tag (outstanding allocations and bytes), so a test can
// see leaks per tag after teardown. An allocation of a chosen tag can be made to fail on demand,
// so every creator's failure path can be exercised.
#pragma once

#include "km/ntdef.h"

enum POOL_TYPE { NonPagedPool = 0, PagedPool = 1, NonPagedPoolNx = 512 };

// Makes the tag whose bytes read "kzAC" in memory: the first character is the lowest byte.
constexpr ULONG PoolTag(const char (&text)[5])
{
    return static_cast<ULONG>(static_cast<UCHAR>(text[0])) |
           static_cast<ULONG>(static_cast<UCHAR>(text[1])) << 8 |
           static_cast<ULONG>(static_cast<UCHAR>(text[2])) << 16 |
           static_cast<ULONG>(static_cast<UCHAR>(text[3])) << 24;
}

// Returns uninitialised memory aligned to 16 bytes (to PAGE_SIZE for PAGE_SIZE or more), or
// null when the pool is exhausted or a failure was injected for this tag.
PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T bytes, ULONG tag);
// Frees a block; the tag must be the one it was allocated with (bug check otherwise).
void ExFreePoolWithTag(PVOID block, ULONG tag);
void ExFreePool(PVOID block);

// Accounting and fault injection: not part of the kernel interface, used by tests and the host.
struct ZynPoolTagUsage {
    LONGLONG Allocations;  // outstanding allocations of the tag
    LONGLONG Bytes;        // outstanding bytes of the tag
    LONGLONG Failures;     // injected failures served so far
};
ZynPoolTagUsage ZynPoolQueryTag(ULONG tag);
// Outstanding allocations over all tags.
LONGLONG ZynPoolOutstandingAllocations();
// The nth allocation of tag from now on (1 = the next one) fails; 0 cancels.
void ZynPoolFailNth(ULONG tag, ULONG nth);
// Every allocation of tag fails while on is true.
void ZynPoolFailAll(ULONG tag, bool on);
// Cancels all injected failures.
void ZynPoolClearFaults();
// Writes one line per tag with outstanding allocations to stderr; returns how many tags.
ULONG ZynPoolReportLeaks();
