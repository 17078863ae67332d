// The filter stand-ins against a stand-in cache: this test links them as the cache would (the two
// link requests with tables of its own entries) and watches what reaches the entries and the disk.
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control/zyncontrol.h"
#include "filters/exportconfig.h"
#include "filters/filters.h"
#include "frame/filterlink.h"
#include "tracking/filename.h"
#include "tracking/pagingfiles.h"
#include "zyn/root.h"

namespace zyn::filters {
namespace {

constexpr ULONGLONG kDiskBytes = 1 << 20;

// What the stand-in cache saw and how it answers.
struct FakeCache {
    // Guards keys and disks, which FakeEntry fills from whichever thread the filter submits on.
    std::mutex lock;
    std::atomic<bool> running{true};  // false: ReadEntry/WriteEntry answer STATUS_INVALID_DEVICE_STATE
    std::vector<ULONG_PTR> keys;      // FsContext of each request taken
    // The DiskRecord passed with each request taken, kept in step with keys.
    std::vector<DiskRecord*> disks;
    int registered = 0;
    int flushDevice = 0;
    int flushNotify = 0;
    int creates = 0;
    int closes = 0;
    std::u16string createdName;
    // Handed to the disk filter as the link table's Statistics. The flush test sets its
    // SlotStateCounts to make the cache look dirty or busy.
    StatisticsRecord statistics{};
};
FakeCache* Cache = nullptr;

// Takes a request as the cache would: fills reads with 0x77 and completes it.
NTSTATUS FakeEntry(DiskRecord* disk, PIRP irp)
{
    // Returning before the IRP is marked pending or completed leaves the request with the filter,
    // which then sends it to the disk below; the tests expect a zero first byte in that case.
    if (!Cache->running) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    {
        std::lock_guard<std::mutex> guard(Cache->lock);
        // Requests carry the attachment's file object, whose FsContext is the export's stream key.
        // A nonzero key therefore shows that the file object came from Attach.
        Cache->keys.push_back(reinterpret_cast<ULONG_PTR>(irp->Tail.Overlay.OriginalFileObject->FsContext));
        Cache->disks.push_back(disk);
    }
    // The location below the filter's is there for the cache's own use.
    EXPECT_GE(irp->CurrentLocation, 2);
    // Only reads get the fill; writes are completed without touching the client's buffer.
    if (stack->MajorFunction == IRP_MJ_READ) {
        std::memset(irp->MdlAddress->MappedSystemVa, 0x77, stack->Parameters.Read.Length);
    }
    // Marking the IRP pending before completing it keeps the STATUS_PENDING return consistent with
    // the IRP's state, so the filter learns the result only from the completion.
    IoMarkIrpPending(irp);
    irp->IoStatus.Status = STATUS_SUCCESS;
    // Parameters.Read.Length also serves writes, because the Read and Write parameter structures
    // both begin with Length. A 4096-byte request reports 4096 bytes.
    irp->IoStatus.Information = stack->Parameters.Read.Length;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_PENDING;
}
// The link test expects exactly one registration: the single export added in SetUp.
ULONG FakeRegister(DiskRecord*) { Cache->registered++; return 0; }
ULONG FakeUnregister(DiskRecord*) { return 0; }
NTSTATUS FakeFlushDevice(PDEVICE_OBJECT) { Cache->flushDevice++; return STATUS_SUCCESS; }
NTSTATUS FakeFlushNotify(PDEVICE_OBJECT, PIRP) { Cache->flushNotify++; return STATUS_SUCCESS; }
ULONG FakeCreate(PIO_STACK_LOCATION stack, PDEVICE_OBJECT device, PCUNICODE_STRING drive)
{
    UNICODE_STRING name;
    // Saves the name the filter reports for the new file object, so the test can compare it with
    // C: followed by the backing path.
    if (QueryFileName(stack->FileObject, device, drive, &name)) {
        Cache->createdName.assign(reinterpret_cast<const char16_t*>(name.Buffer), name.Length / sizeof(char16_t));
        FreeQueriedName(&name);
    }
    Cache->creates++;
    return 1;
}
ULONG FakeClose(PIO_STACK_LOCATION) { Cache->closes++; return 2; }

// Sends one link request as the cache's start-up does; answers the control routine.
FilterControlRoutineType Link(const char16_t* device, ULONG code, PVOID table, ULONG length)
{
    // The reference taken here is dropped only after the request has completed.
    PDEVICE_OBJECT target = ZynIoReferenceDeviceByName(device);
    EXPECT_NE(target, nullptr);
    FilterControlRoutineType routine = nullptr;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK status{};
    // The table goes in as the input buffer and the routine pointer's storage as the output
    // buffer. TRUE builds an internal device control, the kind on which the filters answer the
    // link codes.
    PIRP irp = IoBuildDeviceIoControlRequest(code, target, table, length, &routine, sizeof(routine), TRUE, &done, &status);
    // The event and status block are filled only when the IRP completes. Waiting on STATUS_PENDING
    // keeps these stack locals alive until then.
    if (IoCallDriver(target, irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
    EXPECT_EQ(status.Status, STATUS_SUCCESS);
    // An Information equal to a pointer's size shows that the filter wrote its control routine
    // into routine.
    EXPECT_EQ(status.Information, sizeof(routine));
    ObDereferenceObject(target);
    return routine;
}

// One request through Submit, waited for.
struct Outcome {
    NTSTATUS Status = STATUS_PENDING;
    bool Done = false;
};
class Waiter {
public:
    Completion Callback()
    {
        // The callback holds this, so the Waiter must outlive the request it was given to.
        return [this](NTSTATUS status, ULONG_PTR) {
            std::lock_guard<std::mutex> guard(lock_);
            outcome_.Status = status;
            outcome_.Done = true;
            changed_.notify_all();
        };
    }
    bool DoneWithin(int ms)
    {
        std::unique_lock<std::mutex> guard(lock_);
        // Returns false on timeout. The pause test uses 50 ms to show a request is held and 5000
        // ms to wait for its release.
        return changed_.wait_for(guard, std::chrono::milliseconds(ms), [this] { return outcome_.Done; });
    }
    NTSTATUS Status() const { return outcome_.Status; }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    Outcome outcome_;
};

class FiltersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the XXXXXX in place, so each test gets its own directory, which
        // TearDown removes.
        char pattern[] = "/tmp/zyn-filtertest.XXXXXX";
        dir_ = mkdtemp(pattern);
        // Points the root at this test's directory before anything is loaded.
        SetRootPath(dir_ + "/root");
        ASSERT_EQ(EnsureRoot(), "");
        std::ofstream(dir_ + "/disk.img", std::ios::binary) << std::string(kDiskBytes, '\0');
        Cache = new FakeCache();
        ASSERT_TRUE(NT_SUCCESS(LoadFilters()));
        // The export exists before the link, so LinkBoth's link registers it and registered
        // becomes 1.
        ASSERT_EQ(AddExport({"disk", dir_ + "/disk.img"}), "");
    }
    void TearDown() override
    {
        UnloadFilters();
        delete Cache;
        Cache = nullptr;
        ASSERT_EQ(std::system(("rm -rf " + dir_).c_str()), 0);
    }
    // Links both filters to the stand-in cache; answers the disk filter's control routine.
    FilterControlRoutineType LinkBoth()
    {
        // The tables are value-initialized, so every field not set here is zero or null.
        DiskFilterLinkTable disk{};
        disk.Version = 2;
        disk.Revision = 3;
        disk.ReadEntry = FakeEntry;
        disk.WriteEntry = FakeEntry;
        disk.FlushDeviceEntry = FakeFlushDevice;
        disk.RegisterDiskEntry = FakeRegister;
        disk.UnregisterDiskEntry = FakeUnregister;
        disk.Statistics = &Cache->statistics;
        FsFilterLinkTable fs{};
        fs.Version = 1;
        fs.Revision = 2;
        fs.CreateNotify = FakeCreate;
        fs.CloseNotify = FakeClose;
        fs.FlushNotify = FakeFlushNotify;
        fs.FlushDeviceEntry = FakeFlushDevice;
        // The fs filter's answer is only checked inside Link; only the disk filter's control
        // routine is kept.
        Link(u"\\Device\\ZynFsf", IOCTL_ZYN_LINK_FS_FILTER, &fs, sizeof(fs));
        return Link(u"\\Device\\ZynDf", IOCTL_ZYN_LINK_DISK_FILTER, &disk, sizeof(disk));
    }
    // Reads 4 KB at offset 0 through the export; answers its first byte.
    UCHAR ReadFirstByte(Attachment* attachment)
    {
        // The 0xEE prefill means a read that never touches the buffer shows neither 0 nor 0x77.
        std::vector<UCHAR> buffer(4096, 0xEE);
        Waiter waiter;
        Submit(attachment, IRP_MJ_READ, 0, 4096, buffer.data(), waiter.Callback());
        EXPECT_TRUE(waiter.DoneWithin(5000));
        EXPECT_EQ(waiter.Status(), STATUS_SUCCESS);
        return buffer[0];
    }

    std::string dir_;
};

TEST_F(FiltersTest, LinkRegistersDisksAndOpensReportTheExportAsAFile)
{
    LinkBoth();
    EXPECT_EQ(Cache->registered, 1);
    EXPECT_TRUE(DiskFilterLinked());
    Attachment* attachment = Attach(FindExport("disk"));
    ASSERT_NE(attachment, nullptr);
    EXPECT_EQ(Cache->creates, 1);
    std::u16string expected = u"C:";
    // The expected name is C: followed by the backing path with each / turned to \. For example,
    // /tmp/zyn-filtertest.ab12/disk.img becomes C:\tmp\zyn-filtertest.ab12\disk.img.
    for (char c : dir_ + "/disk.img") {
        expected.push_back(c == '/' ? u'\\' : static_cast<char16_t>(c));
    }
    EXPECT_EQ(Cache->createdName, expected);
    Detach(attachment);
    EXPECT_EQ(Cache->closes, 1);
}

TEST_F(FiltersTest, RequestsGoToTheCacheAndBelowOnlyWhenItIsNotRunning)
{
    // Before the link, the read goes to the disk below and counts toward Below.
    Attachment* attachment = Attach(FindExport("disk"));
    EXPECT_EQ(ReadFirstByte(attachment), 0);  // not linked yet: the disk below answers
    Detach(attachment);

    LinkBoth();
    attachment = Attach(FindExport("disk"));
    EXPECT_EQ(ReadFirstByte(attachment), 0x77);  // the cache answers
    ASSERT_EQ(Cache->keys.size(), 1u);
    EXPECT_NE(Cache->keys[0], 0u);
    EXPECT_EQ(Cache->disks[0]->DiskLength, kDiskBytes);

    // The cache now declines, so the filter sends the read below. Below reaches 2: the unlinked
    // read plus this one.
    Cache->running = false;
    EXPECT_EQ(ReadFirstByte(attachment), 0);  // STATUS_INVALID_DEVICE_STATE: the disk below
    EXPECT_EQ(Counters().Below, 2u);
    Detach(attachment);
}

TEST_F(FiltersTest, PausedRequestsWaitForTheResumeAndGoBelowAfterTheUnlink)
{
    FilterControlRoutineType control = LinkBoth();
    ASSERT_NE(control, nullptr);
    Attachment* attachment = Attach(FindExport("disk"));
    std::vector<UCHAR> first(4096);
    std::vector<UCHAR> second(4096);

    // (0, 0) pauses the disk filter. The next read must wait rather than reach the cache or the
    // disk.
    control(0, 0);
    Waiter held;
    Submit(attachment, IRP_MJ_READ, 0, 4096, first.data(), held.Callback());
    // Fifty milliseconds without completion, and an empty keys list, show the read is held and not
    // sent anywhere.
    EXPECT_FALSE(held.DoneWithin(50));
    EXPECT_TRUE(Cache->keys.empty());
    control(0, 1);
    ASSERT_TRUE(held.DoneWithin(5000));
    EXPECT_EQ(first[0], 0x77);  // handed to the cache after the resume, never around it

    control(0, 0);
    Waiter unlinked;
    Submit(attachment, IRP_MJ_READ, 0, 4096, second.data(), unlinked.Callback());
    EXPECT_FALSE(unlinked.DoneWithin(50));
    // The unlink (1, 0) releases the held read to the disk below instead of the cache.
    control(1, 0);
    ASSERT_TRUE(unlinked.DoneWithin(5000));
    EXPECT_EQ(second[0], 0);  // unlinked: the disk below
    EXPECT_FALSE(DiskFilterLinked());
    // Both reads made while paused were held, one released by the resume and one by the unlink.
    EXPECT_EQ(Counters().Held, 2u);
    Detach(attachment);
}

TEST_F(FiltersTest, FlushWritesBackThroughTheCacheOnlyWhenItHoldsNewerPages)
{
    LinkBoth();
    Export* exported = FindExport("disk");
    // With all slot counts zero there is nothing dirty and nothing in flight. FlushNotify still
    // runs, but FlushDeviceEntry does not, and the flush counts as warm.
    EXPECT_EQ(FlushExport(exported), STATUS_SUCCESS);
    EXPECT_EQ(Cache->flushNotify, 1);
    EXPECT_EQ(Cache->flushDevice, 0);  // nothing dirty, nothing in flight: the cache stays warm
    EXPECT_EQ(Counters().WarmFlushes, 1u);

    Cache->statistics.SlotStateCounts[3] = 5;  // dirty pages
    EXPECT_EQ(FlushExport(exported), STATUS_SUCCESS);
    EXPECT_EQ(Cache->flushDevice, 1);
    Cache->statistics.SlotStateCounts[3] = 0;
    // An in-flight count with no dirty page still sends the flush through the cache.
    // FakeFlushDevice returns at once, so the flush ends.
    Cache->statistics.SlotStateCounts[4] = 1;  // a write-back in flight that never settles
    EXPECT_EQ(FlushExport(exported), STATUS_SUCCESS);
    EXPECT_EQ(Cache->flushDevice, 2);
}

TEST_F(FiltersTest, PagingFileQueryAnswersAnEmptyList)
{
    PDEVICE_OBJECT device = ZynIoReferenceDeviceByName(u"\\Device\\ZynFsf");
    ASSERT_NE(device, nullptr);
    // Count 7 and a non-null pointer are prefilled, so a reply that leaves the list untouched
    // fails the count check.
    PagingFileList list{7, reinterpret_cast<PagingFileEntry*>(1)};
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK status{};
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_ZYN_QUERY_PAGING_FILES, device, nullptr, 0, &list, sizeof(list),
                                             TRUE, &done, &status);
    if (IoCallDriver(device, irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
    EXPECT_EQ(status.Status, STATUS_SUCCESS);
    EXPECT_EQ(status.Information, sizeof(list));
    EXPECT_EQ(list.Count, 0u);
    ObDereferenceObject(device);
}

TEST_F(FiltersTest, ExportsComeFromTheCommandLineAndTheRegistry)
{
    struct Case {
        const char* text;
        bool valid;
    };
    // Only name=absolute path parses. An empty name, an empty path, a relative path or a missing
    // '=' is rejected.
    const Case cases[] = {{"vm=/srv/vm1.img", true}, {"=/srv/x", false}, {"vm=", false}, {"vm=rel/x", false}, {"vm", false}};
    for (const Case& c : cases) {
        ExportEntry entry;
        EXPECT_EQ(ParseExportArgument(c.text, &entry), c.valid) << c.text;
    }
    std::vector<ExportEntry> none;
    // A fresh root holds no exports yet.
    EXPECT_EQ(ReadExportsFromRegistry(&none), "");
    EXPECT_TRUE(none.empty());
    ASSERT_EQ(WriteExportToRegistry({"alpha", "/srv/a.img"}), "");
    ASSERT_EQ(WriteExportToRegistry({"beta", "/srv/b.img"}), "");
    std::vector<ExportEntry> read;
    EXPECT_EQ(ReadExportsFromRegistry(&read), "");
    ASSERT_EQ(read.size(), 2u);
    // Entries come back in the order they were written.
    EXPECT_EQ(read[0].Name + read[1].Name, "alphabeta");
    EXPECT_EQ(read[1].Path, "/srv/b.img");
    // Writing accepts a relative path; only reading rejects it.
    ASSERT_EQ(WriteExportToRegistry({"gamma", "relative"}), "");
    EXPECT_NE(ReadExportsFromRegistry(&read), "");  // a path that is not absolute is an error
}

}  // namespace
}  // namespace zyn::filters
