// The live dataset: statistic lists, per-sample processing, time keeping, logs and the
// sampling thread.
#include "model/kzstatset.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>

#include "fakes.h"
#include "model/numberformat.h"
#include "tempdir.h"

namespace {

class LiveSet : public testing::Test {
protected:
    // The set keeps a pointer to config, so tests may change settings after construction and the
    // next sample sees them.
    LiveSet() { set.SetConfig(&config); }

    // Takes one sample at a tick count and processes it, as the handshake would.
    void Sample(std::uint32_t tickMs)
    {
        // The tick is read by CollectSample as this sample's time; elapsed seconds count from the
        // first sample's tick.
        clock.tick = tickMs;
        set.CollectSample();
        set.ProcessSample();
    }

    std::vector<std::string> Names() const
    {
        std::vector<std::string> names;
        for (int i = 0; i < set.GetCount(); ++i) {
            names.push_back(set.GetItem(i)->Name());
        }
        return names;
    }

    FakeSource source;
    FakeClock clock;
    StatsConfig config;
    // Declared last, so it is built after and destroyed before the source, clock and config it
    // points to.
    tKzStatSet set{&source, &clock};
};

TEST_F(LiveSet, BasicList)
{
    // The basic list has 11 items, with Elapsed Seconds at index 1 as the time item; with no
    // counter items DriverStatCount equals the whole count.
    set.BuildStatList(false);
    EXPECT_EQ(Names(), (std::vector<std::string>{
                           "Time", "Elapsed Seconds", "Physical Memory MB", "Cache Size",
                           "Open Cached Files", "Compression Ratio", "Read Hit %",
                           "Dirty Buffers %", "Cacheable IO %", "Cache Read Bytes",
                           "Cache Write Bytes"}));
    EXPECT_EQ(set.GetTimeItem(), set.GetItem(1));
    EXPECT_EQ(set.DriverStatCount(), 11);
}

TEST_F(LiveSet, AdvancedListReadsTheFieldOfEachName)
{
    set.BuildStatList(true);
    // The advanced list has 91 items; the eight compression counts by block number occupy indices
    // 58 to 65.
    ASSERT_EQ(set.GetCount(), 91);
    EXPECT_EQ(set.GetTimeItem(), set.GetItem(1));
    EXPECT_EQ(set.GetItem(58)->Name(), "Compressions[1 block]");
    EXPECT_EQ(set.GetItem(65)->Name(), "Compressions[8 block]");
    EXPECT_EQ(set.GetItem(90)->Name(), "ReadWriteIrpsNotTracked");
    EXPECT_EQ(set.FindItem("Dirty Buffers %"), nullptr);  // basic list only

    StatisticsRecord& r = source.statistics;
    r.StatsVersion = 22;
    r.TotalPagesAllocated = 7;
    r.CachedFiles = 3;
    // -1 in ActiveTags shows as 2^64 - 1, so signed fields are shown as unsigned 64-bit values;
    // Cache Size is 7 pages * 4096 = 28672, and Compression Ratio, a double, has no hex text and
    // is 0 with no active blocks.
    r.ActiveTags = -1;
    r.CompressionsByBlocks[0] = 11;
    r.CompressionsByBlocks[7] = 88;
    Counter64Set(&r.CommittedBytes, 0x123456789ull);
    r.ReadWriteIrpsNotTracked = 42;
    Sample(1000);

    const struct {
        const char* name;
        const char* plain;
        const char* hex;
    } expected[] = {
        {"Total Pages Allocated", "7", "0x7"},
        {"TotalPagesAllocated", "7", "0x7"},
        {"Cache Size", "28672", "0x7000"},
        {"Cached Files", "3", "0x3"},
        {"ActiveTags", "18446744073709551615", "0xffffffffffffffff"},
        {"Compressions[1 block]", "11", "0xb"},
        {"Compressions[8 block]", "88", "0x58"},
        {"CommittedBytes", "4886718345", "0x123456789"},
        {"ReadWriteIrpsNotTracked", "42", "0x2a"},
        {"Compression Ratio", "0.000", ""},
    };
    for (const auto& e : expected) {
        const iStatItem* item = set.FindItem(e.name);
        ASSERT_NE(item, nullptr) << e.name;
        EXPECT_EQ(item->ValueText(kFormatPlain, 0), e.plain) << e.name;
        EXPECT_EQ(item->HexText(), e.hex) << e.name;
    }
}

TEST_F(LiveSet, SamplesFeedItemsWithDerivativesPerSecond)
{
    source.parameters.PhysicalMemoryMB = 2048;
    // ReadParameters supplies the Physical Memory MB value shown in the list.
    set.ReadParameters();
    set.BuildStatList(false);
    StatisticsRecord& r = source.statistics;
    r.StatsVersion = 22;
    Counter64Set(&r.ReadHitBytes, 1000);
    Sample(5000);
    EXPECT_EQ(set.Data().Elapsed, 0.0);
    Counter64Set(&r.ReadHitBytes, 3000);
    // Two seconds pass (7000 - 5000 ms) while read bytes go from 1000 to 3000, so the derivative
    // is 2000 / 2 = 1000 per second and the mean of the two values is 2000, shown as 2.000k.
    Sample(7000);

    EXPECT_EQ(set.Data().Elapsed, 2.0);
    EXPECT_EQ(set.PreviousElapsed(), 2.0);
    EXPECT_EQ(set.FindItem("Physical Memory MB")->ValueText(kFormatPlain, 0), "2048");
    const iStatItem* reads = set.FindItem("Cache Read Bytes");
    EXPECT_EQ(reads->ValueText(kFormatPlain, 0), "3000");
    EXPECT_EQ(reads->Count(), 2);
    EXPECT_DOUBLE_EQ(reads->Derivative(), 1000.0);
    EXPECT_EQ(reads->MeanText(kFormatEngineering, 3), "2.000k");
    EXPECT_EQ(set.FindItem("Time")->ValueText(kFormatPlain, 0), "12/5/2026 3:04:05 PM");
    EXPECT_EQ(set.FindItem("Elapsed Seconds")->ValueText(kFormatPlain, 0), "2.000");
}

TEST_F(LiveSet, ReadHitRateUsesThePreviousRecord)
{
    set.BuildStatList(true);
    StatisticsRecord& r = source.statistics;
    r.StatsVersion = 22;
    Counter64Set(&r.ReadHitBytes, 100);
    Counter64Set(&r.ReadMissBytes, 100);
    Sample(1000);
    EXPECT_EQ(set.Data().Derived.ReadHitRatePercent, 0u);  // first sample
    Counter64Set(&r.ReadHitBytes, 130);
    Counter64Set(&r.ReadMissBytes, 110);
    // In the interval hits rose by 30 and misses by 10, so the rate is 30 * 100 / 40 = 75, while
    // the cumulative share is 130 * 100 / 240 = 54; repeating the sample changes no counter, so
    // the next interval has no reads.
    Sample(2000);
    EXPECT_EQ(set.Data().Derived.ReadHitRatePercent, 75u);
    EXPECT_EQ(set.Data().Derived.ReadHitPercent, 54u);
    Sample(2000);  // no time passed
    EXPECT_EQ(set.Data().Derived.ReadHitRatePercent, 0u);
}

TEST_F(LiveSet, TickCountWrapKeepsElapsedIncreasing)
{
    set.BuildStatList(false);
    Sample(0xFFFFF000u);           // 4096 ms before the wrap
    // The steps are unsigned tick differences: 0xFFFFFC00 - 0xFFFFF000 = 3072 ms, and across the
    // wrap 1000 - 0xFFFFF000 gives 4096 + 1000 = 5096 ms from the first sample.
    Sample(0xFFFFFC00u);           // 1 s later
    EXPECT_NEAR(set.Data().Elapsed, 3.072, 1e-9);
    Sample(1000);                  // wrapped: 4096 + 1000 ms after the first sample
    EXPECT_NEAR(set.Data().Elapsed, 5.096, 1e-9);
    const iStatItem* elapsed = set.GetTimeItem();
    // Elapsed Seconds grows exactly as fast as the elapsed time, so its derivative is 1 on both
    // sides of the wrap.
    EXPECT_NEAR(elapsed->Derivative(), 1.0, 1e-9);
    Sample(5000);
    EXPECT_NEAR(set.Data().Elapsed, 9.096, 1e-9);
}

TEST_F(LiveSet, VersionWarningOnceAndDatasetNames)
{
    set.BuildStatList(false);
    std::vector<std::string> warnings;
    set.SetWarningSink([&](const std::string& title, const std::string& text) {
        warnings.push_back(title + "|" + text);
    });

    source.present = false;
    // With the driver absent the set takes its name from text 2006 and Cache Size reads 0.
    Sample(0);
    EXPECT_EQ(set.GetName(), "Ruvuzivo Raro!");
    EXPECT_EQ(set.FindItem("Cache Size")->ValueText(kFormatPlain, 0), "0");

    source.present = true;
    source.statistics.StatsVersion = 21;
    // Version 21 differs from the 22 the other tests use without warning; two such samples still
    // give a single warning, passed to the sink as title and text.
    Sample(1000);
    Sample(2000);
    EXPECT_EQ(set.GetName(), "ZynLive!");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0],
              "Stats Version Warning|The stats structure version differs between the kernel "
              "driver and the  \nthis user application. The stats will still be displayed but "
              "some may be corrupt \nand others may be missing.");
    EXPECT_TRUE(set.VersionWarningShown());

    // An installed lookup answering number 2006 replaces the built-in English name for an absent
    // driver.
    set.SetTextLookup([](int id) { return id == 2006 ? std::string("no driver") : std::string(); });
    source.present = false;
    Sample(3000);
    EXPECT_EQ(set.GetName(), "no driver");
}

TEST_F(LiveSet, LongTimeTextIsCut)
{
    set.BuildStatList(false);
    clock.text = std::string(100, 't');
    Sample(0);
    // The time text is cut to 63 characters.
    EXPECT_EQ(set.FindItem("Time")->ValueText(kFormatPlain, 0), std::string(63, 't'));
}

TEST_F(LiveSet, HistoryLengthComesFromTheSettings)
{
    set.BuildStatList(false);
    // The history length is read at each sample: after five samples only the last two remain, and
    // a length of 0 empties the history, whose mean then shows as -.
    config.historyLength = 2;
    for (std::uint32_t t = 0; t < 5; ++t) {
        Sample(t * 1000);
    }
    EXPECT_EQ(set.GetTimeItem()->Count(), 2);
    config.historyLength = 0;
    Sample(6000);
    EXPECT_EQ(set.GetTimeItem()->Count(), 0);
    EXPECT_EQ(set.GetTimeItem()->MeanText(kFormatPlain, 0), "-");
}

// A counter query with two fixed counters per wildcard path and none for unknown ones.
class FakeQuery final : public iCounterQuery {
public:
    // Returns the counters a path expands to, each pointing at a slot that Collect updates; an
    // unknown path expands to nothing.
    std::vector<Counter> Add(const std::string& path) override
    {
        if (path == "\\LogicalDisk(*)\\Disk Reads/sec|_Total") {
            return {{"\\LogicalDisk(C:)\\Disk Reads/sec", &slots[0]},
                    {"\\LogicalDisk(D:)\\Disk Reads/sec", &slots[1]}};
        }
        if (path == "\\Processor(_Total)\\% Processor Time") {
            return {{path, &slots[2]}};
        }
        return {};
    }
    void Collect() override
    {
        // Each Collect adds 1 to every slot, so the processor slot reads 2 after the collection in
        // BuildStatList and the one in the sample.
        collections += 1;
        for (double& slot : slots) {
            slot += 1;
        }
    }
    void Clear() override { clears += 1; }

    double slots[3] = {};
    int collections = 0;
    int clears = 0;
};

TEST_F(LiveSet, CounterItemsFollowTheDriverStatistics)
{
    FakeQuery query;
    set.SetCounterQuery(&query);
    config.enablePerfmon = 1;
    config.counters = {"\\LogicalDisk(*)\\Disk Reads/sec|_Total", "\\No\\Such",
                       "\\Processor(_Total)\\% Processor Time"};
    // Counter items follow the 91 driver items; the unknown path is dropped, config.counters is
    // rewritten with the expanded names, and building the list collects once.
    set.BuildStatList(true);
    EXPECT_EQ(set.DriverStatCount(), 91);
    ASSERT_EQ(set.GetCount(), 94);
    EXPECT_EQ(set.GetItem(91)->Name(), "\\LogicalDisk(C:)\\Disk Reads/sec");
    EXPECT_EQ(set.GetItem(93)->Name(), "\\Processor(_Total)\\% Processor Time");
    EXPECT_EQ(config.counters,
              (std::vector<std::string>{"\\LogicalDisk(C:)\\Disk Reads/sec",
                                        "\\LogicalDisk(D:)\\Disk Reads/sec",
                                        "\\Processor(_Total)\\% Processor Time"}));
    EXPECT_EQ(query.collections, 1);

    Sample(0);
    EXPECT_EQ(query.collections, 2);
    EXPECT_EQ(set.GetItem(93)->ValueText(kFormatPlain, 0), "2.000");

    // Turning the setting off hides counter items from GetCount at once; DropCounterItems removes
    // them, after which samples no longer collect.
    config.enablePerfmon = 0;
    EXPECT_EQ(set.GetCount(), 91);
    set.DropCounterItems();
    Sample(1000);
    EXPECT_EQ(query.collections, 2);
    EXPECT_EQ(set.GetItem(91), nullptr);
}

// ----- Logs -------------------------------------------------------------------------------

class LiveLog : public LiveSet {
protected:
    // Values chosen for the expected rows: cache size 2 * 4096 = 8192, compression ratio 4 * 8 /
    // 12 = 2.667, read hit 300 * 100 / 400 = 75.
    LiveLog()
    {
        config.filename = dir.File("ZynStatsLog");
        set.BuildStatList(false);
        source.parameters.PhysicalMemoryMB = 1024;
        set.ReadParameters();
        StatisticsRecord& r = source.statistics;
        r.StatsVersion = 22;
        r.TotalPagesAllocated = 2;
        r.ActiveTags = 4;
        r.ActiveBlocks = 12;
        r.CachedFiles = 1;
        Counter64Set(&r.ReadHitBytes, 300);
        Counter64Set(&r.ReadMissBytes, 100);
    }

    TempDir dir;
};

const char kHeader[] =
    "\"Time\",\"Elapsed Seconds\",\"Physical Memory MB\",\"Cache Size\",\"Open Cached Files\","
    "\"Compression Ratio\",\"Read Hit %\",\"Dirty Buffers %\",\"Cacheable IO %\","
    "\"Cache Read Bytes\",\"Cache Write Bytes\"";

TEST_F(LiveLog, TwoSamplesMakeThreeLinesWithoutAFinalLineEnd)
{
    // StartLog probes the first free numbered name under config.filename and, unlike StartLogAs,
    // writes no parameters file.
    ASSERT_TRUE(set.StartLog());
    EXPECT_TRUE(set.IsLogging());
    EXPECT_EQ(set.LogFileName(), dir.File("ZynStatsLog_000000.csv"));
    clock.text = "12/5/2026 12:59:59 PM";
    Sample(10000);
    clock.text = "12/5/2026 1:00:01 PM";
    source.statistics.DirtyTags = 1;
    Counter64Set(&source.statistics.WriteReplaceBytes, 5000);
    // Second row: elapsed 12500 - 10000 = 2.5 s, dirty buffers 1 * 100 / 4 = 25, and cache write
    // bytes 5000 from the replaced bytes; cacheable IO stays 100 with no uncacheable bytes.
    Sample(12500);
    EXPECT_TRUE(set.StopLog());
    // A second StopLog, with no log open, returns false.
    EXPECT_FALSE(set.StopLog());
    EXPECT_FALSE(dir.Exists("ZynStatsLog_000000_parameters.txt"));

    const std::string expected = std::string(kHeader) +
        "\n\"12/5/2026 12:59:59 PM\",\"0.000\",\"1024\",\"8192\",\"1\",\"2.667\",\"75\",\"0\","
        "\"100\",\"300\",\"0\""
        "\n\"12/5/2026 1:00:01 PM\",\"2.500\",\"1024\",\"8192\",\"1\",\"2.667\",\"75\",\"25\","
        "\"100\",\"300\",\"5000\"";
    EXPECT_EQ(dir.Read("ZynStatsLog_000000.csv"), expected);

    // Read back: the time column as seconds of the day, numbers as numbers.
    tCsvFileSet file;
    ASSERT_TRUE(file.Load(dir.File("ZynStatsLog_000000.csv")));
    ASSERT_EQ(file.GetCount(), 11);
    for (int i = 0; i < 11; ++i) {
        EXPECT_EQ(file.GetItem(i)->Name(), set.GetItem(i)->Name());
        EXPECT_EQ(file.GetItem(i)->Count(), 2);
    }
    // Read back, the time text 1:00:01 PM becomes 13 * 3600 + 1 = 46801 seconds of the day, and
    // the elapsed column is the file's time item.
    EXPECT_EQ(file.GetItem(0)->ValueTextAt(1, kFormatPlain, 0), "46801.000");
    EXPECT_EQ(file.GetTimeItem()->ValueTextAt(1, kFormatPlain, 0), "2.500  ");
    EXPECT_EQ(file.FindItem("Cache Write Bytes")->MaxText(kFormatPlain, 0), "5000.000");
    EXPECT_EQ(file.FindItem("Compression Ratio")->MeanText(kFormatPlain, 0), "2.667  ");
}

TEST_F(LiveLog, NextLogTakesTheNextNumber)
{
    dir.Write("ZynStatsLog_000000.csv", "old");
    dir.Write("ZynStatsLog_000001.csv", "old");
    ASSERT_TRUE(set.StartLog());
    EXPECT_EQ(set.LogFileName(), dir.File("ZynStatsLog_000002.csv"));
    set.StopLog();
    EXPECT_EQ(dir.Read("ZynStatsLog_000001.csv"), "old");
    // The older logs keep their content, and a log stopped before any sample holds only the
    // header, with no line end.
    EXPECT_EQ(dir.Read("ZynStatsLog_000002.csv"), kHeader);
}

TEST_F(LiveLog, ChosenNameWritesParametersAndBecomesTheStoredName)
{
    const std::string chosen = dir.File("run.csv");
    ASSERT_TRUE(set.StartLogAs(chosen));
    EXPECT_EQ(set.LogFileName(), dir.File("run_000000.csv"));
    // The chosen name is stored with its extension, while this log's base drops it and the
    // parameters file is written beside the log.
    EXPECT_EQ(config.filename, chosen);
    const std::string parameters = dir.Read("run_000000_parameters.txt");
    EXPECT_EQ(parameters.rfind("Name\tValue\tHexValue\r\n-- Registry Info --\t\t\r\n", 0), 0u);
    EXPECT_NE(parameters.find("\r\nPhysicalMemoryMB\t1024\t0x400\r\n"), std::string::npos);
    set.StopLog();

    // A later start without the dialog takes the stored name as it stands.
    ASSERT_TRUE(set.StartLog());
    // Started this way the stored name keeps its .csv inside the base, giving run.csv_000000.csv.
    EXPECT_EQ(set.LogFileName(), chosen + "_000000.csv");
}

TEST_F(LiveLog, LogThatCannotBeCreatedDoesNotStart)
{
    config.filename = dir.File("no/such/dir/log");
    EXPECT_FALSE(set.StartLog());
    EXPECT_FALSE(set.IsLogging());
    // A failed create leaves logging off, and later samples run without a log.
    Sample(0);  // no row is written anywhere
}

TEST_F(LiveLog, DestroyingTheSetClosesTheLog)
{
    {
        tKzStatSet other(&source, &clock);
        StatsConfig otherConfig;
        otherConfig.filename = dir.File("other");
        other.SetConfig(&otherConfig);
        other.BuildStatList(false);
        ASSERT_TRUE(other.StartLog());
    }
    // The destructor closes the open log, so its header is in the file once the set is gone.
    EXPECT_EQ(dir.Read("other_000000.csv"), kHeader);
}

// ----- The sampling thread ----------------------------------------------------------------

// A window that answers sample messages on its own thread.
class FakeWindow {
public:
    void Post(unsigned message)
    {
        // Appends under the lock and notifies, so a waiter sees the new count.
        std::lock_guard<std::mutex> hold(lock);
        messages.push_back(message);
        changed.notify_all();
    }
    // Waits until n messages arrived; false after a generous limit.
    bool WaitFor(size_t n)
    {
        std::unique_lock<std::mutex> hold(lock);
        // The predicate is checked under the lock after each wake, so spurious wakes and messages
        // posted before the wait are both handled.
        return changed.wait_for(hold, std::chrono::seconds(10), [&] { return messages.size() >= n; });
    }

    std::mutex lock;
    std::condition_variable changed;
    std::vector<unsigned> messages;
};

TEST_F(LiveSet, SamplerWaitsForTheWindowAndWakesAtOnce)
{
    config.interval = 60 * 60 * 1000;  // only Wake ends the interval wait
    set.BuildStatList(false);
    FakeWindow window;
    set.SetNotifyTarget([&](unsigned message) { window.Post(message); }, kSampleMessage);
    source.statistics.StatsVersion = 22;
    // A second StartSampling while the thread runs returns false.
    ASSERT_TRUE(set.StartSampling());
    EXPECT_FALSE(set.StartSampling());

    ASSERT_TRUE(window.WaitFor(1));
    EXPECT_EQ(window.messages[0], kSampleMessage);
    // Until the window answers, the sampler reads nothing more, even when woken.
    set.Wake();
    // Reads is still 1: the sampler waits for HandleSampleMessage after each posted sample before
    // reading again.
    EXPECT_EQ(source.reads.load(), 1);
    // Handling the message processes the collected sample on this thread and releases the sampler.
    set.HandleSampleMessage();
    EXPECT_EQ(set.GetName(), "ZynLive!");
    EXPECT_EQ(set.GetTimeItem()->Count(), 1);

    // The early Wake is remembered: the next sample comes without the hour's wait.
    ASSERT_TRUE(window.WaitFor(2));
    set.HandleSampleMessage();
    // This Wake ends the hour-long interval wait, so the third message arrives promptly.
    set.Wake();
    ASSERT_TRUE(window.WaitFor(3));
    set.HandleSampleMessage();
    EXPECT_EQ(set.GetTimeItem()->Count(), 3);
    set.StopSampling();
}

TEST_F(LiveSet, StopNeverHangsOnAnUnansweredSample)
{
    config.interval = 60 * 60 * 1000;
    set.BuildStatList(false);
    FakeWindow window;
    set.SetNotifyTarget([&](unsigned message) { window.Post(message); }, kSampleMessage);
    ASSERT_TRUE(set.StartSampling());
    ASSERT_TRUE(window.WaitFor(1));
    auto stopped = std::async(std::launch::async, [&] { set.StopSampling(); });
    // StopSampling must return while the sampler still waits for an answer to its first message.
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST_F(LiveSet, StopEndsTheIntervalWait)
{
    config.interval = 60 * 60 * 1000;
    set.BuildStatList(false);
    FakeWindow window;
    set.SetNotifyTarget([&](unsigned message) { window.Post(message); }, kSampleMessage);
    ASSERT_TRUE(set.StartSampling());
    ASSERT_TRUE(window.WaitFor(1));
    set.HandleSampleMessage();  // the sampler now waits out the hour
    auto stopped = std::async(std::launch::async, [&] { set.StopSampling(); });
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The sampler was in its interval wait; stopping ends it without another read.
    EXPECT_EQ(source.reads.load(), 1);
}

TEST_F(LiveSet, WithoutAWindowTheSamplerProcessesItself)
{
    // With no notify target the sampling thread processes each sample itself; a 1 ms interval lets
    // it read three times quickly.
    config.interval = 1;
    set.BuildStatList(false);
    source.statistics.StatsVersion = 22;
    ASSERT_TRUE(set.StartSampling());
    while (source.reads.load() < 3) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    set.StopSampling();
    EXPECT_GE(set.GetTimeItem()->Count(), 2);
    EXPECT_EQ(set.GetName(), "ZynLive!");
}

}  // namespace
