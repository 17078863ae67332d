// Writing CSV logs: names, the numbered file probe, the parameters file.
#include "model/csvlog.h"

#include <gtest/gtest.h>

#include <cstring>

#include <sys/stat.h>

#include "model/parameterslist.h"
#include "tempdir.h"

namespace {

TEST(LogNames, NumberedNamesAndParametersFile)
{
    // Numbers pad to six digits with zeros, while longer ones are written in full; the parameters
    // name replaces the .csv extension with _parameters.txt.
    EXPECT_EQ(LogFileNameFor("c:\\ZynStatsLog", 0), "c:\\ZynStatsLog_000000.csv");
    EXPECT_EQ(LogFileNameFor("c:\\ZynStatsLog", 1234567), "c:\\ZynStatsLog_1234567.csv");
    EXPECT_EQ(ParametersFileNameFor("d:\\x\\run_000000.csv"), "d:\\x\\run_000000_parameters.txt");
}

struct ChosenCase {
    const char* chosen;
    const char* base;
};

class ChosenName : public testing::TestWithParam<ChosenCase> {};

TEST_P(ChosenName, DropsTheExtension)
{
    EXPECT_EQ(LogBaseFromChosenName(GetParam().chosen), GetParam().base);
}

// Only an extension in the last path component is dropped, whatever it is and under either
// separator: a dot in a directory name stays, and a.b.csv loses only .csv.
INSTANTIATE_TEST_SUITE_P(Table, ChosenName,
                         testing::Values(ChosenCase{"d:\\x\\run.csv", "d:\\x\\run"},
                                         ChosenCase{"d:\\x\\run", "d:\\x\\run"},
                                         ChosenCase{"d:\\x.y\\run", "d:\\x.y\\run"},
                                         ChosenCase{"/tmp/run.gz", "/tmp/run"},
                                         ChosenCase{"/tmp/a.b.csv", "/tmp/a.b"}));

TEST(LogProbe, TakesTheFirstNumberNotThere)
{
    TempDir dir;
    const std::string base = dir.File("ZynStatsLog");
    // With no file present the probe returns number 0; once 0, 1 and 3 exist it returns 2, the
    // first gap, not one past the highest.
    EXPECT_EQ(ProbeLogFileName(base, nullptr), base + "_000000.csv");
    dir.Write("ZynStatsLog_000000.csv", "x");
    dir.Write("ZynStatsLog_000001.csv", "x");
    dir.Write("ZynStatsLog_000003.csv", "x");
    EXPECT_EQ(ProbeLogFileName(base, nullptr), base + "_000002.csv");
}

TEST(LogProbe, UsesTheMappedPath)
{
    TempDir dir;
    dir.Write("ZynStatsLog_000000.csv", "x");
    // The mapper turns each probed name into a real path by dropping its first three characters
    // and placing the rest in the test directory, while the returned name stays unmapped.
    const tPathMapper mapper = [&](const std::string& path) {
        EXPECT_EQ(path.rfind("c:\\ZynStatsLog_", 0), 0u);
        return dir.File(path.substr(3));
    };
    EXPECT_EQ(ProbeLogFileName("c:\\ZynStatsLog", mapper), "c:\\ZynStatsLog_000001.csv");
}

// Names 0 to 2 are an unreadable file, a dangling symbolic link and a FIFO, each of which counts
// as taken, so the probe gives 3; it must neither create the link's target nor block on opening
// the FIFO.
TEST(LogProbe, NamesThatExistButCannotBeReadAreNotTaken)
{
    TempDir dir;
    dir.Write("log_000000.csv", "keep me");
    std::filesystem::permissions(dir.File("log_000000.csv"), std::filesystem::perms::none);
    std::filesystem::create_symlink(dir.File("elsewhere.csv"), dir.File("log_000001.csv"));
    // A pipe of that name neither blocks the probe nor is taken.
    ASSERT_EQ(::mkfifo(dir.File("log_000002.csv").c_str(), 0600), 0);
    EXPECT_EQ(ProbeLogFileName(dir.File("log"), nullptr), dir.File("log_000003.csv"));
    EXPECT_FALSE(dir.Exists("elsewhere.csv"));
}

// Each written piece, which holds the separating comma and opening quote before the text, is cut
// to 1023 characters, so the long name and value lose their closing quotes; header and row are
// joined by a bare line feed with none at the end.
TEST(LogWriter, PiecesLongerThanTheBufferAreCut)
{
    TempDir dir;
    std::vector<std::unique_ptr<iStatItem>> items;
    const std::string longName(1500, 'n');
    const std::string value(2000, 'v');
    items.push_back(std::make_unique<tStatItem>("a", MakeValue(static_cast<const char*>("1"))));
    items.push_back(std::make_unique<tStatItem>(longName, MakeValue(value.c_str())));
    tCsvLogWriter writer;
    ASSERT_TRUE(writer.Create(dir.File("cut.csv")));
    writer.WriteHeader(items, 2);
    writer.WriteRow(items, 2);
    EXPECT_TRUE(writer.Close());
    // Closing an already closed writer returns false.
    EXPECT_FALSE(writer.Close());
    const std::string expected = "\"a\"" + ("," + ("\"" + longName)).substr(0, 1023) +
                                 "\n\"1\"" + ("," + ("\"" + value)).substr(0, 1023);
    EXPECT_EQ(dir.Read("cut.csv"), expected);
}

TEST(LogWriter, UncreatableFileFails)
{
    TempDir dir;
    tCsvLogWriter writer;
    // Create fails when the directory does not exist, and the writer is left closed.
    EXPECT_FALSE(writer.Create(dir.File("missing/dir/log.csv")));
    EXPECT_FALSE(writer.IsOpen());
}

// The settings store and version data of a test machine.
class FakeEnvironment final : public iParameterEnvironment {
public:
    // Answers fixed numbers by value name; only LargeSystemCache also checks its key, and any
    // other name reads as 0.
    std::uint32_t RegistryDword(const std::string& key, const std::string& value) override
    {
        if (value == "LargeSystemCache") {
            EXPECT_EQ(key, "System\\CurrentControlSet\\Control\\Session Manager\\Memory Management");
            return 1;
        }
        if (value == "Size") {
            return 3;
        }
        if (value == "Win32PrioritySeparation") {
            return 38;
        }
        return 0;
    }
    void FileVersion(const std::string& file, std::string* version, std::string* comments) override
    {
        // Only the first driver file gets a version and comments; for the others the outputs stay
        // as passed, and the expected lines show just " - ".
        if (file == "zyncache.sys") {
            *version = "3.1.0.7";
            *comments = "checked";
        }
    }
};

TEST(ParametersFile, ExactBytes)
{
    ParametersRecord record = {};
    record.OsMajorVersion = 5;
    record.OsMinorVersion = 2;
    record.OsBuildNumber = 3790;
    record.OsIsServer = 1;
    record.PhysicalMemoryMB = 4096;
    record.DMThreadInterval = 250;
    record.PolicyNoIntermediateBufferingFlag = 0x20;
    record.PolicyKord = 0xF1;
    record.MaxCacheSizePages = 0x40000;  // 1 GB
    // 3 << 30 bytes is 3072 MB, and 0x40000 pages of 4096 bytes is 1024 MB, the values the
    // expected lines below hold.
    Counter64Set(&record.LowRangeBytes, 3ull << 30);
    Counter64Set(&record.HighRangeBytes, 0);

    FakeEnvironment environment;
    tParametersList list;
    list.Build(record, &environment);
    TempDir dir;
    ASSERT_TRUE(WriteParametersFile(dir.File("p.txt"), list.Entries()));
    const std::string text = dir.Read("p.txt");

    // rfind from position 0 only matches at the start, so this checks that the file begins with
    // the exact block; later lines are only searched for.
    EXPECT_EQ(text.rfind("Name\tValue\tHexValue\r\n"
                         "-- Registry Info --\t\t\r\n"
                         "LargeSystemCache\t1\t0x1\r\n"
                         "LanmanServer\\Parameters\\size\t3\t0x3\r\n"
                         "File & Print Settings...\tMaximize Throughput for File Sharing\t\r\n"
                         "NtfsDisableLastAccessUpdate\t0\t0x0\r\n"
                         "NtfsDisable8dot3NameCreation\t0\t0x0\r\n"
                         "Win32PrioritySeparation\t38\t0x26\r\n"
                         "Optimize for...\tApplications\t\r\n"
                         "-- System Info --\t\t\r\n"
                         "OS Version\t5.2 build 3790 Server Free\t\r\n"
                         "PhysicalMemoryMB\t4096\t0x1000\r\n"
                         "-- ZYN Registry Info --\t\t\r\n"
                         "DMThreadInterval\t250\t0xfa\r\n",
                         0),
              0u)
        << text;
    for (const char* line : {"\r\nPolicyNoIntBuffFlag\t32\t0x20\r\n",
                             "\r\nPolicyKordFile\t241\t0xf1\r\n",
                             "\r\nMaxCacheSizeMB\t1024\t0x400\r\n",
                             "\r\nMax Standard Cache RAM (MB)\t3072\t0xc00\r\n",
                             "\r\nMax PAE Cache RAM (MB)\t0\t0x0\r\n",
                             "\r\n-- File Versions --\t\t\r\nzyncache.sys\t3.1.0.7 - checked\t\r\n"
                             "zynfsf.sys\t - \t\r\nzyndf.sys\t - \t\r\nZynIfc.dll\t - \t\r\n"
                             "ZynStats.exe\t - \t\r\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
    // The list holds 49 entries, and the file ends with a CR LF.
    EXPECT_EQ(list.Entries().size(), 49u);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
}

struct FilePrintCase {
    std::uint32_t large, size;
    const char* text;
};

TEST(ParametersList, DerivedTexts)
{
    // LargeSystemCache counts only as zero or nonzero (7 behaves like 1); with it set, size 3
    // gives File Sharing while size 1 is unrecognized, and size 0 is unrecognized without it.
    const FilePrintCase cases[] = {
        {0, 1, "Minimize Memory Used"},
        {0, 2, "Balance"},
        {0, 3, "Maximize Throughput for Network Apps"},
        {7, 3, "Maximize Throughput for File Sharing"},
        {1, 1, "Unrecognized combo of largeCache & lanman parm size"},
        {0, 0, "Unrecognized combo of largeCache & lanman parm size"},
    };
    for (const FilePrintCase& c : cases) {
        EXPECT_EQ(FilePrintSettingsText(c.large, c.size), c.text) << c.large << "," << c.size;
    }
    EXPECT_EQ(OptimizeForText(38), "Applications");
    EXPECT_EQ(OptimizeForText(24), "Background Services");
    EXPECT_EQ(OptimizeForText(2), "Unknown priority separation.");
    ParametersRecord record = {};
    record.OsMajorVersion = 6;
    record.OsBuildNumber = 1;
    record.OsCheckedBuild = 1;
    // Minor 0 and build 1 with the checked flag and no server flag give "Pro Checked", against
    // "Server Free" for the ExactBytes record.
    EXPECT_EQ(OsVersionText(record), "6.0 build 1 Pro Checked");
}

}  // namespace
