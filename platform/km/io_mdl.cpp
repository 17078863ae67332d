// MDLs: allocation, partial MDLs, locking (always resident here) and system addresses.
//
// A virtual MDL's system address is its own virtual address: host memory is all one address
// space. Its frame numbers are the host page numbers of the buffer and mean nothing more. An MDL
// of physical pages (MDL_PAGES_FROM_PHYSICAL) is mapped through the emulated physical memory,
// which is one contiguous view: its pages must be consecutive frames to be mapped as one range,
// otherwise the mapping fails as a kernel mapping fails when system space runs short.
#include <algorithm>
#include <cstring>

#include "io_private.h"

namespace {

// Bug check raised by IoBuildPartialMdl; its fourth parameter tells which check failed: 1 for an
// address outside the source, 2 for a range running past the source's end, 3 for a target MDL too
// small for the frames.
inline constexpr ULONG TARGET_MDL_TOO_SMALL = 0x40;

// Rounds an address down to the start of its page; with a PAGE_SIZE of 0x1000, 0x12345 gives
// 0x12000.
ULONG_PTR PageOf(const void* address) { return reinterpret_cast<ULONG_PTR>(address) & ~ULONG_PTR{PAGE_SIZE - 1}; }

bool IsPhysical(const MDL* mdl) { return (mdl->MdlFlags & MDL_PAGES_FROM_PHYSICAL) != 0; }

// Pages spanned by the MDL's bytes, counted from StartVa plus ByteOffset; for example, offset
// 0xFF0 with 0x20 bytes spans 2 pages.
SIZE_T PagesOf(const MDL* mdl) { return ADDRESS_AND_SIZE_TO_SPAN_PAGES(MmGetMdlVirtualAddress(mdl), mdl->ByteCount); }

// Host page numbers for a virtual MDL.
void FillVirtualFrames(PMDL mdl)
{
    // The frame array follows the MDL header and must hold PagesOf entries. Each entry is the page
    // number of StartVa plus its index, so a StartVa of 0x7000 gives frames 7, 8 and so on when
    // PAGE_SHIFT is 12.
    PPFN_NUMBER frames = MmGetMdlPfnArray(mdl);
    const ULONG_PTR first = reinterpret_cast<ULONG_PTR>(mdl->StartVa) >> PAGE_SHIFT;
    const SIZE_T pages = PagesOf(mdl);
    for (SIZE_T i = 0; i < pages; ++i) {
        frames[i] = first + i;
    }
}

// Size is a CSHORT, so anything larger is stored as 0x7FFF. IoBuildPartialMdl reads that value as
// "large enough" and skips its size check.
CSHORT SaturatedSize(SIZE_T bytes) { return static_cast<CSHORT>(std::min<SIZE_T>(bytes, 0x7FFF)); }

}  // namespace

// One header plus one frame number per spanned page, so a buffer that crosses a page line needs
// two entries even when it is only a few bytes long.
SIZE_T MmSizeOfMdl(PVOID base, SIZE_T length)
{
    return sizeof(MDL) + ADDRESS_AND_SIZE_TO_SPAN_PAGES(base, length) * sizeof(PFN_NUMBER);
}

// Fills no frames; each caller follows with FillVirtualFrames. A length above 32 bits is truncated
// in ByteCount.
void MmInitializeMdl(PMDL mdl, PVOID base, SIZE_T length)
{
    mdl->Next = nullptr;
    mdl->Size = SaturatedSize(MmSizeOfMdl(base, length));
    mdl->MdlFlags = 0;
    mdl->MappedSystemVa = nullptr;
    mdl->StartVa = reinterpret_cast<PVOID>(PageOf(base));
    mdl->ByteOffset = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(base) & (PAGE_SIZE - 1));
    mdl->ByteCount = static_cast<ULONG>(length);
}

PMDL IoAllocateMdl(PVOID virtualAddress, ULONG length, BOOLEAN secondaryBuffer, BOOLEAN chargeQuota, PIRP irp)
{
    UNREFERENCED_PARAMETER(chargeQuota);
    auto* mdl = static_cast<PMDL>(
        ExAllocatePoolWithTag(NonPagedPool, MmSizeOfMdl(virtualAddress, length), ZYN_TAG_IO_MDL));
    if (mdl == nullptr) {
        return nullptr;
    }
    MmInitializeMdl(mdl, virtualAddress, length);
    FillVirtualFrames(mdl);
    // A non-secondary MDL, or the first MDL of the request, is written to MdlAddress. A secondary
    // one is appended at the end of the Next chain.
    if (irp != nullptr) {
        if (!secondaryBuffer || irp->MdlAddress == nullptr) {
            irp->MdlAddress = mdl;
        } else {
            PMDL last = irp->MdlAddress;
            while (last->Next != nullptr) {
                last = last->Next;
            }
            last->Next = mdl;
        }
    }
    return mdl;
}

void IoFreeMdl(PMDL mdl)
{
    if ((mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) != 0) {
        MmUnmapLockedPages(mdl->MappedSystemVa, mdl);
    }
    ExFreePoolWithTag(mdl, ZYN_TAG_IO_MDL);
}

// A caller-supplied mdl must already have at least MmSizeOfMdl(base, length) bytes. One allocated
// here carries the same tag that IoFreeMdl frees with.
PMDL MmCreateMdl(PMDL mdl, PVOID base, SIZE_T length)
{
    if (mdl == nullptr) {
        mdl = static_cast<PMDL>(ExAllocatePoolWithTag(NonPagedPool, MmSizeOfMdl(base, length), ZYN_TAG_IO_MDL));
        if (mdl == nullptr) {
            return nullptr;
        }
    }
    MmInitializeMdl(mdl, base, length);
    FillVirtualFrames(mdl);
    return mdl;
}

void MmBuildMdlForNonPagedPool(PMDL mdl)
{
    // The MDL's own virtual address becomes its system address. Because
    // MDL_SOURCE_IS_NONPAGED_POOL is set, MmUnmapLockedPages keeps that address and
    // MmGetSystemAddressForMdlSafe returns it without mapping.
    mdl->MdlFlags = static_cast<CSHORT>((mdl->MdlFlags & ~(MDL_PAGES_FROM_PHYSICAL | MDL_MAPPED_TO_SYSTEM_VA)) |
                                        MDL_SOURCE_IS_NONPAGED_POOL);
    mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
    FillVirtualFrames(mdl);
}

void IoBuildPartialMdl(PMDL sourceMdl, PMDL targetMdl, PVOID virtualAddress, ULONG length)
{
    const auto sourceStart = reinterpret_cast<ULONG_PTR>(MmGetMdlVirtualAddress(sourceMdl));
    const auto address = reinterpret_cast<ULONG_PTR>(virtualAddress);
    // The address may equal the source's end. With length 0, that yields an empty partial MDL;
    // otherwise a length of 0 means "to the end". For example, a source at 0x10100 with 0x300
    // bytes and an address of 0x10200 gets length 0x200.
    if (address < sourceStart || address - sourceStart > sourceMdl->ByteCount) {
        KeBugCheckEx(TARGET_MDL_TOO_SMALL, reinterpret_cast<ULONG_PTR>(sourceMdl), address, 0, 1);
    }
    const ULONG_PTR offset = address - sourceStart;
    if (length == 0) {
        length = static_cast<ULONG>(sourceMdl->ByteCount - offset);
    }
    if (offset + length > sourceMdl->ByteCount) {
        KeBugCheckEx(TARGET_MDL_TOO_SMALL, reinterpret_cast<ULONG_PTR>(sourceMdl), address, length, 2);
    }
    const SIZE_T pages = ADDRESS_AND_SIZE_TO_SPAN_PAGES(virtualAddress, length);
    // A saturated target Size of 0x7FFF passes unchecked.
    if (targetMdl->Size < 0x7FFF && sizeof(MDL) + pages * sizeof(PFN_NUMBER) > static_cast<SIZE_T>(targetMdl->Size)) {
        KeBugCheckEx(TARGET_MDL_TOO_SMALL, reinterpret_cast<ULONG_PTR>(targetMdl), address, length, 3);
    }
    // MDL_MAPPED_TO_SYSTEM_VA is not inherited, so a later mapping of the target goes through
    // MmMapLockedPagesSpecifyCache, unless the source was nonpaged pool.
    const CSHORT inherited = sourceMdl->MdlFlags & (MDL_PAGES_FROM_PHYSICAL | MDL_SOURCE_IS_NONPAGED_POOL | MDL_PAGES_LOCKED);
    targetMdl->MdlFlags = static_cast<CSHORT>(MDL_PARTIAL | inherited);
    targetMdl->StartVa = reinterpret_cast<PVOID>(PageOf(virtualAddress));
    targetMdl->ByteOffset = static_cast<ULONG>(address & (PAGE_SIZE - 1));
    targetMdl->ByteCount = length;
    targetMdl->MappedSystemVa = IsPhysical(sourceMdl) ? nullptr : virtualAddress;
    // ByteOffset plus offset measures from the source's StartVa, and shifting it gives the index
    // into the source frame array. For example, 0x100 + 0x1F00 = 0x2000, which gives index 2.
    // memmove tolerates a target that is the source itself.
    const SIZE_T firstPage = (sourceMdl->ByteOffset + offset) >> PAGE_SHIFT;
    std::memmove(MmGetMdlPfnArray(targetMdl), MmGetMdlPfnArray(sourceMdl) + firstPage, pages * sizeof(PFN_NUMBER));
}

void MmProbeAndLockPages(PMDL mdl, KPROCESSOR_MODE accessMode, LOCK_OPERATION operation)
{
    UNREFERENCED_PARAMETER(accessMode);
    UNREFERENCED_PARAMETER(operation);
    // Nothing is really locked. Virtual frames are recomputed from StartVa, physical frames stay
    // as allocated, and only MDL_PAGES_LOCKED is set.
    if (!IsPhysical(mdl)) {
        FillVirtualFrames(mdl);
    }
    mdl->MdlFlags |= MDL_PAGES_LOCKED;
}

void MmUnlockPages(PMDL mdl)
{
    // Unlocking also drops a system mapping.
    if ((mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) != 0) {
        MmUnmapLockedPages(mdl->MappedSystemVa, mdl);
    }
    mdl->MdlFlags = static_cast<CSHORT>(mdl->MdlFlags & ~MDL_PAGES_LOCKED);
}

PVOID MmMapLockedPagesSpecifyCache(PMDL mdl, KPROCESSOR_MODE accessMode, MEMORY_CACHING_TYPE cacheType,
                                   PVOID requestedAddress, ULONG bugCheckOnFailure, ULONG priority)
{
    UNREFERENCED_PARAMETER(accessMode);
    UNREFERENCED_PARAMETER(cacheType);
    UNREFERENCED_PARAMETER(requestedAddress);
    UNREFERENCED_PARAMETER(priority);
    PVOID address = nullptr;
    if (!IsPhysical(mdl)) {
        address = MmGetMdlVirtualAddress(mdl);
    } else {
        const PPFN_NUMBER frames = MmGetMdlPfnArray(mdl);
        const SIZE_T pages = PagesOf(mdl);
        // Zero pages leave consecutive false, so the mapping fails. For example, frames 10, 11, 12
        // map from frame 10's view plus ByteOffset, but frames 10, 12 fail.
        bool consecutive = pages != 0;
        for (SIZE_T i = 1; i < pages && consecutive; ++i) {
            consecutive = frames[i] == frames[0] + i;
        }
        if (consecutive) {
            auto* view = static_cast<char*>(ZynPhysicalAddressView(static_cast<ULONGLONG>(frames[0]) << PAGE_SHIFT));
            address = view != nullptr ? view + mdl->ByteOffset : nullptr;
        }
    }
    if (address == nullptr) {
        // A nonzero bugCheckOnFailure stops the machine; otherwise the caller gets null.
        if (bugCheckOnFailure) {
            KeBugCheckEx(0x1A /* MEMORY_MANAGEMENT */, reinterpret_cast<ULONG_PTR>(mdl), 0, 0, 0);
        }
        return nullptr;
    }
    // The flag makes IoFreeMdl and MmUnlockPages unmap the MDL first.
    mdl->MappedSystemVa = address;
    mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    return address;
}

void MmUnmapLockedPages(PVOID baseAddress, PMDL mdl)
{
    UNREFERENCED_PARAMETER(baseAddress);
    mdl->MdlFlags = static_cast<CSHORT>(mdl->MdlFlags & ~MDL_MAPPED_TO_SYSTEM_VA);
    // Nothing is released here. A nonpaged-pool MDL keeps its MappedSystemVa because
    // MmBuildMdlForNonPagedPool's address stays valid.
    if ((mdl->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL) == 0) {
        mdl->MappedSystemVa = nullptr;
    }
}

PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, ULONG priority)
{
    // Either flag returns the stored address as it is; otherwise the MDL is mapped without a bug
    // check, so a failed mapping gives null.
    if ((mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) != 0) {
        return mdl->MappedSystemVa;
    }
    return MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, FALSE, priority);
}
