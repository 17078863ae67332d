// Settings in a temporary root's registry: defaults, round trips, value names and types.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "settings/statssettings.h"
#include "um/winreg.h"
#include "zyn/root.h"

namespace {

// Each test gets a fresh temporary root, so registry writes land in that root's registry file and
// no test sees another's values.
class StatsSettings : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array.
        char pattern[] = "/tmp/zyn-statssettings-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        zyn::SetRootPath(root_);
        // EnsureRoot answers with an empty text on success.
        ASSERT_EQ(zyn::EnsureRoot(), "");
    }
    void TearDown() override
    {
        // The root is reset before its folder is removed.
        zyn::SetRootPath("");
        std::filesystem::remove_all(root_);
    }
    std::string Registry() const
    {
        // Reads the root's whole registry file as text, so tests can look for value names and
        // their encodings.
        std::ifstream file(root_ + "/registry.reg", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    // Sets one value of the settings key.
    void SetValue(const char16_t* name, DWORD type, const void* data, DWORD size)
    {
        HKEY key = nullptr;
        // Writes through the registry API directly, bypassing the module, to plant values of any
        // type. An ASSERT failure here ends only this helper, not the test.
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vantrel Software\\ZYN\\ZynStats", 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
        RegCloseKey(key);
    }
    void SetText(const char16_t* name, const std::u16string& text)
    {
        // The size counts the terminating NUL, in bytes.
        SetValue(name, REG_SZ, text.c_str(), static_cast<DWORD>((text.size() + 1) * 2));
    }

    std::string root_;
};

TEST_F(StatsSettings, MissingKeyKeepsTheDefaults)
{
    StatsConfig config;
    // With no key the loader answers false and the StatsConfig defaults stay: 1000, the default
    // file name and 66 counters.
    EXPECT_FALSE(LoadStatsConfig(&config));
    EXPECT_EQ(config.interval, 1000);
    EXPECT_EQ(config.filename, "c:\\ZynStatsLog");
    EXPECT_EQ(config.counters.size(), 66u);
}

TEST_F(StatsSettings, EverySettingRoundTripsUnderItsValueName)
{
    StatsConfig saved;
    // A negative x checks that the sign survives the 32-bit round trip.
    saved.x = -1200;
    saved.y = 30;
    saved.cx = 640;
    saved.cy = 480;
    saved.enablePerfmon = 1;
    saved.historyLength = 20;
    saved.interval = 250;
    saved.format = 1;
    saved.digits = 2;
    // Non-ASCII UTF-8 bytes check the conversion to UTF-16 and back.
    saved.filename = "d:\\logs\\r\xc3\xa9seau";
    for (int i = 0; i < 6; ++i) {
        saved.columnWidths[i] = 50 + i;
    }
    // Paths with parentheses, an asterisk and a bar must survive joining and splitting.
    saved.counters = {"\\Processor(0)\\% Processor Time", "\\Network Interface(*)\\Bytes Sent/sec|lo"};
    ASSERT_TRUE(SaveStatsConfig(saved));

    StatsConfig loaded;
    ASSERT_TRUE(LoadStatsConfig(&loaded));
    EXPECT_EQ(loaded.x, -1200);
    EXPECT_EQ(loaded.y, 30);
    EXPECT_EQ(loaded.cx, 640);
    EXPECT_EQ(loaded.cy, 480);
    EXPECT_EQ(loaded.enablePerfmon, 1u);
    EXPECT_EQ(loaded.historyLength, 20);
    EXPECT_EQ(loaded.interval, 250);
    EXPECT_EQ(loaded.format, 1);
    EXPECT_EQ(loaded.digits, 2);
    EXPECT_EQ(loaded.filename, saved.filename);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(loaded.columnWidths[i], 50 + i);
    }
    EXPECT_EQ(loaded.counters, saved.counters);

    const std::string registry = Registry();
    // These are the expected encodings: 250 is 0xfa, 20 is 0x14, col5 holds 50 + 5 = 55 = 0x37,
    // and -1200 wraps to 0xfffffb50.
    for (const char* text : {"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantrel Software\\ZYN\\ZynStats]",
                             "\"interval\"=dword:000000fa", "\"enablePerfmon\"=dword:00000001",
                             "\"historyLength\"=dword:00000014", "\"col5\"=dword:00000037",
                             "\"x\"=dword:fffffb50", "\"counters\"=\""}) {
        EXPECT_NE(registry.find(text), std::string::npos) << text << "\n" << registry;
    }
}

TEST_F(StatsSettings, ValuesThatAreMissingOrOfAnotherTypeKeepTheirDefaults)
{
    const DWORD interval = 2000;
    SetValue(u"interval", REG_DWORD, &interval, sizeof(interval));
    SetText(u"historyLength", u"12");                 // a text where a number belongs
    SetText(u"counters", u"\\Memory\\Pages/sec;\\System\\Threads;tail");  // text after the last ";"

    StatsConfig config;
    ASSERT_TRUE(LoadStatsConfig(&config));
    EXPECT_EQ(config.interval, 2000);
    // The text value was skipped, so historyLength keeps its default of 500; cx was never written
    // and keeps 400.
    EXPECT_EQ(config.historyLength, 500);
    EXPECT_EQ(config.cx, 400);
    // Only paths followed by ";" are kept, so the trailing text is dropped.
    EXPECT_EQ(config.counters, (std::vector<std::string>{"\\Memory\\Pages/sec", "\\System\\Threads"}));
}

TEST_F(StatsSettings, AnEmptyCounterTextIsAnEmptyList)
{
    // A stored empty text, unlike a missing value, replaces the default list.
    SetText(u"counters", u"");
    StatsConfig config;
    ASSERT_TRUE(LoadStatsConfig(&config));
    EXPECT_TRUE(config.counters.empty());
}

TEST_F(StatsSettings, ScheduleDefaultsAndRoundTrip)
{
    // A fixed time keeps the expected values independent of the clock.
    const std::time_t now = 1800000000;
    tLogSchedule schedule = LoadLogSchedule(now);
    EXPECT_EQ(schedule.intervalMs, 15000u);
    EXPECT_EQ(schedule.intervalUnits, 1u);
    // The defaults are checked by converting back: the start is now and the end one minute before.
    EXPECT_EQ(LocalFromScheduleTime(schedule.start), now);
    EXPECT_EQ(LocalFromScheduleTime(schedule.end), now - 60);
    // Without the product key the directory falls back to the drive root.
    EXPECT_EQ(schedule.directory, "c:\\");

    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vantrel Software\\ZYN", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const std::u16string home = u"c:\\Program Files\\ZYN\\";
    RegSetValueExW(key, u"AppHome", 0, REG_SZ, reinterpret_cast<const BYTE*>(home.c_str()),
                   static_cast<DWORD>((home.size() + 1) * 2));
    RegCloseKey(key);
    // The home already ends in a backslash, so the subfolder is appended directly.
    EXPECT_EQ(LoadLogSchedule(now).directory, "c:\\Program Files\\ZYN\\Data\\ZynStats");

    schedule.intervalMs = 90000;
    schedule.intervalUnits = 2;
    schedule.start = ScheduleTimeFromLocal(now + 3600);
    schedule.end = ScheduleTimeFromLocal(now + 7200);
    schedule.directory = "d:\\zynlogs";
    ASSERT_TRUE(SaveLogSchedule(schedule));
    const tLogSchedule loaded = LoadLogSchedule(now);
    EXPECT_EQ(loaded.intervalMs, 90000u);
    EXPECT_EQ(loaded.intervalUnits, 2u);
    EXPECT_EQ(LocalFromScheduleTime(loaded.start), now + 3600);
    EXPECT_EQ(LocalFromScheduleTime(loaded.end), now + 7200);
    EXPECT_EQ(loaded.directory, "d:\\zynlogs");
    // REG_BINARY values appear in the registry file as hex.
    EXPECT_NE(Registry().find("\"ScheduledStartTime\"=hex:"), std::string::npos) << Registry();
}

TEST_F(StatsSettings, ScheduleTimesOfTheWrongSizeAreIgnored)
{
    const BYTE shortTime[8] = {0xe8, 0x07, 1, 0, 0, 0, 1, 0};
    // An 8-byte time is not 16 bytes, so the start keeps its default of now.
    SetValue(u"ScheduledStartTime", REG_BINARY, shortTime, sizeof(shortTime));
    const std::time_t now = 1800000000;
    EXPECT_EQ(LocalFromScheduleTime(LoadLogSchedule(now).start), now);
    tScheduleTime bad;
    // Month 13 is outside 1..12, so the conversion gives -1.
    bad.month = 13;
    EXPECT_EQ(LocalFromScheduleTime(bad), -1);
}

}  // namespace
