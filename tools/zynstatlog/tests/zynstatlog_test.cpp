// zynstatlog in-process: options, and logs recorded from a fake control device in a temporary
// machine root.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "control/zyncontrol.h"
#include "fakedriver.h"
#include "model/statset.h"
#include "settings/statssettings.h"
#include "um/winreg.h"
#include "zyn/root.h"
#include "zynstatlog.h"

namespace zyn::statlog {
namespace {

// Returns the whole file as raw bytes; a file that cannot be opened gives an empty string, because
// the stream yields no characters.
std::string ReadFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Splits on '\n' only: text without a final newline gives no empty last element, and empty text
// gives one empty line. The tests count a header plus rows this way.
std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find('\n', start);
        // On the last piece end is npos, so end - start is huge and substr takes the rest of the
        // text.
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos) {
            return lines;
        }
        start = end + 1;
    }
}

TEST(ZynStatLogOptions, DurationsAndEndTimes)
{
    struct Case {
        const char* text;
        bool ok;
        double seconds;
    };
    // Plain numbers are seconds; s, m, h and d multiply, so "10m" gives 600. Zero, negative
    // values, an unknown suffix, empty text and a bare suffix all fail.
    for (const Case& c : {Case{"90", true, 90}, Case{"1.5s", true, 1.5}, Case{"10m", true, 600},
                          Case{"2h", true, 7200}, Case{"1d", true, 86400}, Case{"0", false, 0},
                          Case{"-3", false, 0}, Case{"5x", false, 0}, Case{"", false, 0}, Case{"m", false, 0}}) {
        double seconds = 0;
        EXPECT_EQ(ParseDuration(c.text, &seconds), c.ok) << c.text;
        if (c.ok) {
            EXPECT_DOUBLE_EQ(seconds, c.seconds) << c.text;
        }
    }

    std::tm base = {};
    // Now is 10:15 local time; tm_isdst = -1 lets mktime decide whether daylight saving applies.
    base.tm_year = 126, base.tm_mon = 11, base.tm_mday = 12, base.tm_hour = 10, base.tm_min = 15;
    base.tm_isdst = -1;
    const std::time_t now = std::mktime(&base);
    // "12:15" is later today, 2 h ahead. "10:00" has passed today, so it becomes tomorrow: 24 h
    // minus 15 min.
    EXPECT_EQ(ParseEndTime("12:15", now), now + 2 * 3600);
    EXPECT_EQ(ParseEndTime("10:15:30", now), now + 30);
    EXPECT_EQ(ParseEndTime("10:00", now), now + 24 * 3600 - 15 * 60);  // passed today: tomorrow
    EXPECT_EQ(ParseEndTime("2026-12-12 11:15", now), now + 3600);
    EXPECT_EQ(ParseEndTime("noon", now), -1);

    tOptions options;
    // --for 2h sets endTime to now + 7200, and --counters gives counters == 1.
    EXPECT_EQ(ParseOptions({"--for", "2h", "--count", "5", "--counters", "--basic"}, now, &options), "");
    EXPECT_EQ(options.endTime, now + 7200);
    EXPECT_EQ(options.count, 5);
    EXPECT_EQ(options.counters, 1);
    EXPECT_TRUE(options.basic);
    // Each bad line must produce an error text: count 0, a missing value, interval 0, an --until
    // already past, an unknown option and an unreadable duration.
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"--count", "0"}, {"--count"}, {"--interval", "0"}, {"--until", "1999-01-01 00:00"},
          {"--bogus"}, {"--for", "soon"}}) {
        // The same options object is reused; only the answered error text is checked.
        EXPECT_NE(ParseOptions(bad, now, &options), "") << bad[0];
    }
}

class ZynStatLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the XXXXXX to make a new directory, so each test gets its own machine
        // root.
        char pattern[] = "/tmp/zyn-statlog-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        // The root is set before EnsureRoot, so settings, registry and schedule calls in the test
        // all land under the temporary directory.
        zyn::SetRootPath(root_);
        ASSERT_EQ(zyn::EnsureRoot(), "");
    }
    void TearDown() override
    {
        // The fake driver is stopped before the root is unset and its directory removed.
        driver_.Stop();
        zyn::SetRootPath("");
        std::filesystem::remove_all(root_);
    }
    // Serves a driver whose records count the requests.
    void Serve()
    {
        // Statistics answers put the running read count in CachedFiles, so samples carry 1, 2, 3
        // in turn; parameters answers report 8192 MB of memory. Any other request gets an empty
        // answer.
        ASSERT_EQ(driver_.Start([this](const ifctest::Request& request) {
                      ifctest::Answer answer;
                      if (request.code == IOCTL_ZYN_GET_STATISTICS) {
                          StatisticsRecord record = {};
                          record.StatsVersion = 22;
                          record.CachedFiles = ++reads_;
                          const auto* p = reinterpret_cast<const std::uint8_t*>(&record);
                          answer.output.assign(p, p + sizeof(record));
                      } else if (request.code == IOCTL_ZYN_GET_PARAMETERS) {
                          ParametersRecord record = {};
                          record.PhysicalMemoryMB = 8192;
                          const auto* p = reinterpret_cast<const std::uint8_t*>(&record);
                          answer.output.assign(p, p + sizeof(record));
                      }
                      return answer;
                  }),
                  "");
    }
    // Captures the program's stdout and stderr in memory streams; their buffers are only complete
    // after fclose, then copied and freed.
    int Run(std::vector<std::string> args, tEnvironment environment = {})
    {
        char* outText = nullptr;
        char* errText = nullptr;
        size_t outSize = 0, errSize = 0;
        FILE* out = open_memstream(&outText, &outSize);
        FILE* err = open_memstream(&errText, &errSize);
        const int code = RunZynStatLog(args, out, err, environment);
        fclose(out);
        fclose(err);
        out_.assign(outText, outSize);
        err_.assign(errText, errSize);
        free(outText);
        free(errText);
        return code;
    }

    std::string root_;
    ifctest::FakeDriver driver_;
    std::uint32_t reads_ = 0;
    std::string out_, err_;
};

TEST_F(ZynStatLog, CountedSamplesOfTheBasicListWithTheParametersBeside)
{
    Serve();
    ASSERT_EQ(Run({"--dir", root_ + "/logs", "--interval", "0.01", "--count", "3", "--basic", "--no-counters"}),
              kExitOk)
        << err_;
    // The first log in an empty directory is numbered 000000.
    const std::string csv = ReadFile(root_ + "/logs/ZynStatsLog_000000.csv");
    const std::vector<std::string> lines = SplitLines(csv);
    // One header plus three sample rows; the file has no final newline, so no empty fourth element
    // appears.
    ASSERT_EQ(lines.size(), 4u) << csv;
    EXPECT_EQ(lines[0],
              "\"Time\",\"Elapsed Seconds\",\"Physical Memory MB\",\"Cache Size\",\"Open Cached Files\","
              "\"Compression Ratio\",\"Read Hit %\",\"Dirty Buffers %\",\"Cacheable IO %\",\"Cache Read Bytes\","
              "\"Cache Write Bytes\"");
    EXPECT_NE(csv.back(), '\n');
    // Rows carry the driver's values: the memory size, and one statistics read per sample.
    for (int row = 1; row <= 3; ++row) {
        // After the memory column come Cache Size (0) and Open Cached Files, which equals the row
        // number because each sample reads the statistics once.
        EXPECT_NE(lines[row].find(",\"8192\",\"0\",\"" + std::to_string(row) + "\","), std::string::npos)
            << lines[row];
    }
    // The parameters file sits beside the log and starts with a tab-separated header ending in
    // CRLF.
    EXPECT_EQ(ReadFile(root_ + "/logs/ZynStatsLog_000000_parameters.txt").rfind("Name\tValue\tHexValue\r\n", 0), 0u);
    // The monitor opens the log as a dataset: 11 columns of 3 values, elapsed seconds as time.
    tCsvFileSet opened;
    // Items count from 0: Time, Elapsed Seconds, Physical Memory MB, Cache Size, Open Cached
    // Files; the third value of item 4 reads back as 3.
    ASSERT_TRUE(opened.Load(root_ + "/logs/ZynStatsLog_000000.csv"));
    ASSERT_EQ(opened.GetCount(), 11);
    EXPECT_EQ(opened.GetTimeItem(), opened.GetItem(1));
    EXPECT_EQ(opened.GetItem(4)->Count(), 3);
    EXPECT_EQ(opened.GetItem(4)->ValueTextAt(2, 1, 0), "3.000  ");
    EXPECT_NE(out_.find("3 samples written to " + root_ + "/logs/ZynStatsLog_000000.csv"), std::string::npos) << out_;

    // The next run takes the next number.
    ASSERT_EQ(Run({"--dir", root_ + "/logs", "--interval", "0.01", "--count", "1"}), kExitOk) << err_;
    // 000000 already exists, so the second run writes 000001.
    EXPECT_TRUE(std::filesystem::exists(root_ + "/logs/ZynStatsLog_000001.csv"));
}

TEST_F(ZynStatLog, SettingsGiveTheLogNameAndTheCounters)
{
    Serve();
    // The volume D: is a directory of the root; the settings log to D:\stats\run with counters.
    StatsConfig config;
    // Without --dir the settings name the log: D:\stats\run becomes run_000000.csv in the
    // directory that volume D maps to.
    config.filename = "D:\\stats\\run";
    config.enablePerfmon = 1;
    config.counters = {"\\Processor(*)\\% Processor Time|_Total", "\\Memory\\Available Bytes", "\\Server\\Logon Total"};
    ASSERT_TRUE(SaveStatsConfig(config));
    {
        HKEY key = nullptr;
        // Maps volume D to root_/d; the Directory value is UTF-16 with its terminator, hence size
        // * 2 + 2 bytes.
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"HARDWARE\\EmulatedMachine\\Volumes\\D", 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        const std::string directory = root_ + "/d";
        const std::u16string text(directory.begin(), directory.end());
        RegSetValueExW(key, u"Directory", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>(text.size() * 2 + 2));
        RegCloseKey(key);
    }
    // The test creates the stats folder inside the volume's directory before the run.
    std::filesystem::create_directories(root_ + "/d/stats");

    // Stopped by the wait after the second sample, as a signal stops the program.
    int waits = 0;
    tEnvironment environment;
    // The second wait answers false, which ends the run after two samples: header plus two rows.
    environment.wait = [&](double) { return ++waits < 2; };
    ASSERT_EQ(Run({"--interval", "0.01"}, environment), kExitOk) << err_;
    const std::string csv = ReadFile(root_ + "/d/stats/run_000000.csv");
    const std::vector<std::string> lines = SplitLines(csv);
    ASSERT_EQ(lines.size(), 3u) << csv;
    // The advanced list, then the counters that exist on Linux; the unknown one is left out.
    EXPECT_NE(lines[0].find("\"ReadWriteIrpsNotTracked\",\"\\Processor(0)\\% Processor Time\""), std::string::npos)
        << lines[0];
    EXPECT_EQ(lines[0].find("_Total"), std::string::npos);
    EXPECT_EQ(lines[0].find("Logon Total"), std::string::npos);
    const size_t memory = lines[0].find(",\"\\Memory\\Available Bytes\"");
    ASSERT_NE(memory, std::string::npos);
    // The memory column must end the header line.
    EXPECT_EQ(memory + std::string(",\"\\Memory\\Available Bytes\"").size(), lines[0].size());
    // The stored settings are not changed by the run.
    StatsConfig stored;
    // Reloading the settings still finds all three counters, including the one the run left out.
    ASSERT_TRUE(LoadStatsConfig(&stored));
    EXPECT_EQ(stored.counters.size(), 3u);
}

TEST_F(ZynStatLog, ScheduleGivesStartEndIntervalAndFolder)
{
    Serve();
    // The clock is fixed: the schedule started 10 s ago and ends in an hour, so logging starts at
    // once.
    const std::time_t now = 1800000000;
    tLogSchedule schedule;
    schedule.intervalMs = 20;
    schedule.start = ScheduleTimeFromLocal(now - 10);
    schedule.end = ScheduleTimeFromLocal(now + 3600);
    schedule.directory = root_ + "/service";
    ASSERT_TRUE(SaveLogSchedule(schedule));

    std::vector<double> waits;
    tEnvironment environment;
    environment.now = [&] { return now; };
    // Each wait is recorded and really slept; the third call answers false, so three samples are
    // written, giving four lines.
    environment.wait = [&](double seconds) {
        waits.push_back(seconds);
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        return waits.size() < 3;
    };
    ASSERT_EQ(Run({"--schedule", "--basic"}, environment), kExitOk) << err_;
    EXPECT_EQ(SplitLines(ReadFile(root_ + "/service/ZynStatsLog_000000.csv")).size(), 4u);
    ASSERT_EQ(waits.size(), 3u);
    for (double seconds : waits) {
        // Every wait is at most the 20 ms interval, since the start time is already past.
        EXPECT_LE(seconds, 0.02);
    }

    // A start to come is waited for first; a stop during that wait logs nothing.
    schedule.start = ScheduleTimeFromLocal(now + 60);
    ASSERT_TRUE(SaveLogSchedule(schedule));
    waits.clear();
    environment.wait = [&](double seconds) {
        waits.push_back(seconds);
        return false;
    };
    ASSERT_EQ(Run({"--schedule"}, environment), kExitOk) << err_;
    EXPECT_EQ(waits, std::vector<double>{60.0});
    EXPECT_FALSE(std::filesystem::exists(root_ + "/service/ZynStatsLog_000001.csv"));

    // An end that has passed (the default: a minute before now) logs nothing.
    schedule.end = ScheduleTimeFromLocal(now - 60);
    ASSERT_TRUE(SaveLogSchedule(schedule));
    ASSERT_EQ(Run({"--schedule"}, environment), kExitOk) << err_;
    EXPECT_NE(out_.find("the scheduled end time has passed"), std::string::npos) << out_;
    EXPECT_FALSE(std::filesystem::exists(root_ + "/service/ZynStatsLog_000001.csv"));
}

TEST_F(ZynStatLog, WithoutADriverTheLogStillRuns)
{
    // No Serve call here, so no driver answers; the run still succeeds and writes a header plus
    // two rows.
    ASSERT_EQ(Run({"--dir", root_ + "/logs", "--interval", "0.01", "--count", "2", "--basic"}), kExitOk);
    EXPECT_NE(err_.find("the driver does not answer"), std::string::npos) << err_;
    EXPECT_EQ(SplitLines(ReadFile(root_ + "/logs/ZynStatsLog_000000.csv")).size(), 3u);
}

TEST_F(ZynStatLog, UsageHelpAndALogThatCannotBeCreated)
{
    EXPECT_EQ(Run({"--help"}), kExitOk);
    EXPECT_EQ(out_.rfind("Usage: zynstatlog", 0), 0u);
    // A count that is not a number is a usage error.
    EXPECT_EQ(Run({"--count", "x"}), kExitUsage);
    EXPECT_NE(err_.find("--count needs a number above 0: x"), std::string::npos) << err_;
    // A regular file is named as the log folder, so the log cannot be created there and the run
    // answers kExitLog.
    std::ofstream(root_ + "/file") << "x";
    EXPECT_EQ(Run({"--dir", root_ + "/file", "--count", "1"}), kExitLog);
    EXPECT_NE(err_.find("cannot create a log"), std::string::npos) << err_;
}

}  // namespace
}  // namespace zyn::statlog
