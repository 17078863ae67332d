// The physical page source: ranges, the reserve above 4 GB, chunk pages and mapping brackets.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "drv/pooltags.h"
#include "frame/globals.h"
#include "km/kernel.h"
#include "km/physmem.h"
#include "memory/fastmap.h"
#include "memory/physpagesource.h"

namespace {

constexpr ULONGLONG kMB = 1ull << 20;
constexpr ULONGLONG kGB = 1ull << 30;
constexpr ULONG kPageListTag = PoolTag("MmPl");  // the memory manager's page lists
constexpr ULONG kProcessors = 4;

// These counters hold bytes, not pages: the tests compare them with whole chunk sizes, such as
// slots times chunkBytes_ for pages above 4 GB and chunkBytes_ for a chunk taken below it.
ULONGLONG PhysAllocPAE() { return Counter64Get(&ZynStatistics.PhysAllocPAE); }
ULONGLONG PhysAllocNonPAE() { return Counter64Get(&ZynStatistics.PhysAllocNonPAE); }

// Looks up the frame number at index in the list's frame array. Tests compare it with 16 MB /
// PAGE_SIZE and PHYS_FIRST_HIGH_FRAME to tell which range a page came from.
PFN_NUMBER Frame(PMDL pages, ULONG index) { return MmGetMdlPfnArray(pages)[index]; }

// The second field of /proc/self/statm is the resident set, counted in pages. If the file cannot
// be read, both fields stay zero and the result is 0.
ULONGLONG ResidentBytes()
{
    std::ifstream statm("/proc/self/statm");
    ULONGLONG size = 0;
    ULONGLONG resident = 0;
    statm >> size >> resident;
    return resident * PAGE_SIZE;
}

// A slot holds one reserve chunk exactly when its Pages is non-null, so this counts the chunks now
// held in the reserve.
ULONG ReserveSlotsFilled(const PhysPageSource* source)
{
    ULONG filled = 0;
    for (const HighReserveSlot& slot : source->Slots) {
        filled += slot.Pages != nullptr ? 1 : 0;
    }
    return filled;
}

// A machine of the given size, the parameters the source reads, and the source itself.
class PageSource : public ::testing::Test {
protected:
    // The machine and the parameters must be set before PhysPageSourceCreate because the source
    // reads them when it is created. A block is 512 bytes, so 64 blocks make 32 KB chunks and 8192
    // blocks make 4 MB chunks. A failed ASSERT_NE only returns from this helper.
    void Build(ULONG machineMB, ULONG blocksPerChunk, ULONG maxPaeMB)
    {
        ZynMachineConfig machine = ZynMachineDefaults();
        machine.PhysicalMemoryMB = machineMB;
        machine.Processors = kProcessors;
        ZynMachineConfigure(machine);
        ZynResetRecords();
        ZynParameters.BlocksPerChunk = blocksPerChunk;
        ZynParameters.MaxPAEMemMB = maxPaeMB;
        chunkBytes_ = blocksPerChunk * 512;
        source_ = PhysPageSourceCreate();
        ASSERT_NE(source_, nullptr);
    }

    // Every chunk a test still holds goes back before the source is destroyed. After that, every
    // page, byte counter and pool tag must be back at zero. On a failure, the tag's four bytes are
    // printed as characters.
    void TearDown() override
    {
        for (PMDL pages : taken_) {
            FreeChunkPages(source_, pages);
        }
        PhysPageSourceDestroy(source_);
        ZynPoolClearFaults();
        EXPECT_EQ(ZynPhysicalPagesInUse(), 0u);
        EXPECT_EQ(PhysAllocPAE(), 0u);
        EXPECT_EQ(PhysAllocNonPAE(), 0u);
        EXPECT_EQ(ZynStatistics.TotalPagesAllocated, 0u);
        for (ULONG tag : {TAG_PAGE_SOURCE, TAG_MAP_CACHES, TAG_FASTMAP, TAG_FASTMAP_WINDOWS, kPageListTag}) {
            EXPECT_EQ(ZynPoolQueryTag(tag).Allocations, 0) << std::string(reinterpret_cast<char*>(&tag), 4);
        }
    }

    // Takes a chunk that the fixture gives back at the end.
    PMDL Take()
    {
        PMDL pages = AllocChunkPages(source_, chunkBytes_);
        if (pages != nullptr) {
            taken_.push_back(pages);
        }
        return pages;
    }

    // The chunk is dropped from taken_ before it is freed, so TearDown never frees it a second
    // time.
    void Give(PMDL pages)
    {
        std::erase(taken_, pages);
        FreeChunkPages(source_, pages);
    }

    PhysPageSource* source_ = nullptr;
    ULONG chunkBytes_ = 0;
    std::vector<PMDL> taken_;
};

struct RangeCase {
    ULONG MachineMB;
    ULONGLONG HighBase;
    ULONGLONG HighBytes;
};

class PageSourceRanges : public PageSource, public ::testing::WithParamInterface<RangeCase> {};

// Every machine gets a low range at 16 MB of 0xFEFFFFFF bytes. Only the high range differs between
// cases. With 4 KB pages there are 256 pages per MB, so 2048 MB gives 524288 pages.
TEST_P(PageSourceRanges, CreationPublishesTheMapperAndTheRanges)
{
    const RangeCase& c = GetParam();
    Build(c.MachineMB, 64, 8192);
    EXPECT_EQ(ZynParameters.PageMapper, 2u);
    EXPECT_EQ(Counter64Get(&ZynParameters.LowRangeBase), 16 * kMB);
    EXPECT_EQ(Counter64Get(&ZynParameters.LowRangeBytes), 0xFEFFFFFFu);
    EXPECT_EQ(Counter64Get(&ZynParameters.HighRangeBase), c.HighBase);
    EXPECT_EQ(Counter64Get(&ZynParameters.HighRangeBytes), c.HighBytes);
    EXPECT_EQ(source_->PhysicalPages, c.MachineMB * 256);
    EXPECT_EQ(source_->ProcessorCount, kProcessors);
}

// A machine of 4 GB or less gets no reserve, even where some of its RAM lies above 4 GB.
INSTANTIATE_TEST_SUITE_P(Machines, PageSourceRanges,
                         ::testing::Values(RangeCase{2048, 0, 0}, RangeCase{4096, 0, 0},
                                           RangeCase{5120, 4 * kGB, 2 * kGB},
                                           RangeCase{16384, 4 * kGB, 13 * kGB}),
                         [](const ::testing::TestParamInfo<RangeCase>& info) {
                             return std::to_string(info.param.MachineMB) + "MB";
                         });

// Worked cases for the table below. 8192 blocks make 4 MB chunks, so a 64 MB limit gives 16 slots.
// 4100 MB stops at 257 chunks of 4 MB, 1028 MB in all. A 16384 MB machine with an 8192 MB limit
// and 4 MB chunks, and 2048 blocks (1 MB chunks) under the same limit, both stop at 2048 slots.
struct ReserveCase {
    const char* Name;
    ULONG MachineMB;
    ULONG BlocksPerChunk;
    ULONG MaxPaeMB;
    ULONG Slots;  // reserve chunks expected
};

class ReserveFill : public PageSource, public ::testing::WithParamInterface<ReserveCase> {};

// The reserve fills on the first Take, not at creation. PhysAllocPAE then counts every filled
// slot, while TotalPagesAllocated counts only the one chunk handed to the caller.
TEST_P(ReserveFill, FillsUpToTheLimitTheRangeOrTheSlots)
{
    const ReserveCase& c = GetParam();
    Build(c.MachineMB, c.BlocksPerChunk, c.MaxPaeMB);
    EXPECT_EQ(source_->ReserveFilled.load(), 0u) << "the reserve fills at the first chunk";
    PMDL first = Take();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(MmGetMdlByteCount(first), chunkBytes_);
    EXPECT_EQ(source_->ReserveFilled.load(), 1u);
    EXPECT_EQ(ReserveSlotsFilled(source_), c.Slots);
    EXPECT_EQ(PhysAllocPAE(), ULONGLONG{c.Slots} * chunkBytes_);
    EXPECT_EQ(ZynStatistics.TotalPagesAllocated, chunkBytes_ / PAGE_SIZE);
    const ULONGLONG chunkPages = chunkBytes_ / PAGE_SIZE;
    if (c.Slots == 0) {
        // Everything comes from 16 MB to 4 GB.
        EXPECT_EQ(PhysAllocNonPAE(), chunkBytes_);
        EXPECT_EQ(ZynPhysicalPagesInUse(), chunkPages);
        for (ULONG i = 0; i < chunkPages; ++i) {
            EXPECT_GE(Frame(first, i), 16 * kMB / PAGE_SIZE);
            EXPECT_LT(Frame(first, i), PHYS_FIRST_HIGH_FRAME);
        }
    } else {
        // Pages in use cover the whole reserve, not just the chunk given out, because reserve
        // chunks are held away from the system as soon as they are taken.
        EXPECT_EQ(first, source_->Slots[0].Pages) << "the first chunk is the reserve's head";
        EXPECT_EQ(PhysAllocNonPAE(), 0u);
        EXPECT_EQ(ZynPhysicalPagesInUse(), c.Slots * chunkPages);
        EXPECT_GE(Frame(first, 0), PHYS_FIRST_HIGH_FRAME);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Limits, ReserveFill,
    ::testing::Values(ReserveCase{"FourGigabyteMachineHasNoReserve", 4096, 8192, 8192, 0},
                      ReserveCase{"StopsAtMaxPAEMemMB", 8192, 8192, 64, 16},
                      ReserveCase{"ZeroMaxPAEMemMBTakesNothing", 8192, 8192, 0, 0},
                      ReserveCase{"FourMegabyteChunksFillAtMost2048Slots", 16384, 8192, 8192, 2048},
                      ReserveCase{"StopsWhenTheRangeRunsOut", 4100, 8192, 8192, 257},
                      ReserveCase{"StopsAtTheLastSlot", 6144, 2048, 8192, 2048}),
    [](const ::testing::TestParamInfo<ReserveCase>& info) { return std::string(info.param.Name); });

// The chunk given back goes to the tail of the reserve. It is not released, so pages in use and
// PhysAllocPAE stay put while TotalPagesAllocated drops to zero.
TEST_F(PageSource, ReserveChunksCycleFirstInFirstOutAndNeverReachTheSystem)
{
    Build(8192, 64, 1);  // 32 KB chunks, 1 MB of reserve: 32 slots
    PMDL a = Take();
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(ReserveSlotsFilled(source_), 32u);
    const ULONGLONG inUse = ZynPhysicalPagesInUse();
    Give(a);
    EXPECT_EQ(ZynPhysicalPagesInUse(), inUse) << "reserve pages stay taken from the system";
    EXPECT_EQ(PhysAllocPAE(), 32 * 32 * 1024u);
    EXPECT_EQ(ZynStatistics.TotalPagesAllocated, 0u);

    // a went to the tail: the next 31 chunks are slots 1 to 31, then a comes back.
    for (ULONG i = 1; i < 32; ++i) {
        PMDL pages = Take();
        ASSERT_NE(pages, nullptr);
        EXPECT_EQ(pages, source_->Slots[i].Pages);
    }
    EXPECT_EQ(Take(), a);

    // With the reserve empty, chunks come from below 4 GB and go back to the system.
    PMDL low = Take();
    ASSERT_NE(low, nullptr);
    EXPECT_LT(Frame(low, 0), PHYS_FIRST_HIGH_FRAME);
    EXPECT_EQ(PhysAllocNonPAE(), 32 * 1024u);
    EXPECT_EQ(ZynStatistics.TotalPagesAllocated, 33 * 8u);
    EXPECT_EQ(ZynPhysicalPagesInUse(), inUse + 8);
    Give(low);
    EXPECT_EQ(ZynPhysicalPagesInUse(), inUse);
    EXPECT_EQ(PhysAllocNonPAE(), 0u);
}

// Only chunks of the reserve's own size come from it. A 64 KB request goes below 4 GB and leaves
// all 32 slots full.
TEST_F(PageSource, ChunkOfAnotherSizeThanTheReserveComesFromBelow)
{
    Build(8192, 64, 1);  // the reserve holds 32 KB chunks
    PMDL reserve = Take();
    ASSERT_NE(reserve, nullptr);
    PMDL larger = AllocChunkPages(source_, 2 * chunkBytes_);
    ASSERT_NE(larger, nullptr);
    EXPECT_EQ(MmGetMdlByteCount(larger), 2 * chunkBytes_);
    EXPECT_LT(Frame(larger, 0), PHYS_FIRST_HIGH_FRAME);
    EXPECT_EQ(ReserveSlotsFilled(source_), 32u);
    FreeChunkPages(source_, larger);
}

TEST_F(PageSource, ChunksThatCannotBeHadWholeAreGivenBack)
{
    // From 16 MB to 64 MB there are 48 MB, which is twelve 4 MB chunks. The thirteenth Take finds
    // no room and returns null.
    Build(64, 8192, 8192);  // 4 MB chunks; RAM from 16 MB to 64 MB holds twelve
    for (int i = 0; i < 12; ++i) {
        ASSERT_NE(Take(), nullptr) << i;
    }
    EXPECT_EQ(Take(), nullptr);
    EXPECT_EQ(ZynPhysicalPagesInUse(), 12 * 1024u);
    Give(taken_.back());
    // 4 MB are free now: a chunk of 8 MB gets half of it and gives that back.
    EXPECT_EQ(AllocChunkPages(source_, 8 * kMB), nullptr);
    // Counters show only the eleven chunks still held, so the failed 8 MB request left none of its
    // partial pages counted.
    EXPECT_EQ(ZynPhysicalPagesInUse(), 11 * 1024u);
    EXPECT_EQ(PhysAllocNonPAE(), 11 * 4 * kMB);
    EXPECT_EQ(ZynStatistics.TotalPagesAllocated, 11 * 1024u);
}

// Only the first page-list allocation fails. Take returns null without touching any counter, and
// the next Take succeeds.
TEST_F(PageSource, PageListFailureLeavesTheCountersAlone)
{
    Build(1024, 64, 8192);
    ZynPoolFailNth(kPageListTag, 1);
    EXPECT_EQ(Take(), nullptr);
    EXPECT_EQ(PhysAllocNonPAE(), 0u);
    EXPECT_EQ(ZynStatistics.TotalPagesAllocated, 0u);
    EXPECT_NE(Take(), nullptr);
}

// The reserve stops at the first failure instead of skipping it: four slots fill, and the chunk
// handed out still comes from them.
TEST_F(PageSource, ReserveFillThatFailsEndsTheReserveEarly)
{
    Build(8192, 64, 1);
    ZynPoolFailNth(kPageListTag, 5);  // the fifth reserve chunk cannot be had
    PMDL first = Take();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(ReserveSlotsFilled(source_), 4u);
    EXPECT_EQ(PhysAllocPAE(), 4 * 32 * 1024u);
}

struct CreateFailure {
    const char* Name;
    ULONG Tag;
    ULONG Nth;
};

class PageSourceCreateFailure : public ::testing::TestWithParam<CreateFailure> {};

// Outstanding allocations are compared before and after, so every allocation made before the
// injected failure must be freed. Failing the third fast map means the two already built must be
// undone; failing the second window array does the same for the first.
TEST_P(PageSourceCreateFailure, UndoesWhatItBuilt)
{
    ZynMachineConfig machine = ZynMachineDefaults();
    machine.PhysicalMemoryMB = 8192;
    machine.Processors = kProcessors;
    ZynMachineConfigure(machine);
    ZynResetRecords();
    const LONGLONG before = ZynPoolOutstandingAllocations();
    ZynPoolFailNth(GetParam().Tag, GetParam().Nth);
    EXPECT_EQ(PhysPageSourceCreate(), nullptr);
    ZynPoolClearFaults();
    EXPECT_EQ(ZynPoolOutstandingAllocations(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Allocations, PageSourceCreateFailure,
    ::testing::Values(CreateFailure{"Source", TAG_PAGE_SOURCE, 1}, CreateFailure{"MapCaches", TAG_MAP_CACHES, 1},
                      CreateFailure{"FirstFastMap", TAG_FASTMAP, 1}, CreateFailure{"ThirdFastMap", TAG_FASTMAP, 3},
                      CreateFailure{"SecondWindowArray", TAG_FASTMAP_WINDOWS, 2}),
    [](const ::testing::TestParamInfo<CreateFailure>& info) { return std::string(info.param.Name); });

// ---- mapping brackets ----

TEST_F(PageSource, BlocksOfOnePageShareOneWindow)
{
    // A reserve limit of 0 means this chunk comes from below 4 GB. Offsets 4096+512 and 4096+3584
    // both fall in page 1, so they share one window and lie 3072 bytes apart. The address is the
    // view of page 1's frame plus 512.
    Build(1024, 64, 0);
    PMDL pages = Take();
    ASSERT_NE(pages, nullptr);
    BeginMapping(source_);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    FastMap* fastMap = source_->FastMaps[KeGetCurrentProcessorNumber()];
    auto* first = static_cast<char*>(MapBlock(source_, pages, 4096 + 512));
    auto* second = static_cast<char*>(MapBlock(source_, pages, 4096 + 3584));
    EXPECT_EQ(fastMap->WindowsInUse, 1u);
    EXPECT_EQ(second - first, 3072);
    EXPECT_EQ(first, static_cast<char*>(ZynPhysicalAddressView(Frame(pages, 1) << PAGE_SHIFT)) + 512);
    EndMapping(source_);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(PageSource, DistinctPagesTakeWindowsInOrderAndTheNextBracketStartsAgain)
{
    // 256 blocks of 512 bytes make 128 KB chunks. Windows are handed out in the order pages are
    // first touched. A second offset within a page already mapped takes no new window.
    Build(1024, 256, 0);  // 128 KB chunks: 32 pages
    PMDL pages = Take();
    ASSERT_NE(pages, nullptr);
    BeginMapping(source_);
    FastMap* fastMap = source_->FastMaps[KeGetCurrentProcessorNumber()];
    for (ULONG page = 0; page < 16; ++page) {
        MapBlock(source_, pages, page * PAGE_SIZE);
        MapBlock(source_, pages, page * PAGE_SIZE + 1024);  // same page: no new window
    }
    EXPECT_EQ(fastMap->WindowsInUse, 16u);
    for (ULONG window = 0; window < 16; ++window) {
        EXPECT_EQ(fastMap->Windows[window].PhysicalAddress, Frame(pages, window) << PAGE_SHIFT) << window;
    }
    EndMapping(source_);
    EXPECT_EQ(fastMap->WindowsInUse, 0u);

    // After EndMapping, the next bracket starts again at window 0, here with page 20.
    BeginMapping(source_);
    fastMap = source_->FastMaps[KeGetCurrentProcessorNumber()];
    MapBlock(source_, pages, 20 * PAGE_SIZE);
    EXPECT_EQ(fastMap->WindowsInUse, 1u);
    EXPECT_EQ(fastMap->Windows[0].PhysicalAddress, Frame(pages, 20) << PAGE_SHIFT);
    EndMapping(source_);
}

// Page 0 gets 'a' and page 1 gets 'b'. Swapping the two frames keeps the list's address but
// changes its pages. A new bracket mapping offset 0 must read 'b' from the frame now listed; a
// window cached from the earlier bracket would still show 'a'.
TEST_F(PageSource, ANewBracketNeverAnswersFromTheLastBracketsCache)
{
    Build(1024, 64, 0);
    PMDL pages = Take();
    ASSERT_NE(pages, nullptr);
    BeginMapping(source_);
    *static_cast<char*>(MapBlock(source_, pages, 0)) = 'a';
    *static_cast<char*>(MapBlock(source_, pages, PAGE_SIZE)) = 'b';
    MapBlock(source_, pages, 0);  // the cache now holds page 0 of this list
    EndMapping(source_);

    // The same list address now describes other pages, as when a list is freed and another is
    // made where it was.
    std::swap(MmGetMdlPfnArray(pages)[0], MmGetMdlPfnArray(pages)[1]);
    BeginMapping(source_);
    EXPECT_EQ(*static_cast<char*>(MapBlock(source_, pages, 0)), 'b');
    EndMapping(source_);
}

// The inner EndMapping must not lower the IRQL or drop windows. Both pages stay mapped, and offset
// 100 still resolves through the outer window.
TEST_F(PageSource, NestedBracketsKeepTheOuterWindowsAndIrql)
{
    Build(1024, 64, 0);
    PMDL pages = Take();
    ASSERT_NE(pages, nullptr);
    BeginMapping(source_);
    FastMap* fastMap = source_->FastMaps[KeGetCurrentProcessorNumber()];
    auto* outer = static_cast<char*>(MapBlock(source_, pages, 0));
    BeginMapping(source_);
    MapBlock(source_, pages, PAGE_SIZE);
    EndMapping(source_);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    EXPECT_EQ(fastMap->WindowsInUse, 2u);
    EXPECT_EQ(MapBlock(source_, pages, 100), outer + 100);
    EndMapping(source_);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(fastMap->WindowsInUse, 0u);
}

// The writer stays in its bracket until step reaches 2, so it keeps its processor. The reader's
// bracket therefore lands on another processor, and the data can only reach it through the
// physical page, not through a shared window.
TEST_F(PageSource, DataWrittenOnOneProcessorReadsBackOnAnother)
{
    Build(1024, 64, 0);
    PMDL pages = Take();
    ASSERT_NE(pages, nullptr);
    std::atomic<int> step{0};
    ULONG writerProcessor = 0;
    std::thread writer([&] {
        BeginMapping(source_);
        writerProcessor = KeGetCurrentProcessorNumber();
        std::memset(MapBlock(source_, pages, 3 * PAGE_SIZE + 512), 0x6C, 512);
        step.store(1);
        // Hold the processor until the reader has its own.
        while (step.load() != 2) {
            std::this_thread::yield();
        }
        EndMapping(source_);
    });
    while (step.load() != 1) {
        std::this_thread::yield();
    }
    BeginMapping(source_);
    EXPECT_NE(KeGetCurrentProcessorNumber(), writerProcessor);
    std::vector<UCHAR> block(512);
    std::memcpy(block.data(), MapBlock(source_, pages, 3 * PAGE_SIZE + 512), 512);
    EndMapping(source_);
    step.store(2);
    writer.join();
    EXPECT_EQ(block, std::vector<UCHAR>(512, 0x6C));
}

// 512 blocks make 256 KB chunks. An 8 MB reserve is 32 slots, so the first 32 of 64 chunks come
// from it and the rest from below 4 GB. Each page is written with i+1 so that it becomes resident.
// Every bound allows a tenth of slack.
TEST_F(PageSource, ResidentMemoryFollowsTheChunks)
{
    // Half the chunks come from the reserve, half from below 4 GB.
    Build(8192, 512, 8);  // 256 KB chunks, 8 MB of reserve: 32 slots
    const ULONGLONG before = ResidentBytes();
    for (int i = 0; i < 64; ++i) {
        PMDL pages = Take();
        ASSERT_NE(pages, nullptr);
        for (ULONG offset = 0; offset < chunkBytes_; offset += PAGE_SIZE) {
            BeginMapping(source_);
            std::memset(MapBlock(source_, pages, offset), i + 1, PAGE_SIZE);
            EndMapping(source_);
        }
    }
    const ULONGLONG chunks = 64ull * chunkBytes_;  // 16 MB
    const ULONGLONG touched = ResidentBytes();
    EXPECT_GE(touched, before + chunks * 9 / 10);

    std::vector<PMDL> all = taken_;
    for (PMDL pages : all) {
        Give(pages);
    }
    // The low half went back to the system; the reserve keeps its half until destruction.
    const ULONGLONG freed = ResidentBytes();
    // Giving every chunk back releases only the 8 MB taken below 4 GB. The reserve's 8 MB is
    // released only by PhysPageSourceDestroy.
    EXPECT_LE(freed, touched - chunks / 2 * 9 / 10);
    PhysPageSourceDestroy(source_);
    source_ = nullptr;
    EXPECT_LE(ResidentBytes(), touched - chunks * 9 / 10);
}

using PageSourceDeathTest = PageSource;

// Mapping against the bracket's rules stops the machine instead of handing out an address that
// another processor's window or another chunk's page may be using.
TEST_F(PageSourceDeathTest, MappingAgainstTheBracketsRulesStopsTheMachine)
{
    // The threadsafe style re-executes the test binary for each death statement instead of forking
    // the running process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // 64 pages per chunk is enough to touch one more distinct page than a processor has windows.
    Build(1024, 512, 0);  // 64 pages per chunk
    PMDL pages = Take();
    ASSERT_NE(pages, nullptr);
    EXPECT_DEATH(
        {
            BeginMapping(source_);
            for (ULONG page = 0; page <= FASTMAP_WINDOWS_PER_PROCESSOR; ++page) {
                MapBlock(source_, pages, page * PAGE_SIZE);
            }
        },
        "STOP: 0x5A590002.*0x4\\)")
        << "a 33rd window";
    EXPECT_DEATH(
        {
            KIRQL irql = KeRaiseIrqlToDpcLevel();
            MapBlock(source_, pages, 0);
            KeLowerIrql(irql);
        },
        "STOP: 0x5A590002.*0x3\\)")
        << "outside a bracket";
    // An offset of chunkBytes_ is one byte past the last page in the list.
    EXPECT_DEATH(
        {
            BeginMapping(source_);
            MapBlock(source_, pages, chunkBytes_);
        },
        "STOP: 0x5A590002.*0x4\\)")
        << "past the end of the list";
}

}  // namespace
