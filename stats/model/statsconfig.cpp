// Defaults and stored form of the monitor's settings.
#include "model/statsconfig.h"

namespace {

// Each counter becomes prefix + counter + suffix, appended in the order given.
void AddEach(std::vector<std::string>* paths, const std::string& prefix,
             std::initializer_list<const char*> counters, const std::string& suffix)
{
    for (const char* counter : counters) {
        paths->push_back(prefix + counter + suffix);
    }
}

}  // namespace

std::vector<std::string> DefaultCounterPaths()
{
    // These 32 fixed paths come first; the appends below add 5 + 5 + 3 + 6 + 7 + 8 = 34 more,
    // giving the 66 the header states. Their order is the default order.
    std::vector<std::string> paths = {
        "\\Processor(_Total)\\% Processor Time",
        "\\Processor(_Total)\\% Privileged Time",
        "\\System\\Processor Queue Length",
        "\\System\\Context Switches/sec",
        "\\Server\\Logon Total",
        "\\Server\\Server Sessions",
        "\\System\\Threads",
        "\\Cache\\Copy Read Hits %",
        "\\Cache\\Data Map Hits %",
        "\\Cache\\MDL Read Hits %",
        "\\Cache\\Pin Read Hits %",
        "\\Cache\\Read Aheads/sec",
        "\\Memory\\Available Bytes",
        "\\Memory\\% Committed Bytes In Use",
        "\\Memory\\Cache Bytes",
        "\\Memory\\Cache Faults/sec",
        "\\Memory\\System Cache Resident Bytes",
        "\\Memory\\Page Faults/sec",
        "\\Memory\\Pages Input/sec",
        "\\Memory\\Pages Output/sec",
        "\\Memory\\Page Reads/sec",
        "\\Memory\\Page Writes/sec",
        "\\Memory\\Pages/sec",
        "\\Memory\\Free System Page Table Entries",
        "\\Paging File(_Total)\\% Usage",
        "\\Memory\\Pool NonPaged Bytes",
        "\\Memory\\Pool Paged Bytes",
        "\\Memory\\Committed Bytes",
        "\\Memory\\% Committed Bytes In Use",
        "\\Memory\\System Code Resident Bytes",
        "\\Memory\\System Cache Resident Bytes",
        "\\Memory\\System Driver Resident Bytes",
    };
    // The same five counters are used twice, once for LogicalDisk and once for PhysicalDisk.
    const std::initializer_list<const char*> diskTotals = {
        "Avg. Disk Bytes/Read", "Avg. Disk Bytes/Write", "Disk Read Bytes/sec",
        "Disk Write Bytes/sec", "Split IO/Sec"};
    AddEach(&paths, "\\LogicalDisk(_Total)\\", diskTotals, "");
    AddEach(&paths, "\\PhysicalDisk(_Total)\\", diskTotals, "");
    AddEach(&paths, "\\System\\",
            {"File Control Bytes/sec", "File Control Operations/sec", "File Data Operations/sec"},
            "");
    // Each of these paths ends with "|MS TCP Loopback" exactly as written, for example "\Network
    // Interface(*)\Bytes Sent/sec|MS TCP Loopback".
    AddEach(&paths, "\\Network Interface(*)\\",
            {"Bytes Received/sec", "Bytes Sent/sec", "Packets Received/sec", "Packets Sent/sec",
             "Output Queue Length", "Current Bandwidth"},
            "|MS TCP Loopback");
    // Here each path ends with "|_Total", as do the PhysicalDisk paths below.
    AddEach(&paths, "\\LogicalDisk(*)\\",
            {"Disk Transfers/sec", "Disk Writes/sec", "Disk Reads/sec", "Avg. Disk sec/Read",
             "Avg. Disk sec/Write", "Avg. Disk sec/Transfer", "Current Disk Queue Length"},
            "|_Total");
    AddEach(&paths, "\\PhysicalDisk(*)\\",
            {"% Idle Time", "Avg. Disk sec/Transfer", "Avg. Disk sec/Write", "Avg. Disk sec/Read",
             "Disk Transfers/sec", "Disk Writes/sec", "Disk Reads/sec", "Current Disk Queue Length"},
            "|_Total");
    return paths;
}

std::string JoinCounterPaths(const std::vector<std::string>& paths)
{
    // Every path, the last one included, is followed by ';'. So ["a", "b"] gives "a;b;" and an
    // empty list gives an empty string.
    std::string text;
    for (const std::string& path : paths) {
        text += path;
        text += ';';
    }
    return text;
}

std::vector<std::string> SplitCounterPaths(const std::string& text)
{
    std::vector<std::string> paths;
    size_t start = 0;
    // One path is produced per ';', and anything after the last ';' is dropped. "a;b;" gives a and
    // b, "a;b" gives only a, and ";;" gives two empty paths. Join then Split returns the same list
    // as long as no path contains ';'.
    for (size_t end = text.find(';'); end != std::string::npos; end = text.find(';', start)) {
        paths.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return paths;
}
