// Effective policies of open streams and policies of requests.
#include <gtest/gtest.h>

#include "control/zyncontrol.h"
#include "tracking/policy.h"
#include "tracking_fixture.h"

namespace {

using tracking_test::TrackingTest;

TEST(ComputeEffectivePolicy, Table)
{
    // By the cases, the first source always takes part, the second joins for
    // FILE_NO_INTERMEDIATE_BUFFERING in the options and the third joins for FO_WRITE_THROUGH on
    // the file object.
    const PolicySources defaults{241, 241, 242};
    struct Case {
        const char* what;
        UCHAR current;
        ULONG fileFlags;
        ULONG options;
        UCHAR name;
        PolicySources sources;
        UCHAR expected;
    };
    const Case cases[] = {
        {"write-back name", 1, 0, 0, 0xF1, defaults, 0xF1},
        {"write-through name", 1, 0, 0, 0xF2, defaults, 0xF2},
        {"pass-through name drops every feature", 1, 0, 0, 0x04, defaults, 0x04},
        {"write-through file object merges 242", 1, FO_WRITE_THROUGH, 0, 0xF1, defaults, 0xF2},
        {"write-through create option is not the file-object flag", 1, 0, FILE_WRITE_THROUGH, 0xF1, defaults, 0xF1},
        {"no-buffering create option merges its policy", 1, 0, FILE_NO_INTERMEDIATE_BUFFERING, 0xF1,
         PolicySources{241, 0x32, 242}, 0x32},
        {"no-buffering file-object flag is not the create option", 1, FO_NO_INTERMEDIATE_BUFFERING, 0, 0xF1,
         PolicySources{241, 0x04, 242}, 0xF1},
        {"level never falls: 2 stays", 0xF2, 0, 0, 0xF1, defaults, 0xF2},
        {"level never falls: 4 stays, features recomputed", 0x04, 0, 0, 0xF1, defaults, 0xF4},
        {"old features take no part", 0x71, 0, 0, 0xF1, defaults, 0xF1},
        {"global 0x71 clears feature 0x80", 1, 0, 0, 0xF1, PolicySources{0x71, 241, 242}, 0x71},
        {"global pass-through makes every file pass through", 1, 0, 0, 0xF2, PolicySources{0x04, 241, 242}, 0x04},
        {"raw bit of the name", 1, 0, 0, 0xF9, defaults, 0xF9},
        {"raw bit of any source", 1, FO_WRITE_THROUGH, 0, 0xF1, PolicySources{241, 241, 0xFA}, 0xFA},
        {"features are those all sources allow", 1, FO_WRITE_THROUGH, FILE_NO_INTERMEDIATE_BUFFERING, 0xF1,
         PolicySources{0xB1, 0xD1, 0xE2}, 0x82},
    };
    for (const Case& c : cases) {
        // The result's level is the highest of the current level and every source that takes part,
        // features are the high bits all of them share, and the 0x08 bit comes from any of them.
        // For example, 0xF0 & 0xB0 & 0xD0 & 0xE0 = 0x80 with level 2 gives 0x82.
        EXPECT_EQ(ComputeEffectivePolicy(c.current, c.fileFlags, c.options, c.name, c.sources), c.expected) << c.what;
    }
}

TEST(DecideRequestPolicy, Table)
{
    struct Case {
        BOOLEAN found;
        UCHAR effective;
        BOOLEAN traffic;
        UCHAR untracked;
        UCHAR policy;
        BOOLEAN mark;
    };
    const Case cases[] = {
        {TRUE, 0xF1, FALSE, 0x04, 0xF1, TRUE},
        {TRUE, 0xF2, TRUE, 0x04, 0xF2, TRUE},
        {TRUE, 0xF4, FALSE, 0xF1, 0xF4, FALSE},  // pass-through file: the disk is not marked
        {FALSE, 0, FALSE, 0xF1, 0x04, FALSE},    // unknown stream on a quiet disk
        {FALSE, 0, TRUE, 0xF1, 0xF1, FALSE},     // unknown stream on a disk with cached traffic
        {FALSE, 0, TRUE, 0x04, 0x04, FALSE},
    };
    // A found stream takes its effective policy and marks the disk unless it is pass-through. An
    // unknown stream gets untracked only on a disk with cached traffic, otherwise 0x04, and never
    // marks.
    for (const Case& c : cases) {
        const RequestPolicy decision = DecideRequestPolicy(c.found, c.effective, c.traffic, c.untracked);
        EXPECT_EQ(decision.Policy, c.policy);
        EXPECT_EQ(decision.MarkCachedTraffic, c.mark);
    }
}

class PolicyTest : public TrackingTest {
protected:
    // A read request whose original file object is file.
    struct Request {
        IRP irp{};
        IO_STACK_LOCATION stack{};
        // This builds just enough of a read IRP for PolicyForRequest: the type, the original file
        // object and a current stack location whose major function is IRP_MJ_READ.
        explicit Request(PFILE_OBJECT file)
        {
            irp.Type = IO_TYPE_IRP;
            irp.Tail.Overlay.OriginalFileObject = file;
            irp.Tail.Overlay.CurrentStackLocation = &stack;
            stack.MajorFunction = IRP_MJ_READ;
        }
    };
    // A zeroed DiskRecord has CachedTrafficFlag 0, a quiet disk.
    DiskRecord disk_{};
};

TEST_F(PolicyTest, OpensFixTheStreamPolicy)
{
    ASSERT_TRUE(Add(u"C:\\wt.dat", 0xF2));
    ASSERT_TRUE(Add(u"C:\\wb.dat", 0xF1));
    PFILE_OBJECT wt = File(u"\\wt.dat", 11, FO_WRITE_THROUGH);
    PFILE_OBJECT wb = File(u"\\wb.dat", 12, FO_WRITE_THROUGH);
    PFILE_OBJECT wbPlain = File(u"\\wb.dat", 12);
    PFILE_OBJECT dynamic = File(u"\\db\\x.dat", 13);

    ASSERT_EQ(NotifyOpen(wt), CreateNotifyTracked);
    EXPECT_EQ(Record(11)->EffectivePolicy, 0xF2);
    ASSERT_EQ(NotifyOpen(wb), CreateNotifyTracked);
    // wb.dat is tracked at 0xF1, but this open carries FO_WRITE_THROUGH, which raises the record
    // to 0xF2.
    EXPECT_EQ(Record(12)->EffectivePolicy, 0xF2);
    ASSERT_EQ(NotifyOpen(wbPlain), CreateNotifyTracked);  // later opens keep the higher level
    EXPECT_EQ(Record(12)->EffectivePolicy, 0xF2);
    ASSERT_EQ(NotifyOpen(dynamic), CreateNotifyTracked);  // named but not tracked: PolicyDynamic
    // \db\x.dat was never added, so the record takes PolicyDynamic, and NamePolicy shows the same
    // 0x04.
    EXPECT_EQ(Record(13)->EffectivePolicy, 0x04);
    EXPECT_EQ(Record(13)->NamePolicy, 0x04);

    for (PFILE_OBJECT file : {wt, wb, wbPlain, dynamic}) {
        NotifyClose(file);
    }
}

TEST_F(PolicyTest, RequestPolicyFollowsTheRecordAndMarksTheDisk)
{
    ZynParameters.PolicyUntracked = 0xF2;
    Recreate();
    ASSERT_TRUE(Add(u"C:\\vm.img", 0xF1));
    PFILE_OBJECT file = File(u"\\vm.img", 21);
    PFILE_OBJECT stranger = File(u"\\other.img", 22);
    ASSERT_EQ(NotifyOpen(file), CreateNotifyTracked);

    Request unknown(stranger);
    // No record matches the stranger and the disk has seen no cached traffic, so the request
    // passes through.
    EXPECT_EQ(PolicyForRequest(&unknown.irp, &disk_), 0x04);  // quiet disk
    EXPECT_EQ(disk_.CachedTrafficFlag, 0);

    Request known(file);
    EXPECT_EQ(PolicyForRequest(&known.irp, &disk_), 0xF1);
    // A request on a tracked 0xF1 stream marks the disk, and that changes how later unknown
    // requests are answered.
    EXPECT_EQ(disk_.CachedTrafficFlag, 1);

    EXPECT_EQ(PolicyForRequest(&unknown.irp, &disk_), 0xF2);  // PolicyUntracked from now on
    Request none(nullptr);
    // A request with no file object is handled like an unknown stream.
    EXPECT_EQ(PolicyForRequest(&none.irp, &disk_), 0xF2);

    // An associated request takes its master's file object.
    Request associated(nullptr);
    associated.irp.Flags = IRP_ASSOCIATED_IRP;
    associated.irp.AssociatedIrp.MasterIrp = &known.irp;
    DiskRecord quiet{};
    EXPECT_EQ(PolicyForRequest(&associated.irp, &quiet), 0xF1);
    EXPECT_EQ(quiet.CachedTrafficFlag, 1);

    // The known and the associated request found the record and count as tracked. The three
    // unknown-stream requests count as not tracked.
    EXPECT_EQ(ZynStatistics.ReadWriteIrpsTracked, 2u);
    EXPECT_EQ(ZynStatistics.ReadWriteIrpsNotTracked, 3u);

    NotifyClose(file);
    // After the close there is no record, and quiet is marked by now, so the request gets
    // PolicyUntracked 0xF2.
    EXPECT_EQ(PolicyForRequest(&known.irp, &quiet), 0xF2);  // the record is gone
}

TEST_F(PolicyTest, PassThroughStreamLeavesTheDiskQuiet)
{
    PFILE_OBJECT file = File(u"\\untracked.bin", 31);
    ASSERT_EQ(NotifyOpen(file), CreateNotifyTracked);
    Request request(file);
    // The record exists at pass-through 0x04, so the request counts as tracked yet leaves the disk
    // unmarked.
    EXPECT_EQ(PolicyForRequest(&request.irp, &disk_), 0x04);
    EXPECT_EQ(disk_.CachedTrafficFlag, 0);
    EXPECT_EQ(ZynStatistics.ReadWriteIrpsTracked, 1u);
    NotifyClose(file);
}

TEST_F(PolicyTest, TrackingOffMeansPassThrough)
{
    ASSERT_TRUE(Add(u"C:\\vm.img", 0xF1));
    PFILE_OBJECT file = File(u"\\vm.img", 41);
    ASSERT_EQ(NotifyOpen(file), CreateNotifyTracked);
    TrackedFileDatabaseDestroy();
    Request request(file);
    // With the database destroyed the request gets 0x04 and neither request counter moves.
    EXPECT_EQ(PolicyForRequest(&request.irp, &disk_), 0x04);
    EXPECT_EQ(ZynStatistics.ReadWriteIrpsTracked + ZynStatistics.ReadWriteIrpsNotTracked, 0u);
}

}  // namespace
