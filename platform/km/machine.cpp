// The emulated machine's configuration and the real machine's figures.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "km/machine.h"

namespace {

// The mutex guards g_machine and g_configured. g_processors mirrors the processor count so that
// ZynMachineProcessors can read it without the lock.
std::mutex g_machineLock;
bool g_configured = false;
ZynMachineConfig g_machine{};
// 0 means no configuration has been built yet.
std::atomic<ULONG> g_processors{0};  // g_machine.Processors once configured

// Reads one "Name:   value kB" line of /proc/meminfo; answers MB, or 0 when absent.
ULONG MeminfoMB(const char* name)
{
    // Answers 0 when the file cannot be opened or no line matches. The name must be followed
    // directly by a colon, so a longer name sharing its prefix does not match.
    FILE* file = std::fopen("/proc/meminfo", "r");
    if (file == nullptr) {
        return 0;
    }
    char line[256];
    unsigned long long kb = 0;
    size_t nameLength = std::strlen(name);
    while (std::fgets(line, sizeof(line), file) != nullptr) {
        if (std::strncmp(line, name, nameLength) == 0 && line[nameLength] == ':') {
            std::sscanf(line + nameLength + 1, "%llu", &kb);
            break;
        }
    }
    std::fclose(file);
    return static_cast<ULONG>(kb / 1024);
}

ZynMachineConfig Filled(ZynMachineConfig config)
{
    // A zero field means "take the host's figure". Processors are capped at 64, the slot count of
    // irql.cpp.
    if (config.PhysicalMemoryMB == 0) {
        config.PhysicalMemoryMB = ZynRealPhysicalMemoryMB();
    }
    if (config.Processors == 0) {
        config.Processors = ZynRealProcessorCount();
    }
    if (config.Processors > 64) {
        config.Processors = 64;
    }
    return config;
}

}  // namespace

ULONG ZynRealPhysicalMemoryMB() { return MeminfoMB("MemTotal"); }
ULONG ZynRealAvailableMemoryMB() { return MeminfoMB("MemAvailable"); }
ULONG ZynRealCommittedMemoryMB() { return MeminfoMB("Committed_AS"); }

ULONG ZynRealProcessorCount()
{
    long count = sysconf(_SC_NPROCESSORS_ONLN);
    return count > 0 ? static_cast<ULONG>(count) : 1;
}

ZynMachineConfig ZynMachineDefaults()
{
    ZynMachineConfig config{};
    config.OsMajorVersion = 5;
    config.OsMinorVersion = 2;
    config.OsBuildNumber = 3790;
    config.OsIsServer = TRUE;
    config.OsCheckedBuild = FALSE;
    config.CpuHasPae = TRUE;
    config.CpuHasTsc = TRUE;
    return Filled(config);
}

const ZynMachineConfig& ZynMachine()
{
    std::lock_guard<std::mutex> guard(g_machineLock);
    // The first call without an earlier ZynMachineConfigure builds the defaults.
    if (!g_configured) {
        g_machine = ZynMachineDefaults();
        g_processors.store(g_machine.Processors);
        g_configured = true;
    }
    return g_machine;
}

void ZynMachineConfigure(const ZynMachineConfig& config)
{
    std::lock_guard<std::mutex> guard(g_machineLock);
    // Replaces the whole configuration. References already returned by ZynMachine see the new
    // values, since they name the same object.
    g_machine = Filled(config);
    g_processors.store(g_machine.Processors);
    g_configured = true;
}

ULONG ZynMachineProcessors()
{
    // Fast path. Before any configuration the load gives 0, and ZynMachine then takes the lock and
    // builds the defaults.
    ULONG processors = g_processors.load(std::memory_order_relaxed);
    return processors != 0 ? processors : ZynMachine().Processors;
}
