/*
 * Tests the event log file and message rendering. Each test gets a fresh temporary directory, and
 * the log file sits in a subdirectory that does not exist yet. Driver builds driver records with a
 * fixed time and fixed raw data. The tests check that records read back exactly as written, and
 * that a reader resumes from the offset ReadFrom returns. They check that torn or corrupted
 * records are counted and skipped without hiding later appends, and that two forked writers
 * interleave whole records. Finally they check how RenderMessage and RenderEvent fill inserts and
 * escapes.
 */
#include "zyn/eventlog.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace zyn {
namespace {

class EventLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/zyn-eventlog-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        file_ = dir_ + "/sub/eventlog.dat";  // the directory is created on the first append
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    static EventRecord Driver(std::uint32_t code, std::uint32_t unique, std::vector<std::string> strings)
    {
        EventRecord record;
        // A fixed microsecond time keeps records comparable across runs.
        record.time = std::chrono::system_clock::time_point(std::chrono::microseconds(1765550000123456));
        record.source = "ZynCache";
        record.code = code;
        record.uniqueValue = unique;
        // The type comes from the code. The tests below expect codes starting 0xC0 to map to
        // error, 0x80 to warning and 0x40 to information.
        record.type = EventTypeFromCode(code);
        record.fromDriver = true;
        record.strings = std::move(strings);
        record.rawData = {0, 0, 0, 0, 1, 0, 40, 0};
        return record;
    }

    std::string dir_;
    std::string file_;
};

TEST_F(EventLogTest, EntriesReadBackAsWritten)
{
    EventLog log(file_);
    std::vector<EventRecord> records;
    ASSERT_EQ(log.ReadAll(&records), "") << "an absent log is empty";
    EXPECT_TRUE(records.empty());

    EventRecord user;
    user.time = std::chrono::system_clock::now();
    // Truncated to microseconds, because the round-trip comparison expects the stored time to
    // match at that resolution.
    user.time = std::chrono::time_point_cast<std::chrono::microseconds>(user.time);
    user.source = "ZynIfc";
    user.code = 0x80000001;
    user.type = kEventWarning;
    user.category = 3;
    // An empty string and a two-byte UTF-8 character check that strings come back byte for byte.
    user.strings = {"", "caf\xC3\xA9"};
    const EventRecord written[] = {
        Driver(0xC0070059, 0, {"PolicyNoIntermediateBufferingFlag", "300", "0", "255", "4"}),
        user,
        Driver(0x40070052, 7, {}),
    };
    for (const EventRecord& record : written) {
        ASSERT_EQ(log.Append(record), "");
    }
    // Starting at 99 shows that ReadAll really writes the damaged count.
    size_t damaged = 99;
    ASSERT_EQ(log.ReadAll(&records, &damaged), "");
    EXPECT_EQ(damaged, 0u);
    ASSERT_EQ(records.size(), std::size(written));
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i], written[i]) << i;
    }
    EXPECT_EQ(records[0].type, kEventError);
    EXPECT_EQ(records[2].type, kEventInformation);
    EXPECT_EQ(EventTypeFromCode(0x8007005C), kEventWarning);

    ASSERT_EQ(log.Clear(), "");
    ASSERT_EQ(log.ReadAll(&records), "");
    EXPECT_TRUE(records.empty());
}

TEST_F(EventLogTest, AReaderFollowsTheLogFromWhereItStopped)
{
    EventLog log(file_);
    ASSERT_EQ(log.Append(Driver(1, 1, {"a"})), "");
    std::vector<EventRecord> records;
    std::uint64_t next = 0;
    // next receives the offset just past the last record read. Passing it back later returns only
    // newer records.
    ASSERT_EQ(log.ReadFrom(0, &records, &next), "");
    ASSERT_EQ(records.size(), 1u);
    ASSERT_EQ(log.Append(Driver(2, 2, {"b"})), "");
    ASSERT_EQ(log.Append(Driver(3, 3, {"c"})), "");
    ASSERT_EQ(log.ReadFrom(next, &records, &next), "");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].code, 2u);
    EXPECT_EQ(records[1].code, 3u);
    // After everything has been read, next equals the file size.
    EXPECT_EQ(next, std::filesystem::file_size(file_));
}

// Damage: cut the log inside its last record, or overwrite one byte of the middle record; the
// sound records stay readable, and entries appended after the damage are found again.
struct DamageCase {
    const char* name;
    bool truncateLast;   // else flip a byte of the second record
    size_t offset;       // bytes cut from the end, or the byte of the second record to flip
    std::vector<std::uint32_t> codes;  // codes read afterwards (before the next append)
};

TEST_F(EventLogTest, TornOrDamagedEntriesAreSkipped)
{
    const DamageCase cases[] = {
        {"torn after the header", true, 20, {1, 2}},
        {"torn by one byte", true, 1, {1, 2}},
        {"length field", false, 5, {1, 3}},
        {"source name", false, 45, {1, 3}},
        {"insertion string", false, 50, {1, 3}},
        {"raw data", false, 60, {1, 3}},
        {"checksum", false, 67, {1, 3}},
    };
    for (const DamageCase& c : cases) {
        // Each case starts from an empty log.
        std::filesystem::remove_all(dir_ + "/sub");
        EventLog log(file_);
        for (std::uint32_t code : {1u, 2u, 3u}) {
            ASSERT_EQ(log.Append(Driver(code, 0, {"some text"})), "");
        }
        const auto size = std::filesystem::file_size(file_);
        // All three records share the same code size and strings, so they have equal sizes, and
        // recordSize is where the second one begins.
        const auto recordSize = size / 3;
        if (c.truncateLast) {
            // Cutting 1 or 20 bytes damages only the third record, so codes 1 and 2 remain.
            std::filesystem::resize_file(file_, size - c.offset);
        } else {
            std::fstream file(file_, std::ios::in | std::ios::out | std::ios::binary);
            file.seekg(static_cast<std::streamoff>(recordSize + c.offset));
            const char byte = static_cast<char>(file.get());
            file.seekp(static_cast<std::streamoff>(recordSize + c.offset));
            // XOR with 0x40 always changes the byte, so the second record is damaged at the chosen
            // place.
            file.put(static_cast<char>(byte ^ 0x40));
        }
        std::vector<EventRecord> records;
        size_t damaged = 0;
        std::uint64_t next = 0;
        ASSERT_EQ(log.ReadFrom(0, &records, &next, &damaged), "") << c.name;
        std::vector<std::uint32_t> codes;
        for (const EventRecord& record : records) {
            codes.push_back(record.code);
        }
        EXPECT_EQ(codes, c.codes) << c.name;
        // Every case reports exactly one damaged record.
        EXPECT_EQ(damaged, 1u) << c.name;

        ASSERT_EQ(log.Append(Driver(4, 0, {})), "");
        ASSERT_EQ(log.ReadAll(&records), "");
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.size(), c.codes.size() + 1) << c.name;
        EXPECT_EQ(records.back().code, 4u) << c.name;
        // next was returned before the append, so the follower resumes past the damage and sees
        // only record 4.
        ASSERT_EQ(log.ReadFrom(next, &records, &next), "") << c.name;
        ASSERT_EQ(records.size(), 1u) << c.name << ": a follower past the damage sees only the new entry";
        EXPECT_EQ(records[0].code, 4u);
        EXPECT_EQ(next, std::filesystem::file_size(file_));
    }
}

TEST_F(EventLogTest, TwoProcessesAppendingAtOnceInterleaveWholeEntries)
{
    constexpr int kWriters = 2;
    constexpr std::uint32_t kEntriesEach = 300;
    pid_t children[kWriters];
    for (int writer = 0; writer < kWriters; ++writer) {
        // The children share the same file path but each opens its own EventLog, so only the file
        // connects them.
        children[writer] = fork();
        ASSERT_GE(children[writer], 0);
        if (children[writer] == 0) {
            EventLog log(file_);
            bool ok = true;
            for (std::uint32_t i = 0; i < kEntriesEach; ++i) {
                // Entries of different sizes, so a torn or interleaved write would show.
                EventRecord record = Driver(static_cast<std::uint32_t>(writer), i, {std::string(i % 97, 'x')});
                ok = ok && log.Append(record).empty();
            }
            // _exit skips the child's atexit handlers, and the parent reads the result from the
            // exit status.
            _exit(ok ? 0 : 1);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::vector<EventRecord> records;
    size_t damaged = 0;
    ASSERT_EQ(EventLog(file_).ReadAll(&records, &damaged), "");
    EXPECT_EQ(damaged, 0u);
    ASSERT_EQ(records.size(), kWriters * kEntriesEach);
    std::uint32_t nextOf[kWriters] = {};
    for (const EventRecord& record : records) {
        ASSERT_LT(record.code, static_cast<std::uint32_t>(kWriters));
        // code identifies the writer and uniqueValue is its sequence number, so each writer's
        // records must appear in order.
        EXPECT_EQ(record.uniqueValue, nextOf[record.code]++) << "each writer's entries stay in order";
        // The string length is fixed by the sequence number, so a record spliced together from two
        // writes would fail this check.
        EXPECT_EQ(record.strings.at(0).size(), record.uniqueValue % 97);
    }
}

struct RenderCase {
    const char* text;
    std::vector<std::string> inserts;
    const char* expected;
};

TEST(RenderMessageTest, InsertsAndEscapesAreFilledAsTheEventViewerDoes)
{
    // "%10" with ten inserts takes the tenth. "%9!s!" with no inserts stays whole, format
    // included, and "%1" whose insert contains "%2" is not expanded again.
    const RenderCase cases[] = {
        {"Vantrel Marlin ZYN started.\r\n", {"ZynCache"}, "Vantrel Marlin ZYN started.\r\n"},
        {"%1 and %2, %1 again", {"a", "b"}, "a and b, a again"},
        {"100%% sure", {}, "100% sure"},
        {"%3 missing, %2 here", {"a", "b"}, "%3 missing, b here"},
        {"%10|%1", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "ten"}, "ten|1"},
        {"%1!d! blocks", {"12"}, "12 blocks"},
        {"%9!s! stays", {}, "%9!s! stays"},
        {"a%nb%tc%rd%be%.%!", {}, "a\r\nb\tc\rd e.!"},
        {"kept%0 dropped", {}, "kept"},
        {"odd %q and trailing %", {}, "odd %q and trailing %"},
        {"%1", {"%2 is not expanded again"}, "%2 is not expanded again"},
    };
    for (const RenderCase& c : cases) {
        EXPECT_EQ(RenderMessage(c.text, c.inserts), c.expected) << c.text;
    }
}

TEST(RenderMessageTest, ADriverEntryTakesItsSourceAsTheFirstInsert)
{
    // The template starts at %2 because, for a driver record, %1 is the source and the record's
    // strings follow it.
    const char* coercion = "Vantrel Marlin ZYN detected the parameter %2 has an invalid value %3. \r\n"
                           "The legal range is %4 to %5. \r\n"
                           "The current setting has been coerced to the default value %6.\r\n";
    EventRecord record;
    record.source = "ZynCache";
    record.fromDriver = true;
    record.strings = {"PolicyNoIntermediateBufferingFlag", "300", "0", "255", "4"};
    EXPECT_EQ(RenderEvent(coercion, record),
              "Vantrel Marlin ZYN detected the parameter PolicyNoIntermediateBufferingFlag has an invalid value 300. \r\n"
              "The legal range is 0 to 255. \r\n"
              "The current setting has been coerced to the default value 4.\r\n");
    record.fromDriver = false;
    record.source = "ZynIfc";
    record.strings = {"first"};
    // Not from a driver, so %1 is the first string, and %2 has no insert and stays.
    EXPECT_EQ(RenderEvent("%1 of %2", record), "first of %2");
}

}  // namespace
}  // namespace zyn
