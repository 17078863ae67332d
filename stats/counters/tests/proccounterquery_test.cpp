// The /proc counter query: path syntax, wildcard expansion with exclusions, paths that cannot
// be added, and values computed from snapshots fed as text.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "counters/proccounterquery.h"
#include "model/statsconfig.h"

namespace {

// /proc files and a clock that the test sets.
class FakeProc final : public iProcSource {
public:
    // Files come from the map. A name that is not there counts as unreadable, so erasing a key
    // simulates a file that cannot be read.
    bool ReadProcFile(const std::string& name, std::string* text) override
    {
        const auto found = files.find(name);
        if (found == files.end()) {
            return false;
        }
        *text = found->second;
        return true;
    }
    double Seconds() override { return seconds; }

    std::map<std::string, std::string> files;
    // The clock starts at 100 and only moves when a test advances it. That advance is the interval
    // every rate is divided by.
    double seconds = 100.0;
};

// Neither header line contains a colon, so feeding only this header produces a readable net/dev
// file with no interfaces.
const char kNetHeader[] =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
    "carrier compressed\n";

// Machine state at one moment: two processors, a disk with a partition, two interfaces.
struct tMachine {
    // Only these numbers change between snapshots; every other value Feed writes is fixed.
    unsigned long long user = 100, system = 50, idle = 800, iowait = 50, irq = 0, softirq = 0;
    unsigned long long ctxt = 1000;
    unsigned long long reads = 100, sectorsRead = 1000, msReading = 200, msBusy = 0, inFlight = 0;
    unsigned long long rxBytes = 1000, loBytes = 50;
    unsigned long long pgpgin = 400, pgpgout = 0;
};

// Feed rewrites every file from m. Calling it again replaces the whole /proc picture, not just the
// changed values.
void Feed(FakeProc* proc, const tMachine& m)
{
    // The column order is user, nice, system, idle, iowait, irq, softirq, steal, guest and
    // guest_nice. Nice, steal and both guest columns are fixed at 0.
    const std::string cpuTimes = std::to_string(m.user) + " 0 " + std::to_string(m.system) + " " +
                                 std::to_string(m.idle) + " " + std::to_string(m.iowait) + " " +
                                 std::to_string(m.irq) + " " + std::to_string(m.softirq) + " 0 0 0\n";
    // The same times go to "cpu", "cpu0" and "cpu1", so _Total and each processor give equal
    // percentages. procs_running 3 is the expected Processor Queue Length.
    proc->files["stat"] = "cpu  " + cpuTimes + "cpu0 " + cpuTimes + "cpu1 " + cpuTimes +
                          "intr 5 0 0\nctxt " + std::to_string(m.ctxt) +
                          "\nbtime 1\nprocesses 77\nprocs_running 3\nprocs_blocked 0\n";
    // The fixed values give the constant expectations below. Committed_AS 1000 over CommitLimit
    // 4000 is 25%. Swap used is 1000 - 750 = 250 of 1000, also 25%. Buffers 16 plus Cached 512
    // gives 528 kB of cache.
    proc->files["meminfo"] =
        "MemTotal:        8192 kB\nMemFree:          1024 kB\nMemAvailable:     2048 kB\nBuffers:    16 kB\n"
        "Cached:     512 kB\nSwapTotal:      1000 kB\nSwapFree:      750 kB\nSlab:  64 kB\n"
        "CommitLimit:   4000 kB\nCommitted_AS:   1000 kB\n";
    proc->files["vmstat"] = "pgpgin " + std::to_string(m.pgpgin) + "\npgpgout " + std::to_string(m.pgpgout) +
                            "\npgfault 10\npgmajfault 2\n";
    // The vda line carries fifteen numbers, four more than the parser reads. Its fields are reads,
    // merged, sectors read, ms reading, four zero write fields, in flight, ms busy, then zeros.
    // dm-1 and dm-10 end in digits yet are expected among the physical disks.
    proc->files["diskstats"] = " 253       0 vda " + std::to_string(m.reads) + " 0 " + std::to_string(m.sectorsRead) +
                               " " + std::to_string(m.msReading) + " 0 0 0 0 " + std::to_string(m.inFlight) + " " +
                               std::to_string(m.msBusy) + " 0 0 0 0 0\n"
                               " 253       1 vda1 7 0 56 1 0 0 0 0 0 1 1 0 0 0 0\n"
                               " 259       0 nvme0n1 0 0 0 0 0 0 0 0 0 0 0\n"
                               " 259       1 nvme0n1p1 0 0 0 0 0 0 0 0 0 0 0\n"
                               " 252       1 dm-1 0 0 0 0 0 0 0 0 0 0 0\n"
                               " 252      10 dm-10 0 0 0 0 0 0 0 0 0 0 0\n";
    // eth0's transmit fields are 500 bytes, 5 packets, 4 errors and 1 drop; the 4 errors are the
    // expected Packets Outbound Errors.
    proc->files["net/dev"] = std::string(kNetHeader) + "    lo: " + std::to_string(m.loBytes) +
                             " 1 0 0 0 0 0 0 " + std::to_string(m.loBytes) + " 1 0 0 0 0 0 0\n" +
                             "  eth0: " + std::to_string(m.rxBytes) + " 10 2 3 0 0 0 0 500 5 4 1 0 0 0 0\n";
    proc->files["loadavg"] = "0.50 0.40 0.30 3/211 4242\n";
    proc->files["uptime"] = "12345.67 20000.00\n";
}

class ProcCounterQueryTest : public ::testing::Test {
protected:
    // Each test starts with the initial machine state already fed, before the query first reads
    // it.
    void SetUp() override { Feed(&proc, machine); }

    std::vector<std::string> AddedPaths(const std::string& entry)
    {
        std::vector<std::string> paths;
        for (const iCounterQuery::Counter& counter : query.Add(entry)) {
            paths.push_back(counter.path);
        }
        return paths;
    }

    FakeProc proc;
    tMachine machine;
    tProcCounterQuery query{&proc};
};

TEST(CounterPath, ParsesAndFormats)
{
    tCounterPath path;
    ASSERT_TRUE(ParseCounterPath("\\Processor(_Total)\\% Processor Time", &path));
    EXPECT_EQ(path.object, "Processor");
    EXPECT_EQ(path.instance, "_Total");
    EXPECT_TRUE(path.hasInstance);
    EXPECT_EQ(path.counter, "% Processor Time");
    EXPECT_EQ(FormatCounterPath(path), "\\Processor(_Total)\\% Processor Time");

    ASSERT_TRUE(ParseCounterPath("\\Memory\\Pages/sec", &path));
    EXPECT_FALSE(path.hasInstance);
    EXPECT_EQ(FormatCounterPath(path), "\\Memory\\Pages/sec");

    // The rejected forms are: empty text, a lone backslash, no leading backslash, a
    // machine-qualified path, an empty counter, empty parentheses and an unclosed parenthesis.
    for (const char* bad : {"", "\\", "Memory\\Pages/sec", "\\\\host\\Memory\\Pages/sec", "\\Memory\\",
                            "\\Processor()\\% Processor Time", "\\Processor(0\\% Processor Time"}) {
        EXPECT_FALSE(ParseCounterPath(bad, &path)) << bad;
    }
}

TEST(CounterPath, ExclusionOnlyAfterAWildcard)
{
    std::string path, exclusion;
    // The text after '|' is split off only when the path holds a wildcard. Otherwise the whole
    // text stays the path, and that path later fails to add.
    SplitCounterEntry("\\LogicalDisk(*)\\Disk Reads/sec|_Total", &path, &exclusion);
    EXPECT_EQ(path, "\\LogicalDisk(*)\\Disk Reads/sec");
    EXPECT_EQ(exclusion, "_Total");
    SplitCounterEntry("\\Memory\\Pages/sec|x", &path, &exclusion);
    EXPECT_EQ(path, "\\Memory\\Pages/sec|x");
    EXPECT_EQ(exclusion, "");
}

TEST_F(ProcCounterQueryTest, WildcardInstanceExpandsWithoutTheExcludedOne)
{
    EXPECT_EQ(AddedPaths("\\Processor(*)\\% Processor Time|_Total"),
              (std::vector<std::string>{"\\Processor(0)\\% Processor Time", "\\Processor(1)\\% Processor Time"}));
    EXPECT_EQ(AddedPaths("\\Network Interface(*)\\Bytes Received/sec|lo"),
              (std::vector<std::string>{"\\Network Interface(eth0)\\Bytes Received/sec"}));
    // Partitions are the logical disks, whole devices the physical ones.
    EXPECT_EQ(AddedPaths("\\LogicalDisk(*)\\Disk Reads/sec|_Total"),
              (std::vector<std::string>{"\\LogicalDisk(vda1)\\Disk Reads/sec", "\\LogicalDisk(nvme0n1p1)\\Disk Reads/sec"}));
    EXPECT_EQ(AddedPaths("\\PhysicalDisk(*)\\Disk Reads/sec"),
              (std::vector<std::string>{"\\PhysicalDisk(vda)\\Disk Reads/sec", "\\PhysicalDisk(nvme0n1)\\Disk Reads/sec",
                                        "\\PhysicalDisk(dm-1)\\Disk Reads/sec", "\\PhysicalDisk(dm-10)\\Disk Reads/sec",
                                        "\\PhysicalDisk(_Total)\\Disk Reads/sec"}));
    // The count sums every expanded path from the four Adds above: 2 processors, 1 interface, 2
    // partitions and 5 physical disks.
    EXPECT_EQ(query.CounterCount(), 2 + 1 + 2 + 5);
}

TEST_F(ProcCounterQueryTest, WildcardCounterAndEmptyExclusion)
{
    const std::vector<std::string> all = query.Expand("\\Processor(_Total)\\*");
    // A counter wildcard yields one path per counter of the object, in the table's display order.
    ASSERT_EQ(all.size(), query.Counters("Processor").size());
    EXPECT_EQ(all[0], "\\Processor(_Total)\\% Processor Time");
    // An empty exclusion text excludes nothing.
    EXPECT_EQ(query.Expand("\\Network Interface(*)\\Bytes Sent/sec|").size(), 2u);
    // An exclusion that matches everything leaves nothing.
    EXPECT_TRUE(query.Expand("\\Network Interface(*)\\Bytes Sent/sec|Network").empty());
}

TEST_F(ProcCounterQueryTest, ConcretePathsAreAddedAsTheyStand)
{
    EXPECT_EQ(AddedPaths("\\Processor(_Total)\\% Processor Time"),
              (std::vector<std::string>{"\\Processor(_Total)\\% Processor Time"}));
    // Names compare without regard to case; the added path is spelled as the table has it.
    EXPECT_EQ(AddedPaths("\\memory\\available bytes"), (std::vector<std::string>{"\\Memory\\Available Bytes"}));
}

TEST_F(ProcCounterQueryTest, PathsWithoutALinuxSourceFailToAdd)
{
    for (const char* path : {
             "\\Server\\Logon Total",                     // unknown object
             "\\Cache\\Copy Read Hits %",                 // no Linux source
             "\\Memory\\Cache Faults/sec",                // unknown counter of a known object
             "\\LogicalDisk(_Total)\\Split IO/Sec",       // no Linux source
             "\\Processor(7)\\% Processor Time",          // no such instance
             "\\Processor\\% Processor Time",             // instance missing
             "\\Memory(_Total)\\Available Bytes",         // instance on an object without
             "\\Memory\\Available Bytes|x",               // no wildcard: the whole text is the path
             "\\Server(*)\\Server Sessions",              // a wildcard of an unknown object
             "Processor(_Total)\\% Processor Time",       // not a path
         }) {
        EXPECT_TRUE(query.Add(path).empty()) << path;
    }
    // Failed Adds must leave nothing behind.
    EXPECT_EQ(query.CounterCount(), 0);
}

TEST_F(ProcCounterQueryTest, ValuesComeFromTwoSnapshots)
{
    struct Case {
        const char* path;
        // First collection: rates read 0 because there is no previous snapshot, while levels such
        // as Threads already have their value.
        double first;   // after the first collection
        double second;  // after the second
    };
    const Case cases[] = {
        {"\\Processor(_Total)\\% Processor Time", 0, 50},
        {"\\Processor(1)\\% Privileged Time", 0, 20},
        {"\\Processor(_Total)\\% Idle Time", 0, 50},
        {"\\System\\Context Switches/sec", 0, 1000},
        {"\\System\\Processor Queue Length", 3, 3},
        {"\\System\\Threads", 211, 211},
        {"\\Memory\\Available Bytes", 2048 * 1024, 2048 * 1024},
        {"\\Memory\\% Committed Bytes In Use", 25, 25},
        {"\\Memory\\Cache Bytes", 528 * 1024, 528 * 1024},
        {"\\Memory\\Pages/sec", 0, 100},
        {"\\Paging File(_Total)\\% Usage", 25, 25},
        {"\\PhysicalDisk(vda)\\Disk Reads/sec", 0, 100},
        {"\\PhysicalDisk(vda)\\Disk Read Bytes/sec", 0, 1024000},
        {"\\PhysicalDisk(vda)\\Avg. Disk Bytes/Read", 0, 10240},
        {"\\PhysicalDisk(vda)\\Avg. Disk sec/Read", 0, 0.003},
        {"\\PhysicalDisk(vda)\\Avg. Disk Bytes/Write", 0, 0},
        {"\\PhysicalDisk(vda)\\% Idle Time", 0, 75},
        {"\\PhysicalDisk(vda)\\Current Disk Queue Length", 0, 4},
        {"\\PhysicalDisk(_Total)\\Disk Reads/sec", 0, 100},
        {"\\LogicalDisk(_Total)\\Disk Reads/sec", 0, 0},
        {"\\Network Interface(eth0)\\Bytes Received/sec", 0, 10000},
        {"\\Network Interface(eth0)\\Packets Outbound Errors", 4, 4},
    };
    // Each slot points at storage the query rewrites on every Collect, so reading the slots after
    // a Collect shows the new values.
    std::vector<const double*> slots;
    for (const Case& c : cases) {
        const std::vector<iCounterQuery::Counter> added = query.Add(c.path);
        ASSERT_EQ(added.size(), 1u) << c.path;
        slots.push_back(added[0].slot);
    }

    query.Collect();
    for (size_t i = 0; i < slots.size(); ++i) {
        EXPECT_NEAR(*slots[i], cases[i].first, 1e-9) << cases[i].path;
    }

    // Two seconds later.
    machine.user += 60, machine.system += 20, machine.idle += 80, machine.iowait += 20;
    machine.irq += 10, machine.softirq += 10;
    machine.ctxt += 2000;
    // vda's results: 200 reads over 2 s is 100/sec. 4000 sectors of 512 bytes is 2048000 bytes,
    // which is 1024000/sec and 10240 per read. 600 ms over 200 reads is 0.003 s per read. 500 ms
    // busy of 2000 leaves 75% idle. Bytes per write stays 0 because there were no writes.
    machine.reads += 200, machine.sectorsRead += 4000, machine.msReading += 600, machine.msBusy += 500;
    machine.inFlight = 4;
    machine.rxBytes += 20000;
    machine.pgpgin += 400, machine.pgpgout += 400;
    // The files are rewritten before the clock moves. The query stamps its snapshot when it
    // collects, so the order of these two steps does not affect the 2 s interval.
    Feed(&proc, machine);
    proc.seconds += 2.0;
    query.Collect();
    for (size_t i = 0; i < slots.size(); ++i) {
        EXPECT_NEAR(*slots[i], cases[i].second, 1e-9) << cases[i].path;
    }
}

TEST_F(ProcCounterQueryTest, AValueThatCannotBeReadKeepsTheSlot)
{
    const std::vector<iCounterQuery::Counter> added = query.Add("\\Network Interface(eth0)\\Bytes Received/sec");
    ASSERT_EQ(added.size(), 1u);
    query.Collect();
    machine.rxBytes += 3000;
    Feed(&proc, machine);
    proc.seconds += 1.0;
    query.Collect();
    // 3000 bytes over the one second between the two collections.
    EXPECT_DOUBLE_EQ(*added[0].slot, 3000);

    // The interface goes away, then the file cannot be read: the value stays.
    proc.files["net/dev"] = kNetHeader;
    proc.seconds += 1.0;
    query.Collect();
    EXPECT_DOUBLE_EQ(*added[0].slot, 3000);
    proc.files.erase("net/dev");
    proc.seconds += 1.0;
    query.Collect();
    EXPECT_DOUBLE_EQ(*added[0].slot, 3000);

    // A counter that went backwards (a reset interface) gives no value either.
    machine.rxBytes = 10;
    Feed(&proc, machine);
    proc.seconds += 1.0;
    query.Collect();
    EXPECT_DOUBLE_EQ(*added[0].slot, 3000);
}

TEST_F(ProcCounterQueryTest, ClearDropsEveryCounterAndRateHistory)
{
    ASSERT_EQ(query.Add("\\System\\Context Switches/sec").size(), 1u);
    query.Collect();
    query.Clear();
    EXPECT_EQ(query.CounterCount(), 0);
    const std::vector<iCounterQuery::Counter> added = query.Add("\\System\\Context Switches/sec");
    ASSERT_EQ(added.size(), 1u);
    machine.ctxt += 500;
    Feed(&proc, machine);
    proc.seconds += 1.0;
    query.Collect();  // the first collection after Clear has no earlier snapshot
    // ctxt rose by 500, yet the slot reads 0, because Clear dropped the snapshot a rate would
    // need.
    EXPECT_DOUBLE_EQ(*added[0].slot, 0);
}

TEST_F(ProcCounterQueryTest, DefaultListMapsWhatLinuxHas)
{
    // The default entries that have no Linux source; every other one adds.
    const std::vector<std::string> unmapped = {
        "\\Server\\Logon Total",          "\\Server\\Server Sessions",
        "\\Cache\\Copy Read Hits %",      "\\Cache\\Data Map Hits %",
        "\\Cache\\MDL Read Hits %",       "\\Cache\\Pin Read Hits %",
        "\\Cache\\Read Aheads/sec",       "\\Memory\\Cache Faults/sec",
        "\\Memory\\Page Writes/sec",      "\\Memory\\Free System Page Table Entries",
        "\\Memory\\Pool Paged Bytes",     "\\Memory\\System Code Resident Bytes",
        "\\Memory\\System Driver Resident Bytes", "\\LogicalDisk(_Total)\\Split IO/Sec",
        "\\PhysicalDisk(_Total)\\Split IO/Sec",   "\\System\\File Control Bytes/sec",
        "\\System\\File Control Operations/sec",  "\\System\\File Data Operations/sec",
        "\\Network Interface(*)\\Output Queue Length|MS TCP Loopback",
        "\\Network Interface(*)\\Current Bandwidth|MS TCP Loopback",
    };
    const std::vector<std::string> defaults = DefaultCounterPaths();
    // The defaults have 66 entries. Every entry missing from the unmapped list must add at least
    // one counter, and every listed one must add none.
    ASSERT_EQ(defaults.size(), 66u);
    for (const std::string& entry : defaults) {
        const bool mapped = std::find(unmapped.begin(), unmapped.end(), entry) == unmapped.end();
        EXPECT_EQ(!query.Add(entry).empty(), mapped) << entry;
    }
}

// This test reads the real /proc. The two Collects give rate counters a previous snapshot; nothing
// is checked after them.
TEST(ProcCounters, DefaultListOnThisMachineAddsOnlyWhatLinuxHas)
{
    // The machine's own /proc: every mapped concrete counter of the default list adds, and
    // Windows-only objects never do.
    tProcCounterQuery query;
    EXPECT_EQ(query.Add("\\Processor(_Total)\\% Processor Time").size(), 1u);
    EXPECT_EQ(query.Add("\\Memory\\Available Bytes").size(), 1u);
    EXPECT_TRUE(query.Add("\\Server\\Server Sessions").empty());
    query.Collect();
    query.Collect();
}

}  // namespace
