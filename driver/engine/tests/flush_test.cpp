// Write-back: the monitor's pacing, flush passes, the request-driven flushes and the engine's
// suspend, resume and start around them.
#include <thread>

#include "engine_fixture.h"

namespace {

constexpr UCHAR kWriteBackAll = 0xF1;
constexpr UCHAR kEnterReadPages = 0x21;

// Every test starts with shared_ bound to the fixture's cache, so MonitorTick and FlushTick change
// that cache's quota, rate and pass count; TearDown clears the disk-filter hook and engine state
// that single tests set, so they do not carry into the next test.
class FlushTest : public EngineFixture {
protected:
    void SetUp() override
    {
        EngineFixture::SetUp();
        FlushSharedInit(&shared_, cache_);
    }
    void TearDown() override
    {
        ZynDiskFilterControl = nullptr;
        ZynEngineState = 0;
        EngineFixture::TearDown();
    }
    // Write-backs finish off the calling thread. This polls up to 100000 times at 100 µs, about
    // ten seconds, until no flush write is outstanding. Checks of disk contents or tag states
    // after a pass must come after it.
    void WaitBackground()
    {
        for (int i = 0; i < 100000 && cache_->OutstandingFlushIrps != 0; i++) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        ASSERT_EQ(cache_->OutstandingFlushIrps, 0);
    }
    // Counts only the IRP_MJ_WRITE requests among those that Take hands over from the disk. Reads
    // and other majors are ignored.
    size_t DiskWrites()
    {
        size_t writes = 0;
        for (const DiskRequest& r : disk_->Take()) {
            writes += r.Major == IRP_MJ_WRITE;
        }
        return writes;
    }
    FlushShared shared_{};
};

// With nothing dirty, the pass sends no request at all, yet it still adds one to FlushPassCount.
TEST_F(FlushTest, PassWithoutDirtyPagesOnlyCountsItself)
{
    MonitorTick(&shared_);
    FlushPass(cache_, 0, 1);
    EXPECT_EQ(cache_->FlushPassCount, 1);
    EXPECT_EQ(disk_->Count(), 0u);
}

// A single dirty page is written back only once forty monitor samples have seen it.
TEST_F(FlushTest, DirtyPageWaitsForFortyMonitorSamples)
{
    const std::vector<UCHAR> data = Pattern(4096, 1);
    Write(4096, data, kWriteBackAll);
    // The pass is given AvgDirtyTags as its average. Before any tick that average is 0 and the
    // quota is 0.
    FlushPass(cache_, ZynStatistics.DirtyTags, cache_->AvgDirtyTags);
    EXPECT_EQ(DiskWrites(), 0u) << "no quota before the monitor's first tick";
    // Ticks 1 to 39 make the quota positive. The average passed in stays 0, so the dirty page is
    // still not chosen.
    for (int tick = 1; tick < 40; tick++) {
        MonitorTick(&shared_);
        FlushPass(cache_, ZynStatistics.DirtyTags, cache_->AvgDirtyTags);
    }
    EXPECT_EQ(cache_->AvgDirtyTags, 0);
    EXPECT_GT(cache_->FlushQuota, 0);
    EXPECT_EQ(DiskWrites(), 0u);
    MonitorTick(&shared_);
    EXPECT_EQ(cache_->AvgDirtyTags, 1);
    FlushPass(cache_, ZynStatistics.DirtyTags, cache_->AvgDirtyTags);
    // The pass only starts the write, so the test waits for it before counting disk writes.
    WaitBackground();
    EXPECT_EQ(DiskWrites(), 1u);
    EXPECT_EQ(DiskBytes(4096, 4096), data);
    EXPECT_EQ(StateOf(4096), TagClean) << "written back and still cached";
    // The page stayed cached, so this read is served without a disk request. The Count check below
    // confirms it.
    EXPECT_EQ(Read(4096, 4096, kWriteBackAll), data);
    EXPECT_EQ(disk_->Count(), 0u);
}

TEST_F(FlushTest, MonitorAdjustsTheRateEveryFourthTick)
{
    // Pace at 1024 KB/s and 200 ms: 1024 * 1024 / 4096 * 200 / 1000 = 51 pages.
    for (int tick = 1; tick <= 3; tick++) {
        MonitorTick(&shared_);
        EXPECT_EQ(cache_->FlushQuota, 51);
        EXPECT_EQ(cache_->FlushRateKBps, 1024);
    }
    // No dirty pages: target 0, diff -51, pace 51 + (-51 / 10) = 46, rate 46 * 5 * 4 = 920.
    MonitorTick(&shared_);
    EXPECT_EQ(cache_->FlushQuota, 46);
    EXPECT_EQ(cache_->FlushRateKBps, 920);
}

TEST_F(FlushTest, FlushTickSetsTheFlushPeriod)
{
    // The worker's body does nothing, because only its Interval is read. FlushTick replaces the
    // 5000 given here with 200, the same 200 ms that the monitor test paces by, and it runs one
    // pass.
    Worker* worker = CreateWorker([](PVOID) {}, 5000, nullptr, "flush");
    ASSERT_NE(worker, nullptr);
    shared_.FlushWorker = worker;
    FlushTick(&shared_);
    EXPECT_EQ(worker->Interval.load(), 200u);
    EXPECT_EQ(cache_->FlushPassCount, 1);
    StopWorker(worker);
}

TEST_F(FlushTest, FlushBlockWaitsWhileTooManyWritesAreInFlight)
{
    // These are static because the observer must be a capture-less lambda. That is the only way it
    // can reach the cache and the counter.
    static BlockCache* cache;
    static int delays;
    cache = cache_;
    delays = 0;
    // The observer takes 10 off the count at each delay. FlushBlock stops delaying once the count
    // reaches 510 but not at 520. Nine delays take it from 600 to 510.
    cache_->OutstandingFlushIrps = 600;
    ZynSetDelayObserver(
        [](ULONG, PVOID) {
            delays++;
            InterlockedExchangeAdd(&cache->OutstandingFlushIrps, -10);
            return true;
        },
        nullptr);
    FlushBlock(cache_, 4096, 0, 0);
    // The default observer is put back before the checks, so the counting one never outlives the
    // call.
    ZynSetDelayObserver(SkipLongDelays, nullptr);
    EXPECT_EQ(delays, 9) << "600 down to 510";
    // This resets the count, which was only a figure set by the test, so that nothing later waits
    // on writes that do not exist.
    cache_->OutstandingFlushIrps = 0;
}

TEST_F(FlushTest, DiskFlushDropsEveryPageOfTheDiskAndWaitsForItsWrites)
{
    MemoryDisk other(kDiskBytes);
    DiskRecord second{};
    // A second disk sits in slot 1, with its own dirty page at the same offset. The flush of
    // record_ must leave that page alone.
    AddDisk(&second, 1, &other, kDiskBytes);
    const std::vector<UCHAR> data = Pattern(4096, 2);
    Write(8192, data, kWriteBackAll);
    // The read adds a clean page on disk 0. With the two dirty pages, that makes the three active
    // tags checked below.
    Read(12288, 4096, kEnterReadPages);
    {
        Request request(IRP_MJ_WRITE, 8192, 4096);
        std::memcpy(request.Data(), data.data(), 4096);
        DispatchRequest(cache_, request.Irp(), &second, kWriteBackAll);
        ASSERT_TRUE(request.Wait());
    }
    EXPECT_EQ(ZynStatistics.ActiveTags, 3);
    // The disk holds writes. The helper thread releases them only once one is held. FlushDisk can
    // return only after its write completes, and the outstanding count of 0 shows that it waited.
    disk_->Hold(true);
    std::thread release([&] {
        while (disk_->Held() == 0) {
            std::this_thread::yield();
        }
        disk_->ReleaseAll();
    });
    FlushDisk(cache_, &record_);
    release.join();
    EXPECT_EQ(cache_->OutstandingFlushIrps, 0) << "the disk flush waited for its writes";
    EXPECT_EQ(DiskBytes(8192, 4096), data);
    EXPECT_EQ(ZynStatistics.ActiveTags, 1) << "only the other disk's page is left";
    EXPECT_EQ(ZynStatistics.DirtyTags, 1);
    // The remaining page belongs to `second` and `other`, which are locals. It is purged, and the
    // slot is cleared, before they go out of scope.
    FlushAndPurgeAll(cache_);
    disks_[1] = nullptr;
}

TEST_F(FlushTest, FileFlushWritesOnlyThatFilesPages)
{
    PFILE_OBJECT fileA = ZynIoCreateFileObject(disk_->Device(), nullptr);
    PFILE_OBJECT fileB = ZynIoCreateFileObject(disk_->Device(), nullptr);
    // FlushFile picks pages by this FsContext value. 0xA000 therefore selects the pages written
    // through fileA, at 0 and 8192.
    fileA->FsContext = reinterpret_cast<PVOID>(0xA000);
    fileB->FsContext = reinterpret_cast<PVOID>(0xB000);
    auto write = [&](ULONGLONG offset, PFILE_OBJECT file, UCHAR seed) {
        Request request(IRP_MJ_WRITE, offset, 4096);
        std::vector<UCHAR> data = Pattern(4096, seed);
        std::memcpy(request.Data(), data.data(), 4096);
        // The request carries the file object, which is how each page written is tied to its file.
        request.Irp()->Tail.Overlay.OriginalFileObject = file;
        DispatchRequest(cache_, request.Irp(), &record_, kWriteBackAll);
        ASSERT_TRUE(request.Wait());
    };
    write(0, fileA, 1);
    write(4096, fileB, 2);
    write(8192, fileA, 3);
    FlushFile(cache_, 0xA000);
    WaitBackground();
    EXPECT_EQ(StateOf(0), TagClean);
    EXPECT_EQ(StateOf(8192), TagClean);
    EXPECT_EQ(StateOf(4096), TagDirty);
    EXPECT_EQ(DiskBytes(8192, 4096), Pattern(4096, 3));
    ObDereferenceObject(fileA);
    ObDereferenceObject(fileB);
}

TEST_F(FlushTest, DirtyPagesOfADiskThatLeftAreDiscarded)
{
    Write(4096, Pattern(4096, 4), kWriteBackAll);
    // With slot 0 empty, FlushAll finds no disk for the dirty page. It frees the page without
    // writing. The slot is restored for the checks and TearDown.
    disks_[0] = nullptr;
    FlushAll(cache_);
    disks_[0] = &record_;
    EXPECT_EQ(StateOf(4096), TagFree);
    EXPECT_EQ(DiskWrites(), 0u);
}

TEST_F(FlushTest, SuspendResumeAndStartDriveTheDiskFilter)
{
    static std::vector<std::pair<ULONG, ULONG>> calls;
    calls.clear();
    // The hook records each (unlink, deliver) pair. Suspend, resume and start together must
    // produce exactly the four calls expected.
    ZynDiskFilterControl = [](ULONG unlink, ULONG deliver) { calls.emplace_back(unlink, deliver); };
    // Suspend answers 1 and disables caching. Resume is given that 1 and enables caching again.
    EXPECT_EQ(EngineSuspend(cache_), 1);
    EXPECT_EQ(cache_->CachingEnabled, 0);
    EngineResume(cache_, 1);
    EXPECT_EQ(cache_->CachingEnabled, 1);
    // Caching is disabled by hand so that EngineStart visibly enables it.
    cache_->CachingEnabled = 0;
    EngineStart(cache_);
    EXPECT_EQ(cache_->CachingEnabled, 1);
    const std::vector<std::pair<ULONG, ULONG>> expected = {{0, 0}, {0, 1}, {0, 0}, {0, 1}};
    EXPECT_EQ(calls, expected);
}

TEST_F(FlushTest, DeviceFlushActsOnlyWhileRunning)
{
    Write(4096, Pattern(4096, 5), kWriteBackAll);
    // ZynEngineState is still 0 from TearDown's reset, so the device flush is refused and the page
    // stays dirty. At 2 the page is written, freed, and caching is resumed.
    EXPECT_EQ(FlushDeviceEntry(disk_->Device()), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(StateOf(4096), TagDirty);
    ZynEngineState = 2;
    EXPECT_EQ(FlushDeviceEntry(disk_->Device()), STATUS_SUCCESS);
    EXPECT_EQ(StateOf(4096), TagFree);
    EXPECT_EQ(DiskBytes(4096, 4096), Pattern(4096, 5));
    EXPECT_EQ(cache_->CachingEnabled, 1) << "resumed";
}

// The disk fails the write-back of one page: the device flush answers the failure (the caller
// must not take the page for durable), writes the other pages, and keeps the page for later; once
// the disk takes it again the next flush writes it and succeeds.
TEST_F(FlushTest, DeviceFlushFailsWhileAPageCannotBeWrittenBack)
{
    Write(4096, Pattern(4096, 7), kWriteBackAll);
    Write(12288, Pattern(4096, 8), kWriteBackAll);
    ZynEngineState = 2;
    // Only the write-back of page 4096 fails. Page 12288 is still written and freed.
    disk_->FailWhen([](const DiskRequest& r) { return r.Major == IRP_MJ_WRITE && r.Offset == 4096; });
    EXPECT_EQ(FlushDeviceEntry(disk_->Device()), STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(DiskBytes(12288, 4096), Pattern(4096, 8));
    EXPECT_EQ(StateOf(12288), TagFree);
    EXPECT_NE(StateOf(4096), TagFree) << "the page the disk refused is kept";
    EXPECT_EQ(DiskBytes(4096, 4096), std::vector<UCHAR>(4096, 0)) << "a failed write moves nothing";
    // The refused page is still cached, so reads keep returning the data that was acknowledged.
    EXPECT_EQ(Read(4096, 4096, kWriteBackAll), Pattern(4096, 7));
    EXPECT_EQ(FlushDeviceEntry(disk_->Device()), STATUS_IO_DEVICE_ERROR) << "still refused";
    disk_->FailWhen(nullptr);
    EXPECT_EQ(FlushDeviceEntry(disk_->Device()), STATUS_SUCCESS);
    EXPECT_EQ(DiskBytes(4096, 4096), Pattern(4096, 7));
    EXPECT_EQ(StateOf(4096), TagFree);
}

// A page whose write-back failed earlier is between two tries: off the parked list, held by the
// thread that will send it again, its tag busy. A device flush meanwhile sees no new failure and
// no parked page on the list, yet the page is not on the disk: the flush must not succeed.
TEST_F(FlushTest, DeviceFlushFailsWhileAParkedPageIsBetweenTries)
{
    const ULONGLONG page = 8192;
    Write(page, Pattern(4096, 3), kWriteBackAll);
    ZynEngineState = 2;
    CacheTag* tag = Find(page);
    ASSERT_NE(tag, nullptr);
    // The busy state is set under the bin lock, as the engine's own state changes are. The parked
    // count is raised by hand, so the flush sees a page that is neither parked on the list nor on
    // disk.
    const ULONG bin = BinIndex(cache_, static_cast<ULONG>(page));
    LockBin(cache_, bin);
    SetTagState(cache_, tag, EvBusy);
    UnlockBin(cache_, bin);
    InterlockedIncrement(&cache_->ParkedPages);

    EXPECT_EQ(FlushDeviceEntry(disk_->Device()), STATUS_IO_DEVICE_ERROR);

    // The try ends with the page dirty again; the next flush writes it.
    LockBin(cache_, bin);
    SetTagState(cache_, tag, EvDirty);
    UnlockBin(cache_, bin);
    // Dirty again, with the count back to 0: the page is an ordinary dirty page for the next
    // flush.
    InterlockedDecrement(&cache_->ParkedPages);
    EXPECT_EQ(FlushDeviceEntry(disk_->Device()), STATUS_SUCCESS);
    EXPECT_EQ(DiskBytes(page, 4096), Pattern(4096, 3));
}

TEST_F(FlushTest, WorkersWriteBackAndTrimOnTheirOwn)
{
    // Intervals of 1 and a 5 ms flush period let the workers write and trim within the test's loop
    // of 5000 one-millisecond sleeps.
    ZynParameters.DMThreadInterval = 1;
    ZynParameters.FlushMonitorInterval = 1;
    ZynParameters.FlushThreadInterval = 1;
    cache_->FlushIntervalMs = 5;
    Write(4096, Pattern(4096, 6), kWriteBackAll);
    threads_ = BackgroundThreadsCreate(cache_);
    ASSERT_NE(threads_, nullptr);
    for (int i = 0; i < 5000 && StateOf(4096) != TagFree; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(DiskBytes(4096, 4096), Pattern(4096, 6)) << "written back by the flush worker";
    EXPECT_EQ(StateOf(4096), TagFree) << "then trimmed by the data-management worker";
    BackgroundThreadsDestroy(threads_);
    threads_ = nullptr;
}

}  // namespace
