// The client-library source over a fake control device, the registry environment and the
// drive path mapper, in a temporary machine root.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "control/zyncontrol.h"
#include "fakedriver.h"
#include "ifcinternal.h"
#include "source/zynifcsource.h"
#include "um/winreg.h"
#include "zyn/root.h"

namespace {

// Copies a record's raw bytes so the fake driver answers with the exact layout the client library
// reads.
template <class Record>
std::vector<std::uint8_t> Bytes(const Record& record)
{
    const auto* p = reinterpret_cast<const std::uint8_t*>(&record);
    return std::vector<std::uint8_t>(p, p + sizeof(record));
}

// Each test runs in its own temporary root; the fake driver is stopped in TearDown before the root
// is removed.
class ZynIfcSource : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/zyn-statssource-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        zyn::SetRootPath(root_);
        ASSERT_EQ(zyn::EnsureRoot(), "");
    }
    void TearDown() override
    {
        driver_.Stop();
        zyn::SetRootPath("");
        std::filesystem::remove_all(root_);
    }
    void SetString(const std::u16string& key, const char16_t* name, const std::string& value)
    {
        HKEY handle = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &handle,
                                  nullptr),
                  ERROR_SUCCESS);
        // Each byte is widened to one char16_t, which suits only ASCII values such as the paths
        // here.
        std::u16string text(value.begin(), value.end());
        RegSetValueExW(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>(text.size() * 2 + 2));
        RegCloseKey(handle);
    }

    std::string root_;
    ifctest::FakeDriver driver_;
};

TEST_F(ZynIfcSource, ReadsBothRecordsAndOpensTheDriverForEachRead)
{
    StatisticsRecord statistics = {};
    statistics.StatsVersion = 22;
    statistics.CachedFiles = 3;
    ParametersRecord parameters = {};
    parameters.PhysicalMemoryMB = 8192;
    // The handler answers by control code; any other request gets a default answer.
    ASSERT_EQ(driver_.Start([&](const ifctest::Request& request) {
                  ifctest::Answer answer;
                  if (request.code == IOCTL_ZYN_GET_STATISTICS) {
                      answer.output = Bytes(statistics);
                  } else if (request.code == IOCTL_ZYN_GET_PARAMETERS) {
                      answer.output = Bytes(parameters);
                  }
                  return answer;
              }),
              "");

    tZynIfcSource source;
    StatisticsRecord readStatistics;
    // Filling with 0xff makes any byte the read did not overwrite show up in the comparison.
    std::memset(&readStatistics, 0xff, sizeof(readStatistics));
    ASSERT_TRUE(source.ReadStatistics(&readStatistics));
    EXPECT_EQ(std::memcmp(&readStatistics, &statistics, sizeof(statistics)), 0);
    ParametersRecord readParameters;
    ASSERT_TRUE(source.ReadParameters(&readParameters));
    EXPECT_EQ(readParameters.PhysicalMemoryMB, 8192u);

    // Two requests for two reads show that each read is one request, whose output length is
    // exactly its record's size.
    const std::vector<ifctest::Request> requests = driver_.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].outputLength, sizeof(StatisticsRecord));
    EXPECT_EQ(requests[1].outputLength, sizeof(ParametersRecord));
}

TEST_F(ZynIfcSource, NoDriverOrAFailedReadGivesAZeroedRecord)
{
    // No driver has been started, so opening fails and the record comes back zeroed.
    tZynIfcSource source;
    StatisticsRecord record;
    std::memset(&record, 0xff, sizeof(record));
    EXPECT_FALSE(source.ReadStatistics(&record));
    EXPECT_EQ(record.StatsVersion, 0u);

    ASSERT_EQ(driver_.Start([](const ifctest::Request&) {
                  ifctest::Answer answer;
                  // The driver now runs but refuses every request, and the records are still
                  // zeroed.
                  answer.status = ifctest::kStatusInvalidDeviceRequest;
                  return answer;
              }),
              "");
    std::memset(&record, 0xff, sizeof(record));
    EXPECT_FALSE(source.ReadStatistics(&record));
    EXPECT_EQ(record.ActiveTags, 0);
    ParametersRecord parameters;
    EXPECT_FALSE(source.ReadParameters(&parameters));
    EXPECT_EQ(parameters.PhysicalMemoryMB, 0u);
}

TEST_F(ZynIfcSource, RegistryDwordsAndEmptyVersions)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Control\\PriorityControl", 0, nullptr,
                              0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The value 38, stored as REG_DWORD, is read back as is.
    const DWORD value = 38;
    RegSetValueExW(key, u"Win32PrioritySeparation", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
    RegCloseKey(key);
    SetString(u"System\\CurrentControlSet\\Control\\PriorityControl", u"Text", "38");

    tMachineParameterEnvironment environment;
    EXPECT_EQ(environment.RegistryDword("System\\CurrentControlSet\\Control\\PriorityControl",
                                        "Win32PrioritySeparation"),
              38u);
    // A REG_SZ value gives 0, and so does a key that does not exist.
    EXPECT_EQ(environment.RegistryDword("System\\CurrentControlSet\\Control\\PriorityControl", "Text"), 0u);
    EXPECT_EQ(environment.RegistryDword("System\\CurrentControlSet\\Control\\FileSystem", "NtfsDisable8dot3NameCreation"),
              0u);
    std::string version = "x", comments = "y";
    // FileVersion clears both texts even when they start non-empty.
    environment.FileVersion("zyncache.sys", &version, &comments);
    EXPECT_EQ(version, "");
    EXPECT_EQ(comments, "");
}

TEST_F(ZynIfcSource, DrivePathsMapThroughTheVolumeTable)
{
    // The volume table maps drive D to a folder in the root.
    SetString(u"HARDWARE\\EmulatedMachine\\Volumes\\D", u"Directory", root_ + "/logs");
    const tPathMapper mapper = MakeDrivePathMapper();
    // Drive letters match in either case, backslashes become slashes, and a path without a drive
    // passes through unchanged.
    EXPECT_EQ(mapper("d:\\x\\run_000000.csv"), root_ + "/logs/x/run_000000.csv");
    EXPECT_EQ(mapper("D:\\ZynStatsLog_000001.csv"), root_ + "/logs/ZynStatsLog_000001.csv");
    EXPECT_EQ(mapper("/tmp/plain_000000.csv"), "/tmp/plain_000000.csv");
}

}  // namespace
