// Cached pages whose stored bytes are damaged: a clean page is read again from the disk, a page
// newer than the disk fails the requests that need it, and its write-back never puts garbage
// over the disk's bytes.
#include <thread>

#include "engine_fixture.h"

namespace {

constexpr UCHAR kWriteBackAll = 0xF1;

class DamagedPageTest : public EngineFixture {
protected:
    // Bytes the codec cannot compress: the page is stored raw, in eight blocks.
    static std::vector<UCHAR> Noise(ULONG length, ULONG seed)
    {
        std::vector<UCHAR> data(length);
        ULONG state = seed * 2654435761u + 1;
        for (UCHAR& b : data) {
            state = state * 1103515245u + 12345u;
            b = static_cast<UCHAR>(state >> 23);
        }
        return data;
    }
    // Cuts the stored chain of the page's tag after its first block.
    void Damage(ULONGLONG page)
    {
        const ULONG bin = BinIndex(cache_, static_cast<ULONG>(page));
        LockBin(cache_, bin);
        CacheTag* tag = LookupTag(cache_, static_cast<ULONG>(page), static_cast<ULONG>(page >> 32), 0);
        ASSERT_NE(tag, nullptr);
        ASSERT_EQ(tag->StorageKind, StoreKindRaw);
        FreeBlockChain(pool_, tag->Chain->Next);
        tag->Chain->Next = nullptr;
        UnlockBin(cache_, bin);
    }
    void WaitForWriteBacks()
    {
        while (ReadNoFence(&cache_->OutstandingFlushIrps) != 0) {
            std::this_thread::yield();
        }
    }
};

// A clean page is only a copy of the disk: reads and partial writes drop it and go there.
TEST_F(DamagedPageTest, CleanPageIsDroppedAndTheDiskServes)
{
    struct Case {
        const char* Name;
        UCHAR Major;
        ULONG Within;
        ULONG Length;
    };
    const Case cases[] = {
        {"whole-page read", IRP_MJ_READ, 0, 4096},
        {"partial read", IRP_MJ_READ, 100, 200},
        {"partial write", IRP_MJ_WRITE, 300, 50},
    };
    ULONGLONG page = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        page += 16384;
        const std::vector<UCHAR> noise = Noise(4096, static_cast<ULONG>(page));
        std::copy(noise.begin(), noise.end(), disk_->Data().begin() + static_cast<ptrdiff_t>(page));
        ASSERT_EQ(Read(page, 4096, kWriteBackAll), noise);
        ASSERT_EQ(StateOf(page), TagClean);
        Damage(page);
        disk_->Take();
        const LONG damagedBefore = codec_->DamagedPages;

        std::vector<UCHAR> data = c.Major == IRP_MJ_WRITE ? Pattern(c.Length, 9) : std::vector<UCHAR>(c.Length);
        ASSERT_EQ(Io(c.Major, page + c.Within, data.data(), c.Length, kWriteBackAll), STATUS_SUCCESS);
        EXPECT_EQ(codec_->DamagedPages, damagedBefore + 1);
        ASSERT_EQ(disk_->Take().size(), 1u) << "the piece went to the disk";
        std::vector<UCHAR> expected = noise;
        if (c.Major == IRP_MJ_WRITE) {
            std::copy(data.begin(), data.end(), expected.begin() + c.Within);
        } else {
            EXPECT_TRUE(std::equal(data.begin(), data.end(), noise.begin() + c.Within)) << "the disk's bytes, not zeros";
        }
        EXPECT_EQ(DiskBytes(page, 4096), expected);
        EXPECT_EQ(Read(page, 4096, kWriteBackAll), expected);
    }
}

// A dirty page holds the only copy of acknowledged bytes: what needs them fails, and the disk
// keeps its older bytes rather than zeros or garbage.
TEST_F(DamagedPageTest, DirtyPageFailsItsReadersAndIsNeverWrittenBack)
{
    const ULONGLONG page = 40960;
    const std::vector<UCHAR> older = DiskBytes(page, 4096);
    Write(page, Noise(4096, 7), kWriteBackAll);
    ASSERT_EQ(StateOf(page), TagDirty);
    Damage(page);
    disk_->Take();

    std::vector<UCHAR> data(4096);
    EXPECT_EQ(Io(IRP_MJ_READ, page, data.data(), 4096, kWriteBackAll), STATUS_DATA_ERROR);
    EXPECT_EQ(Io(IRP_MJ_READ, page + 10, data.data(), 20, kWriteBackAll), STATUS_DATA_ERROR);
    std::vector<UCHAR> piece = Pattern(30, 4);
    EXPECT_EQ(Io(IRP_MJ_WRITE, page + 500, piece.data(), 30, kWriteBackAll), STATUS_DATA_ERROR);
    EXPECT_EQ(disk_->Count(), 0u);

    FlushAll(cache_);
    WaitForWriteBacks();
    EXPECT_EQ(disk_->Count(), 0u) << "nothing was written for the damaged page";
    EXPECT_EQ(DiskBytes(page, 4096), older);
    EXPECT_EQ(StateOf(page), TagFree);
    EXPECT_EQ(ZynStatistics.DirtyTags, 0);

    // A whole page written afterwards stands on its own.
    const std::vector<UCHAR> newer = Noise(4096, 8);
    Write(page, newer, kWriteBackAll);
    EXPECT_EQ(Read(page, 4096, kWriteBackAll), newer);
}

}  // namespace
