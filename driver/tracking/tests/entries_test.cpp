// The disk filter's read and write entries and the flush notification, against a stand-in
// engine that records what it is handed.
#include <gtest/gtest.h>

#include <vector>

#include "control/zyncontrol.h"
#include "tracking/engine_calls.h"
#include "tracking/policy.h"
#include "tracking_fixture.h"

// The stand-in engine: the tracking tests link no cache engine.
struct BlockCache {
    // The engine type only needs to exist so a pointer to it can be compared.
    int Unused;
};
namespace {
BlockCache g_cache{};
struct DispatchCall {
    BlockCache* Cache;
    PIRP Request;
    DiskRecord* Disk;
    UCHAR Policy;
};
std::vector<DispatchCall> g_dispatched;
}  // namespace

// The entries are expected to hand this pointer to DispatchRequest; the first test compares the
// recorded cache with it.
BlockCache* ZynBlockCache = &g_cache;

// Records every call and returns STATUS_PENDING, so the tests can tell that an entry passed the
// engine's answer back unchanged.
NTSTATUS DispatchRequest(BlockCache* cache, PIRP request, DiskRecord* disk, UCHAR policy)
{
    g_dispatched.push_back(DispatchCall{cache, request, disk, policy});
    return STATUS_PENDING;
}

namespace {

using tracking_test::TrackingTest;

// The engine is marked running, and "C:\vm.img" is tracked with 0xF2. Key 10 (vm.img) and key 11
// (plain.img) are both opened. TearDown stops the engine before closing them.
class EntriesTest : public TrackingTest {
protected:
    void SetUp() override
    {
        TrackingTest::SetUp();
        g_dispatched.clear();
        InterlockedExchange(&ZynEngineState, EngineRunning);
        ASSERT_TRUE(Add(u"C:\\vm.img", 0xF2));
        cached_ = File(u"\\vm.img", 10);
        plain_ = File(u"\\plain.img", 11);
        ASSERT_EQ(NotifyOpen(cached_), CreateNotifyTracked);
        ASSERT_EQ(NotifyOpen(plain_), CreateNotifyTracked);
    }
    void TearDown() override
    {
        InterlockedExchange(&ZynEngineState, EngineStopped);
        NotifyClose(cached_);
        NotifyClose(plain_);
        TrackingTest::TearDown();
    }

    // A request on file of length bytes, its stack location current.
    struct Request {
        IRP irp{};
        IO_STACK_LOCATION stack{};
        // The stack location is made current so code that reads the current location sees this
        // major function and length.
        Request(PFILE_OBJECT file, UCHAR major, ULONG length)
        {
            irp.Type = IO_TYPE_IRP;
            irp.Tail.Overlay.OriginalFileObject = file;
            irp.Tail.Overlay.CurrentStackLocation = &stack;
            stack.MajorFunction = major;
            stack.Parameters.Read.Length = length;  // the write length shares the word
        }
    };

    PFILE_OBJECT cached_ = nullptr;
    PFILE_OBJECT plain_ = nullptr;
    DiskRecord disk_{};
};

// The member pointers select each direction's counters, so one loop body checks both reads and
// writes.
struct Direction {
    const char* name;
    NTSTATUS (*entry)(DiskRecord*, PIRP);
    UCHAR major;
    Counter64 StatisticsRecord::*total;
    Counter64 StatisticsRecord::*uncacheableBytes;
    Counter64 StatisticsRecord::*cacheable;
};

const Direction kDirections[] = {
    {"read", ReadEntry, IRP_MJ_READ, &StatisticsRecord::TotalReadIrps, &StatisticsRecord::UncacheableReadBytes,
     &StatisticsRecord::CacheableReadIrps},
    {"write", WriteEntry, IRP_MJ_WRITE, &StatisticsRecord::TotalWriteIrps, &StatisticsRecord::UncacheableWriteBytes,
     &StatisticsRecord::CacheableWriteIrps},
};

TEST_F(EntriesTest, CountsAndDispatchesUnderThePolicy)
{
    for (const Direction& d : kDirections) {
        SCOPED_TRACE(d.name);
        g_dispatched.clear();
        // The counters are cumulative across both directions, so the test compares differences
        // against this snapshot.
        const StatisticsRecord before = ZynStatistics;

        Request cached(cached_, d.major, 8192);
        EXPECT_EQ(d.entry(&disk_, &cached.irp), STATUS_PENDING);
        Request plain(plain_, d.major, 4096);
        EXPECT_EQ(d.entry(&disk_, &plain.irp), STATUS_PENDING);

        ASSERT_EQ(g_dispatched.size(), 2u);
        EXPECT_EQ(g_dispatched[0].Cache, ZynBlockCache);
        EXPECT_EQ(g_dispatched[0].Request, &cached.irp);
        EXPECT_EQ(g_dispatched[0].Disk, &disk_);
        EXPECT_EQ(g_dispatched[0].Policy, 0xF2);
        // The plain file's request is handed pass-through, and its 4096 bytes are the only ones
        // counted as uncacheable; the cached 8192-byte request counts as cacheable.
        EXPECT_EQ(g_dispatched[1].Policy, 0x04);

        EXPECT_EQ(Counter64Get(&(ZynStatistics.*d.total)) - Counter64Get(&(before.*d.total)), 2u);
        EXPECT_EQ(Counter64Get(&(ZynStatistics.*d.cacheable)) - Counter64Get(&(before.*d.cacheable)), 1u);
        EXPECT_EQ(Counter64Get(&(ZynStatistics.*d.uncacheableBytes)) - Counter64Get(&(before.*d.uncacheableBytes)),
                  4096u);
    }
    // Set by the cached file's request, whose policy 0xF2 is not pass-through.
    EXPECT_EQ(disk_.CachedTrafficFlag, 1);
}

// A second, unbuffered open of key 10 merges 0x0C. The levels give pass-through, and 0x0C allows
// no features, so the record holds 0x0C. The request is nevertheless handed exactly 0x04, with the
// raw bit dropped, and its 512 bytes count as uncacheable.
TEST_F(EntriesTest, PassThroughIsHandedAsExactlyFour)
{
    ZynParameters.PolicyNoIntermediateBufferingFlag = 0x0C;  // pass-through, raw
    PFILE_OBJECT raw = File(u"\\vm.img", 10);
    ASSERT_EQ(NotifyOpen(raw, FILE_NO_INTERMEDIATE_BUFFERING), CreateNotifyTracked);
    EXPECT_EQ(Record(10)->EffectivePolicy, 0x0C);
    Request request(cached_, IRP_MJ_READ, 512);
    EXPECT_EQ(ReadEntry(&disk_, &request.irp), STATUS_PENDING);
    ASSERT_EQ(g_dispatched.size(), 1u);
    EXPECT_EQ(g_dispatched[0].Policy, 0x04);
    EXPECT_EQ(Counter64Get(&ZynStatistics.UncacheableReadBytes), 512u);
    NotifyClose(raw);
}

// Stopped and starting both refuse reads, writes and flushes. The zero tracked and untracked
// counts show the refusal comes before the policy lookup, and FlushNotify refuses without touching
// its null arguments.
TEST_F(EntriesTest, RefusedUnlessRunning)
{
    for (LONG state : {static_cast<LONG>(EngineStopped), static_cast<LONG>(EngineStarting)}) {
        InterlockedExchange(&ZynEngineState, state);
        for (const Direction& d : kDirections) {
            Request request(cached_, d.major, 4096);
            EXPECT_EQ(d.entry(&disk_, &request.irp), STATUS_INVALID_DEVICE_STATE);
        }
        EXPECT_EQ(FlushNotify(nullptr, nullptr), STATUS_INVALID_DEVICE_STATE);
    }
    EXPECT_TRUE(g_dispatched.empty());
    EXPECT_EQ(Counter64Get(&ZynStatistics.TotalReadIrps) + Counter64Get(&ZynStatistics.TotalWriteIrps), 0u);
    EXPECT_EQ(ZynStatistics.ReadWriteIrpsTracked + ZynStatistics.ReadWriteIrpsNotTracked, 0u);
}

// While running, a flush succeeds without reaching the engine.
TEST_F(EntriesTest, FlushNotifyDoesNothingWhileRunning)
{
    Request request(cached_, IRP_MJ_FLUSH_BUFFERS, 0);
    EXPECT_EQ(FlushNotify(nullptr, &request.irp), STATUS_SUCCESS);
    EXPECT_TRUE(g_dispatched.empty());
}

}  // namespace
