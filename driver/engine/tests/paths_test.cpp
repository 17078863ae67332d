// The read and write paths through DispatchRequest, over a memory disk whose requests the tests
// see, hold and release.
#include <algorithm>
#include <thread>

#include "engine_fixture.h"

namespace {

// In these tests, write-back reads load and enter every page they touch and writes stay dirty in
// the cache. Write-through writes reach the disk and leave the page clean. Pass-through reads and
// writes go to the disk but still use pages already cached, and nothing is entered.
constexpr UCHAR kWriteBackAll = 0xF1;
constexpr UCHAR kWriteThroughAll = 0xF2;
constexpr UCHAR kPassThrough = 0x04;
constexpr UCHAR kEnterReadPages = 0x21;  // write-back, whole pages read are entered, nothing else

class PathTest : public EngineFixture {
protected:
    // The fixture's setup runs first and the disk is filled after it, so DiskBytes gives the bytes
    // a read must return before any request is sent.
    void SetUp() override
    {
        EngineFixture::SetUp();
        FillDisk();
    }
    // Fails the test for any request that is not a read, but still records it. The list is sorted
    // so the order in which pieces reached the disk does not matter.
    static std::vector<std::pair<ULONGLONG, ULONG>> Reads(const std::vector<DiskRequest>& sent)
    {
        std::vector<std::pair<ULONGLONG, ULONG>> reads;
        for (const DiskRequest& r : sent) {
            EXPECT_EQ(r.Major, IRP_MJ_READ);
            reads.emplace_back(r.Offset, r.Length);
        }
        std::sort(reads.begin(), reads.end());
        return reads;
    }
    // Waits until the disk holds n requests.
    void WaitHeld(size_t n)
    {
        // Polls for up to 10000 × 100 µs, about one second. The assert also fails when more than n
        // requests are held.
        for (int i = 0; i < 10000 && disk_->Held() < n; i++) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        ASSERT_EQ(disk_->Held(), n);
    }
};

// DispatchRequest returns STATUS_PENDING even for a zero-length read. By then the request has
// already completed with success and 0 bytes, and nothing went to the disk.
TEST_F(PathTest, ReadOfNothingCompletesAtOnce)
{
    Request request(IRP_MJ_READ, 4096, 0);
    EXPECT_EQ(DispatchRequest(cache_, request.Irp(), &record_, kWriteBackAll), STATUS_PENDING);
    EXPECT_TRUE(request.IsDone());
    EXPECT_EQ(request.Status(), STATUS_SUCCESS);
    EXPECT_EQ(request.Information(), 0u);
    EXPECT_EQ(disk_->Count(), 0u);
}

// The engine does not complete a request it does not handle and counts nothing for it. The caller
// gets STATUS_INVALID_DEVICE_REQUEST and keeps the request.
TEST_F(PathTest, RequestsOtherThanReadsAndWritesStayWithTheCaller)
{
    Request request(IRP_MJ_FLUSH_BUFFERS, 0, 0);
    EXPECT_EQ(DispatchRequest(cache_, request.Irp(), &record_, kWriteBackAll), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_FALSE(request.IsDone());
    EXPECT_EQ(cache_->OutstandingIoIrps, 0);
}

// A read of 8192 bytes at 2048 is three pieces: 2048, 4096 and 2048 bytes.
TEST_F(PathTest, ReadAcrossThreePagesIsCutIntoPieces)
{
    // Bytes 2048 to 10240 touch pages 0, 1 and 2. Write-back loads all three whole.
    // Enter-read-pages sends the request's own range as one read and enters only page 1, the one
    // it covers whole. Pass-through sends the same read and enters nothing.
    struct Case {
        UCHAR Policy;
        std::vector<std::pair<ULONGLONG, ULONG>> Disk;  // reads sent, sorted
        std::vector<UCHAR> States;                       // pages 0, 1 and 2 afterwards
    } cases[] = {
        {kWriteBackAll, {{0, 4096}, {4096, 4096}, {8192, 4096}}, {TagClean, TagClean, TagClean}},
        {kEnterReadPages, {{2048, 8192}}, {TagFree, TagClean, TagFree}},
        {kPassThrough, {{2048, 8192}}, {TagFree, TagFree, TagFree}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "policy " << int(c.Policy));
        EXPECT_EQ(Read(2048, 8192, c.Policy), DiskBytes(2048, 8192));
        EXPECT_EQ(Reads(disk_->Take()), c.Disk);
        for (ULONG page = 0; page < 3; page++) {
            EXPECT_EQ(StateOf(page * 4096), c.States[page]) << "page " << page;
        }
        // Empties the cache so that the next case starts with every page free.
        FlushAndPurgeAll(cache_);
    }
}

// Page 1 is cached first. Reading 0 to 12288 then needs the disk only around the hit: two reads,
// one for page 0 and one for page 2.
TEST_F(PathTest, CachedMiddlePageSplitsTheDiskReadInTwo)
{
    Read(4096, 4096, kEnterReadPages);
    disk_->Take();
    EXPECT_EQ(Read(0, 12288, kEnterReadPages), DiskBytes(0, 12288));
    const std::vector<std::pair<ULONGLONG, ULONG>> expected = {{0, 4096}, {8192, 4096}};
    EXPECT_EQ(Reads(disk_->Take()), expected);
}

// The first read is one disk request that enters three pages and counts 12288 inserted bytes. The
// second is served entirely as hits.
TEST_F(PathTest, SecondReadOfARangeIsServedFromTheCache)
{
    EXPECT_EQ(Read(0, 12288, kEnterReadPages), DiskBytes(0, 12288));
    EXPECT_EQ(disk_->Take().size(), 1u);
    EXPECT_EQ(Counter64Get(&ZynStatistics.ReadInsertBytes), 12288u);
    EXPECT_EQ(Read(0, 12288, kEnterReadPages), DiskBytes(0, 12288));
    EXPECT_EQ(disk_->Count(), 0u);
    EXPECT_EQ(Counter64Get(&ZynStatistics.ReadHitBytes), 12288u);
}

// The disk is made 100 bytes shorter, so the last page would reach past the end of the disk. The
// 100-byte read goes to the disk as it is, and no tag is taken for the page.
TEST_F(PathTest, PartialPageReachingBeyondTheDiskIsNeitherLoadedNorReserved)
{
    const ULONGLONG last = kDiskBytes - 4096;
    record_.DiskLength = kDiskBytes - 100;
    EXPECT_EQ(Read(last, 100, kWriteBackAll), DiskBytes(last, 100));
    const std::vector<std::pair<ULONGLONG, ULONG>> expected = {{last, 100}};
    EXPECT_EQ(Reads(disk_->Take()), expected);
    EXPECT_EQ(StateOf(last), TagFree);
}

// With caching off, page 0, already cached, is still served with no disk request. The miss on page
// 2 goes to the disk once, adds no miss bytes and is not entered.
TEST_F(PathTest, WithCachingOffHitsAreServedAndMissesNeitherCountedNorEntered)
{
    Read(0, 4096, kEnterReadPages);
    disk_->Take();
    const ULONGLONG missed = Counter64Get(&ZynStatistics.ReadMissBytes);
    cache_->CachingEnabled = 0;
    EXPECT_EQ(Read(0, 4096, kEnterReadPages), DiskBytes(0, 4096));
    EXPECT_EQ(disk_->Count(), 0u);
    EXPECT_EQ(Read(8192, 4096, kEnterReadPages), DiskBytes(8192, 4096));
    EXPECT_EQ(disk_->Take().size(), 1u);
    EXPECT_EQ(Counter64Get(&ZynStatistics.ReadMissBytes), missed);
    EXPECT_EQ(StateOf(8192), TagFree);
}

// Page 0 comes from the cache, so only page 1 is read from the disk, and it is not entered
// afterwards.
TEST_F(PathTest, PassThroughReadsCachedPagesButEntersNone)
{
    Read(0, 4096, kEnterReadPages);
    disk_->Take();
    EXPECT_EQ(Read(0, 8192, kPassThrough), DiskBytes(0, 8192));
    const std::vector<std::pair<ULONGLONG, ULONG>> expected = {{4096, 4096}};
    EXPECT_EQ(Reads(disk_->Take()), expected);
    EXPECT_EQ(StateOf(4096), TagFree);
}

// What a write does by policy and by what the cache held.
TEST_F(PathTest, WritesFollowThePolicy)
{
    // DiskReads and DiskWrites count only the write's own disk requests, because setup traffic is
    // taken away first. For example, "write-back 100 bytes miss" reads the page once to merge into
    // it and sends no write. "write-through 100 bytes on dirty" sends nothing and stays dirty,
    // while a whole-page write-through on a dirty page sends one write and still stays dirty.
    struct Case {
        const char* Name;
        UCHAR Policy;
        UCHAR Before;      // TagFree (uncached), TagClean or TagDirty
        ULONG Offset;      // within the page
        ULONG Length;
        size_t DiskReads;  // requests of the write itself
        size_t DiskWrites;
        UCHAR After;
    } cases[] = {
        {"write-back whole miss", kWriteBackAll, TagFree, 0, 4096, 0, 0, TagDirty},
        {"write-through whole miss", kWriteThroughAll, TagFree, 0, 4096, 0, 1, TagClean},
        {"pass-through whole miss", kPassThrough, TagFree, 0, 4096, 0, 1, TagFree},
        {"pass-through whole on clean", kPassThrough, TagClean, 0, 4096, 0, 1, TagClean},
        {"write-through 100 bytes on clean", kWriteThroughAll, TagClean, 300, 100, 0, 1, TagClean},
        {"write-through 100 bytes on dirty", kWriteThroughAll, TagDirty, 300, 100, 0, 0, TagDirty},
        {"write-back 100 bytes miss", kWriteBackAll, TagFree, 300, 100, 1, 0, TagDirty},
        {"pass-through 100 bytes miss", kPassThrough, TagFree, 300, 100, 0, 1, TagFree},
        {"write-through whole on dirty", kWriteThroughAll, TagDirty, 0, 4096, 0, 1, TagDirty},
    };
    // Each case uses its own page, starting at 4096, so the state left by one case cannot affect
    // the next.
    ULONGLONG page = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        page += 4096;
        // The expected image starts as the disk bytes, or as pattern 1 when the page is made dirty
        // first, and is then patched with the write at Offset.
        std::vector<UCHAR> expected = DiskBytes(page, 4096);
        if (c.Before == TagClean) {
            Read(page, 4096, kEnterReadPages);
        } else if (c.Before == TagDirty) {
            expected = Pattern(4096, 1);
            Write(page, expected, kWriteBackAll);
        }
        ASSERT_EQ(StateOf(page), c.Before);
        // Drops the disk requests made while preparing the case.
        disk_->Take();
        const std::vector<UCHAR> data = Pattern(c.Length, 9);
        std::copy(data.begin(), data.end(), expected.begin() + c.Offset);
        Write(page + c.Offset, data, c.Policy);
        size_t reads = 0;
        size_t writes = 0;
        for (const DiskRequest& r : disk_->Take()) {
            (r.Major == IRP_MJ_READ ? reads : writes)++;
        }
        EXPECT_EQ(reads, c.DiskReads);
        EXPECT_EQ(writes, c.DiskWrites);
        EXPECT_EQ(StateOf(page), c.After);
        // A pass-through read takes cached pages where there are any, so this checks the merged
        // image wherever the data ended up.
        EXPECT_EQ(Read(page, 4096, kPassThrough), expected);
        // Only a write that reached the disk must show its bytes there.
        if (c.DiskWrites != 0) {
            EXPECT_EQ(DiskBytes(page + c.Offset, c.Length), data);
        }
    }
    // Everything written back is what was read.
    FlushAndPurgeAll(cache_);
}

// The first read misses on part of the page under write-back, so it loads the whole page, and the
// disk holds that load. The two writes and the full read queue behind it as waiters.
TEST_F(PathTest, WaitersOfALoadingPageAreServedInArrivalOrder)
{
    const ULONGLONG page = 40960;
    const std::vector<UCHAR> original = DiskBytes(page, 4096);
    disk_->Hold(true);
    auto first = Start(IRP_MJ_READ, page, std::vector<UCHAR>(100), kWriteBackAll);  // loads the page
    WaitHeld(1);
    auto w1 = Start(IRP_MJ_WRITE, page + 50, Pattern(200, 1), kWriteBackAll);
    auto w2 = Start(IRP_MJ_WRITE, page + 100, Pattern(100, 2), kWriteBackAll);
    auto read = Start(IRP_MJ_READ, page, std::vector<UCHAR>(4096), kWriteBackAll);
    EXPECT_FALSE(w1->IsDone());
    EXPECT_FALSE(read->IsDone());
    EXPECT_EQ(disk_->Held(), 1u) << "the others queue behind the load";
    disk_->ReleaseAll();
    // Each queued piece is released by the one disk read.
    for (auto* r : {first.get(), w1.get(), w2.get(), read.get()}) {
        ASSERT_TRUE(r->Wait());
        EXPECT_EQ(r->Status(), STATUS_SUCCESS);
    }
    // w1 covers bytes 50 to 249 and w2 covers 100 to 199. Applying them in arrival order gives
    // bytes 50 to 99 and 200 to 249 from a, and 100 to 199 from b.
    std::vector<UCHAR> expected = original;
    const std::vector<UCHAR> a = Pattern(200, 1);
    const std::vector<UCHAR> b = Pattern(100, 2);
    std::copy(a.begin(), a.end(), expected.begin() + 50);
    std::copy(b.begin(), b.end(), expected.begin() + 100);
    EXPECT_TRUE(std::equal(first->Data(), first->Data() + 100, original.begin())) << "the first read came before the writes";
    EXPECT_TRUE(std::equal(read->Data(), read->Data() + 4096, expected.begin())) << "the last read sees both writes";
    EXPECT_EQ(StateOf(page), TagDirty);
    EXPECT_EQ(DiskBytes(page, 4096), original) << "nothing written yet";
    EXPECT_EQ(Read(page, 4096, kWriteBackAll), expected);
}

// The flush's write-back is held at the disk, so the tag is busy. Because its image is still
// present and nothing waits on it, a read is served at once. A write then queues, and the read
// after it queues behind the write.
TEST_F(PathTest, WriteDuringWriteBackEndsDirtyWithTheNewerData)
{
    const ULONGLONG page = 8192;
    const std::vector<UCHAR> older = Pattern(4096, 1);
    const std::vector<UCHAR> newer = Pattern(4096, 2);
    Write(page, older, kWriteBackAll);
    disk_->Hold(true);
    FlushAll(cache_);
    WaitHeld(1);
    EXPECT_EQ(StateOf(page), TagBusy);
    EXPECT_EQ(Read(page, 4096, kWriteBackAll), older) << "a page being written back is served at once";
    auto write = Start(IRP_MJ_WRITE, page, newer, kWriteBackAll);
    auto read = Start(IRP_MJ_READ, page, std::vector<UCHAR>(4096), kWriteBackAll);
    EXPECT_FALSE(write->IsDone());
    EXPECT_FALSE(read->IsDone()) << "a read queued after a write waits for it";
    disk_->ReleaseAll();
    ASSERT_TRUE(write->Wait());
    ASSERT_TRUE(read->Wait());
    EXPECT_TRUE(std::equal(read->Data(), read->Data() + 4096, newer.begin()));
    EXPECT_EQ(StateOf(page), TagDirty);
    EXPECT_EQ(DiskBytes(page, 4096), older);
    FlushAll(cache_);
    // Spins until the background write-back has finished.
    while (cache_->OutstandingFlushIrps != 0) {
        std::this_thread::yield();
    }
    EXPECT_EQ(DiskBytes(page, 4096), newer);
    EXPECT_EQ(StateOf(page), TagClean);
    EXPECT_EQ(Read(page, 4096, kWriteBackAll), newer);
}

// A piece that must wait behind a load but finds no context is tried again, without losing its
// place among the request's pieces, once contexts come back.
TEST_F(PathTest, WaiterWithoutAContextIsTriedAgainWhenOneComesBack)
{
    // The held load keeps the page busy, so the reader's piece must queue as a waiter. Every
    // context but one is taken, and the reader's own context uses that last one.
    const ULONGLONG page = 53248;
    disk_->Hold(true);
    auto loader = Start(IRP_MJ_READ, page + 8, std::vector<UCHAR>(8), kWriteBackAll);
    WaitHeld(1);
    // Leave one context: the next request's own.
    std::vector<IrpContext*> taken;
    // Takes contexts until GetIrpContext returns none.
    while (IrpContext* context = GetIrpContext(irps_, TRUE, 1)) {
        taken.push_back(context);
    }
    PutIrpContext(irps_, taken.back());
    taken.pop_back();
    const ULONG retriesBefore = ZynStatistics.IrpListAllocationFails;
    Request reader(IRP_MJ_READ, page, 4096);
    std::thread dispatcher([&] { DispatchRequest(cache_, reader.Irp(), &record_, kWriteBackAll); });
    // Each failed attempt to get a context for the waiter adds one to this counter. Three failures
    // show that the piece is being tried again and not dropped.
    while (ReadULongNoFence(&ZynStatistics.IrpListAllocationFails) < retriesBefore + 3) {
        std::this_thread::yield();
    }
    EXPECT_FALSE(reader.IsDone());
    for (IrpContext* context : taken) {
        PutIrpContext(irps_, context);
    }
    dispatcher.join();
    disk_->ReleaseAll();
    ASSERT_TRUE(loader->Wait());
    ASSERT_TRUE(reader.Wait());
    EXPECT_EQ(reader.Status(), STATUS_SUCCESS);
    EXPECT_TRUE(std::equal(reader.Data(), reader.Data() + 4096, DiskBytes(page, 4096).begin()));
    // Only the held load reached the disk, and the reader was served from the page it loaded.
    EXPECT_EQ(disk_->Take().size(), 1u) << "the waiter was served by the load";
}

// The 10-byte read at page + 10 loads the whole page at page, and only that read fails. The reader
// and the writer queue behind it, and all three must fail with no bytes reported.
TEST_F(PathTest, FailedLoadFailsTheRequestAndEveryWaiter)
{
    const ULONGLONG page = 20480;
    disk_->FailWhen([&](const DiskRequest& r) { return r.Major == IRP_MJ_READ && r.Offset == page; });
    disk_->Hold(true);
    auto loader = Start(IRP_MJ_READ, page + 10, std::vector<UCHAR>(10), kWriteBackAll);
    WaitHeld(1);
    auto reader = Start(IRP_MJ_READ, page, std::vector<UCHAR>(4096), kWriteBackAll);
    auto writer = Start(IRP_MJ_WRITE, page + 100, Pattern(10, 5), kWriteBackAll);
    disk_->ReleaseAll();
    for (auto* r : {loader.get(), reader.get(), writer.get()}) {
        ASSERT_TRUE(r->Wait());
        EXPECT_EQ(r->Status(), STATUS_IO_DEVICE_ERROR);
        EXPECT_EQ(r->Information(), 0u);
    }
    EXPECT_EQ(StateOf(page), TagFree);
    disk_->FailWhen(nullptr);
    // A fresh read shows the original disk bytes, so the queued writer's bytes were never merged.
    EXPECT_EQ(Read(page, 4096, kWriteBackAll), DiskBytes(page, 4096)) << "the failed write was not applied";
}

// With the disk's stack this deep, the engine cannot send its own requests. Both partial-page and
// whole-page reads fail at once, nothing reaches the disk, and no tag is left behind. The old
// depth is restored afterwards for teardown.
TEST_F(PathTest, DiskTooDeepForTheEnginesRequestsFailsThemWithoutHanging)
{
    disk_->Device()->StackSize = IRP_CONTEXT_STACK;
    std::vector<UCHAR> data(4096);
    EXPECT_EQ(Io(IRP_MJ_READ, 0, data.data(), 100, kWriteBackAll), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(Io(IRP_MJ_READ, 0, data.data(), 4096, kWriteBackAll), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(StateOf(0), TagFree);
    disk_->Device()->StackSize = 1;
    EXPECT_EQ(disk_->Count(), 0u);
}

// The three-page read is a single run. Its failure fails the request and leaves page 0 unentered.
TEST_F(PathTest, FailedRunReadFailsTheRequest)
{
    disk_->FailWhen([](const DiskRequest& r) { return r.Major == IRP_MJ_READ; });
    std::vector<UCHAR> data(12288);
    EXPECT_EQ(Io(IRP_MJ_READ, 0, data.data(), 12288, kEnterReadPages), STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(StateOf(0), TagFree);
}

}  // namespace
