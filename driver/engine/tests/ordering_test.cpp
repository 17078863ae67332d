// The rule above all: a read returns the latest completed write of every byte, whatever is in
// flight and whatever the disk answers. Races with reads and writes in flight together at the
// disk, and failing background writes.
#include <random>
#include <thread>

#include "engine_fixture.h"

namespace {

constexpr UCHAR kWriteBackAll = 0xF1;
constexpr UCHAR kPassThrough = 0x04;
constexpr UCHAR kEnterReadPages = 0x21;

class OrderingTest : public EngineFixture {
protected:
    void SetUp() override
    {
        EngineFixture::SetUp();
        FillDisk();
    }
    void WaitHeld(size_t n)
    {
        for (int i = 0; i < 10000 && disk_->Held() < n; i++) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        ASSERT_EQ(disk_->Held(), n);
    }
    void WaitBackground()
    {
        for (int i = 0; i < 100000 && (cache_->OutstandingFlushIrps != 0 || cache_->ParkedPages != 0); i++) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        ASSERT_EQ(cache_->OutstandingFlushIrps, 0);
    }
};

// A whole page read from the disk before a write landed must not be entered after the write
// completed: later reads would return the older bytes.
TEST_F(OrderingTest, PageReadBeforeACompletedWriteIsNotEntered)
{
    const ULONGLONG page = 12288;
    const std::vector<UCHAR> newer = Pattern(4096, 4);
    disk_->ReadAtArrival(true);
    disk_->Hold(true);
    auto read = Start(IRP_MJ_READ, page, std::vector<UCHAR>(4096), kEnterReadPages);
    WaitHeld(1);
    auto write = Start(IRP_MJ_WRITE, page, newer, kPassThrough);
    WaitHeld(2);
    ASSERT_TRUE(disk_->Release(true));  // the write lands and completes first
    ASSERT_TRUE(write->Wait());
    ASSERT_TRUE(disk_->Release());
    ASSERT_TRUE(read->Wait());
    EXPECT_EQ(StateOf(page), TagFree) << "the older bytes stay out of the cache";
    disk_->Hold(false);
    EXPECT_EQ(Read(page, 4096, kEnterReadPages), newer);
}

// A page loaded for a partial read while a write of it was on its way is loaded again.
TEST_F(OrderingTest, PageLoadedDuringAWriteIsLoadedAgain)
{
    const ULONGLONG page = 16384;
    const std::vector<UCHAR> newer = Pattern(4096, 5);
    disk_->ReadAtArrival(true);
    disk_->Hold(true);
    auto write = Start(IRP_MJ_WRITE, page, newer, kPassThrough);
    WaitHeld(1);
    auto read = Start(IRP_MJ_READ, page + 100, std::vector<UCHAR>(100), kWriteBackAll);  // loads the page
    WaitHeld(2);
    ASSERT_TRUE(disk_->Release());  // the write completes
    ASSERT_TRUE(write->Wait());
    disk_->Hold(false);
    ASSERT_TRUE(disk_->Release());  // the stale load; the engine reads again
    ASSERT_TRUE(read->Wait());
    EXPECT_EQ(disk_->Take().size(), 3u);
    EXPECT_EQ(StateOf(page), TagClean);
    EXPECT_EQ(Read(page, 4096, kWriteBackAll), newer);
}

// A dirty page is not written back while an earlier write of it is still on its way: the older
// write could land last.
TEST_F(OrderingTest, WriteBackWaitsForARequestWriteInFlight)
{
    const ULONGLONG page = 20480;
    const std::vector<UCHAR> older = Pattern(4096, 6);
    const std::vector<UCHAR> newer = Pattern(4096, 7);
    disk_->Hold(true);
    auto first = Start(IRP_MJ_WRITE, page, older, kPassThrough);
    WaitHeld(1);
    auto second = Start(IRP_MJ_WRITE, page, newer, kWriteBackAll);  // absorbed, dirty
    ASSERT_TRUE(second->Wait());
    std::thread flusher([&] { FlushAll(cache_); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(disk_->Held(), 1u) << "no write-back while the first write is in flight";
    disk_->ReleaseAll();
    flusher.join();
    ASSERT_TRUE(first->Wait());
    WaitBackground();
    FlushAndPurgeAll(cache_);
    EXPECT_EQ(DiskBytes(page, 4096), newer);
    EXPECT_EQ(Read(page, 4096, kWriteBackAll), newer);
}

TEST_F(OrderingTest, FailedWriteBackLeavesThePageDirtyAndReadable)
{
    const ULONGLONG page = 24576;
    const std::vector<UCHAR> data = Pattern(4096, 8);
    const std::vector<UCHAR> original = DiskBytes(page, 4096);
    Write(page, data, kWriteBackAll);
    disk_->FailWhen([](const DiskRequest& r) { return r.Major == IRP_MJ_WRITE; });
    FlushAll(cache_);
    WaitBackground();
    EXPECT_EQ(cache_->WriteFailures, 1);
    EXPECT_EQ(StateOf(page), TagDirty);
    EXPECT_EQ(DiskBytes(page, 4096), original);
    EXPECT_EQ(Read(page, 4096, kWriteBackAll), data);
    disk_->FailWhen(nullptr);
    FlushAll(cache_);
    WaitBackground();
    EXPECT_EQ(DiskBytes(page, 4096), data);
    EXPECT_EQ(StateOf(page), TagClean);
}

TEST_F(OrderingTest, WritesMergedIntoAFailedWriteBackAreKept)
{
    const ULONGLONG page = 28672;
    std::vector<UCHAR> expected = Pattern(4096, 9);
    Write(page, expected, kWriteBackAll);
    disk_->FailWhen([](const DiskRequest& r) { return r.Major == IRP_MJ_WRITE; });
    disk_->Hold(true);
    FlushAll(cache_);
    WaitHeld(1);
    const std::vector<UCHAR> patch = Pattern(300, 10);
    auto write = Start(IRP_MJ_WRITE, page + 1000, patch, kWriteBackAll);
    std::copy(patch.begin(), patch.end(), expected.begin() + 1000);
    disk_->ReleaseAll();
    ASSERT_TRUE(write->Wait());
    EXPECT_EQ(write->Status(), STATUS_SUCCESS);
    WaitBackground();
    EXPECT_EQ(StateOf(page), TagDirty);
    EXPECT_EQ(Read(page, 4096, kWriteBackAll), expected);
    disk_->FailWhen(nullptr);
    FlushAndPurgeAll(cache_);
    EXPECT_EQ(DiskBytes(page, 4096), expected);
}

TEST_F(OrderingTest, TeardownOverAFailingDiskGivesUpAndSaysSo)
{
    Write(32768, Pattern(4096, 11), kWriteBackAll);
    Write(36864, Pattern(4096, 12), kWriteBackAll);
    disk_->FailWhen([](const DiskRequest& r) { return r.Major == IRP_MJ_WRITE; });
    FlushAndPurgeAll(cache_);
    EXPECT_EQ(cache_->LostPages, 2);
    EXPECT_EQ(ZynStatistics.ActiveTags, 0);
    EXPECT_EQ(ZynStatistics.DirtyTags, 0);
    disk_->FailWhen(nullptr);
}

// A dirty page whose new image finds no blocks is written whole before it leaves the cache.
TEST_F(OrderingTest, DirtyPageThatCannotBeStoredIsWrittenNotLost)
{
    const ULONGLONG page = 40960;
    std::vector<UCHAR> expected(4096, 0);
    std::memcpy(expected.data(), "dirty and compressible", 22);
    Write(page, expected, kWriteBackAll);
    StopResizeWorker();
    std::vector<BlockChain> held;
    while (BlockChain chain = AllocBlocks(pool_, 1)) {
        held.push_back(chain);
    }
    std::vector<UCHAR> patch(2000);  // random bytes: the page no longer fits its one block
    std::mt19937 random(13);
    for (UCHAR& byte : patch) {
        byte = static_cast<UCHAR>(random());
    }
    std::copy(patch.begin(), patch.end(), expected.begin() + 100);
    Write(page + 100, patch, kWriteBackAll);
    WaitBackground();
    EXPECT_EQ(StateOf(page), TagFree) << "the page went to the disk instead";
    for (BlockChain chain : held) {
        FreeBlockChain(pool_, chain);
    }
    EXPECT_EQ(DiskBytes(page, 4096), expected);
    EXPECT_EQ(Read(page, 4096, kWriteBackAll), expected);
}

TEST_F(OrderingTest, FailedWriteRunDropsCleanPagesItTouched)
{
    const ULONGLONG page = 45056;
    const std::vector<UCHAR> original = DiskBytes(page, 4096);
    Read(page, 4096, kEnterReadPages);
    ASSERT_EQ(StateOf(page), TagClean);
    disk_->FailWhen([](const DiskRequest& r) { return r.Major == IRP_MJ_WRITE; });
    std::vector<UCHAR> data = Pattern(100, 14);
    EXPECT_EQ(Io(IRP_MJ_WRITE, page + 10, data.data(), 100, 0xF2), STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(StateOf(page), TagFree);
    disk_->FailWhen(nullptr);
    EXPECT_EQ(Read(page, 4096, kEnterReadPages), original) << "the failed write left no trace";
}

}  // namespace
