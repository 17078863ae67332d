/*
 * Exercises the exclusion filter exports against a fake driver that the fixture starts before each
 * test and that answers every request with an empty Answer while recording it. The tests cover
 * reading list files, how names are normalised when added, deleted or looked up, and exclusion by
 * substring that keeps accelerate calls from reaching the driver. They also cover the two-call
 * size protocol of ZynFltGetNameList, finding the default list through the registry with event-log
 * warnings, concurrency, allocation failure and the table hash. The helpers write list files, read
 * the list back, set the registry value and read the event log; TearDown deletes whatever filter
 * the test left in filter_.
 */
#include <algorithm>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ZynIfc.h"
#include "chained_hash.h"
#include "control/zyncontrol.h"
#include "ifcfixture.h"
#include "ifcmessages.h"
#include "zyn/eventlog.h"
#include "zyn/text.h"

namespace ifctest {
namespace {

class ExclusionFilter : public IfcTest {
protected:
    void SetUp() override
    {
        IfcTest::SetUp();
        // An empty string from Start means the fake driver is running, so ZynOpenDriver inside the
        // filter constructors can succeed.
        ASSERT_EQ(driver_.Start([](const Request&) { return Answer{}; }), "");
    }
    void TearDown() override
    {
        // ZynFltDeleteExclusionFilter returns at once on null, so tests whose construction failed
        // still tear down cleanly.
        ZynFltDeleteExclusionFilter(filter_);
        IfcTest::TearDown();
    }
    // Writes a UTF-16LE list file with its mark into the root; answers its Linux path.
    std::string WriteList(const std::string& name, const std::u16string& text)
    {
        std::string path = root_ + "/" + name;
        // FF FE is the UTF-16LE byte-order mark; each unit then goes low byte first, so u'C'
        // (0x43) becomes the bytes 43 00.
        std::string bytes("\xFF\xFE", 2);
        for (char16_t c : text) {
            bytes.push_back(static_cast<char>(c & 0xFF));
            bytes.push_back(static_cast<char>(c >> 8));
        }
        // The temporary stream is destroyed at the end of the statement, which closes and flushes
        // the file before any filter reads it.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    // The filter's names, in list order.
    std::vector<std::u16string> Names()
    {
        DWORD size = 0;
        // A call with a null buffer fails and stores the needed size in bytes; halving gives WCHAR
        // units, e.g. 12 bytes for "ab" and "c" become 6 units.
        EXPECT_FALSE(ZynFltGetNameList(filter_, nullptr, &size));
        std::vector<WCHAR> buffer(size / 2);
        EXPECT_TRUE(ZynFltGetNameList(filter_, buffer.data(), &size));
        std::vector<std::u16string> names;
        // The buffer holds NUL-ended names and then one empty name; each step skips the name just
        // stored and its NUL, and an empty list (a lone NUL) yields no names.
        for (const WCHAR* name = buffer.data(); *name != 0; name += names.back().size() + 1) {
            names.emplace_back(name);
        }
        return names;
    }
    void SetInstallDirectory(const std::u16string& directory)
    {
        HKEY key = nullptr;
        // Creates or opens the key under HKEY_LOCAL_MACHINE that LocateDefaultList reads; its
        // InstallData value names the directory that holds zynexclude.lst.
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE,
                                  u"SOFTWARE\\Vantrel Software\\Products\\Vantrel.SQL NT Server\\InstallInfo", 0,
                                  nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        SetString(key, u"InstallData", directory);
        RegCloseKey(key);
    }
    std::vector<zyn::EventRecord> Events()
    {
        std::vector<zyn::EventRecord> records;
        // An empty string means the log was read.
        EXPECT_EQ(zyn::EventLog::ForRoot().ReadAll(&records), "");
        return records;
    }
    // Each test puts its filter here so TearDown frees it; it stays null when construction fails.
    ZYN_EXCLUSION_FILTER* filter_ = nullptr;
};

// Text after ';' is dropped, and so are blank and comment-only lines. A tab ends the token and
// spaces around it are trimmed. "C:/Data/Temp/" and "C:\DATA\TEMP\" normalise to the same
// lower-case, backslashed name, so the second add fails and is ignored. The last line is read
// although it has no line end.
TEST_F(ExclusionFilter, ListLinesGiveTheirFirstTokenWithoutCommentsAndSpaces)
{
    std::string path = WriteList("list.lst", u"  C:/Data/Temp/   ; the scratch area\r\n"
                                             u"; a comment line\r\n"
                                             u"\r\n"
                                             u"   \t  \r\n"
                                             u"\tpagefile.sys\tfirst token only\r\n"
                                             u"C:\\DATA\\TEMP\\\r\n"
                                             u"TMP");
    std::u16string wide = zyn::Utf8ToUtf16(path);
    filter_ = ZynFltNewExclusionFilter2(wide.c_str());
    ASSERT_NE(filter_, nullptr) << ZynGetLastError();
    auto names = Names();
    // Sorted because the list's order is not fixed; NameListSizesAndBuffers accepts either order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::u16string>{u"c:\\data\\temp\\", u"pagefile.sys", u"tmp"}))
        << "the duplicate line is ignored";
}

TEST_F(ExclusionFilter, ALongLineIsReadInPiecesEachItsOwnEntry)
{
    // 3 + 256 + 8 = 267 units. Lines are read into a 260-unit buffer, so the first piece is "C:\"
    // plus 256 x's (259 units) and "tail.dat" is read as a separate line.
    std::u16string line = u"C:\\" + std::u16string(256, u'x') + u"tail.dat";  // 267 units
    std::u16string wide = zyn::Utf8ToUtf16(WriteList("long.lst", line + u"\r\n"));
    filter_ = ZynFltNewExclusionFilter2(wide.c_str());
    ASSERT_NE(filter_, nullptr);
    auto names = Names();
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], u"c:\\" + std::u16string(256, u'x'));
    EXPECT_EQ(names[1], u"tail.dat");
}

// An entry excludes any normalised name that contains it: "C:\Work\TMP\a.dat" becomes lower case
// and contains "tmp". ZynFltIsNameInList matches only a whole entry.
TEST_F(ExclusionFilter, ANameContainingAnEntryIsExcludedAndNeverSent)
{
    filter_ = ZynFltNewExclusionFilter2(nullptr);
    ASSERT_NE(filter_, nullptr);
    ASSERT_TRUE(ZynFltAddName(filter_, u"tmp"));
    EXPECT_TRUE(ZynFltIsNameExcluded(filter_, u"C:\\Work\\TMP\\a.dat"));
    EXPECT_FALSE(ZynFltIsNameInList(filter_, u"C:\\Work\\TMP\\a.dat"));
    EXPECT_TRUE(ZynFltIsNameInList(filter_, u"TMP"));
    // "tm" does not contain "tmp", so this name is not excluded.
    EXPECT_FALSE(ZynFltIsNameExcluded(filter_, u"C:\\Work\\tm\\a.dat"));
    EXPECT_FALSE(ZynFltAccelerateFile(filter_, u"C:\\Work\\TMP\\a.dat"));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_FALSE(ZynFltAccelerateFile2(filter_, u"c:/work/tmp/b.dat", PolicyWriteBack));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    // Excluded accelerate calls fail with ERROR_NOT_SUPPORTED before any request is built.
    EXPECT_TRUE(driver_.Requests().empty());

    ASSERT_TRUE(ZynFltAccelerateFile(filter_, u"C:/Work/Data/a.dat"));
    ASSERT_TRUE(ZynFltAccelerateFile2(filter_, u"C:/Work/Data/b.dat", 0x12));
    // The name does not start with a drive letter, so ZynStartTrackingFile answers TRUE without
    // sending anything; only the two drive names are recorded.
    ASSERT_TRUE(ZynFltAccelerateFile(filter_, u"\\\\server\\share\\c.dat")) << "off the drive rule: not sent";
    auto requests = driver_.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].code, IOCTL_ZYN_START_TRACKING);
    // ZynStartTrackingFile sends the normalised name with its NUL, 2 * length + 2 bytes.
    EXPECT_EQ(requests[0].input, Utf16Bytes(u"c:\\work\\data\\a.dat", true)) << "the normalised name";
    EXPECT_EQ(requests[1].code, IOCTL_ZYN_START_TRACKING_WITH_POLICY);
    // Policy is the first field of the name record, so its low byte comes first.
    EXPECT_EQ(requests[1].input[0], 0x12);
}

TEST_F(ExclusionFilter, AddingAndDeletingCompareNormalisedNames)
{
    filter_ = ZynFltNewExclusionFilter2(nullptr);
    ASSERT_NE(filter_, nullptr);
    ASSERT_TRUE(ZynFltAddName(filter_, u"c:\\a.dat"));
    // Add and delete compare normalised names, so case and slash direction make no difference.
    EXPECT_FALSE(ZynFltAddName(filter_, u"C:\\A.DAT"));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(ZynFltAddName(filter_, u"C:/a.dat"));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    ASSERT_TRUE(ZynFltDeleteName(filter_, u"C:/A.dat"));
    EXPECT_FALSE(ZynFltDeleteName(filter_, u"c:\\a.dat"));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
    EXPECT_FALSE(ZynFltIsNameInList(filter_, u"c:\\a.dat"));

    // 259 units plus the NUL is the longest name accepted; one more unit is rejected by every call
    // below.
    std::u16string longest(259, u'n');
    EXPECT_TRUE(ZynFltAddName(filter_, longest.c_str()));
    std::u16string tooLong(260, u'n');
    for (auto call : {ZynFltAddName, ZynFltDeleteName, ZynFltIsNameInList, ZynFltIsNameExcluded, ZynFltAccelerateFile}) {
        // Cleared first so that an error left by an earlier call cannot satisfy the check.
        SetLastError(0);
        EXPECT_FALSE(call(filter_, tooLong.c_str()));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    EXPECT_FALSE(ZynFltAddName(filter_, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(ZynFltAddName(filter_, u"")) << "an empty entry would exclude every name";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // The only entry left is the 259-unit name, which "c:\x" does not contain.
    EXPECT_FALSE(ZynFltIsNameExcluded(filter_, u"c:\\x"));
}

// Sizes are in bytes: 2 for the closing NUL, plus 2 * length + 2 for each name. An empty list
// needs 2, and "ab" plus "c" need 2 + 6 + 4 = 12.
TEST_F(ExclusionFilter, NameListSizesAndBuffers)
{
    filter_ = ZynFltNewExclusionFilter2(nullptr);
    ASSERT_NE(filter_, nullptr);
    WCHAR buffer[16];
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    DWORD size = 1;
    EXPECT_FALSE(ZynFltGetNameList(filter_, buffer, &size));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(size, 2u) << "an empty list needs its one NUL";
    EXPECT_EQ(buffer[0], u'#');
    ASSERT_TRUE(ZynFltGetNameList(filter_, buffer, &size));
    EXPECT_EQ(buffer[0], 0);
    // Only the closing NUL is written; the units after it keep their fill.
    EXPECT_EQ(buffer[1], u'#');

    ASSERT_TRUE(ZynFltAddName(filter_, u"AB"));
    ASSERT_TRUE(ZynFltAddName(filter_, u"c"));
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    size = 10;  // one byte short of 2 + 6 + 4
    EXPECT_FALSE(ZynFltGetNameList(filter_, buffer, &size));
    EXPECT_EQ(size, 12u);
    EXPECT_EQ(buffer[0], u'#') << "a short buffer is left alone";
    ASSERT_TRUE(ZynFltGetNameList(filter_, buffer, &size));
    std::u16string list(buffer, 6);
    EXPECT_TRUE(list == std::u16string(u"ab\0c\0\0", 6) || list == std::u16string(u"c\0ab\0\0", 6));
    EXPECT_EQ(buffer[6], u'#');
}

// One trailing backslash is removed from the directory before "\zynexclude.lst" is appended. The
// file is missing, so loading fails; the filter is still returned, and one warning carries the
// path and the system's error text.
TEST_F(ExclusionFilter, ADefaultListThatIsLocatedButMissingGivesAnEmptyFilterAndAWarning)
{
    SetInstallDirectory(zyn::Utf8ToUtf16(root_ + "/product\\"));
    filter_ = ZynFltNewExclusionFilter();
    ASSERT_NE(filter_, nullptr) << "the filter is usable without its list";
    EXPECT_EQ(Names(), std::vector<std::u16string>{});
    auto events = Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].source, "ZynIfc");
    EXPECT_EQ(events[0].code, ZYNIFC_MSG_DEFAULT_LIST_FAILED);
    EXPECT_EQ(events[0].type, zyn::kEventWarning);
    std::string path = root_ + "/product\\zynexclude.lst";
    ASSERT_EQ(events[0].strings.size(), 2u);
    EXPECT_EQ(events[0].strings[0], path) << "one trailing backslash removed";
    EXPECT_EQ(events[0].strings[1], "The system cannot find the file specified.");
    // The message text is rendered with both insertions in place.
    EXPECT_EQ(zyn::RenderEvent(ZynIfcMessageText(events[0].code), events[0]),
              "The ZYN Client Interface failed to load the default Exclusion file " + path +
                  ".  The system cannot find the file specified.\r\n");
}

// Without the key no path exists, so the warning has no path insertion and only the system text
// for the failed registry open.
TEST_F(ExclusionFilter, WithoutTheRegistryValueTheWarningSaysTheNameIsUnknown)
{
    filter_ = ZynFltNewExclusionFilter();
    ASSERT_NE(filter_, nullptr);
    auto events = Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, ZYNIFC_MSG_NO_DEFAULT_LIST);
    EXPECT_EQ(events[0].strings, std::vector<std::string>{"The system cannot find the file specified."});
}

TEST_F(ExclusionFilter, ADefaultPathLongerThanItsBufferIsNotLocated)
{
    // The directory has 123 units, plus "\" and the 14-unit file name, plus the NUL; that is more
    // than the 130 units allowed, so the list is not located.
    SetInstallDirectory(u"C:\\" + std::u16string(120, u'd'));  // 123 + 15 units: over 129
    filter_ = ZynFltNewExclusionFilter();
    ASSERT_NE(filter_, nullptr);
    auto events = Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, ZYNIFC_MSG_NO_DEFAULT_LIST);
}

TEST_F(ExclusionFilter, TheDefaultListIsLoadedFromTheInstallDirectory)
{
    std::filesystem::create_directory(root_ + "/product");
    WriteList("product/zynexclude.lst", u"tempdb.mdf\r\n");
    // The directory has no trailing backslash, and one is added before the file name.
    SetInstallDirectory(zyn::Utf8ToUtf16(root_ + "/product"));
    filter_ = ZynFltNewExclusionFilter();
    ASSERT_NE(filter_, nullptr);
    EXPECT_EQ(Names(), std::vector<std::u16string>{u"tempdb.mdf"});
    EXPECT_TRUE(Events().empty());
}

// A named list that is missing or is a directory makes the constructor delete the filter and
// return null with the load error.
TEST_F(ExclusionFilter, ANamedListThatCannotBeReadGivesNoFilter)
{
    std::u16string missing = zyn::Utf8ToUtf16(root_ + "/absent.lst");
    SetLastError(0);
    EXPECT_EQ(ZynFltNewExclusionFilter2(missing.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    std::u16string directory = zyn::Utf8ToUtf16(root_);
    EXPECT_EQ(ZynFltNewExclusionFilter2(directory.c_str()), nullptr);
}

// The driver cannot be opened, so construction fails before any list is looked up and no event is
// written.
TEST_F(ExclusionFilter, NoFilterWithoutTheDriver)
{
    driver_.Stop();
    SetLastError(0);
    EXPECT_EQ(ZynFltNewExclusionFilter2(nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(ZynFltNewExclusionFilter(), nullptr);
    EXPECT_TRUE(Events().empty());
}

// Threads with the same parity of t share 50 names, so at most 100 distinct names exist. The calls
// run without any outside lock, and their results are ignored; after the joins the list must
// contain no duplicates.
TEST_F(ExclusionFilter, ThreadsAddCheckAndDeleteConcurrently)
{
    filter_ = ZynFltNewExclusionFilter2(nullptr);
    ASSERT_NE(filter_, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < 300; ++i) {
                std::string name = "f" + std::to_string(i % 50) + "-" + std::to_string(t % 2);
                std::u16string wide(name.begin(), name.end());
                ZynFltAddName(filter_, wide.c_str());
                ZynFltIsNameExcluded(filter_, u"c:\\f1-0\\x");
                if (i % 3 == 0) {
                    ZynFltDeleteName(filter_, wide.c_str());
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    auto names = Names();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end()) << "no name twice";
    EXPECT_LE(names.size(), 100u);
}

TEST_F(ExclusionFilter, AnEntryThatCannotBeAllocatedIsNotAdded)
{
    filter_ = ZynFltNewExclusionFilter2(nullptr);
    ASSERT_NE(filter_, nullptr);
    // Makes the next Allocate call fail; the failed add must leave the table without the name, and
    // the following add succeeds because the countdown is used up.
    zynifc::FailAllocationNth(1);
    EXPECT_FALSE(ZynFltAddName(filter_, u"tmp"));
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_FALSE(ZynFltIsNameInList(filter_, u"tmp"));
    EXPECT_TRUE(ZynFltAddName(filter_, u"tmp"));
}

// Pins the hash of "" at 0, "a" at 97 and "ab" at 3074, and checks that every result stays below
// 4099.
TEST(ExclusionTable, HashIsTheMultiplicativeStringHashOverTheBuckets)
{
    EXPECT_EQ(zynifc::ExclusionTable::Hash(u""), 0u);
    EXPECT_EQ(zynifc::ExclusionTable::Hash(u"a"), 97u);
    EXPECT_EQ(zynifc::ExclusionTable::Hash(u"ab"), 3074u);
    for (const char16_t* name : {u"c:\\data\\temp\\", u"tmp", u"pagefile.sys"}) {
        EXPECT_LT(zynifc::ExclusionTable::Hash(name), 4099u);
    }
}

}  // namespace
}  // namespace ifctest
