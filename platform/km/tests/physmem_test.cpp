// The emulated physical memory: layout, page lists taken between two addresses, memory given
// back to the host, I/O-space mappings.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "km/kernel.h"
#include "km/physmem.h"

namespace {

constexpr ULONGLONG kMB = 1ull << 20;
constexpr ULONGLONG kGB = 1ull << 30;
// Pool tags that AllocationFailuresTakeNothing fails on purpose: the first for a page-list MDL,
// the second for the range array.
constexpr ULONG kPageListTag = PoolTag("MmPl");
constexpr ULONG kRangeTag = PoolTag("MmRg");

// Each test reconfigures the emulated machine first, since the layout and the frames it checks
// depend on the memory size.
void ConfigureMachine(ULONG megabytes)
{
    ZynMachineConfig config = ZynMachineDefaults();
    config.PhysicalMemoryMB = megabytes;
    config.Processors = 2;
    ZynMachineConfigure(config);
}

PHYSICAL_ADDRESS Address(ULONGLONG value)
{
    PHYSICAL_ADDRESS address;
    address.QuadPart = static_cast<LONGLONG>(value);
    return address;
}

// Skip is 0. The MDL may describe fewer bytes than asked, and it is null when no frame in [low,
// high] is free, when low exceeds high, or when bytes is 0.
PMDL Take(ULONGLONG low, ULONGLONG high, SIZE_T bytes)
{
    return MmAllocatePagesForMdl(Address(low), Address(high), Address(0), bytes);
}

void Give(PMDL mdl)
{
    MmFreePagesFromMdl(mdl);
    ExFreePool(mdl);
}

// Resident bytes of this process, from /proc/self/statm.
ULONGLONG ResidentBytes()
{
    std::ifstream statm("/proc/self/statm");
    ULONGLONG size = 0;
    ULONGLONG resident = 0;
    // statm lists total size and then resident size, both counted in pages; size is read only to
    // reach resident, which PAGE_SIZE turns into bytes.
    statm >> size >> resident;
    return resident * PAGE_SIZE;
}

struct RangeCase {
    ULONG MachineMB;
    ULONGLONG BelowBytes;  // RAM from 0
    ULONGLONG AboveBytes;  // RAM from 4 GB, 0 for none
};

class PhysicalLayout : public ::testing::TestWithParam<RangeCase> {};

TEST_P(PhysicalLayout, RamLiesBelowTheHoleAndAboveFourGigabytes)
{
    const RangeCase& c = GetParam();
    ConfigureMachine(c.MachineMB);
    PPHYSICAL_MEMORY_RANGE ranges = MmGetPhysicalMemoryRanges();
    ASSERT_NE(ranges, nullptr);
    EXPECT_EQ(ranges[0].BaseAddress.QuadPart, 0);
    EXPECT_EQ(static_cast<ULONGLONG>(ranges[0].NumberOfBytes.QuadPart), c.BelowBytes);
    ULONG next = 1;
    if (c.AboveBytes != 0) {
        EXPECT_EQ(static_cast<ULONGLONG>(ranges[1].BaseAddress.QuadPart), 4 * kGB);
        EXPECT_EQ(static_cast<ULONGLONG>(ranges[1].NumberOfBytes.QuadPart), c.AboveBytes);
        next = 2;
    }
    // The array ends with a zero-length entry, which next indexes after the one or two RAM ranges.
    EXPECT_EQ(ranges[next].NumberOfBytes.QuadPart, 0);
    ExFreePool(ranges);

    // The last byte of RAM is visible; the first byte past it is not.
    const ULONGLONG end = c.AboveBytes != 0 ? 4 * kGB + c.AboveBytes : c.BelowBytes;
    EXPECT_NE(ZynPhysicalAddressView(end - 1), nullptr);
    EXPECT_EQ(ZynPhysicalAddressView(end), nullptr);
}

// Up to 3 GB of RAM lies below the hole; a 4096 MB machine keeps 3 GB there and puts 1 GB from 4
// GB, and a 16384 MB machine puts 13 GB there.
INSTANTIATE_TEST_SUITE_P(Machines, PhysicalLayout,
                         ::testing::Values(RangeCase{64, 64 * kMB, 0}, RangeCase{3072, 3 * kGB, 0},
                                           RangeCase{4096, 3 * kGB, 1 * kGB},
                                           RangeCase{16384, 3 * kGB, 13 * kGB}),
                         [](const ::testing::TestParamInfo<RangeCase>& info) {
                             return std::to_string(info.param.MachineMB) + "MB";
                         });

TEST(PhysicalMemory, SixteenGigabyteMachineCostsNothingUntilTouched)
{
    ConfigureMachine(16384);
    const ULONGLONG before = ResidentBytes();
    // Take 1 GB above 4 GB and touch one page of it.
    PMDL mdl = Take(4 * kGB, 16 * kGB, kGB);
    ASSERT_NE(mdl, nullptr);
    EXPECT_EQ(MmGetMdlByteCount(mdl), kGB);
    auto* page = static_cast<char*>(ZynPhysicalAddressView(MmGetMdlPfnArray(mdl)[0] << PAGE_SHIFT));
    std::memset(page, 0x5A, PAGE_SIZE);
    // Resident size must grow by under 64 MB though 1 GB was taken, so frames cost host memory
    // only once they are touched.
    EXPECT_LT(ResidentBytes(), before + 64 * kMB);
    Give(mdl);
}

TEST(PhysicalMemory, PageListTakesDistinctFramesWithinTheAskedRange)
{
    ConfigureMachine(8192);
    const ULONGLONG low = 16 * kMB;
    const ULONGLONG high = 32 * kMB - 1;
    PMDL first = Take(low, high, 4 * kMB);
    PMDL second = Take(low, high, 4 * kMB);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    std::set<PFN_NUMBER> frames;
    for (PMDL mdl : {first, second}) {
        // A fresh page list carries only the physical-pages flag and starts at byte offset 0.
        EXPECT_EQ(mdl->MdlFlags, MDL_PAGES_FROM_PHYSICAL);
        EXPECT_EQ(MmGetMdlByteOffset(mdl), 0u);
        ASSERT_EQ(MmGetMdlByteCount(mdl), 4 * kMB);
        // 1024 frames are 4 MB at 4096-byte pages, the size these counts assume; each frame must
        // lie from 16 MB / 4096 = 4096 to (32 MB − 1) / 4096 = 8191.
        for (ULONG i = 0; i < 1024; ++i) {
            const PFN_NUMBER frame = MmGetMdlPfnArray(mdl)[i];
            EXPECT_GE(frame, low / PAGE_SIZE);
            EXPECT_LE(frame, high / PAGE_SIZE);
            frames.insert(frame);
        }
    }
    EXPECT_EQ(frames.size(), 2048u);
    EXPECT_EQ(ZynPhysicalPagesInUse(), 2048u);

    // The range holds 4096 pages: a third ask gets the 2048 left, a fourth gets none.
    PMDL third = Take(low, high, 16 * kMB);
    ASSERT_NE(third, nullptr);
    // 16 MB is asked but only 8 MB is left, and the list is cut short instead of failing.
    EXPECT_EQ(MmGetMdlByteCount(third), 8 * kMB);
    EXPECT_EQ(Take(low, high, PAGE_SIZE), nullptr);
    Give(first);
    Give(second);
    Give(third);
    EXPECT_EQ(ZynPhysicalPagesInUse(), 0u);
}

TEST(PhysicalMemory, TheHoleHoldsNoPages)
{
    ConfigureMachine(8192);
    EXPECT_EQ(Take(3 * kGB, 4 * kGB - 1, PAGE_SIZE), nullptr);
    // A range straddling the hole gets the RAM on both sides of it.
    PMDL mdl = Take(3 * kGB - PAGE_SIZE, 4 * kGB, 2 * PAGE_SIZE);
    ASSERT_NE(mdl, nullptr);
    ASSERT_EQ(MmGetMdlByteCount(mdl), 2 * PAGE_SIZE);
    EXPECT_EQ(MmGetMdlPfnArray(mdl)[0], (3 * kGB - PAGE_SIZE) / PAGE_SIZE);
    EXPECT_EQ(MmGetMdlPfnArray(mdl)[1], 4 * kGB / PAGE_SIZE);
    Give(mdl);
}

TEST(PhysicalMemory, FreedPagesGoBackToTheHostAndReadAsZeros)
{
    ConfigureMachine(1024);
    const ULONGLONG bytes = 64 * kMB;
    PMDL mdl = Take(16 * kMB, 1024 * kMB - 1, bytes);
    ASSERT_NE(mdl, nullptr);
    const ULONGLONG before = ResidentBytes();
    // Touching each of the 16384 pages makes them resident on the host; the checks allow 10%
    // slack.
    for (ULONG i = 0; i < bytes / PAGE_SIZE; ++i) {
        std::memset(ZynPhysicalAddressView(MmGetMdlPfnArray(mdl)[i] << PAGE_SHIFT), 0xA5, PAGE_SIZE);
    }
    const ULONGLONG touched = ResidentBytes();
    EXPECT_GE(touched, before + bytes * 9 / 10);
    const PFN_NUMBER frame = MmGetMdlPfnArray(mdl)[0];
    Give(mdl);
    // Giving the list back must release at least 90% of those bytes to the host.
    EXPECT_LE(ResidentBytes(), touched - bytes * 9 / 10);

    // A one-page range at exactly the freed frame takes that frame back, and it reads as zeros
    // though it was filled with 0xA5.
    PMDL again = Take(frame << PAGE_SHIFT, (frame << PAGE_SHIFT) + PAGE_SIZE - 1, PAGE_SIZE);
    ASSERT_NE(again, nullptr);
    const auto* page = static_cast<const UCHAR*>(ZynPhysicalAddressView(frame << PAGE_SHIFT));
    EXPECT_EQ(page[0], 0);
    EXPECT_EQ(page[PAGE_SIZE - 1], 0);
    Give(again);
}

TEST(PhysicalMemory, ConcurrentCallersGetDisjointFrames)
{
    ConfigureMachine(256);
    constexpr int kThreads = 4;
    // Each thread keeps its 100 even-round lists of 3 frames, 1200 frames in all and far inside
    // 256 MB, so no Take should fail.
    constexpr int kRounds = 200;
    std::vector<std::vector<PMDL>> kept(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&kept, t] {
            for (int i = 0; i < kRounds; ++i) {
                PMDL mdl = Take(0, 256 * kMB - 1, 3 * PAGE_SIZE);
                ASSERT_NE(mdl, nullptr);
                if (i % 2 == 0) {
                    kept[t].push_back(mdl);
                } else {
                    Give(mdl);
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::set<PFN_NUMBER> frames;
    for (const auto& list : kept) {
        for (PMDL mdl : list) {
            for (ULONG i = 0; i < 3; ++i) {
                // insert returns false for a frame already seen, which would mean two kept lists
                // share it.
                EXPECT_TRUE(frames.insert(MmGetMdlPfnArray(mdl)[i]).second);
            }
        }
    }
    // The in-use count equals the kept frames only if each odd-round Give returned all of its
    // frames.
    EXPECT_EQ(ZynPhysicalPagesInUse(), frames.size());
    for (const auto& list : kept) {
        for (PMDL mdl : list) {
            Give(mdl);
        }
    }
    EXPECT_EQ(ZynPhysicalPagesInUse(), 0u);
}

TEST(PhysicalMemory, AllocationFailuresTakeNothing)
{
    ConfigureMachine(256);
    // The first page-list allocation fails, and no frame may stay taken afterwards.
    ZynPoolFailNth(kPageListTag, 1);
    EXPECT_EQ(Take(0, 256 * kMB - 1, 4 * PAGE_SIZE), nullptr);
    EXPECT_EQ(ZynPhysicalPagesInUse(), 0u);
    ZynPoolFailNth(kRangeTag, 1);
    EXPECT_EQ(MmGetPhysicalMemoryRanges(), nullptr);
    ZynPoolClearFaults();
    EXPECT_EQ(ZynPoolQueryTag(kPageListTag).Allocations, 0);
    // Nonsense ranges take nothing either.
    EXPECT_EQ(Take(64 * kMB, 32 * kMB, PAGE_SIZE), nullptr);
    EXPECT_EQ(Take(0, 256 * kMB - 1, 0), nullptr);
}

TEST(PhysicalMemory, IoSpaceMapsThePhysicalView)
{
    ConfigureMachine(256);
    PVOID mapped = MmMapIoSpace(Address(20 * kMB), 2 * PAGE_SIZE, MmCached);
    ASSERT_NE(mapped, nullptr);
    // The mapping is the physical view itself, so a write through it shows up at the same physical
    // address.
    EXPECT_EQ(mapped, ZynPhysicalAddressView(20 * kMB));
    static_cast<char*>(mapped)[PAGE_SIZE] = 7;
    EXPECT_EQ(*static_cast<char*>(ZynPhysicalAddressView(20 * kMB + PAGE_SIZE)), 7);
    static_cast<char*>(mapped)[PAGE_SIZE] = 0;
    MmUnmapIoSpace(mapped, 2 * PAGE_SIZE);
    // A two-page map that starts at the last page of RAM runs past 256 MB and is refused, and so
    // is an address of −1.
    EXPECT_EQ(MmMapIoSpace(Address(256 * kMB - PAGE_SIZE), 2 * PAGE_SIZE, MmCached), nullptr);
    EXPECT_EQ(MmMapIoSpace(Address(-1), PAGE_SIZE, MmCached), nullptr);
}

}  // namespace
