// Opens and closes on several threads while the names change and the lists are read: every
// open is counted, every record is freed once its last open is closed, and nothing leaks.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "control/zyncontrol.h"
#include "tracking/policy.h"
#include "tracking_fixture.h"

namespace {

using tracking_test::TrackingTest;

class ConcurrencyTest : public TrackingTest {
protected:
    // Records of a key in its chain.
    static ULONG RecordsOf(ULONG key)
    {
        OpenFileBucket* bucket = BucketOfKey(TrackedFileDb, key);
        ULONG count = 0;
        LockBucket(bucket);
        for (PLIST_ENTRY entry = bucket->Chain.Flink; entry != &bucket->Chain; entry = entry->Flink) {
            count += CONTAINING_RECORD(entry, OpenFileRecord, BucketLinks)->Key == key ? 1 : 0;
        }
        UnlockBucket(bucket);
        return count;
    }
};

constexpr ULONG kOpeners = 3;
constexpr ULONG kKeys = 6;
constexpr ULONG kRounds = 300;

std::u16string PathOf(ULONG key) { return u"\\dir\\f" + std::u16string(1, static_cast<char16_t>(u'0' + key)); }

TEST_F(ConcurrencyTest, OpensAndClosesAgainstNameChanges)
{
    ZynParameters.EnforceExactMatch = 0;  // opens also scan the names for prefixes
    // Keys 1..6 share buckets pairwise (k and k + 2047), so chains hold more than one record.
    std::vector<std::vector<PFILE_OBJECT>> files(kOpeners);
    for (ULONG t = 0; t < kOpeners; t++) {
        for (ULONG k = 0; k < kKeys; k++) {
            const ULONG key = (k % 3) + 1 + (k / 3) * TrackedBucketCount;
            files[t].push_back(File(PathOf(k), key));
        }
    }

    std::atomic<bool> stop{false};
    std::atomic<ULONG> ready{0};
    std::vector<std::thread> threads;
    for (ULONG t = 0; t < kOpeners; t++) {
        threads.emplace_back([this, t, &files, &ready] {
            ready.fetch_add(1);
            while (ready.load() < kOpeners) {
                std::this_thread::yield();
            }
            for (ULONG round = 0; round < kRounds; round++) {
                // All threads start together and dwell on one stream for a few rounds, so
                // opens and closes of one stream race each other.
                PFILE_OBJECT file = files[t][(round / 4) % kKeys];
                EXPECT_EQ(NotifyOpen(file), CreateNotifyTracked);
                EXPECT_EQ(RecordsOf(static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(file->FsContext))), 1u);
                IRP irp{};
                irp.Tail.Overlay.OriginalFileObject = file;
                DiskRecord disk{};
                const UCHAR policy = PolicyForRequest(&irp, &disk);
                EXPECT_TRUE(policy == 0x04 || (policy & 0x07) == 0x01 || (policy & 0x07) == 0x02);
                EXPECT_EQ(NotifyClose(file), CloseNotifyDone);
            }
        });
    }
    threads.emplace_back([this, &stop] {
        std::vector<UCHAR> buffer(4096);
        for (ULONG round = 0; !stop.load(); round++) {
            Add(u"C:\\dir\\", 0xF1);
            Add(u"C:" + PathOf(round % kKeys), (round & 1) != 0 ? 0xF2 : 0xF1);
            ULONG length = static_cast<ULONG>(buffer.size());
            ListTrackedNames(buffer.data(), &length);
            length = static_cast<ULONG>(buffer.size());
            EXPECT_EQ(ListOpenFiles(round & 1, buffer.data(), &length), STATUS_SUCCESS);
            Remove(u"C:" + PathOf((round + 3) % kKeys));
            if (round % 16 == 0) {
                ResetTrackedNames();
            }
        }
    });
    for (ULONG t = 0; t < kOpeners; t++) {
        threads[t].join();
    }
    stop.store(true);
    threads.back().join();

    const ULONG opens = kOpeners * kRounds;
    EXPECT_EQ(ZynStatistics.TrackedFileCreates, opens);
    EXPECT_EQ(ZynStatistics.OpenedFileCloses, opens);
    EXPECT_EQ(ZynStatistics.NonOpenedCloses, 0u);
    EXPECT_EQ(ZynStatistics.ReadWriteIrpsTracked, opens);
    EXPECT_EQ(ZynStatistics.OpenFileHashSize, 0u);
    EXPECT_EQ(ZynStatistics.CachedFiles, 0u);
    EXPECT_EQ(TrackedFileDb->OpenFileCount, 0);
    for (ULONG k = 0; k < kKeys; k++) {
        EXPECT_EQ(Record((k % 3) + 1 + (k / 3) * TrackedBucketCount), nullptr);
    }
}

}  // namespace
