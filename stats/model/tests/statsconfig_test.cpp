// Settings defaults and the stored form of the counter list.
#include "model/statsconfig.h"

#include <gtest/gtest.h>

namespace {

// Format 2 is engineering notation and digits 3 is its precision. The counter list has 66 paths,
// checked at the ends and at two positions in between.
TEST(StatsConfig, Defaults)
{
    const StatsConfig config;
    EXPECT_EQ(config.historyLength, 500);
    EXPECT_EQ(config.interval, 1000);
    EXPECT_EQ(config.format, 2);
    EXPECT_EQ(config.digits, 3);
    EXPECT_EQ(config.filename, "c:\\ZynStatsLog");
    EXPECT_TRUE(std::isnan(config.graphLimits[3]));
    ASSERT_EQ(config.counters.size(), 66u);
    EXPECT_EQ(config.counters.front(), "\\Processor(_Total)\\% Processor Time");
    EXPECT_EQ(config.counters[32], "\\LogicalDisk(_Total)\\Avg. Disk Bytes/Read");
    EXPECT_EQ(config.counters[45], "\\Network Interface(*)\\Bytes Received/sec|MS TCP Loopback");
    EXPECT_EQ(config.counters.back(), "\\PhysicalDisk(*)\\Current Disk Queue Length|_Total");
}

TEST(StatsConfig, CounterTextRoundTripsAndDropsTheUnterminatedTail)
{
    // Join ends every path with ';', so splitting the joined text returns the list unchanged.
    const std::vector<std::string> paths = DefaultCounterPaths();
    EXPECT_EQ(SplitCounterPaths(JoinCounterPaths(paths)), paths);
    EXPECT_EQ(JoinCounterPaths({"\\A\\b", "\\C\\d"}), "\\A\\b;\\C\\d;");
    // Split keeps the empty path between ";;" but drops the final "\\C\\d", which has no ';' after
    // it; an empty text gives no paths.
    EXPECT_EQ(SplitCounterPaths("\\A\\b;;\\C\\d"), (std::vector<std::string>{"\\A\\b", ""}));
    EXPECT_TRUE(SplitCounterPaths("").empty());
}

}  // namespace
