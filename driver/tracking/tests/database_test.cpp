// Creation and destruction of the database: failures leave nothing behind, and the paging
// files the file-system filter reports are recorded at creation.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "control/zyncontrol.h"
#include "zyn/eventlog.h"
#include "zyn/root.h"
#include "tracking/pagingfiles.h"
#include "tracking_fixture.h"

namespace {

using tracking_test::Counted;
using tracking_test::Outstanding;

// Each test starts from the default parameters. TearDown clears any pending injected fault before
// destroying, so a leftover fault cannot hit later allocations, then checks that no allocation of
// the four tags is outstanding.
class DatabaseTest : public ::testing::Test {
protected:
    void SetUp() override { tracking_test::SetDefaultParameters(); }
    void TearDown() override
    {
        ZynPoolClearFaults();
        TrackedFileDatabaseDestroy();
        for (ULONG tag : {TAG_TRACKED_DB, TAG_TRACKED_FILE, TAG_TRACKED_NAME, TAG_NAME_QUERY}) {
            EXPECT_EQ(Outstanding(tag), 0);
        }
    }
    // The path has 33 characters; its copy is the fourth TAG_TRACKED_DB allocation of a creation.
    NTSTATUS Create()
    {
        UNICODE_STRING path = Counted(u"\\Registry\\Machine\\System\\ZynCache");
        return TrackedFileDatabaseCreate(&path);
    }
};

// Each case fails one allocation: the nth of its tag. The four database allocations report
// STATUS_INSUFFICIENT_RESOURCES, while the three special name records report
// STATUS_DEVICE_NOT_READY. Every failure must leave no database, tracking off and nothing
// allocated.
TEST_F(DatabaseTest, AllocationFailuresLeaveNothing)
{
    struct Case {
        ULONG tag;
        ULONG nth;
        NTSTATUS status;
    };
    const Case cases[] = {
        {TAG_TRACKED_DB, 1, STATUS_INSUFFICIENT_RESOURCES},    // root
        {TAG_TRACKED_DB, 2, STATUS_INSUFFICIENT_RESOURCES},    // open-file table
        {TAG_TRACKED_DB, 3, STATUS_INSUFFICIENT_RESOURCES},    // name table
        {TAG_TRACKED_DB, 4, STATUS_INSUFFICIENT_RESOURCES},    // path copy
        {TAG_TRACKED_FILE, 1, STATUS_DEVICE_NOT_READY},        // special records
        {TAG_TRACKED_FILE, 2, STATUS_DEVICE_NOT_READY},
        {TAG_TRACKED_FILE, 3, STATUS_DEVICE_NOT_READY},
    };
    for (const Case& c : cases) {
        ZynPoolFailNth(c.tag, c.nth);
        EXPECT_EQ(Create(), c.status) << c.nth;
        // Faults are cleared before the checks so that no later allocation is failed by mistake.
        ZynPoolClearFaults();
        EXPECT_FALSE(TrackingIsEnabled());
        EXPECT_EQ(TrackedFileDb, nullptr);
        EXPECT_EQ(Outstanding(TAG_TRACKED_DB), 0);
        EXPECT_EQ(Outstanding(TAG_TRACKED_FILE), 0);
    }
    // A final creation succeeds, showing the failed attempts left nothing that blocks creation.
    EXPECT_EQ(Create(), STATUS_SUCCESS);
}

// Each failed database allocation is logged with its size in bytes and a fixed allocation name.
// The path copy is 34 WCHARs, 33 characters plus a terminator, so 68 bytes.
TEST_F(DatabaseTest, AllocationFailuresAreReportedByName)
{
    // The event log is written under a temporary root, which the test removes at its end.
    char pattern[] = "/tmp/zyntracking.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    zyn::SetRootPath(pattern);
    PDRIVER_OBJECT driver = nullptr;
    ASSERT_EQ(ZynIoCreateDriver(u"ZynCache", &driver), STATUS_SUCCESS);
    ZynDriverObject = driver;
    ZynParameters.EnableEventLogging = 1;

    const std::pair<std::string, std::string> expected[] = {
        {std::to_string(sizeof(TrackedFileDatabase)), "TfGlobals"},
        {std::to_string(TrackedBucketCount * sizeof(OpenFileBucket)), "TF_HashTable"},
        {std::to_string(TrackedBucketCount * sizeof(LIST_ENTRY)), "TF_Tracked_HashTable"},
        {"68", "TFG->RP"},  // the path's 33 characters and a terminator
    };
    for (ULONG nth = 1; nth <= 4; nth++) {
        ZynPoolFailNth(TAG_TRACKED_DB, nth);
        EXPECT_EQ(Create(), STATUS_INSUFFICIENT_RESOURCES);
    }
    std::vector<zyn::EventRecord> records;
    EXPECT_EQ(zyn::EventLog::ForRoot().ReadAll(&records), "");
    ASSERT_EQ(records.size(), 4u);
    for (size_t i = 0; i < records.size(); i++) {
        // All four records carry the same event code; only their strings differ.
        EXPECT_EQ(records[i].code, 0xC0070055u);
        EXPECT_EQ(records[i].strings, (std::vector<std::string>{expected[i].first, expected[i].second}));
    }

    ZynDriverObject = nullptr;
    ZynIoUnloadDriver(driver);
    zyn::SetRootPath("");
    std::error_code ignored;
    std::filesystem::remove_all(pattern, ignored);
}

// A second Create while a database exists reports success and keeps the first one with its names.
// The name bytes are 16: "C:\keep" is 7 characters, 14 bytes, plus 2. The limit is the default 512
// KB times 1024.
TEST_F(DatabaseTest, CreateTwiceKeepsTheFirstAndDestroyTwiceIsHarmless)
{
    ASSERT_EQ(Create(), STATUS_SUCCESS);
    TrackedFileDatabase* first = TrackedFileDb;
    UNICODE_STRING name = Counted(u"C:\\keep");
    ASSERT_TRUE(AddTrackedName(&name, 0xF1));
    EXPECT_EQ(Create(), STATUS_SUCCESS);
    EXPECT_EQ(TrackedFileDb, first);
    EXPECT_EQ(ZynStatistics.TrackedNameBytes, 16u);
    EXPECT_EQ(TrackedFileDb->NameLimitBytes, 512u * 1024u);
    // Destroy clears the name-bytes gauge; a second destroy finds no database and changes nothing.
    TrackedFileDatabaseDestroy();
    EXPECT_EQ(ZynStatistics.TrackedNameBytes, 0u);
    TrackedFileDatabaseDestroy();
    EXPECT_EQ(TrackedFileDb, nullptr);
}

// The special records copy their policies once at creation. "?:\DynamicFiles\" and
// "?:\UntrackedFiles\" end in a backslash, so they gain DirectoryPrefixFlag: 0xF2 becomes 0x10F2.
// The paging-file name does not, so it keeps 0xF1.
TEST_F(DatabaseTest, SpecialRecordsTakeThePoliciesAtCreation)
{
    ZynParameters.PolicyPagefile = 0xF1;
    ZynParameters.PolicyDynamic = 0xF2;
    ZynParameters.PolicyUntracked = 0x0C;
    ASSERT_EQ(Create(), STATUS_SUCCESS);
    ZynParameters.PolicyDynamic = 0x04;  // later changes do not reach the records
    EXPECT_EQ(TrackedFileDb->PagefileRecord->PolicyWord, 0xF1);
    EXPECT_EQ(TrackedFileDb->DynamicFilesRecord->PolicyWord, 0x10F2);
    EXPECT_EQ(TrackedFileDb->UntrackedFilesRecord->PolicyWord, 0x100C);
    UNICODE_STRING dynamic = Counted(u"?:\\DynamicFiles\\");
    EXPECT_TRUE(NamesEqual(&TrackedFileDb->DynamicFilesRecord->Name, &dynamic));
    // Special records are in no table: they are neither listed nor found.
    ULONG length = 64;
    UCHAR buffer[64];
    EXPECT_EQ(ListTrackedNames(buffer, &length), STATUS_SUCCESS);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(ZynStatistics.TrackedNameBytes, 0u);
}

// A stand-in file-system filter that reports paging files.
class FakeFsFilter {
public:
    // Registers a driver whose device carries FsFilterDeviceName. Create, cleanup and close
    // succeed so that IoGetDeviceObjectPointer can open it and the reference can be dropped.
    // Clearing DO_DEVICE_INITIALIZING lets opens reach the device. The static list is reset
    // because it outlives each instance.
    FakeFsFilter()
    {
        EXPECT_EQ(ZynIoCreateDriver(u"TrackFsf", &driver_), STATUS_SUCCESS);
        driver_->MajorFunction[IRP_MJ_CREATE] = Succeed;
        driver_->MajorFunction[IRP_MJ_CLEANUP] = Succeed;
        driver_->MajorFunction[IRP_MJ_CLOSE] = Succeed;
        driver_->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = Query;
        UNICODE_STRING name = Counted(FsFilterDeviceName);
        EXPECT_EQ(IoCreateDevice(driver_, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device_), STATUS_SUCCESS);
        device_->Flags &= ~DO_DEVICE_INITIALIZING;
        List() = PagingFileList{0, nullptr};
    }
    ~FakeFsFilter() { ZynIoUnloadDriver(driver_); }

    // A function-local static, so the static dispatch routine Query can reach it without an
    // instance.
    static PagingFileList& List()
    {
        static PagingFileList list{};
        return list;
    }

private:
    static NTSTATUS Succeed(PDEVICE_OBJECT, PIRP irp)
    {
        irp->IoStatus.Status = STATUS_SUCCESS;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, 0);
        return STATUS_SUCCESS;
    }
    // Copies the list only for the paging-file code and a large enough output buffer. Setting
    // Information to sizeof(PagingFileList) meets the whole-list check of QueryPagingFiles; any
    // other request gets STATUS_INVALID_DEVICE_REQUEST.
    static NTSTATUS Query(PDEVICE_OBJECT, PIRP irp)
    {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
        irp->IoStatus.Information = 0;
        if (stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_ZYN_QUERY_PAGING_FILES &&
            stack->Parameters.DeviceIoControl.OutputBufferLength >= sizeof(PagingFileList)) {
            std::memcpy(irp->AssociatedIrp.SystemBuffer, &List(), sizeof(PagingFileList));
            irp->IoStatus.Information = sizeof(PagingFileList);
            status = STATUS_SUCCESS;
        }
        irp->IoStatus.Status = status;
        IoCompleteRequest(irp, 0);
        return status;
    }
    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT device_ = nullptr;
};

// Of three entries, only the first is in use with a file object. The second is unused, and the
// third has no file object, so just key 77 gets a record. Its policy is PolicyPagefile, and no
// name query is made for it.
TEST_F(DatabaseTest, PagingFilesAreRecordedAtCreation)
{
    ZynParameters.PolicyPagefile = 0xF1;
    tracking_test::FakeFileSystem fs;
    PFILE_OBJECT inUse = fs.Open(u"\\pagefile.sys", 77, FO_WRITE_THROUGH);
    PFILE_OBJECT unused = fs.Open(u"\\old.sys", 78);
    PagingFileEntry entries[3] = {{1, inUse}, {0, unused}, {1, nullptr}};
    {
        // The filter lives only for this block, so it is unloaded after creation has consumed the
        // list.
        FakeFsFilter filter;
        FakeFsFilter::List() = PagingFileList{3, entries};
        ASSERT_EQ(Create(), STATUS_SUCCESS);
    }
    OpenFileBucket* bucket = BucketOfKey(TrackedFileDb, 77);
    LockBucket(bucket);
    const OpenFileRecord* record = FindOpenFile(bucket, 77);
    const bool found = record != nullptr;
    const UCHAR policy = found ? record->EffectivePolicy : 0;
    const LONG count = found ? record->OpenCount : 0;
    UnlockBucket(bucket);
    EXPECT_TRUE(found);
    EXPECT_EQ(policy, 0xF1);  // PolicyPagefile, its write-through flag ignored
    EXPECT_EQ(count, 1);
    EXPECT_EQ(ZynStatistics.OpenFileHashSize, 1u);
    EXPECT_EQ(fs.Queries.load(), 0u);
    TrackedFileDatabaseDestroy();
    ObDereferenceObject(inUse);
    ObDereferenceObject(unused);
}

// Without a device named FsFilterDeviceName the query fails, and creation still succeeds with an
// empty open-file table.
TEST_F(DatabaseTest, MissingFilterIsNoError)
{
    EXPECT_EQ(Create(), STATUS_SUCCESS);
    EXPECT_EQ(ZynStatistics.OpenFileHashSize, 0u);
}

}  // namespace
