// Readers of the /proc files the counters use.
#include "counters/procsnapshot.h"

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>

namespace {

// Splits text into lines.
std::vector<std::string> Lines(const std::string& text)
{
    // std::getline strips each '\n', and a last line without one is still returned. Empty text
    // gives no lines, so every parser below then sees an empty file.
    std::vector<std::string> lines;
    std::istringstream stream(text);
    std::string line;
    while (std::getline(stream, line)) {
        lines.push_back(line);
    }
    return lines;
}

// Reads unsigned numbers from a stream into the fields given, in order; fields the line does
// not have stay 0.
template <typename... T>
void ReadNumbers(std::istringstream& stream, T*... fields)
{
    ((stream >> *fields) && ...);
}

}  // namespace

bool ParseProcStat(const std::string& text, tProcSnapshot* snapshot)
{
    // The processor list is cleared first so that parsing into a used snapshot replaces the
    // processors instead of appending to them.
    snapshot->cpus.clear();
    for (const std::string& line : Lines(text)) {
        std::istringstream stream(line);
        std::string key;
        stream >> key;
        // rfind at position 0 is a prefix test, so "cpu", "cpu0", "cpu1" and so on all match.
        // ReadNumbers stops at the first number it cannot extract, leaving later fields at 0. For
        // "cpu0 100 0 50 800 50 0 0 0 0 0", user is 100, system 50, idle 800 and iowait 50, and
        // the two guest columns after steal are never read.
        if (key.rfind("cpu", 0) == 0) {
            tCpuTimes cpu;
            cpu.name = key;
            ReadNumbers(stream, &cpu.user, &cpu.nice, &cpu.system, &cpu.idle, &cpu.iowait, &cpu.irq, &cpu.softirq,
                        &cpu.steal);
            snapshot->cpus.push_back(cpu);
        } else if (key == "ctxt") {
            stream >> snapshot->contextSwitches;
        } else if (key == "intr") {
            // Only the first number of the "intr" line is read, which is the total; the per-source
            // counts after it are ignored.
            stream >> snapshot->interrupts;
        } else if (key == "processes") {
            stream >> snapshot->processesCreated;
        } else if (key == "procs_running") {
            stream >> snapshot->processesRunning;
        }
    }
    // The part is valid only when the first processor line is the summed one, named exactly "cpu".
    // Text with only "cpu0" lines, or no cpu lines at all, fails.
    snapshot->statValid = !snapshot->cpus.empty() && snapshot->cpus[0].name == "cpu";
    return snapshot->statValid;
}

bool ParseProcMeminfo(const std::string& text, tProcSnapshot* snapshot)
{
    snapshot->meminfo.clear();
    for (const std::string& line : Lines(text)) {
        // The key is everything before the first colon. Lines without a colon, or without a number
        // after it, are skipped.
        const size_t colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        std::istringstream stream(line.substr(colon + 1));
        std::uint64_t value = 0;
        std::string unit;
        if (!(stream >> value)) {
            continue;
        }
        stream >> unit;
        // A "kB" value is stored in bytes, so "MemAvailable: 2048 kB" becomes 2097152. A value
        // with no unit is stored as it stands. A repeated key keeps its last value.
        snapshot->meminfo[line.substr(0, colon)] = unit == "kB" ? value * 1024 : value;
    }
    // Valid means at least one entry was parsed; a file with no parsable lines leaves the flag
    // false.
    snapshot->meminfoValid = !snapshot->meminfo.empty();
    return snapshot->meminfoValid;
}

bool ParseProcVmstat(const std::string& text, tProcSnapshot* snapshot)
{
    snapshot->vmstat.clear();
    for (const std::string& line : Lines(text)) {
        std::istringstream stream(line);
        std::string key;
        std::uint64_t value = 0;
        // Only lines of the form key, then number, are kept; anything else is skipped.
        if (stream >> key >> value) {
            snapshot->vmstat[key] = value;
        }
    }
    snapshot->vmstatValid = !snapshot->vmstat.empty();
    return snapshot->vmstatValid;
}

bool ParseProcDiskstats(const std::string& text, tProcSnapshot* snapshot)
{
    snapshot->disks.clear();
    for (const std::string& line : Lines(text)) {
        std::istringstream stream(line);
        unsigned major = 0, minor = 0;
        tDiskCounters disk;
        std::uint64_t readsMerged = 0, writesMerged = 0;
        // A line must have major, minor and name, then eleven numbers. The two merged counts are
        // read but discarded, and any columns after the eleventh are ignored. A line with fewer
        // numbers is dropped entirely.
        if (!(stream >> major >> minor >> disk.name)) {
            continue;
        }
        if (!(stream >> disk.reads >> readsMerged >> disk.sectorsRead >> disk.msReading >> disk.writes >>
              writesMerged >> disk.sectorsWritten >> disk.msWriting >> disk.inFlight >> disk.msBusy >>
              disk.msWeighted)) {
            continue;
        }
        snapshot->disks.push_back(disk);
    }
    // Lines that name a device but miss fields (an older kernel's partition lines) are skipped.
    snapshot->diskstatsValid = true;
    return true;
}

bool ParseProcNetDev(const std::string& text, tProcSnapshot* snapshot)
{
    snapshot->interfaces.clear();
    for (const std::string& line : Lines(text)) {
        // The two header lines have no colon and are skipped. Streaming the text before the colon
        // trims the padding, so "    lo" becomes "lo".
        const size_t colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        tNetCounters net;
        std::istringstream name(line.substr(0, colon));
        name >> net.name;
        std::istringstream stream(line.substr(colon + 1));
        std::uint64_t fifo = 0, frame = 0, compressed = 0, multicast = 0;
        // Of the receive columns, fifo, frame, compressed and multicast are read only to reach the
        // transmit ones. The transmit columns after the drop count are ignored.
        if (net.name.empty() ||
            !(stream >> net.rxBytes >> net.rxPackets >> net.rxErrors >> net.rxDropped >> fifo >> frame >>
              compressed >> multicast >> net.txBytes >> net.txPackets >> net.txErrors >> net.txDropped)) {
            continue;
        }
        snapshot->interfaces.push_back(net);
    }
    // The part is valid even with no interfaces, so an interface that vanishes shows up as a
    // missing instance, not as an unreadable file.
    snapshot->netValid = true;
    return true;
}

bool ParseProcLoadavg(const std::string& text, tProcSnapshot* snapshot)
{
    // In "0.50 0.40 0.30 3/211 4242", only the number after the first '/' is read, which gives
    // threads = 211.
    const size_t slash = text.find('/');
    // The flag is cleared first so that every failing path leaves it false.
    snapshot->loadavgValid = false;
    if (slash == std::string::npos) {
        return false;
    }
    std::istringstream stream(text.substr(slash + 1));
    snapshot->loadavgValid = static_cast<bool>(stream >> snapshot->threads);
    return snapshot->loadavgValid;
}

bool ParseProcUptime(const std::string& text, tProcSnapshot* snapshot)
{
    // Only the first number is read, so "12345.67 20000.00" gives 12345.67.
    std::istringstream stream(text);
    snapshot->uptimeValid = static_cast<bool>(stream >> snapshot->uptime);
    return snapshot->uptimeValid;
}

bool tProcDirectory::ReadProcFile(const std::string& name, std::string* text)
{
    // The path is the directory, then '/', then the name, such as "/proc/net/dev". A missing file
    // makes the open fail, which is reported as unreadable.
    std::ifstream file(m_directory + "/" + name, std::ios::binary);
    if (!file) {
        return false;
    }
    // The whole file is read to end-of-file without knowing its size first. Only a read error
    // (badbit) makes the read fail.
    text->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return !file.bad();
}

double tProcDirectory::Seconds()
{
    // steady_clock's epoch is unspecified, so only differences between two stamps, the rate
    // intervals, are meaningful.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

tProcSnapshot TakeProcSnapshot(iProcSource* source)
{
    tProcSnapshot snapshot;
    // The clock is stamped before any file is read, so all parts share one time stamp.
    snapshot.seconds = source->Seconds();
    struct Reader {
        const char* name;
        bool (*parse)(const std::string&, tProcSnapshot*);
    };
    static const Reader kReaders[] = {
        {"stat", ParseProcStat},         {"meminfo", ParseProcMeminfo}, {"vmstat", ParseProcVmstat},
        {"diskstats", ParseProcDiskstats}, {"net/dev", ParseProcNetDev}, {"loadavg", ParseProcLoadavg},
        {"uptime", ParseProcUptime},
    };
    for (const Reader& reader : kReaders) {
        std::string text;
        // An unreadable file is skipped, so its valid flag stays false from construction. Parser
        // results are ignored because the flags already record them.
        if (source->ReadProcFile(reader.name, &text)) {
            reader.parse(text, &snapshot);
        }
    }
    return snapshot;
}
