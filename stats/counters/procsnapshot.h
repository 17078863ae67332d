// A snapshot of the kernel's counters, as /proc shows them.
//
// Every reader takes the text of one /proc file, so tests feed texts of their own; a
// snapshot's time stamp (seconds of a monotonic clock) gives rates their interval. A file that
// cannot be read leaves its part of the snapshot empty (its valid flag false).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Processor times of one "cpu" line of /proc/stat, in clock ticks.
struct tCpuTimes {
    std::string name;  // "cpu" for the sum, "cpu0", "cpu1"... for each processor
    std::uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
    // Returns every tick counted (guest time is already inside user and nice).
    std::uint64_t Total() const { return user + nice + system + idle + iowait + irq + softirq + steal; }
};

// One line of /proc/diskstats.
struct tDiskCounters {
    std::string name;                 // kernel device name: "sda", "sda1", "nvme0n1p2"
    std::uint64_t reads = 0;          // reads completed
    std::uint64_t sectorsRead = 0;    // 512-byte sectors read
    std::uint64_t msReading = 0;      // milliseconds spent in reads
    std::uint64_t writes = 0;         // writes completed
    std::uint64_t sectorsWritten = 0; // 512-byte sectors written
    std::uint64_t msWriting = 0;      // milliseconds spent in writes
    std::uint64_t inFlight = 0;       // requests in progress now
    std::uint64_t msBusy = 0;         // milliseconds with requests in progress
    std::uint64_t msWeighted = 0;     // milliseconds in progress, weighted by the requests
};

// One interface of /proc/net/dev.
struct tNetCounters {
    std::string name;  // interface name: "eth0", "lo"
    std::uint64_t rxBytes = 0, rxPackets = 0, rxErrors = 0, rxDropped = 0;
    std::uint64_t txBytes = 0, txPackets = 0, txErrors = 0, txDropped = 0;
};

struct tProcSnapshot {
    double seconds = 0.0;            // when it was taken (monotonic)

    bool statValid = false;          // /proc/stat was read
    std::vector<tCpuTimes> cpus;     // "cpu" first, then each processor in order
    std::uint64_t contextSwitches = 0;   // "ctxt"
    std::uint64_t interrupts = 0;        // first number of "intr"
    std::uint64_t processesCreated = 0;  // "processes"
    std::uint64_t processesRunning = 0;  // "procs_running"

    bool meminfoValid = false;       // /proc/meminfo was read
    std::map<std::string, std::uint64_t> meminfo;  // values in bytes ("MemAvailable")

    bool vmstatValid = false;        // /proc/vmstat was read
    std::map<std::string, std::uint64_t> vmstat;   // counts ("pgfault", "pgpgin")

    bool diskstatsValid = false;     // /proc/diskstats was read
    std::vector<tDiskCounters> disks;  // in file order

    bool netValid = false;           // /proc/net/dev was read
    std::vector<tNetCounters> interfaces;  // in file order

    bool loadavgValid = false;       // /proc/loadavg was read
    std::uint64_t threads = 0;       // scheduling entities (the number after "/")

    bool uptimeValid = false;        // /proc/uptime was read
    double uptime = 0.0;             // seconds since boot
};

// Fills the processor, context-switch and process parts from the text of /proc/stat.
bool ParseProcStat(const std::string& text, tProcSnapshot* snapshot);
// Fills meminfo from the text of /proc/meminfo ("kB" values become bytes).
bool ParseProcMeminfo(const std::string& text, tProcSnapshot* snapshot);
// Fills vmstat from the text of /proc/vmstat.
bool ParseProcVmstat(const std::string& text, tProcSnapshot* snapshot);
// Fills disks from the text of /proc/diskstats.
bool ParseProcDiskstats(const std::string& text, tProcSnapshot* snapshot);
// Fills interfaces from the text of /proc/net/dev.
bool ParseProcNetDev(const std::string& text, tProcSnapshot* snapshot);
// Fills threads from the text of /proc/loadavg.
bool ParseProcLoadavg(const std::string& text, tProcSnapshot* snapshot);
// Fills uptime from the text of /proc/uptime.
bool ParseProcUptime(const std::string& text, tProcSnapshot* snapshot);

// Where snapshots come from.
class iProcSource {
public:
    virtual ~iProcSource() = default;
    // Reads a file below /proc ("stat", "net/dev") into *text; false when it cannot be read.
    virtual bool ReadProcFile(const std::string& name, std::string* text) = 0;
    // Returns the seconds of a monotonic clock.
    virtual double Seconds() = 0;
};

// The machine's /proc (or a copy of it under another directory) and its monotonic clock.
class tProcDirectory final : public iProcSource {
public:
    // Reads below directory ("/proc" by default).
    explicit tProcDirectory(std::string directory = "/proc") : m_directory(std::move(directory)) {}
    bool ReadProcFile(const std::string& name, std::string* text) override;
    double Seconds() override;

private:
    std::string m_directory;
};

// Takes a snapshot of every file the counters read.
tProcSnapshot TakeProcSnapshot(iProcSource* source);
