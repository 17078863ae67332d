// Registry parameters: defaults of an empty key on machines of several sizes, each check and its
// event, the fatal cases, and CacheIsRunning.
#include <utility>

#include "frame/events.h"
#include "frame_fixture.h"

namespace {

using Field = ULONG ParametersRecord::*;

// One registry scenario. The label names the case in failure traces. Events is compared whole and
// in order, so an extra or reordered event fails the case. Fields holds member pointers, so one
// table can check any ULONG field of the record.
struct ParameterCase {
    const char* label;
    ULONG machineMB;
    std::vector<std::pair<std::string, ULONG>> values;    // REG_DWORDs written first
    std::vector<std::pair<std::string, std::string>> strings;  // REG_SZs (wrong type)
    std::vector<ExpectedEvent> events;                    // the whole event log afterwards
    std::vector<std::pair<Field, ULONG>> fields;          // fields checked afterwards
};

// The event every key without a valid MaxFreeChunks reports (default 128 outside 17..116).
const ExpectedEvent kMaxFreeDefault = {ZYN_MSG_COERCED_DEFAULT, {"MaxFreeChunks", "128", "17", "116", "21"}};

class ParametersTest : public FrameFixture {
protected:
    // Writes the case's values, reads the parameters and answers the raised status.
    NTSTATUS Run(const ParameterCase& c)
    {
        // The machine size is set before the values are written, because the BlocksPerChunk
        // scaling and the cache ceiling in the cases below depend on it.
        SetMachineMB(c.machineMB);
        for (const auto& [name, value] : c.values) {
            SetDword(name, value);
        }
        // Written as REG_SZ, so the reader sees the wrong type; the cases expect such values to
        // count as absent.
        for (const auto& [name, text] : c.strings) {
            SetString(name, text);
        }
        // A status raised inside ReadRegistryParameters comes back here instead of unwinding the
        // test. The cases expect STATUS_SUCCESS when nothing is raised.
        return KeCatchRaisedStatus([] { ReadRegistryParameters(); });
    }

    // For cases that must succeed: the status, then the whole event log, then each listed field.
    void Check(const ParameterCase& c)
    {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(Run(c), STATUS_SUCCESS);
        EXPECT_EQ(Events(), c.events);
        for (const auto& [field, expected] : c.fields) {
            // A member pointer has no printable name, so the failure message gives the field's
            // byte offset in the record.
            EXPECT_EQ(ZynParameters.*field, expected) << "field at offset "
                                                       << (reinterpret_cast<const char*>(&(ZynParameters.*field)) -
                                                           reinterpret_cast<const char*>(&ZynParameters));
        }
    }
};

// The fields an empty key gives on every machine size.
std::vector<std::pair<Field, ULONG>> EmptyKeyFields(ULONG blocksPerChunk, ULONG cacheMB, ULONG chunks, ULONG hashSize,
                                                    ULONG installedMB)
{
    // The fixed values are the same on every machine. MaxFreeChunks is 21 because the read value
    // 128 is always coerced (kMaxFreeDefault). MaxCacheSizePages is cacheMB x 256 pages per MB.
    return {
        {&ParametersRecord::ParametersVersion, 15},
        {&ParametersRecord::BlocksPerChunk, blocksPerChunk},
        {&ParametersRecord::EnableEventLogging, 1},
        {&ParametersRecord::EnforceExactMatch, 1},
        {&ParametersRecord::MinFreeChunks, 16},
        {&ParametersRecord::MaxFreeChunks, 21},
        {&ParametersRecord::MaxHashSize, 524288},
        {&ParametersRecord::PageTrimGoal, 128},
        {&ParametersRecord::PolicyKord, 242},
        {&ParametersRecord::TrackedFileDatabaseSizeKB, 512},
        {&ParametersRecord::DMThreadInterval, 2000},
        {&ParametersRecord::FlushThreadInterval, 200},
        {&ParametersRecord::FlushMonitorInterval, 250},
        {&ParametersRecord::FlushLookAhead, 10000},
        {&ParametersRecord::MaxPAEMemMB, 8192},
        {&ParametersRecord::FastCodec, 0},
        {&ParametersRecord::IgnoreFlush, 1},
        {&ParametersRecord::PolicyDynamic, 4},
        {&ParametersRecord::PolicyPagefile, 4},
        {&ParametersRecord::PolicyUntracked, 4},
        {&ParametersRecord::PolicyGlobal, 241},
        {&ParametersRecord::PolicyNoIntermediateBufferingFlag, 241},
        {&ParametersRecord::PolicyWritethroughFlag, 242},
        {&ParametersRecord::EstimatedCompressionRatio, 2},
        {&ParametersRecord::PhysicalMemoryMB, installedMB},
        {&ParametersRecord::MaxCacheSizePages, cacheMB * 256},
        {&ParametersRecord::MaxNumChunks, chunks},
        {&ParametersRecord::HashSize, hashSize},
    };
}

// HashSize in these cases is a quarter of the cache pages: 3276 x 256 = 838656 pages, / 4 =
// 209664. MaxNumChunks is 3276 / 4 = 819 chunks, kept as 816, a multiple of eight.
TEST_F(ParametersTest, EmptyKeyOn4096MB)
{
    // Ceiling 3276 MB (80 %), 4 MB chunks: 838656 pages / 8192 = 102 chunks of 8 pages.
    Check({"4096", 4096, {}, {}, {kMaxFreeDefault}, EmptyKeyFields(8192, 3276, 816, 209664, 4096)});
}

// 80 % of 8192 is 6553 MB once truncated. 6553 / 32 = 204 chunks, kept as 200. HashSize is 6553 x
// 256 / 4 = 419392.
TEST_F(ParametersTest, EmptyKeyOn8192MBReportsOnlyTheMaxFreeChunksDefault)
{
    // Above 4096 MB the chunks are eight times larger: 65536 blocks, 32 MB.
    Check({"8192", 8192, {}, {}, {kMaxFreeDefault}, EmptyKeyFields(65536, 6553, 200, 419392, 8192)});
}

// 80 % would be 13107 MB, yet the ceiling comes out at 8192 MB: 8192 / 32 = 256 chunks.
TEST_F(ParametersTest, EmptyKeyOn16384MB)
{
    // The ceiling is 8192 MB; HashSize 262144 x 2 meets MaxHashSize exactly.
    Check({"16384", 16384, {}, {}, {kMaxFreeDefault}, EmptyKeyFields(65536, 8192, 256, 524288, 16384)});
}

// 80 % of 2016 is 1612 MB. 1612 / 4 = 403 chunks, kept as 400. This size passes the memory check.
TEST_F(ParametersTest, EmptyKeyOn2016MBStarts)
{
    Check({"2016", 2016, {}, {}, {kMaxFreeDefault}, EmptyKeyFields(8192, 1612, 400, 103168, 2016)});
}

// The read raises STATUS_INSUFFICIENT_RESOURCES. The MaxFreeChunks event comes before the
// insufficient-RAM event, so that check runs before the memory check.
TEST_F(ParametersTest, TooLittleMemoryStopsStartUp)
{
    ParameterCase c = {"2000", 2000, {}, {}, {}, {}};
    EXPECT_EQ(Run(c), STATUS_INSUFFICIENT_RESOURCES);
    const std::vector<ExpectedEvent> expected = {kMaxFreeDefault, {ZYN_MSG_INSUFFICIENT_RAM, {"2000", "2048"}}};
    EXPECT_EQ(Events(), expected);
}

// Most cases write MaxFreeChunks 21 so its default event stays out of the log. Its range follows
// MinFreeChunks: 16 gives 17..116 and default 21, while 3 gives 4..103 and default 8.
// BlocksPerChunk is checked against 512..16384 before scaling, then scaled eight times on this
// 8192 MB machine. So 100 becomes 8192, then 65536. 16384 passes unreported and becomes 131072 (64
// MB), giving 6553 / 64 = 102 chunks, kept as 96.
TEST_F(ParametersTest, EachCoercionIsReportedAndReplaced)
{
    // Policies 0, 3, 5, 6 and 7 lie inside the reported 0..255 and are still replaced, so the
    // range is not the whole check. The replacement is 4, even for the two flags whose empty-key
    // values are 241 and 242. Events follow the reader's order, not the write order, for policies
    // and intervals alike. TrackedFileDatabaseSizeKB 0 and any IgnoreFlush are replaced without an
    // event.
    const ParameterCase cases[] = {
        {"BlocksPerChunk too small", 8192, {{"MaxFreeChunks", 21}, {"BlocksPerChunk", 100}}, {},
         {{ZYN_MSG_COERCED_DEFAULT, {"BlocksPerChunk", "100", "512", "16384", "8192"}}},
         {{&ParametersRecord::BlocksPerChunk, 65536}}},
        {"BlocksPerChunk 16384 scaled past its range", 8192, {{"MaxFreeChunks", 21}, {"BlocksPerChunk", 16384}}, {},
         {},
         {{&ParametersRecord::BlocksPerChunk, 131072}, {&ParametersRecord::MaxNumChunks, 96}}},
        {"MinFreeChunks too small", 8192, {{"MaxFreeChunks", 21}, {"MinFreeChunks", 2}}, {},
         {{ZYN_MSG_COERCED_DEFAULT, {"MinFreeChunks", "2", "3", "100", "16"}}},
         {{&ParametersRecord::MinFreeChunks, 16}, {&ParametersRecord::MaxFreeChunks, 21}}},
        {"MaxFreeChunks 128 with MinFreeChunks 3", 8192, {{"MinFreeChunks", 3}}, {},
         {{ZYN_MSG_COERCED_DEFAULT, {"MaxFreeChunks", "128", "4", "103", "8"}}},
         {{&ParametersRecord::MaxFreeChunks, 8}}},
        {"PolicyGlobal 3 becomes pass-through", 8192, {{"MaxFreeChunks", 21}, {"PolicyGlobal", 3}}, {},
         {{ZYN_MSG_COERCED_DEFAULT, {"PolicyGlobal", "3", "0", "255", "4"}}},
         {{&ParametersRecord::PolicyGlobal, 4}}},
        {"PolicyKord 0x1F2 is not below 256", 8192, {{"MaxFreeChunks", 21}, {"PolicyKord", 0x1F2}}, {},
         {{ZYN_MSG_COERCED_DEFAULT, {"PolicyKord", "498", "0", "255", "242"}}},
         {{&ParametersRecord::PolicyKord, 242}}},
        {"PolicyKord 3 becomes its default", 8192, {{"MaxFreeChunks", 21}, {"PolicyKord", 3}}, {},
         {{ZYN_MSG_COERCED_DEFAULT, {"PolicyKord", "3", "0", "255", "242"}}},
         {{&ParametersRecord::PolicyKord, 242}}},
        {"valid policies stay", 8192,
         {{"MaxFreeChunks", 21}, {"PolicyKord", 0xF4}, {"PolicyDynamic", 0x09}, {"PolicyPagefile", 0x02}}, {}, {},
         {{&ParametersRecord::PolicyKord, 0xF4},
          {&ParametersRecord::PolicyDynamic, 0x09},
          {&ParametersRecord::PolicyPagefile, 0x02}}},
        {"policies are checked in their order", 8192,
         {{"MaxFreeChunks", 21},
          {"PolicyGlobal", 0},
          {"PolicyNoIntermediateBufferingFlag", 300},
          {"PolicyPagefile", 7},
          {"PolicyWritethroughFlag", 0x13},
          {"PolicyUntracked", 5},
          {"PolicyDynamic", 6}},
         {},
         {{ZYN_MSG_COERCED_DEFAULT, {"PolicyPagefile", "7", "0", "255", "4"}},
          {ZYN_MSG_COERCED_DEFAULT, {"PolicyDynamic", "6", "0", "255", "4"}},
          {ZYN_MSG_COERCED_DEFAULT, {"PolicyUntracked", "5", "0", "255", "4"}},
          {ZYN_MSG_COERCED_DEFAULT, {"PolicyNoIntermediateBufferingFlag", "300", "0", "255", "4"}},
          {ZYN_MSG_COERCED_DEFAULT, {"PolicyWritethroughFlag", "19", "0", "255", "4"}},
          {ZYN_MSG_COERCED_DEFAULT, {"PolicyGlobal", "0", "0", "255", "4"}}},
         {{&ParametersRecord::PolicyWritethroughFlag, 4}, {&ParametersRecord::PolicyNoIntermediateBufferingFlag, 4}}},
        {"TrackedFileDatabaseSizeKB 0 silently", 8192, {{"MaxFreeChunks", 21}, {"TrackedFileDatabaseSizeKB", 0}}, {},
         {}, {{&ParametersRecord::TrackedFileDatabaseSizeKB, 512}}},
        {"IgnoreFlush is always 1", 8192, {{"MaxFreeChunks", 21}, {"IgnoreFlush", 0}}, {}, {},
         {{&ParametersRecord::IgnoreFlush, 1}}},
        {"intervals and ratio in their order", 8192,
         {{"MaxFreeChunks", 21},
          {"EstimatedCompressionRatio", 9},
          {"FlushLookAhead", 700000},
          {"FlushMonitorInterval", 100},
          {"FlushThreadInterval", 6000},
          {"DMThreadInterval", 999},
          {"PageTrimGoal", 300}},
         {},
         {{ZYN_MSG_COERCED_DEFAULT, {"PageTrimGoal", "300", "128", "256", "128"}},
          {ZYN_MSG_COERCED_DEFAULT, {"DMThreadInterval", "999", "1000", "120000", "2000"}},
          {ZYN_MSG_COERCED_DEFAULT, {"FlushThreadInterval", "6000", "200", "5000", "200"}},
          {ZYN_MSG_COERCED_DEFAULT, {"FlushMonitorInterval", "100", "200", "5000", "250"}},
          {ZYN_MSG_COERCED_DEFAULT, {"FlushLookAhead", "700000", "10000", "600000", "10000"}},
          {ZYN_MSG_COERCED_DEFAULT, {"EstimatedCompressionRatio", "9", "2", "8", "2"}}},
         {{&ParametersRecord::PageTrimGoal, 128},
          {&ParametersRecord::DMThreadInterval, 2000},
          {&ParametersRecord::FlushThreadInterval, 200},
          {&ParametersRecord::FlushMonitorInterval, 250},
          {&ParametersRecord::FlushLookAhead, 10000},
          {&ParametersRecord::EstimatedCompressionRatio, 2}}},
        {"HashSize is capped at MaxHashSize", 8192, {{"MaxFreeChunks", 21}, {"MaxHashSize", 1000}}, {}, {},
         {{&ParametersRecord::HashSize, 1000}}},
        {"a huge value is reported unsigned", 8192, {{"MaxFreeChunks", 21}, {"PolicyGlobal", 0xFFFFFFFF}}, {},
         {{ZYN_MSG_COERCED_DEFAULT, {"PolicyGlobal", "4294967295", "0", "255", "4"}}}, {}},
    };
    // TearDown then SetUp between cases, so each case starts from what SetUp gives, not from the
    // previous case's values and events.
    for (const ParameterCase& c : cases) {
        TearDown();
        SetUp();
        Check(c);
    }
}

// MaxCacheSizeMB is bounded below by one chunk (4 MB here, 32 MB on 16384) and above by the
// ceiling. Fewer than eight chunks keep their exact count: 20 / 4 = 5. A MaxCacheSizeMB with no
// matching InstalledMemoryMB reports three values: the stored size (0 when absent), the machine
// size and the cache size. A matching InstalledMemoryMB reports nothing.
TEST_F(ParametersTest, CacheSizeChecks)
{
    // In the last case the REG_SZ values are ignored. The 6553 MB ceiling and the scaled default
    // BlocksPerChunk apply with no event.
    const ParameterCase cases[] = {
        {"MaxCacheSizeMB 0 with 4 MB chunks", 4096, {{"MaxFreeChunks", 21}, {"MaxCacheSizeMB", 0}}, {},
         {{ZYN_MSG_COERCED_MINIMUM, {"MaxCacheSizeMB", "0", "4", "3276", "4"}}},
         {{&ParametersRecord::MaxCacheSizePages, 1024}, {&ParametersRecord::MaxNumChunks, 1}}},
        {"a cache of fewer than eight chunks keeps them", 4096, {{"MaxFreeChunks", 21}, {"MaxCacheSizeMB", 20}}, {},
         {{ZYN_MSG_MEMORY_CHANGED, {"0", "4096", "20"}}},
         {{&ParametersRecord::MaxCacheSizePages, 5120}, {&ParametersRecord::MaxNumChunks, 5}}},
        {"MaxCacheSizeMB above the ceiling", 16384, {{"MaxFreeChunks", 21}, {"MaxCacheSizeMB", 9000}}, {},
         {{ZYN_MSG_COERCED_MAXIMUM, {"MaxCacheSizeMB", "9000", "32", "8192", "8192"}}},
         {{&ParametersRecord::MaxCacheSizePages, 8192 * 256}}},
        {"MaxCacheSizeMB set, InstalledMemoryMB absent", 8192, {{"MaxFreeChunks", 21}, {"MaxCacheSizeMB", 1024}}, {},
         {{ZYN_MSG_MEMORY_CHANGED, {"0", "8192", "1024"}}},
         {{&ParametersRecord::MaxCacheSizePages, 262144}, {&ParametersRecord::MaxNumChunks, 32}}},
        {"MaxCacheSizeMB set, InstalledMemoryMB differs", 8192,
         {{"MaxFreeChunks", 21}, {"MaxCacheSizeMB", 1024}, {"InstalledMemoryMB", 4096}}, {},
         {{ZYN_MSG_MEMORY_CHANGED, {"4096", "8192", "1024"}}}, {}},
        {"MaxCacheSizeMB set, InstalledMemoryMB matches", 8192,
         {{"MaxFreeChunks", 21}, {"MaxCacheSizeMB", 1024}, {"InstalledMemoryMB", 8192}}, {}, {},
         {{&ParametersRecord::MaxCacheSizePages, 262144}}},
        {"InstalledMemoryMB 0 stored counts as present", 8192,
         {{"MaxFreeChunks", 21}, {"MaxCacheSizeMB", 1024}, {"InstalledMemoryMB", 0}}, {},
         {{ZYN_MSG_MEMORY_CHANGED, {"0", "8192", "1024"}}}, {}},
        {"wrong-typed values count as absent", 8192, {{"MaxFreeChunks", 21}},
         {{"MaxCacheSizeMB", "1024"}, {"BlocksPerChunk", "100"}}, {},
         {{&ParametersRecord::MaxCacheSizePages, 6553 * 256}, {&ParametersRecord::BlocksPerChunk, 65536}}},
    };
    for (const ParameterCase& c : cases) {
        TearDown();
        SetUp();
        Check(c);
    }
}

// With EnableEventLogging 0 the coercions still happen (PolicyGlobal 3 to 4, BlocksPerChunk 1 to
// 65536). Not even the MaxFreeChunks default, which is not written here, leaves an event.
TEST_F(ParametersTest, DisabledLoggingReportsNothing)
{
    Check({"logging off", 8192, {{"EnableEventLogging", 0}, {"PolicyGlobal", 3}, {"BlocksPerChunk", 1}}, {}, {},
           {{&ParametersRecord::EnableEventLogging, 0},
            {&ParametersRecord::PolicyGlobal, 4},
            {&ParametersRecord::BlocksPerChunk, 65536}}});
}

// An empty key reads as 0, and each successful write is seen by the next read.
TEST_F(ParametersTest, CacheIsRunningRoundTrips)
{
    EXPECT_EQ(ReadCacheIsRunning(), 0u);
    EXPECT_EQ(WriteCacheIsRunning(1), STATUS_SUCCESS);
    EXPECT_EQ(ReadCacheIsRunning(), 1u);
    EXPECT_EQ(WriteCacheIsRunning(0), STATUS_SUCCESS);
    EXPECT_EQ(ReadCacheIsRunning(), 0u);
}

TEST_F(ParametersTest, OsVersionComesFromTheMachine)
{
    ZynMachineConfig config = ZynMachine();
    config.OsMajorVersion = 5;
    config.OsMinorVersion = 2;
    config.OsBuildNumber = 3790;
    config.OsIsServer = TRUE;
    config.OsCheckedBuild = FALSE;
    // RecordOsVersion copies the configured version into ZynParameters, with BOOLEAN TRUE and
    // FALSE landing as 1 and 0.
    ZynMachineConfigure(config);
    RecordOsVersion();
    EXPECT_EQ(ZynParameters.OsMajorVersion, 5u);
    EXPECT_EQ(ZynParameters.OsMinorVersion, 2u);
    EXPECT_EQ(ZynParameters.OsBuildNumber, 3790u);
    EXPECT_EQ(ZynParameters.OsIsServer, 1u);
    EXPECT_EQ(ZynParameters.OsCheckedBuild, 0u);

    // Flipping both flags and recording again shows each call overwrites the fields instead of
    // keeping earlier values.
    config.OsIsServer = FALSE;
    config.OsCheckedBuild = TRUE;
    ZynMachineConfigure(config);
    RecordOsVersion();
    EXPECT_EQ(ZynParameters.OsIsServer, 0u);
    EXPECT_EQ(ZynParameters.OsCheckedBuild, 1u);
}

}  // namespace
