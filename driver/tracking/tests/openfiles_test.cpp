// Open-file records: open and close counting, sections, special records, creation-flag
// counters, the CachedFiles gauge and the open-file list.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "control/zyncontrol.h"
#include "tracking/policy.h"
#include "tracking_fixture.h"

namespace {

using tracking_test::TrackingTest;

class OpenFilesTest : public TrackingTest {};

// Both file objects carry the same key, 100, so they share one record. OpenFileHashSize counts
// records (1), TrackedFileCreates counts opens (2) and CachedFiles counts the one record.
TEST_F(OpenFilesTest, TwoOpensOneRecordSecondCloseFrees)
{
    ASSERT_TRUE(Add(u"C:\\a.dat", 0xF1));
    PFILE_OBJECT first = File(u"\\a.dat", 100);
    PFILE_OBJECT second = File(u"\\a.dat", 100);

    EXPECT_EQ(NotifyOpen(first), CreateNotifyTracked);
    EXPECT_EQ(NotifyOpen(second), CreateNotifyTracked);
    ASSERT_NE(Record(100), nullptr);
    EXPECT_EQ(Record(100)->OpenCount, 2);
    EXPECT_EQ(fs_.Queries.load(), 1u);  // the second open found the record without naming the file
    EXPECT_EQ(ZynStatistics.OpenFileHashSize, 1u);
    EXPECT_EQ(ZynStatistics.TrackedFileCreates, 2u);
    EXPECT_EQ(ZynStatistics.CachedFiles, 1u);

    // The first close only lowers OpenCount to 1. The record and its gauges go when the second
    // close brings the count to zero.
    EXPECT_EQ(NotifyClose(first), CloseNotifyDone);
    EXPECT_EQ(Record(100)->OpenCount, 1);
    EXPECT_EQ(NotifyClose(second), CloseNotifyDone);
    EXPECT_EQ(Record(100), nullptr);
    EXPECT_EQ(ZynStatistics.OpenFileHashSize, 0u);
    EXPECT_EQ(ZynStatistics.CachedFiles, 0u);
    EXPECT_EQ(ZynStatistics.OpenedFileCloses, 2u);
    EXPECT_EQ(ZynStatistics.NonOpenedCloses, 0u);
}

TEST_F(OpenFilesTest, OpenWhileTheFirstIsNamedJoinsItsRecord)
{
    ASSERT_TRUE(Add(u"C:\\race.dat", 0xF1));
    PFILE_OBJECT first = File(u"\\race.dat", 150);
    PFILE_OBJECT second = File(u"\\race.dat", 150, FO_WRITE_THROUGH);
    // While the first open is being named (no lock held), a second open of the stream
    // completes and makes the record; the first must then join it.
    fs_.OnQuery = [&] { EXPECT_EQ(NotifyOpen(second), CreateNotifyTracked); };
    // The callback runs inside the first open's name query, so the second open completes and makes
    // the record before the first open returns.
    ASSERT_EQ(NotifyOpen(first), CreateNotifyTracked);
    // Two queries: the nested open found no record yet and named the file itself, and the outer
    // open had already started its own query.
    EXPECT_EQ(fs_.Queries.load(), 2u);
    EXPECT_EQ(ZynStatistics.OpenFileHashSize, 1u);
    ASSERT_NE(Record(150), nullptr);
    EXPECT_EQ(Record(150)->OpenCount, 2);
    EXPECT_EQ(Record(150)->EffectivePolicy, 0xF2);  // the write-through open raised it
    NotifyClose(first);
    NotifyClose(second);
    EXPECT_EQ(Record(150), nullptr);
}

// A data section or an image section keeps a record alive at OpenCount 0. The record can go only
// at a close that sees both section pointers null.
TEST_F(OpenFilesTest, MappedFileKeepsItsRecordUntilTheSectionIsGone)
{
    SECTION_OBJECT_POINTERS sections{};
    int dataSection = 0;
    sections.DataSectionObject = &dataSection;
    PFILE_OBJECT file = File(u"\\mapped.dat", 200);
    file->SectionObjectPointer = &sections;

    ASSERT_EQ(NotifyOpen(file), CreateNotifyTracked);
    // The last real close drops OpenCount to 0, but the data section keeps the record.
    NotifyClose(file);
    ASSERT_NE(Record(200), nullptr);
    EXPECT_EQ(Record(200)->OpenCount, 0);

    sections.DataSectionObject = nullptr;
    int imageSection = 0;
    sections.ImageSectionObject = &imageSection;
    PFILE_OBJECT stream = File(u"\\mapped.dat", 200, FO_STREAM_FILE);
    stream->SectionObjectPointer = &sections;
    // Swapping the data section for an image section still holds the record.
    NotifyClose(stream);
    ASSERT_NE(Record(200), nullptr);

    sections.ImageSectionObject = nullptr;
    NotifyClose(stream);  // a stream file object does not count down, but the record may go now
    EXPECT_EQ(Record(200), nullptr);
    // All three closes found the record, so all count as opened-file closes, including both by the
    // stream file object.
    EXPECT_EQ(ZynStatistics.OpenedFileCloses, 3u);
}

TEST_F(OpenFilesTest, StreamFileObjectCloseKeepsTheCount)
{
    PFILE_OBJECT file = File(u"\\s.dat", 300);
    PFILE_OBJECT stream = File(u"\\s.dat", 300, FO_STREAM_FILE);
    ASSERT_EQ(NotifyOpen(file), CreateNotifyTracked);
    // A close by an FO_STREAM_FILE file object finds the record by its key but leaves OpenCount at
    // 1. Only the close of the file object that opened it frees the record.
    NotifyClose(stream);
    ASSERT_NE(Record(300), nullptr);
    EXPECT_EQ(Record(300)->OpenCount, 1);
    NotifyClose(file);
    EXPECT_EQ(Record(300), nullptr);
}

TEST_F(OpenFilesTest, NoStreamContextMakesNoRecord)
{
    PFILE_OBJECT file = File(u"\\volume", 0);
    // With key 0 there is no stream context, so the open is refused with NotifyTrackingDisabled
    // and counted untracked.
    EXPECT_EQ(NotifyOpen(file), NotifyTrackingDisabled);
    EXPECT_EQ(ZynStatistics.UntrackedFileCreates, 1u);
    EXPECT_EQ(ZynStatistics.TrackedFileCreates, 0u);
    EXPECT_EQ(NotifyClose(file), CloseNotifyDone);
    PFILE_OBJECT unknown = File(u"\\never-opened", 301);
    // Both closes count as non-opened: the one for the refused open and the one for a key that
    // never had a record.
    EXPECT_EQ(NotifyClose(unknown), CloseNotifyDone);
    EXPECT_EQ(ZynStatistics.NonOpenedCloses, 2u);
    EXPECT_EQ(ZynStatistics.OpenFileHashSize, 0u);
}

TEST_F(OpenFilesTest, SpecialRecordsChooseThePolicy)
{
    ZynParameters.PolicyPagefile = 0xF1;
    ZynParameters.PolicyUntracked = 0xF1;
    ZynParameters.PolicyDynamic = 0xF9;
    // The three parameters are set before Recreate, so the rebuilt database is the one the special
    // records take them from.
    Recreate();

    // A paging-file open takes PolicyPagefile without naming the file; its flags take no part.
    PFILE_OBJECT paging = File(u"\\pagefile.sys", 400, FO_WRITE_THROUGH);
    ASSERT_EQ(NotifyOpen(paging, 0, SL_OPEN_PAGING_FILE), CreateNotifyTracked);
    EXPECT_EQ(Record(400)->EffectivePolicy, 0xF1);
    EXPECT_EQ(Record(400)->Name.Length, 0);
    EXPECT_EQ(fs_.Queries.load(), 0u);

    // A name that cannot be read: PolicyUntracked, flags ignored, counted untracked.
    fs_.Fail = true;
    PFILE_OBJECT hidden = File(u"\\hidden", 401, FO_WRITE_THROUGH);
    ASSERT_EQ(NotifyOpen(hidden), CreateNotifyTracked);
    EXPECT_EQ(Record(401)->EffectivePolicy, 0xF1);
    EXPECT_EQ(ZynStatistics.UntrackedFileCreates, 1u);
    fs_.Fail = false;

    // A name read but not tracked: PolicyDynamic, flags merged.
    PFILE_OBJECT dynamic = File(u"\\dyn", 402, FO_WRITE_THROUGH);
    ASSERT_EQ(NotifyOpen(dynamic), CreateNotifyTracked);
    // PolicyDynamic 0xF9 merged with the write-through source gives 0xFA. The level rises from 1
    // to 2 and the 0x08 bit of 0xF9 stays.
    EXPECT_EQ(Record(402)->EffectivePolicy, 0xFA);
    EXPECT_EQ(ZynStatistics.TrackedFileCreates, 3u);

    for (PFILE_OBJECT file : {paging, hidden, dynamic}) {
        NotifyClose(file);
    }
}

TEST_F(OpenFilesTest, CreationFlagCounters)
{
    struct Case {
        ULONG fileFlags;
        ULONG options;
        ULONG StatisticsRecord::*counter;
    };
    // Each case sets one flag, either on the file object (FO_) or in the create options (FILE_).
    // Both forms of a flag must feed the same counter.
    const Case cases[] = {
        {0, FILE_DIRECTORY_FILE, &StatisticsRecord::CreateFlagDir},
        {FO_STREAM_FILE, 0, &StatisticsRecord::CreateFlagStream},
        {0, FILE_OPEN_BY_FILE_ID, &StatisticsRecord::CreateFlagOpenedById},
        {FO_DELETE_ON_CLOSE, 0, &StatisticsRecord::CreateFlagDeleteOnClose},
        {0, FILE_DELETE_ON_CLOSE, &StatisticsRecord::CreateFlagDeleteOnClose},
        {FO_RANDOM_ACCESS, 0, &StatisticsRecord::CreateFlagRandom},
        {0, FILE_RANDOM_ACCESS, &StatisticsRecord::CreateFlagRandom},
        {FO_SEQUENTIAL_ONLY, 0, &StatisticsRecord::CreateFlagSequential},
        {0, FILE_SEQUENTIAL_ONLY, &StatisticsRecord::CreateFlagSequential},
        {FO_NO_INTERMEDIATE_BUFFERING, 0, &StatisticsRecord::CreateFlagNonBuffered},
        {0, FILE_NO_INTERMEDIATE_BUFFERING, &StatisticsRecord::CreateFlagNonBuffered},
        {FO_WRITE_THROUGH, 0, &StatisticsRecord::CreateFlagWriteThrough},
        {0, FILE_WRITE_THROUGH, &StatisticsRecord::CreateFlagWriteThrough},
        {FO_TEMPORARY_FILE, 0, &StatisticsRecord::CreateFlagTemporary},
    };
    ULONG StatisticsRecord::*const all[] = {
        &StatisticsRecord::CreateFlagWriteThrough, &StatisticsRecord::CreateFlagNonBuffered,
        &StatisticsRecord::CreateFlagDeleteOnClose, &StatisticsRecord::CreateFlagTemporary,
        &StatisticsRecord::CreateFlagOpenedById,   &StatisticsRecord::CreateFlagSequential,
        &StatisticsRecord::CreateFlagRandom,       &StatisticsRecord::CreateFlagDir,
        &StatisticsRecord::CreateFlagStream,
    };
    // Each case takes a fresh key, so every open makes a record of its own.
    ULONG key = 500;
    for (const Case& c : cases) {
        // The counters are checked as deltas against this snapshot, so counts from earlier cases
        // do not matter.
        StatisticsRecord before = ZynStatistics;
        PFILE_OBJECT file = File(u"\\f", key++, c.fileFlags);
        // The disposition in the high byte is no option.
        ASSERT_EQ(NotifyOpen(file, c.options | 0x01000000u), CreateNotifyTracked);
        for (ULONG StatisticsRecord::*counter : all) {
            // Only the expected counter rises, by exactly 1. Every other creation-flag counter
            // must stay unchanged.
            EXPECT_EQ(ZynStatistics.*counter - before.*counter, counter == c.counter ? 1u : 0u);
        }
        NotifyClose(file);
    }
}

TEST_F(OpenFilesTest, CachedFilesCountsRecordsThatCache)
{
    ASSERT_TRUE(Add(u"C:\\c.dat", 0xF1));
    PFILE_OBJECT cached = File(u"\\c.dat", 600);
    PFILE_OBJECT unbuffered = File(u"\\c.dat", 600);
    // This makes a no-intermediate-buffering create option raise the stream to pass-through 0x04,
    // which takes the record out of the CachedFiles gauge.
    ZynParameters.PolicyNoIntermediateBufferingFlag = 0x04;

    ASSERT_EQ(NotifyOpen(cached), CreateNotifyTracked);
    EXPECT_EQ(ZynStatistics.CachedFiles, 1u);
    // A later open raises the stream to pass-through: it no longer counts as cached.
    ASSERT_EQ(NotifyOpen(unbuffered, FILE_NO_INTERMEDIATE_BUFFERING), CreateNotifyTracked);
    EXPECT_EQ(Record(600)->EffectivePolicy, 0x04);
    EXPECT_EQ(ZynStatistics.CachedFiles, 0u);
    NotifyClose(cached);
    NotifyClose(unbuffered);
    // Closing both opens frees the record, and the gauge does not go below zero, since the record
    // had already left it.
    EXPECT_EQ(ZynStatistics.CachedFiles, 0u);

    // Destruction takes the records that are still open out of the gauge.
    ASSERT_EQ(NotifyOpen(cached), CreateNotifyTracked);
    EXPECT_EQ(ZynStatistics.CachedFiles, 1u);
    TrackedFileDatabaseDestroy();
    EXPECT_EQ(ZynStatistics.CachedFiles, 0u);
    EXPECT_EQ(ZynStatistics.OpenFileHashSize, 0u);
}

TEST_F(OpenFilesTest, RecordAllocationFailureAnswersFive)
{
    PFILE_OBJECT file = File(u"\\nomem", 700);
    ZynPoolFailNth(TAG_TRACKED_FILE, 1);
    // Without memory for the open-file record, the open is refused with NotifyTrackingDisabled and
    // nothing enters the hash.
    EXPECT_EQ(NotifyOpen(file), NotifyTrackingDisabled);
    EXPECT_EQ(Record(700), nullptr);
    EXPECT_EQ(ZynStatistics.OpenFileHashSize, 0u);

    // Without memory for the name copy the record is made nameless.
    ZynPoolFailNth(TAG_TRACKED_NAME, 1);
    // The earlier attempt left no record, so this open of the same file object makes a new one.
    EXPECT_EQ(NotifyOpen(file), CreateNotifyTracked);
    ASSERT_NE(Record(700), nullptr);
    EXPECT_EQ(Record(700)->Name.Buffer, nullptr);
    NotifyClose(file);
}

TEST_F(OpenFilesTest, NotificationsWithoutDatabaseAnswerFive)
{
    PFILE_OBJECT file = File(u"\\x", 800);
    TrackedFileDatabaseDestroy();
    // After TrackedFileDatabaseDestroy, both the open and the close notification answer
    // NotifyTrackingDisabled.
    EXPECT_EQ(NotifyOpen(file), NotifyTrackingDisabled);
    EXPECT_EQ(NotifyClose(file), NotifyTrackingDisabled);
}

TEST_F(OpenFilesTest, OpenAtDispatchLevelIsNotNamed)
{
    ASSERT_TRUE(Add(u"C:\\d.dat", 0xF1));
    PFILE_OBJECT file = File(u"\\d.dat", 900);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // At DISPATCH_LEVEL the file system is never asked for the name (0 queries). The record
    // therefore takes PolicyUntracked even though C:\d.dat is tracked.
    const ULONG answer = NotifyOpen(file);
    KeLowerIrql(old);
    EXPECT_EQ(answer, CreateNotifyTracked);
    EXPECT_EQ(fs_.Queries.load(), 0u);
    EXPECT_EQ(Record(900)->EffectivePolicy, 0x04);  // PolicyUntracked
    NotifyClose(file);
}

// One expected open-file list entry.
std::vector<UCHAR> Entry(ULONG number, ULONG key, ULONG policy, ULONG count, const std::u16string& name,
                         ULONG nameBytes)
{
    // This rebuilds one entry as ListOpenFiles writes it: the header fields in order, then
    // nameBytes of name. The second header field is key % 2047, so key 2049 gives 2.
    OpenFileEntryHeader header{number, key % 2047, policy, count, key, nameBytes};
    std::vector<UCHAR> out(sizeof(header) + nameBytes, 0);
    std::memcpy(out.data(), &header, sizeof(header));
    // The name is cut to nameBytes and its last two bytes are forced to zero, so even a cut name
    // ends in a NUL. "C:\two.dat" takes 20 + 2 = 22 bytes, and an empty name still takes 2.
    std::memcpy(out.data() + sizeof(header), name.data(), std::min<size_t>(name.size() * 2, nameBytes));
    out[out.size() - 1] = 0;
    out[out.size() - 2] = 0;
    return out;
}

class OpenFileListTest : public TrackingTest {
protected:
    void SetUp() override
    {
        TrackingTest::SetUp();
        ASSERT_TRUE(Add(u"C:\\one.dat", 0xF1));
        one_ = File(u"\\one.dat", 3);
        two_ = File(u"\\two.dat", 2049);  // bucket 2 comes before bucket 3
        paging_ = File(u"\\pagefile.sys", 5);
        ASSERT_EQ(NotifyOpen(one_), CreateNotifyTracked);
        // one_ opens twice, so its entry shows a count of 2.
        ASSERT_EQ(NotifyOpen(one_), CreateNotifyTracked);
        ASSERT_EQ(NotifyOpen(two_), CreateNotifyTracked);
        // The paging-file open is never named, so its entry carries only the 2-byte NUL as its
        // name.
        ASSERT_EQ(NotifyOpen(paging_, 0, SL_OPEN_PAGING_FILE), CreateNotifyTracked);
    }
    void TearDown() override
    {
        // The closes match SetUp's opens one for one, so every record is freed before the base
        // TearDown.
        NotifyClose(one_);
        NotifyClose(one_);
        NotifyClose(two_);
        NotifyClose(paging_);
        TrackingTest::TearDown();
    }
    std::vector<UCHAR> List(ULONG skip, ULONG room, ULONG* written)
    {
        // The 0xCC fill shows which bytes ListOpenFiles wrote or zeroed.
        std::vector<UCHAR> buffer(room, 0xCC);
        *written = room;
        EXPECT_EQ(ListOpenFiles(skip, buffer.data(), written), STATUS_SUCCESS);
        return buffer;
    }
    PFILE_OBJECT one_ = nullptr;
    PFILE_OBJECT two_ = nullptr;
    PFILE_OBJECT paging_ = nullptr;
};

TEST_F(OpenFileListTest, ByteExactEntriesInBucketOrder)
{
    std::vector<UCHAR> expected;
    // Entries come in bucket order: key 2049 (bucket 2), key 3, then key 5, numbered 0, 1 and 2.
    // two.dat was never added and shows 0x04, as does the paging file.
    for (const auto& part : {Entry(0, 2049, 0x04, 1, u"C:\\two.dat", 22), Entry(1, 3, 0xF1, 2, u"C:\\one.dat", 22),
                             Entry(2, 5, 0x04, 1, u"", 2)}) {
        expected.insert(expected.end(), part.begin(), part.end());
    }
    ULONG written = 0;
    std::vector<UCHAR> buffer = List(0, 200, &written);
    ASSERT_EQ(written, expected.size());
    EXPECT_EQ(std::vector<UCHAR>(buffer.begin(), buffer.begin() + written), expected);
    // Past the entries the whole room must read zero, not the 0xCC fill.
    for (ULONG i = written; i < buffer.size(); i++) {
        ASSERT_EQ(buffer[i], 0) << "the whole buffer is zeroed";
    }
}

TEST_F(OpenFileListTest, SkipLeavesOutPassThroughFiles)
{
    ULONG written = 0;
    // A skip of 1 leaves out both 0x04 entries, so only one.dat is listed, and it is numbered 0.
    std::vector<UCHAR> buffer = List(1, 200, &written);
    const std::vector<UCHAR> expected = Entry(0, 3, 0xF1, 2, u"C:\\one.dat", 22);
    ASSERT_EQ(written, expected.size());
    EXPECT_EQ(std::vector<UCHAR>(buffer.begin(), buffer.begin() + written), expected);
}

TEST_F(OpenFileListTest, NamesAreCutToTheRoomLeft)
{
    // Entries of 46, 46 and 26 bytes; one is written only while 28 bytes or more remain, and
    // its name is cut to the room left.
    struct Case {
        ULONG room;
        ULONG written;
    };
    // Traces use a 24-byte header and a 28-byte threshold. With 27, nothing is written. With 28,
    // the first header and 4 name bytes. With 73, 46 then 27 left, so nothing more. With 74, 46 +
    // 28. With 119, 92 then 27 left, so the 26-byte paging entry is skipped. With 120, 92 + 26 =
    // 118.
    const Case cases[] = {{27, 0}, {28, 28}, {45, 45}, {46, 46}, {73, 46}, {74, 74}, {79, 79}, {119, 92}, {120, 118}};
    for (const Case& c : cases) {
        ULONG written = 0;
        std::vector<UCHAR> buffer = List(0, c.room, &written);
        EXPECT_EQ(written, c.written) << c.room;
        if (written >= 28) {
            // The first name gets whatever is past its 24-byte header, capped at its full 22
            // bytes.
            const ULONG firstName = written >= 46 ? 22 : written - 24;
            const std::vector<UCHAR> first = Entry(0, 2049, 0x04, 1, u"C:\\two.dat", firstName);
            EXPECT_EQ(std::vector<UCHAR>(buffer.begin(), buffer.begin() + first.size()), first) << c.room;
        }
        // Between 46 and 92 bytes the second entry is present, its name cut to the room past its
        // own header.
        if (written > 46 && written <= 92) {
            const std::vector<UCHAR> second = Entry(1, 3, 0xF1, 2, u"C:\\one.dat", written - 46 - 24);
            EXPECT_EQ(std::vector<UCHAR>(buffer.begin() + 46, buffer.begin() + written), second) << c.room;
        }
    }
}

TEST_F(OpenFileListTest, MissingBufferOrLength)
{
    ULONG length = 100;
    // A null buffer, a null length pointer or a zero length each fail with
    // STATUS_INVALID_BUFFER_SIZE.
    EXPECT_EQ(ListOpenFiles(0, nullptr, &length), STATUS_INVALID_BUFFER_SIZE);
    UCHAR buffer[100];
    EXPECT_EQ(ListOpenFiles(0, buffer, nullptr), STATUS_INVALID_BUFFER_SIZE);
    length = 0;
    EXPECT_EQ(ListOpenFiles(0, buffer, &length), STATUS_INVALID_BUFFER_SIZE);
}

}  // namespace
