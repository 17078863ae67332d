// MDLs: partial MDLs over a caller's buffer, system addresses, physical pages, and requests
// that carry MDLs.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "km/kernel.h"

namespace {

TEST(Mdl, PartialMdlDescribesPartOfTheCallersBufferWithoutCopying)
{
    std::vector<UCHAR> storage(5 * PAGE_SIZE + 64);
    // Starting 100 bytes into the vector keeps the buffer off a page boundary, so the source MDL
    // has a nonzero byte offset that the partials below must account for.
    UCHAR* buffer = storage.data() + 100;  // not page-aligned
    const ULONG length = 4 * PAGE_SIZE + 10;
    PMDL source = IoAllocateMdl(buffer, length, FALSE, FALSE, nullptr);
    ASSERT_NE(source, nullptr);
    MmBuildMdlForNonPagedPool(source);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(source, HighPagePriority), buffer);

    struct Case {
        ULONG Offset;
        ULONG Length;
        ULONG ExpectedCount;
    };
    // ExpectedCount is the byte count each partial should end up with; a Length of 0 means to the
    // end of the source, so at offset 3 pages it is (4 pages + 10) − 3 pages = 1 page + 10 bytes.
    const Case cases[] = {
        {0, 512, 512},
        {PAGE_SIZE - 100, 200, 200},                  // straddles a page boundary of the buffer
        {3 * PAGE_SIZE, 0, length - 3 * PAGE_SIZE},   // length 0: to the end
        {length - 1, 1, 1},
    };
    for (const Case& c : cases) {
        UCHAR* start = static_cast<UCHAR*>(MmGetMdlVirtualAddress(source)) + c.Offset;
        // The partial is sized for ExpectedCount so its frame array has room for every page
        // IoBuildPartialMdl copies into it.
        PMDL partial = IoAllocateMdl(start, c.ExpectedCount, FALSE, FALSE, nullptr);
        ASSERT_NE(partial, nullptr);
        IoBuildPartialMdl(source, partial, start, c.Length);
        EXPECT_EQ(MmGetMdlByteCount(partial), c.ExpectedCount);
        EXPECT_EQ(MmGetMdlVirtualAddress(partial), start);
        EXPECT_NE(partial->MdlFlags & MDL_PARTIAL, 0);
        auto* mapped = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(partial, HighPagePriority));
        ASSERT_EQ(mapped, start);
        // Writing through the partial's mapping and reading the caller's buffer shows that no copy
        // was made.
        mapped[0] = 0xA5;  // the caller's buffer itself
        EXPECT_EQ(buffer[c.Offset], 0xA5);
        // The partial's frames are the source's frames of the same pages.
        const SIZE_T firstSourcePage = (MmGetMdlByteOffset(source) + c.Offset) / PAGE_SIZE;
        // If the source's byte offset were 100, offset PAGE_SIZE − 100 gives (100 + PAGE_SIZE −
        // 100) / PAGE_SIZE = 1, the source's second frame.
        EXPECT_EQ(MmGetMdlPfnArray(partial)[0], MmGetMdlPfnArray(source)[firstSourcePage]);
        IoFreeMdl(partial);
    }
    IoFreeMdl(source);
    // A count of zero under the MDL tag after the frees shows that neither a partial nor the
    // source is still held.
    EXPECT_EQ(ZynPoolQueryTag(ZYN_TAG_IO_MDL).Allocations, 0);
}

TEST(Mdl, LockingAndMappingSetAndClearTheirFlags)
{
    std::vector<UCHAR> buffer(3 * PAGE_SIZE);
    PMDL mdl = IoAllocateMdl(buffer.data(), 3 * PAGE_SIZE, FALSE, FALSE, nullptr);
    MmProbeAndLockPages(mdl, KernelMode, IoWriteAccess);
    EXPECT_NE(mdl->MdlFlags & MDL_PAGES_LOCKED, 0);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), buffer.data());
    EXPECT_NE(mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA, 0);
    MmUnlockPages(mdl);
    EXPECT_EQ(mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA), 0);
    IoFreeMdl(mdl);
}

TEST(Mdl, SecondaryMdlsChainOnTheRequest)
{
    UCHAR a[64], b[64];
    PIRP irp = IoAllocateIrp(1, FALSE);
    PMDL first = IoAllocateMdl(a, sizeof(a), FALSE, FALSE, irp);
    // SecondaryBuffer FALSE made the first MDL the request's MdlAddress; TRUE appends this one
    // behind it through first->Next.
    PMDL second = IoAllocateMdl(b, sizeof(b), TRUE, FALSE, irp);
    EXPECT_EQ(irp->MdlAddress, first);
    EXPECT_EQ(first->Next, second);
    IoFreeMdl(second);
    IoFreeMdl(first);
    IoFreeIrp(irp);
}

TEST(Mdl, PhysicalPagesMapThroughPhysicalMemory)
{
    PHYSICAL_ADDRESS low{}, high{}, skip{};
    low.QuadPart = 16ll << 20;
    high.QuadPart = (64ll << 20) - 1;
    PMDL pages = MmAllocatePagesForMdl(low, high, skip, 2 * PAGE_SIZE);
    ASSERT_NE(pages, nullptr);
    ASSERT_EQ(MmGetMdlByteCount(pages), 2 * PAGE_SIZE);
    const PFN_NUMBER second = MmGetMdlPfnArray(pages)[1];
    auto* view = static_cast<UCHAR*>(ZynPhysicalAddressView((static_cast<ULONGLONG>(second) << PAGE_SHIFT) + 8));
    ASSERT_NE(view, nullptr);
    *view = 0x3C;

    // A partial MDL of the second page alone maps to that physical page.
    auto* start = static_cast<UCHAR*>(MmGetMdlVirtualAddress(pages)) + PAGE_SIZE;
    // This partial lives in caller storage sized by MmSizeOfMdl rather than in the pool, so it is
    // never passed to IoFreeMdl; the vector owns it.
    std::vector<UCHAR> room(MmSizeOfMdl(start, PAGE_SIZE));
    auto* partial = reinterpret_cast<PMDL>(room.data());
    MmInitializeMdl(partial, start, PAGE_SIZE);
    IoBuildPartialMdl(pages, partial, start, PAGE_SIZE);
    EXPECT_NE(partial->MdlFlags & MDL_PAGES_FROM_PHYSICAL, 0);
    auto* mapped = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(partial, HighPagePriority));
    ASSERT_NE(mapped, nullptr);
    // The byte written at offset 8 of the second frame through the physical view is read back
    // through the partial's system mapping.
    EXPECT_EQ(mapped[8], 0x3C);
    MmUnmapLockedPages(mapped, partial);

    MmFreePagesFromMdl(pages);
    ExFreePool(pages);
}

}  // namespace
