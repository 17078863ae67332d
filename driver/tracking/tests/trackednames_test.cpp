// Tracked names: exact and directory-prefix lookup, adding, removing, resetting, the LRU limit
// and the tracked-files buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "control/zyncontrol.h"
#include "tracking/names.h"
#include "tracking_fixture.h"

namespace {

using tracking_test::Counted;
using tracking_test::TrackingTest;

class TrackedNamesTest : public TrackingTest {};

// A drive-form name whose Length + 2 is exactly cost bytes.
std::u16string NameOfCost(char16_t tag, ULONG cost)
{
    // "C:\" plus the tag is 4 characters, then the string is padded with x to cost/2 - 1
    // characters. For cost 256 that is 127 characters, a Length of 254 and 254 + 2 = 256. A cost
    // below 10 would cut the tag.
    std::u16string name = u"C:\\";
    name.push_back(tag);
    name.resize(cost / 2 - 1, u'x');
    return name;
}

TEST_F(TrackedNamesTest, LookupExactAndPrefix)
{
    struct Case {
        const char* what;
        std::vector<std::pair<std::u16string, UCHAR>> names;
        ULONG enforceExact;
        BOOLEAN exactOnly;
        std::u16string query;
        int expected;  // policy word, -1 none
    };
    // A directory-prefix hit reports 0x1000 added to the policy, while an exact hit reports the
    // bare policy. EnforceExactMatch 1 turns prefix matching off.
    const Case cases[] = {
        {"exact enforced: directory matches only itself", {{u"C:\\data\\", 0xF1}}, 1, FALSE, u"C:\\data\\a.dat", -1},
        {"the directory name itself", {{u"C:\\data\\", 0xF1}}, 1, FALSE, u"C:\\data\\", 0x10F1},
        {"prefix below the directory", {{u"C:\\data\\", 0xF1}}, 0, FALSE, u"C:\\data\\a.dat", 0x10F1},
        {"prefix ignores case", {{u"C:\\data\\", 0xF1}}, 0, FALSE, u"c:\\DATA\\sub\\b", 0x10F1},
        {"prefix must end at the separator", {{u"C:\\data\\", 0xF1}}, 0, FALSE, u"C:\\database", -1},
        {"slash is a separator too", {{u"C:\\data/", 0xF2}}, 0, FALSE, u"C:\\data/x", 0x10F2},
        {"a file name is no prefix", {{u"C:\\data", 0xF1}}, 0, FALSE, u"C:\\data\\x", -1},
        {"longest prefix wins", {{u"C:\\data\\", 0xF1}, {u"C:\\data\\sub\\", 0xF2}}, 0, FALSE, u"C:\\data\\sub\\x", 0x10F2},
        {"exact beats prefix", {{u"C:\\data\\", 0xF1}, {u"C:\\data\\a.dat", 0x04}}, 0, FALSE, u"C:\\data\\a.dat", 0x04},
        {"exact only asked", {{u"C:\\data\\", 0xF1}}, 0, TRUE, u"C:\\data\\a.dat", -1},
        {"exact ignores case", {{u"C:\\data\\a.dat", 0xF2}}, 1, FALSE, u"c:\\DATA\\a.dat", 0xF2},
        {"? is no wildcard", {{u"?:\\data\\", 0xF1}}, 0, FALSE, u"C:\\data\\a", -1},
        {"empty name finds nothing", {{u"C:\\data\\", 0xF1}}, 0, FALSE, u"", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty name table, so names from earlier cases cannot match.
        ResetTrackedNames();
        ZynParameters.EnforceExactMatch = c.enforceExact;
        for (const auto& [name, policy] : c.names) {
            ASSERT_TRUE(Add(name, policy));
        }
        EXPECT_EQ(Lookup(c.query, c.exactOnly), c.expected);
    }
}

TEST_F(TrackedNamesTest, ReAddChangesPolicyKeepsSizePlaceAndDirectoryFlag)
{
    ASSERT_TRUE(Add(u"C:\\data\\", 0xF1));
    ASSERT_TRUE(Add(u"C:\\b", 0xF1));
    const ULONG bytes = ZynStatistics.TrackedNameBytes;
    // Each name costs Length + 2. "C:\data\" is 8 characters, so 16 + 2 = 18, and "C:\b" is 4
    // characters, so 8 + 2 = 10.
    EXPECT_EQ(bytes, 18u + 10u);

    ASSERT_TRUE(Add(u"c:\\DATA\\", 0x04));  // same name, other case
    // The re-add hit the same record by case-blind comparison and replaced its policy with 0x04,
    // while the 0x1000 directory bit stays.
    EXPECT_EQ(Lookup(u"C:\\data\\"), 0x1004);
    EXPECT_EQ(ZynStatistics.TrackedNameBytes, bytes);
    // The record kept its place in the LRU order: it is still the oldest.
    EXPECT_EQ(CONTAINING_RECORD(TrackedFileDb->NameLruList.Blink, TrackedNameRecord, LruLinks)->PolicyWord, 0x1004);
    // And its spelling: the listing shows the name as first added.
    const std::vector<UCHAR> list = TrackedList();
    // The name was first added as "C:\data\", so those exact bytes must appear in the listing even
    // after the upper-case re-add.
    const std::u16string original = u"C:\\data\\";
    auto found = std::search(list.begin(), list.end(), reinterpret_cast<const UCHAR*>(original.data()),
                             reinterpret_cast<const UCHAR*>(original.data() + original.size()));
    EXPECT_NE(found, list.end());
}

TEST_F(TrackedNamesTest, RemoveAnswers)
{
    ASSERT_TRUE(Add(u"C:\\data\\a.dat", 0xF2));
    EXPECT_EQ(Remove(u"C:\\data\\b.dat"), STATUS_NO_SUCH_FILE);
    EXPECT_EQ(Remove(u"data\\a.dat"), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Remove(u"C:\\data\\"), STATUS_NO_SUCH_FILE);  // no prefix matching on removal
    EXPECT_EQ(Remove(u"c:\\DATA\\A.dat"), STATUS_SUCCESS);
    EXPECT_EQ(ZynStatistics.TrackedNameBytes, 0u);
    // A second removal of the same name finds nothing.
    EXPECT_EQ(Remove(u"C:\\data\\a.dat"), STATUS_NO_SUCH_FILE);
}

TEST_F(TrackedNamesTest, AddRefusals)
{
    EXPECT_FALSE(Add(u"data\\a.dat", 0xF1));
    EXPECT_FALSE(Add(u"", 0xF1));

    // Without memory for the record the add fails and no bytes are counted.
    ZynPoolFailNth(TAG_TRACKED_FILE, 1);
    EXPECT_FALSE(Add(u"C:\\a", 0xF1));
    EXPECT_EQ(ZynStatistics.TrackedNameBytes, 0u);

    // A name whose Length + 2 does not fit a counted string is refused, not truncated.
    std::u16string huge(32767, u'x');
    huge[0] = u'\\';
    UNICODE_STRING s = Counted(huge);
    // A Length of 65534 plus 2 would be 65536, one past what a USHORT can hold.
    s.MaximumLength = s.Length;
    EXPECT_EQ(s.Length, 65534);
    EXPECT_FALSE(AddTrackedName(&s, 0xF1));

    // With no database, adds fail, removals find nothing, and listing succeeds with length 0 even
    // with a null buffer.
    TrackedFileDatabaseDestroy();
    EXPECT_FALSE(Add(u"C:\\a", 0xF1));
    EXPECT_EQ(Remove(u"C:\\a"), STATUS_NO_SUCH_FILE);
    ULONG length = 100;
    EXPECT_EQ(ListTrackedNames(nullptr, &length), STATUS_SUCCESS);
    EXPECT_EQ(length, 0u);
}

TEST_F(TrackedNamesTest, LruLimitDropsLeastRecentlyUsed)
{
    // A 1 KB limit is 1024 bytes: three 256-byte names fit at 768, and a fourth would reach the
    // limit.
    ZynParameters.TrackedFileDatabaseSizeKB = 1;
    Recreate();
    const std::u16string a = NameOfCost(u'a', 256), b = NameOfCost(u'b', 256), c = NameOfCost(u'c', 256),
                         d = NameOfCost(u'd', 256), e = NameOfCost(u'e', 256);
    ASSERT_TRUE(Add(a, 0xF1));
    ASSERT_TRUE(Add(b, 0xF1));
    ASSERT_TRUE(Add(c, 0xF1));
    EXPECT_EQ(ZynStatistics.TrackedNameBytes, 768u);

    ASSERT_TRUE(Add(d, 0xF1));  // reaches 1024: the oldest goes
    EXPECT_EQ(ZynStatistics.TrackedNameBytes, 768u);
    EXPECT_EQ(Lookup(a), -1);
    EXPECT_NE(Lookup(b), -1);

    // An open that matches a name makes it the most recently used.
    PFILE_OBJECT file = File(b.substr(2), 7);
    // The path without "C:" is what the file system reports for the open, so the open matches b
    // and makes it the most recent. Adding e then drops c, which is now the oldest.
    ASSERT_EQ(NotifyOpen(file), CreateNotifyTracked);
    ASSERT_TRUE(Add(e, 0xF1));
    EXPECT_NE(Lookup(b), -1);
    EXPECT_EQ(Lookup(c), -1);
    EXPECT_NE(Lookup(d), -1);
    EXPECT_NE(Lookup(e), -1);
}

TEST_F(TrackedNamesTest, NameLargerThanLimitIsAddedAndDroppedAtOnce)
{
    ZynParameters.TrackedFileDatabaseSizeKB = 1;
    Recreate();
    const std::u16string small = NameOfCost(u's', 256), huge = NameOfCost(u'h', 1100);
    ASSERT_TRUE(Add(small, 0xF1));
    // At 1100 bytes this name alone passes the 1024 limit. The add still succeeds, but trimming
    // drops every name, the new one included, leaving 0 bytes.
    EXPECT_TRUE(Add(huge, 0xF1));
    EXPECT_EQ(ZynStatistics.TrackedNameBytes, 0u);
    EXPECT_EQ(Lookup(small), -1);
    EXPECT_EQ(Lookup(huge), -1);
    EXPECT_TRUE(TrackedList().empty());
}

TEST_F(TrackedNamesTest, ResetKeepsOpenFilesAndSpecialRecords)
{
    ASSERT_TRUE(Add(u"C:\\f", 0xF1));
    ASSERT_TRUE(Add(u"C:\\g\\", 0xF2));
    PFILE_OBJECT file = File(u"\\f", 9);
    ASSERT_EQ(NotifyOpen(file), CreateNotifyTracked);

    EXPECT_TRUE(ResetTrackedNames());
    EXPECT_EQ(ZynStatistics.TrackedNameBytes, 0u);
    EXPECT_EQ(Lookup(u"C:\\f"), -1);
    EXPECT_TRUE(TrackedList().empty());
    ASSERT_NE(Record(9), nullptr);
    // The open record keeps the policy it got while C:\f was tracked.
    EXPECT_EQ(Record(9)->EffectivePolicy, 0xF1);
    // The dynamic-files record survives the reset too.
    EXPECT_NE(TrackedFileDb->DynamicFilesRecord, nullptr);
    EXPECT_EQ(NotifyClose(file), CloseNotifyDone);
}

// Appends the bytes of one tracked-files entry.
void AppendEntry(std::vector<UCHAR>& out, const std::u16string& name, USHORT word)
{
    // An entry is the name's characters, a 2-byte NUL, the 16-bit policy word low byte first, then
    // 2 zero bytes.
    const auto* chars = reinterpret_cast<const UCHAR*>(name.data());
    out.insert(out.end(), chars, chars + name.size() * 2);
    const UCHAR tail[6] = {0, 0, static_cast<UCHAR>(word), static_cast<UCHAR>(word >> 8), 0, 0};
    out.insert(out.end(), tail, tail + 6);
}

TEST_F(TrackedNamesTest, ListIsByteExactInBucketOrder)
{
    const std::u16string file = u"C:\\a", dir = u"C:\\d\\";
    ASSERT_TRUE(Add(file, 0xF2));
    ASSERT_TRUE(Add(dir, 0xF1));

    UNICODE_STRING fs = Counted(file), ds = Counted(dir);
    // The entry order follows the hash, so the expected order is worked out with NameHash rather
    // than fixed.
    const bool fileFirst = NameHash(&fs) < NameHash(&ds);
    std::vector<UCHAR> expected;
    AppendEntry(expected, fileFirst ? file : dir, fileFirst ? 0x00F2 : 0x10F1);
    AppendEntry(expected, fileFirst ? dir : file, fileFirst ? 0x10F1 : 0x00F2);
    // The list ends in 4 zero bytes. "C:\a" takes 8 + 6 = 14 bytes and "C:\d\" takes 10 + 6 = 16.
    expected.insert(expected.end(), 4, 0);
    EXPECT_EQ(expected.size(), 4u + 14u + 16u);

    std::vector<UCHAR> buffer(64, 0xCC);
    ULONG length = static_cast<ULONG>(buffer.size());
    ASSERT_EQ(ListTrackedNames(buffer.data(), &length), STATUS_SUCCESS);
    ASSERT_EQ(length, expected.size());
    EXPECT_EQ(std::vector<UCHAR>(buffer.begin(), buffer.begin() + length), expected);
    EXPECT_EQ(buffer[length], 0xCC);  // nothing written past the need
}

TEST_F(TrackedNamesTest, ListSizes)
{
    ULONG length = 4;
    UCHAR small[4] = {};
    EXPECT_EQ(ListTrackedNames(small, &length), STATUS_SUCCESS);  // no names
    EXPECT_EQ(length, 0u);

    ASSERT_TRUE(Add(u"C:\\ab", 0xF1));  // 10 bytes
    length = 4;
    EXPECT_EQ(ListTrackedNames(small, &length), STATUS_BUFFER_TOO_SMALL);
    // One 10-byte name needs 10 + 6 + 4 = 20 bytes. A short buffer gets STATUS_BUFFER_TOO_SMALL
    // with the length set to that need.
    EXPECT_EQ(length, 20u);
    length = 19;
    std::vector<UCHAR> buffer(20);
    // 19 falls one byte short of the need, and 20 fits exactly.
    EXPECT_EQ(ListTrackedNames(buffer.data(), &length), STATUS_BUFFER_TOO_SMALL);
    length = 20;
    EXPECT_EQ(ListTrackedNames(buffer.data(), &length), STATUS_SUCCESS);
    EXPECT_EQ(length, 20u);
}

}  // namespace
