// The table of Linux counters and how each is computed from /proc snapshots.
#include "counters/proccounters.h"

#include <algorithm>
#include <cctype>
#include <functional>

namespace {

// Bytes of a page as /proc/vmstat counts paging in KiB.
constexpr double kKibPerPage = 4.0;
// Multiplies the sector counts of /proc/diskstats to give bytes.
constexpr double kSectorBytes = 512.0;
// Instance name for the aggregate. It maps to the "cpu" line, to the sum over disks of one kind,
// or to the only Paging File instance.
constexpr char kTotal[] = "_Total";

// What a counter's computation sees.
struct tContext {
    // Every rate computation checks this (through Interval or directly) before it dereferences it.
    const tProcSnapshot* previous;  // null before the second snapshot
    const tProcSnapshot& current;
    // The resolved instance in the snapshot's own spelling. It is empty for objects without
    // instances.
    const std::string& instance;
};

using tCompute = std::function<bool(const tContext&, double*)>;

// One counter of the table. ResolveProcCounter stores a row's position as the counter index, and
// ComputeProcCounter looks the row up by that index, so a row's position is its identity.
struct tRow {
    const char* object;
    const char* counter;
    tCompute compute;
};

// Exact comparison without regard to case. Sizes are compared first, so std::equal never reads
// past b.
bool SameName(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Seconds between the two snapshots; false when there is no earlier one or no time passed.
bool Interval(const tContext& c, double* dt)
{
    if (c.previous == nullptr) {
        return false;
    }
    *dt = c.current.seconds - c.previous->seconds;
    // Zero or negative elapsed time counts as no interval, which also keeps every division by dt
    // below this point away from zero.
    return *dt > 0.0;
}

// Change of an unsigned counter; false when it went backwards (a reset device).
bool Delta(std::uint64_t before, std::uint64_t after, double* delta)
{
    // A counter that went backwards gives no value. The caller then fails, and the query slot
    // keeps its previous value.
    if (after < before) {
        return false;
    }
    *delta = static_cast<double>(after - before);
    return true;
}

// ----- Processors --------------------------------------------------------------------------

const tCpuTimes* FindCpu(const tProcSnapshot& s, const std::string& instance)
{
    if (!s.statValid) {
        return nullptr;
    }
    // "_Total" reads the aggregate "cpu" line, and any other instance reads its own line: "3"
    // reads "cpu3". This test is case-sensitive, which works because ResolveProcCounter has
    // already taken the snapshot's spelling.
    const std::string name = instance == kTotal ? "cpu" : "cpu" + instance;
    for (const tCpuTimes& cpu : s.cpus) {
        if (cpu.name == name) {
            return &cpu;
        }
    }
    return nullptr;
}

// Percentage of the interval's ticks that part() counts.
tCompute CpuShare(std::function<std::uint64_t(const tCpuTimes&)> part)
{
    // Example: if all ticks rose by 400 and part's ticks by 100 over the interval, the value is
    // 25. The result is capped at 100.
    return [part](const tContext& c, double* value) {
        if (c.previous == nullptr) {
            return false;
        }
        const tCpuTimes* before = FindCpu(*c.previous, c.instance);
        const tCpuTimes* after = FindCpu(c.current, c.instance);
        double total = 0.0, share = 0.0;
        if (before == nullptr || after == nullptr || !Delta(before->Total(), after->Total(), &total) ||
            !Delta(part(*before), part(*after), &share) || total <= 0.0) {
            return false;
        }
        *value = std::min(100.0, share * 100.0 / total);
        return true;
    };
}

// ----- Memory --------------------------------------------------------------------------------

bool Meminfo(const tProcSnapshot& s, const char* key, double* value)
{
    // Looks the key up in the current snapshot only, so memory counters have a value at the first
    // collection.
    const auto found = s.meminfo.find(key);
    if (found == s.meminfo.end()) {
        return false;
    }
    *value = static_cast<double>(found->second);
    return true;
}

// A /proc/meminfo value scaled by divisor.
tCompute MeminfoValue(const char* key, double divisor)
{
    // The divisor only rescales the stored value. With divisor 1048576, a stored 2147483648 gives
    // 2048.
    return [key, divisor](const tContext& c, double* value) {
        if (!Meminfo(c.current, key, value)) {
            return false;
        }
        *value /= divisor;
        return true;
    };
}

// Rate per second of the sum of /proc/vmstat counters, scaled by factor.
tCompute VmstatRate(std::vector<const char*> keys, double factor)
{
    return [keys, factor](const tContext& c, double* value) {
        double dt = 0.0, sum = 0.0;
        if (!Interval(c, &dt)) {
            return false;
        }
        // The keys are summed. If any key is missing from either snapshot or went backwards, the
        // whole counter has no value.
        for (const char* key : keys) {
            const auto before = c.previous->vmstat.find(key);
            const auto after = c.current.vmstat.find(key);
            double delta = 0.0;
            if (before == c.previous->vmstat.end() || after == c.current.vmstat.end() ||
                !Delta(before->second, after->second, &delta)) {
                return false;
            }
            sum += delta;
        }
        *value = sum * factor / dt;
        return true;
    };
}

// ----- Disks ---------------------------------------------------------------------------------

// Whether a device of /proc/diskstats is a partition: another device's name followed by its
// number, as the kernel names partitions: directly after a name that ends in a letter ("sda1"
// of "sda"), after a "p" when the name ends in a digit ("nvme0n1p2" of "nvme0n1"). So "loop10"
// is not a partition of "loop1".
bool IsPartition(const tDiskCounters& disk, const std::vector<tDiskCounters>& all)
{
    for (const tDiskCounters& whole : all) {
        const std::string& w = whole.name;
        // Only a strictly shorter name that is a prefix of disk's name is a candidate. This also
        // keeps disk.name[at] below within range.
        if (w.empty() || w.size() >= disk.name.size() || disk.name.compare(0, w.size(), w) != 0) {
            continue;
        }
        size_t at = w.size();
        if (std::isdigit(static_cast<unsigned char>(w.back()))) {
            // "loop10" against "loop1": w ends in a digit and the next char is '0', not 'p', so it
            // is skipped. "nvme0n1p2" passes with at moved past the 'p'.
            if (disk.name[at] != 'p') {
                continue;
            }
            ++at;
        }
        // At least one character must follow, and it must be all digits. So "nvme0n1p" is a whole
        // device, while "sda1" of "sda" is a partition.
        if (at < disk.name.size() &&
            std::all_of(disk.name.begin() + static_cast<long>(at), disk.name.end(),
                        [](char ch) { return std::isdigit(static_cast<unsigned char>(ch)) != 0; })) {
            return true;
        }
    }
    return false;
}

// The counters of a disk instance; "_Total" sums the instances of the object's kind.
bool FindDisk(const tProcSnapshot& s, const std::string& instance, bool logical, tDiskCounters* out)
{
    // If /proc/diskstats was not read, even "_Total" has no value.
    if (!s.diskstatsValid) {
        return false;
    }
    if (instance != kTotal) {
        for (const tDiskCounters& disk : s.disks) {
            // The instance must also be of the object's kind: PhysicalDisk(sda1) is not found when
            // sda1 is a partition of sda.
            if (disk.name == instance && IsPartition(disk, s.disks) == logical) {
                *out = disk;
                return true;
            }
        }
        return false;
    }
    *out = tDiskCounters{};
    out->name = kTotal;
    for (const tDiskCounters& disk : s.disks) {
        if (IsPartition(disk, s.disks) != logical) {
            continue;
        }
        out->reads += disk.reads;
        out->sectorsRead += disk.sectorsRead;
        out->msReading += disk.msReading;
        out->writes += disk.writes;
        out->sectorsWritten += disk.sectorsWritten;
        out->msWriting += disk.msWriting;
        out->inFlight += disk.inFlight;
        out->msBusy += disk.msBusy;
        out->msWeighted += disk.msWeighted;
    }
    return true;
}

// The change of a disk's counters over the interval.
struct tDiskDelta {
    double reads = 0, sectorsRead = 0, msReading = 0, writes = 0, sectorsWritten = 0, msWriting = 0;
    double msBusy = 0, msWeighted = 0;
    double seconds = 0;
};

using tDiskFormula = std::function<double(const tDiskDelta&)>;

tCompute DiskRate(bool logical, tDiskFormula formula)
{
    return [logical, formula](const tContext& c, double* value) {
        tDiskDelta d;
        tDiskCounters before, after;
        // Interval runs first and fails when previous is null, so *c.previous below is never read
        // without an earlier snapshot.
        if (!Interval(c, &d.seconds) || !FindDisk(*c.previous, c.instance, logical, &before) ||
            !FindDisk(c.current, c.instance, logical, &after)) {
            return false;
        }
        // If any field went backwards the counter gives no value, even when the formula would not
        // use that field.
        if (!Delta(before.reads, after.reads, &d.reads) || !Delta(before.sectorsRead, after.sectorsRead, &d.sectorsRead) ||
            !Delta(before.msReading, after.msReading, &d.msReading) || !Delta(before.writes, after.writes, &d.writes) ||
            !Delta(before.sectorsWritten, after.sectorsWritten, &d.sectorsWritten) ||
            !Delta(before.msWriting, after.msWriting, &d.msWriting) || !Delta(before.msBusy, after.msBusy, &d.msBusy) ||
            !Delta(before.msWeighted, after.msWeighted, &d.msWeighted)) {
            return false;
        }
        *value = formula(d);
        return true;
    };
}

double Quotient(double a, double b)
{
    // A zero divisor gives 0. With no reads in the interval, "Avg. Disk Bytes/Read" is 0, not a
    // division by zero.
    return b > 0.0 ? a / b : 0.0;
}

void AddDiskRows(std::vector<tRow>& rows, const char* object, bool logical)
{
    // Both disk objects get the same counter names in the same order. Only the partition test
    // passed on through logical differs.
    const auto add = [&](const char* counter, tDiskFormula formula) {
        rows.push_back({object, counter, DiskRate(logical, std::move(formula))});
    };
    add("Disk Reads/sec", [](const tDiskDelta& d) { return d.reads / d.seconds; });
    add("Disk Writes/sec", [](const tDiskDelta& d) { return d.writes / d.seconds; });
    add("Disk Transfers/sec", [](const tDiskDelta& d) { return (d.reads + d.writes) / d.seconds; });
    add("Disk Read Bytes/sec", [](const tDiskDelta& d) { return d.sectorsRead * kSectorBytes / d.seconds; });
    add("Disk Write Bytes/sec", [](const tDiskDelta& d) { return d.sectorsWritten * kSectorBytes / d.seconds; });
    add("Disk Bytes/sec",
        [](const tDiskDelta& d) { return (d.sectorsRead + d.sectorsWritten) * kSectorBytes / d.seconds; });
    add("Avg. Disk Bytes/Read", [](const tDiskDelta& d) { return Quotient(d.sectorsRead * kSectorBytes, d.reads); });
    add("Avg. Disk Bytes/Write",
        [](const tDiskDelta& d) { return Quotient(d.sectorsWritten * kSectorBytes, d.writes); });
    add("Avg. Disk Bytes/Transfer", [](const tDiskDelta& d) {
        return Quotient((d.sectorsRead + d.sectorsWritten) * kSectorBytes, d.reads + d.writes);
    });
    add("Avg. Disk sec/Read", [](const tDiskDelta& d) { return Quotient(d.msReading / 1000.0, d.reads); });
    add("Avg. Disk sec/Write", [](const tDiskDelta& d) { return Quotient(d.msWriting / 1000.0, d.writes); });
    add("Avg. Disk sec/Transfer",
        [](const tDiskDelta& d) { return Quotient((d.msReading + d.msWriting) / 1000.0, d.reads + d.writes); });
    // The weighted milliseconds per second of interval, as seconds: 3000 ms weighted over 2 s
    // gives 1.5.
    add("Avg. Disk Queue Length", [](const tDiskDelta& d) { return d.msWeighted / 1000.0 / d.seconds; });
    // Busy milliseconds per second divided by 10 gives percent. 500 ms busy in 1 s gives 50,
    // capped at 100.
    add("% Disk Time", [](const tDiskDelta& d) { return std::min(100.0, d.msBusy / 10.0 / d.seconds); });
    add("% Idle Time", [](const tDiskDelta& d) { return std::max(0.0, 100.0 - d.msBusy / 10.0 / d.seconds); });
    // This reads only the current snapshot, so it has a value at the first collection, unlike the
    // rates above.
    rows.push_back({object, "Current Disk Queue Length", [logical](const tContext& c, double* value) {
                        tDiskCounters disk;
                        if (!FindDisk(c.current, c.instance, logical, &disk)) {
                            return false;
                        }
                        *value = static_cast<double>(disk.inFlight);
                        return true;
                    }});
}

// ----- Network interfaces ------------------------------------------------------------------

const tNetCounters* FindInterface(const tProcSnapshot& s, const std::string& name)
{
    for (const tNetCounters& net : s.interfaces) {
        // Exact, case-sensitive name. The instance has already been taken in the snapshot's
        // spelling.
        if (net.name == name) {
            return &net;
        }
    }
    return nullptr;
}

using tNetField = std::function<std::uint64_t(const tNetCounters&)>;

tCompute NetRate(tNetField field)
{
    return [field](const tContext& c, double* value) {
        double dt = 0.0, delta = 0.0;
        if (!Interval(c, &dt)) {
            return false;
        }
        const tNetCounters* before = FindInterface(*c.previous, c.instance);
        const tNetCounters* after = FindInterface(c.current, c.instance);
        // Both snapshots must list the interface. An interface that appears or disappears between
        // them gives no value.
        if (before == nullptr || after == nullptr || !Delta(field(*before), field(*after), &delta)) {
            return false;
        }
        *value = delta / dt;
        return true;
    };
}

tCompute NetCount(tNetField field)
{
    // Reports the cumulative count in the current snapshot, not a rate, so it has a value at the
    // first collection.
    return [field](const tContext& c, double* value) {
        const tNetCounters* net = FindInterface(c.current, c.instance);
        if (net == nullptr) {
            return false;
        }
        *value = static_cast<double>(field(*net));
        return true;
    };
}

// ----- The table -----------------------------------------------------------------------------

std::vector<tRow> BuildRows()
{
    // The order of rows sets the order of objects and counters shown to users and the index each
    // counter is resolved to.
    std::vector<tRow> rows;
    const char* cpu = "Processor";
    rows.push_back({cpu, "% Processor Time",
                    CpuShare([](const tCpuTimes& t) { return t.Total() - t.idle - t.iowait; })});
    rows.push_back({cpu, "% User Time", CpuShare([](const tCpuTimes& t) { return t.user + t.nice; })});
    rows.push_back(
        {cpu, "% Privileged Time", CpuShare([](const tCpuTimes& t) { return t.system + t.irq + t.softirq; })});
    rows.push_back({cpu, "% Interrupt Time", CpuShare([](const tCpuTimes& t) { return t.irq; })});
    rows.push_back({cpu, "% DPC Time", CpuShare([](const tCpuTimes& t) { return t.softirq; })});
    rows.push_back({cpu, "% Idle Time", CpuShare([](const tCpuTimes& t) { return t.idle + t.iowait; })});

    const char* memory = "Memory";
    rows.push_back({memory, "Available Bytes", MeminfoValue("MemAvailable", 1.0)});
    rows.push_back({memory, "Available KBytes", MeminfoValue("MemAvailable", 1024.0)});
    rows.push_back({memory, "Available MBytes", MeminfoValue("MemAvailable", 1024.0 * 1024.0)});
    rows.push_back({memory, "Committed Bytes", MeminfoValue("Committed_AS", 1.0)});
    rows.push_back({memory, "Commit Limit", MeminfoValue("CommitLimit", 1.0)});
    rows.push_back({memory, "% Committed Bytes In Use", [](const tContext& c, double* value) {
                        double committed = 0.0, limit = 0.0;
                        if (!Meminfo(c.current, "Committed_AS", &committed) ||
                            !Meminfo(c.current, "CommitLimit", &limit)) {
                            return false;
                        }
                        *value = Quotient(committed * 100.0, limit);
                        return true;
                    }});
    rows.push_back({memory, "Cache Bytes", [](const tContext& c, double* value) {
                        double buffers = 0.0, cached = 0.0;
                        if (!Meminfo(c.current, "Buffers", &buffers) || !Meminfo(c.current, "Cached", &cached)) {
                            return false;
                        }
                        *value = buffers + cached;
                        return true;
                    }});
    rows.push_back({memory, "System Cache Resident Bytes", MeminfoValue("Cached", 1.0)});
    rows.push_back({memory, "Pool NonPaged Bytes", MeminfoValue("Slab", 1.0)});
    rows.push_back({memory, "Page Faults/sec", VmstatRate({"pgfault"}, 1.0)});
    rows.push_back({memory, "Page Reads/sec", VmstatRate({"pgmajfault"}, 1.0)});
    // The vmstat paging counts are divided by kKibPerPage to give pages.
    rows.push_back({memory, "Pages Input/sec", VmstatRate({"pgpgin"}, 1.0 / kKibPerPage)});
    rows.push_back({memory, "Pages Output/sec", VmstatRate({"pgpgout"}, 1.0 / kKibPerPage)});
    rows.push_back({memory, "Pages/sec", VmstatRate({"pgpgin", "pgpgout"}, 1.0 / kKibPerPage)});

    rows.push_back({"Paging File", "% Usage", [](const tContext& c, double* value) {
                        double total = 0.0, free = 0.0;
                        if (!Meminfo(c.current, "SwapTotal", &total) || !Meminfo(c.current, "SwapFree", &free)) {
                            return false;
                        }
                        *value = Quotient((total - free) * 100.0, total);
                        return true;
                    }});

    const char* system = "System";
    // The value is written even when statValid is false. ComputeProcCounter throws it away because
    // the row returns false.
    rows.push_back({system, "Processor Queue Length", [](const tContext& c, double* value) {
                        *value = static_cast<double>(c.current.processesRunning);
                        return c.current.statValid;
                    }});
    rows.push_back({system, "Context Switches/sec", [](const tContext& c, double* value) {
                        double dt = 0.0, delta = 0.0;
                        // Interval is checked first, so c.previous is known to be non-null before
                        // it is read.
                        if (!Interval(c, &dt) || !c.previous->statValid || !c.current.statValid ||
                            !Delta(c.previous->contextSwitches, c.current.contextSwitches, &delta)) {
                            return false;
                        }
                        *value = delta / dt;
                        return true;
                    }});
    rows.push_back({system, "Threads", [](const tContext& c, double* value) {
                        *value = static_cast<double>(c.current.threads);
                        return c.current.loadavgValid;
                    }});
    rows.push_back({system, "System Up Time", [](const tContext& c, double* value) {
                        *value = c.current.uptime;
                        return c.current.uptimeValid;
                    }});

    AddDiskRows(rows, "PhysicalDisk", false);
    AddDiskRows(rows, "LogicalDisk", true);

    const char* net = "Network Interface";
    rows.push_back({net, "Bytes Received/sec", NetRate([](const tNetCounters& n) { return n.rxBytes; })});
    rows.push_back({net, "Bytes Sent/sec", NetRate([](const tNetCounters& n) { return n.txBytes; })});
    rows.push_back({net, "Bytes Total/sec", NetRate([](const tNetCounters& n) { return n.rxBytes + n.txBytes; })});
    rows.push_back({net, "Packets Received/sec", NetRate([](const tNetCounters& n) { return n.rxPackets; })});
    rows.push_back({net, "Packets Sent/sec", NetRate([](const tNetCounters& n) { return n.txPackets; })});
    rows.push_back({net, "Packets/sec", NetRate([](const tNetCounters& n) { return n.rxPackets + n.txPackets; })});
    rows.push_back({net, "Packets Received Errors", NetCount([](const tNetCounters& n) { return n.rxErrors; })});
    rows.push_back({net, "Packets Received Discarded", NetCount([](const tNetCounters& n) { return n.rxDropped; })});
    rows.push_back({net, "Packets Outbound Errors", NetCount([](const tNetCounters& n) { return n.txErrors; })});
    rows.push_back({net, "Packets Outbound Discarded", NetCount([](const tNetCounters& n) { return n.txDropped; })});
    return rows;
}

// Built once on first use. The rows live until the program ends, so stored indexes stay valid.
const std::vector<tRow>& Rows()
{
    static const std::vector<tRow> rows = BuildRows();
    return rows;
}

}  // namespace

std::vector<std::string> ProcCounterObjects()
{
    std::vector<std::string> objects;
    for (const tRow& row : Rows()) {
        // Keeps only the first appearance of each object, in table order. The table lists each
        // object's rows together.
        if (std::find(objects.begin(), objects.end(), row.object) == objects.end()) {
            objects.push_back(row.object);
        }
    }
    return objects;
}

std::string CanonicalObjectName(const std::string& object)
{
    // Returns the table's spelling of an object given in any case, or an empty string when no row
    // has it.
    for (const tRow& row : Rows()) {
        if (SameName(object, row.object)) {
            return row.object;
        }
    }
    return {};
}

std::vector<std::string> ProcCounterNames(const std::string& object)
{
    std::vector<std::string> names;
    for (const tRow& row : Rows()) {
        if (SameName(object, row.object)) {
            names.push_back(row.counter);
        }
    }
    return names;
}

bool ProcObjectHasInstances(const std::string& object)
{
    const std::string name = CanonicalObjectName(object);
    // Memory and System have no instances, and unknown objects answer false. Paging File has the
    // single "_Total" instance.
    return !name.empty() && name != "Memory" && name != "System";
}

std::vector<std::string> ProcCounterInstances(const std::string& object, const tProcSnapshot& snapshot)
{
    const std::string name = CanonicalObjectName(object);
    std::vector<std::string> instances;
    if (name == "Processor") {
        for (const tCpuTimes& cpu : snapshot.cpus) {
            if (cpu.name != "cpu") {
                // "cpu3" becomes instance "3". The aggregate "cpu" line is listed as "_Total" only
                // when /proc/stat was read.
                instances.push_back(cpu.name.substr(3));
            }
        }
        if (snapshot.statValid) {
            instances.push_back(kTotal);
        }
    } else if (name == "Paging File") {
        if (snapshot.meminfoValid) {
            instances.push_back(kTotal);
        }
    } else if (name == "PhysicalDisk" || name == "LogicalDisk") {
        const bool logical = name == "LogicalDisk";
        for (const tDiskCounters& disk : snapshot.disks) {
            // Each device goes under exactly one of the two objects, by the partition test.
            if (IsPartition(disk, snapshot.disks) == logical) {
                instances.push_back(disk.name);
            }
        }
        if (snapshot.diskstatsValid) {
            instances.push_back(kTotal);
        }
    } else if (name == "Network Interface") {
        for (const tNetCounters& net : snapshot.interfaces) {
            instances.push_back(net.name);
        }
    }
    return instances;
}

// Finds the row by object and counter without regard to case. Example: "\processor(_total)\%
// processor time" resolves to "\Processor(_Total)\% Processor Time" with the table's and
// snapshot's spelling.
tProcCounter ResolveProcCounter(const tCounterPath& path, const tProcSnapshot& snapshot)
{
    tProcCounter result;
    const std::vector<tRow>& rows = Rows();
    int index = -1;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (SameName(path.object, rows[i].object) && SameName(path.counter, rows[i].counter)) {
            index = static_cast<int>(i);
            break;
        }
    }
    // The path must name an instance exactly when the object has instances. "\Memory(x)\Available
    // Bytes" and "\Processor\% Idle Time" both fail with index -1.
    if (index < 0 || path.hasInstance != ProcObjectHasInstances(path.object)) {
        return result;
    }
    tCounterPath concrete;
    concrete.object = rows[static_cast<size_t>(index)].object;
    concrete.counter = rows[static_cast<size_t>(index)].counter;
    if (path.hasInstance) {
        // The instance must exist in this snapshot now. A device or CPU that is absent gives index
        // -1.
        for (const std::string& instance : ProcCounterInstances(path.object, snapshot)) {
            if (SameName(instance, path.instance)) {
                concrete.instance = instance;
                concrete.hasInstance = true;
                break;
            }
        }
        if (!concrete.hasInstance) {
            return result;
        }
    }
    result.index = index;
    result.instance = concrete.instance;
    result.path = FormatCounterPath(concrete);
    return result;
}

bool ComputeProcCounter(const tProcCounter& counter, const tProcSnapshot* previous, const tProcSnapshot& current,
                        double* value)
{
    const std::vector<tRow>& rows = Rows();
    // Refuses an index outside the table as well as the -1 of an unresolved counter.
    if (counter.index < 0 || static_cast<size_t>(counter.index) >= rows.size()) {
        return false;
    }
    const tContext context{previous, current, counter.instance};
    // The row writes into a local, and *value changes only on success, so a failing row leaves the
    // caller's slot untouched.
    double result = 0.0;
    if (!rows[static_cast<size_t>(counter.index)].compute(context, &result)) {
        return false;
    }
    *value = result;
    return true;
}
