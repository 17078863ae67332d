// The memory manager's physical memory: the emulated machine's physical address space, laid out
// as a PC's (RAM below a hole under 4 GB, the rest above 4 GB), held in one sparse mapping so a
// page costs host memory only once it holds data.
#pragma once

#include "km/mdl.h"
#include "km/ntstatus.h"

struct PHYSICAL_MEMORY_RANGE {
    PHYSICAL_ADDRESS BaseAddress;
    LARGE_INTEGER NumberOfBytes;
};
using PPHYSICAL_MEMORY_RANGE = PHYSICAL_MEMORY_RANGE*;

// The machine's RAM ranges, ending with an entry of length 0; free with ExFreePool.
PPHYSICAL_MEMORY_RANGE MmGetPhysicalMemoryRanges();

// Takes up to totalBytes of free physical pages between lowAddress and highAddress (inclusive),
// in an MDL of MDL_PAGES_FROM_PHYSICAL; the MDL may describe fewer bytes than asked. Null when
// no page could be had. Free the pages with MmFreePagesFromMdl, then the MDL with ExFreePool.
PMDL MmAllocatePagesForMdl(PHYSICAL_ADDRESS lowAddress, PHYSICAL_ADDRESS highAddress, PHYSICAL_ADDRESS skipBytes,
                           SIZE_T totalBytes);
// Gives the pages back; their host memory is returned to the host system.
void MmFreePagesFromMdl(PMDL mdl);

enum MEMORY_CACHING_TYPE { MmNonCached = 0, MmCached = 1, MmWriteCombined = 2 };
// Maps physical memory into system space; answers its address, or null.
PVOID MmMapIoSpace(PHYSICAL_ADDRESS physicalAddress, SIZE_T numberOfBytes, MEMORY_CACHING_TYPE cacheType);
void MmUnmapIoSpace(PVOID baseAddress, SIZE_T numberOfBytes);

// Direct view of one byte of the emulated physical memory (for mapping windows).
PVOID ZynPhysicalAddressView(ULONGLONG physicalAddress);
// Free physical pages and pages in use, for tests.
ULONGLONG ZynPhysicalPagesInUse();
