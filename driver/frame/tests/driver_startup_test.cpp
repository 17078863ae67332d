// Loading and unloading the whole driver: a failure at every allocation of start-up fails the
// load with the raised status and leaves nothing behind; the processor check fails a fully built
// driver; teardown may run twice; a previous run that never tore down is reported.
#include "driver_fixture.h"

#include <algorithm>

#include "drv/pooltags.h"
#include "frame/messages.h"
#include "km/errorlog.h"

namespace {

using namespace drivertest;

// What exists before the driver loads, to compare with what is left after a failed load.
struct Residue {
    LONGLONG allocations;
    LONG devices;
    LONG threads;
    bool operator==(const Residue&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Residue& r)
{
    return out << "{allocations " << r.allocations << ", devices " << r.devices << ", threads " << r.threads << "}";
}

Residue Now() { return {ZynPoolOutstandingAllocations(), ZynIoLiveDevices(), ZynLiveSystemThreads()}; }

std::string TagText(ULONG tag)
{
    std::string text(4, ' ');
    for (int i = 0; i < 4; i++) {
        text[i] = static_cast<char>(tag >> (8 * i));
    }
    return text;
}

ULONG CacheIsRunningValue() { return ReadCacheIsRunning(); }

class StartupTest : public DriverFixture {};

// Every tag that start-up may allocate: the driver's, the I/O manager's and the platform's.
// A tag that start-up does not use serves no injected failure and the load succeeds.
const ULONG kTags[] = {
    TAG_BLOCK_CACHE, TAG_BIN_TABLE, TAG_IRP_LIST, TAG_IRP_CONTEXT, TAG_IRP_CONTEXT_EXTRA, TAG_IRP_BUFFER,
    TAG_IRP_BUFFER_EXTRA, TAG_BACKGROUND, TAG_LOCK_COUNTERS, TAG_BIN_MASK, TAG_CHUNK_POOL, TAG_FREE_LISTS,
    TAG_CHUNK, TAG_DESCRIPTORS, TAG_PAGE_SOURCE, TAG_MAP_CACHES, TAG_FASTMAP, TAG_FASTMAP_WINDOWS, TAG_CODEC,
    TAG_CODEC_WORK, TAG_CODEC_OUTPUT, TAG_CODEC_PAGE, TAG_CODEC_DICTIONARY, TAG_WORKER, TAG_WORKER_EVENT,
    TAG_LOAD_SAMPLE, TAG_DISK_TABLE, TAG_TRACKED_DB, TAG_TRACKED_FILE, TAG_TRACKED_NAME, TAG_NAME_QUERY,
    ZYN_TAG_IO_IRP, ZYN_TAG_IO_MDL, ZYN_TAG_IO_DEVICE, ZYN_TAG_IO_DRIVER, ZYN_TAG_IO_FILE, ZYN_TAG_IO_BUFFER,
    ZYN_TAG_IO_SHUTDOWN, ZYN_TAG_IO_NAME, ZYN_ERROR_LOG_TAG, PoolTag("RtlQ"), PoolTag("MmRg"), PoolTag("MmPl"),
};

// Allocations whose failure start-up survives by design: a dropped event, a filter that cannot
// be linked (not an error), a bin table retried smaller, fewer preallocated disk requests, a
// chunk pool that starts with fewer chunks and grows later, a page source that takes its pages
// elsewhere, a load sample skipped.
bool Tolerated(ULONG tag)
{
    static const ULONG tolerated[] = {
        ZYN_ERROR_LOG_TAG, ZYN_TAG_IO_IRP,   ZYN_TAG_IO_BUFFER, ZYN_TAG_IO_FILE, TAG_BIN_TABLE,   TAG_IRP_CONTEXT,
        TAG_IRP_BUFFER,    TAG_CHUNK,        TAG_DESCRIPTORS,   TAG_LOAD_SAMPLE, PoolTag("MmRg"), PoolTag("MmPl"),
    };
    return std::find(std::begin(tolerated), std::end(tolerated), tag) != std::end(tolerated);
}

TEST_F(StartupTest, FailureAtEveryAllocationLeavesNothingBehind)
{
    MakeStandIns();  // the link requests and the paging-file query are part of the load
    unsigned failedLoads = 0;
    for (ULONG tag : kTags) {
        // The first few allocations of each tag; a tag allocated once per chunk or per worker
        // fails at each of its first three.
        for (ULONG nth = 1; nth <= 3; nth++) {
            SCOPED_TRACE(TagText(tag) + " #" + std::to_string(nth));
            const Residue before = Now();
            const LONGLONG served = ZynPoolQueryTag(tag).Failures;
            ZynPoolFailNth(tag, nth);
            NTSTATUS status = Load();
            ZynPoolClearFaults();
            const bool injected = ZynPoolQueryTag(tag).Failures > served;
            if (NT_SUCCESS(status)) {
                EXPECT_TRUE(!injected || Tolerated(tag)) << "a failed allocation went unnoticed";
                EXPECT_EQ(CacheIsRunningValue(), 1u);
                Unload();
                EXPECT_EQ(Now(), before) << "after unload";
                if (!injected) {
                    break;  // the tag is allocated fewer than nth times
                }
                continue;
            }
            failedLoads++;
            EXPECT_TRUE(injected);
            EXPECT_TRUE(status == STATUS_INSUFFICIENT_RESOURCES || status == STATUS_DEVICE_NOT_READY)
                << std::hex << status;
            EXPECT_EQ(Now(), before) << "a failed load leaves no allocation, device or thread";
            EXPECT_EQ(ZynIoReferenceDeviceByName(u"\\Device\\ZynCache"), nullptr);
            EXPECT_EQ(ZynEngineState, 0);
            EXPECT_EQ(CacheIsRunningValue(), 0u);
        }
    }
    EXPECT_GT(failedLoads, 15u) << "the creators' failures were reached";
    for (ULONG tag : kTags) {
        if (tag != ZYN_TAG_IO_DRIVER && tag != ZYN_TAG_IO_DEVICE && tag != ZYN_TAG_IO_NAME &&
            tag != ZYN_TAG_IO_FILE) {  // the stand-ins own these
            EXPECT_EQ(ZynPoolQueryTag(tag).Allocations, 0) << TagText(tag);
        }
    }
}

// The disk table comes before the parameters, while EnableEventLogging still reads 0: its failure
// is not logged. The tracked-file database's is.
TEST_F(StartupTest, AllocationFailureIsNamedInTheLog)
{
    const Residue before = Now();
    ZynPoolFailNth(TAG_DISK_TABLE, 1);
    EXPECT_EQ(Load(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Now(), before);
    EXPECT_EQ(Events(), std::vector<Event>{});

    ZynPoolFailNth(TAG_TRACKED_DB, 1);
    EXPECT_EQ(Load(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Now(), before);
    std::vector<Event> events = Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, ZYN_MSG_ALLOCATION_FAILED);
    ASSERT_EQ(events[0].strings.size(), 2u);
    EXPECT_EQ(events[0].strings[1], "TfGlobals");
}

TEST_F(StartupTest, TooLittleMemoryFailsBeforeAnythingIsBuilt)
{
    ZynMachineConfig machine = ZynMachine();
    machine.PhysicalMemoryMB = 2000;
    ZynMachineConfigure(machine);
    const Residue before = Now();
    EXPECT_EQ(Load(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Now(), before);
    EXPECT_EQ(Events(), (std::vector<Event>{{ZYN_MSG_INSUFFICIENT_RAM, {"2000", "2048"}}}));
}

TEST_F(StartupTest, ProcessorWithoutPaeFailsAfterAFullBuild)
{
    ZynMachineConfig machine = ZynMachine();
    machine.CpuHasPae = FALSE;
    ZynMachineConfigure(machine);
    const Residue before = Now();
    EXPECT_EQ(Load(), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(Now(), before);
    // Started (fully built), then the processor check, once; torn down.
    EXPECT_EQ(EventCodes(), (std::vector<std::uint32_t>{ZYN_MSG_STARTED, ZYN_MSG_CPU_UNSUPPORTED}));
    EXPECT_EQ(CacheIsRunningValue(), 0u);
    EXPECT_EQ(ZynEngineState, 0);
}

TEST_F(StartupTest, ProcessorWithoutTimeStampCounterFails)
{
    ZynMachineConfig machine = ZynMachine();
    machine.CpuHasTsc = FALSE;
    ZynMachineConfigure(machine);
    EXPECT_EQ(Load(), STATUS_NOT_SUPPORTED);
    std::vector<std::uint32_t> codes = EventCodes();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), ZYN_MSG_CPU_UNSUPPORTED), 1);
}

TEST_F(StartupTest, UnloadAfterShutdownIsHarmless)
{
    MakeStandIns();
    const Residue before = Now();
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    EXPECT_EQ(ZynEngineState, 2);
    EXPECT_EQ(CacheIsRunningValue(), 1u);
    EXPECT_EQ(ZynIoShutdownSystem(), 1u);
    EXPECT_EQ(ZynEngineState, 0);
    EXPECT_EQ(CacheIsRunningValue(), 0u);
    EXPECT_EQ(ZynIoReferenceDeviceByName(u"\\DosDevices\\ZynCache"), nullptr) << "link and device gone";
    {
        std::lock_guard<std::mutex> guard(g_controlLock);
        EXPECT_EQ(g_diskControlCalls.back(), (std::pair<ULONG, ULONG>{1, 0})) << "the disk filter unlinked";
        EXPECT_EQ(g_fsControlCalls, (std::vector<std::pair<ULONG, ULONG>>{{1, 0}}));
    }
    Unload();  // the second teardown: every object is already gone
    EXPECT_EQ(ZynEngineState, 0);
    EXPECT_EQ(Now(), before);
    std::lock_guard<std::mutex> guard(g_controlLock);
    EXPECT_EQ(g_fsControlCalls.size(), 1u) << "no second unlink";
}

TEST_F(StartupTest, RunThatNeverToreDownIsReportedBeforeTheStart)
{
    SetDword("CacheIsRunning", 1);
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    EXPECT_EQ(EventCodes(), (std::vector<std::uint32_t>{ZYN_MSG_IMPROPER_SHUTDOWN, ZYN_MSG_STARTED}));
    Unload();
    EXPECT_EQ(CacheIsRunningValue(), 0u);
}

// A load that fails before it has looked at CacheIsRunning must not clear it: the crash of the
// run before is still reported by the next start that gets that far.
TEST_F(StartupTest, EarlyFailureKeepsAnUnreportedCrash)
{
    SetDword("CacheIsRunning", 1);
    ZynPoolFailNth(TAG_TRACKED_DB, 1);
    EXPECT_EQ(Load(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(CacheIsRunningValue(), 1u);
    ZynPoolFailNth(TAG_PAGE_SOURCE, 1);  // after the check: reported, then cleared by teardown
    EXPECT_EQ(Load(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(CacheIsRunningValue(), 0u);
    std::vector<std::uint32_t> codes = EventCodes();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), ZYN_MSG_IMPROPER_SHUTDOWN), 1);
}

}  // namespace
