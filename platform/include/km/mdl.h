// Memory descriptor lists. An MDL describes a buffer: its virtual start, byte offset and count,
// followed by an array of page frame numbers, one per page the buffer touches.
//
// Two kinds exist here. An MDL over a virtual buffer (IoAllocateMdl, partial MDLs) has its
// system address at once (MDL_SOURCE_IS_NONPAGED_POOL or MDL_PAGES_LOCKED); its frame numbers
// are those of the host's pages and are not used. An MDL of physical pages
// (MmAllocatePagesForMdl) has frame numbers of the emulated physical memory and no system
// address until it is mapped.
#pragma once

#include "km/ntdef.h"

inline constexpr CSHORT MDL_MAPPED_TO_SYSTEM_VA = 0x0001;
inline constexpr CSHORT MDL_PAGES_LOCKED = 0x0002;
inline constexpr CSHORT MDL_SOURCE_IS_NONPAGED_POOL = 0x0004;
inline constexpr CSHORT MDL_PARTIAL = 0x0010;
inline constexpr CSHORT MDL_PAGES_FROM_PHYSICAL = 0x4000;  // frames of the emulated physical memory

struct MDL {
    MDL* Next;
    CSHORT Size;  // bytes of the MDL including its frame array
    CSHORT MdlFlags;
    PVOID MappedSystemVa;
    PVOID StartVa;  // page-aligned
    ULONG ByteCount;
    ULONG ByteOffset;
    // PFN_NUMBER frames[] follow
};
using PMDL = MDL*;

inline PPFN_NUMBER MmGetMdlPfnArray(PMDL mdl) { return reinterpret_cast<PPFN_NUMBER>(mdl + 1); }
inline ULONG MmGetMdlByteCount(const MDL* mdl) { return mdl->ByteCount; }
inline ULONG MmGetMdlByteOffset(const MDL* mdl) { return mdl->ByteOffset; }
inline PVOID MmGetMdlVirtualAddress(const MDL* mdl) { return static_cast<char*>(mdl->StartVa) + mdl->ByteOffset; }
inline SIZE_T ADDRESS_AND_SIZE_TO_SPAN_PAGES(const void* va, SIZE_T size)
{
    return ((reinterpret_cast<ULONG_PTR>(va) & (PAGE_SIZE - 1)) + size + PAGE_SIZE - 1) >> PAGE_SHIFT;
}
