// System information of the emulated machine, its version and its processor.
#include <cpuid.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "km/irql.h"
#include "km/machine.h"
#include "km/sysinfo.h"

namespace {

// Host times of one processor in clock ticks, in the column order of a /proc/stat cpuN line.
struct CpuTimes {
    unsigned long long User = 0, Nice = 0, System = 0, Idle = 0, IoWait = 0, Irq = 0, SoftIrq = 0;
};

// Per-processor times of the host from /proc/stat, in clock ticks.
std::vector<CpuTimes> ReadCpuTimes()
{
    std::vector<CpuTimes> times;
    FILE* file = std::fopen("/proc/stat", "r");
    if (file == nullptr) {
        return times;
    }
    char line[512];
    while (std::fgets(line, sizeof(line), file) != nullptr) {
        unsigned index;
        CpuTimes t;
        // Requires a digit after "cpu", which skips the aggregate line, and all eight fields; the
        // parsed index is not kept, so entries follow file order.
        if (std::strncmp(line, "cpu", 3) == 0 && line[3] >= '0' && line[3] <= '9' &&
            std::sscanf(line + 3, "%u %llu %llu %llu %llu %llu %llu %llu", &index, &t.User, &t.Nice, &t.System,
                        &t.Idle, &t.IoWait, &t.Irq, &t.SoftIrq) == 8) {
            times.push_back(t);
        }
    }
    std::fclose(file);
    return times;
}

// Treats one tick as 10 ms, which is 100000 units of 100 ns: 250 ticks become 25000000, that is
// 2.5 s.
LONGLONG TicksTo100ns(ULONGLONG ticks) { return static_cast<LONGLONG>(ticks) * 100000; }

}  // namespace

NTSTATUS ZwQuerySystemInformation(SYSTEM_INFORMATION_CLASS informationClass, PVOID information, ULONG length,
                                  PULONG returnLength)
{
    const ZynMachineConfig& machine = ZynMachine();
    ULONG needed = 0;
    // Each supported class sets needed first and fills the buffer only when length reaches it.
    switch (informationClass) {
    case SystemBasicInformation: {
        needed = sizeof(SYSTEM_BASIC_INFORMATION);
        if (length < needed) {
            break;
        }
        auto* basic = static_cast<SYSTEM_BASIC_INFORMATION*>(information);
        std::memset(basic, 0, sizeof(*basic));
        basic->PageSize = PAGE_SIZE;
        // Each megabyte counts as 256 pages: 2048 MB gives 524288 pages with highest page number
        // 524287.
        basic->NumberOfPhysicalPages = machine.PhysicalMemoryMB * 256;
        basic->LowestPhysicalPageNumber = 1;
        basic->HighestPhysicalPageNumber = machine.PhysicalMemoryMB * 256 - 1;
        basic->AllocationGranularity = 65536;
        // Truncated to UCHAR, so a count above 255 wraps.
        basic->NumberOfProcessors = static_cast<UCHAR>(machine.Processors);
        break;
    }
    case SystemPerformanceInformation: {
        needed = sizeof(SYSTEM_PERFORMANCE_INFORMATION);
        if (length < needed) {
            break;
        }
        // A configured 0 means the host's real figure; available memory is then capped at the
        // configured physical size.
        ULONG available = machine.AvailableMemoryMB != 0 ? machine.AvailableMemoryMB : ZynRealAvailableMemoryMB();
        if (available > machine.PhysicalMemoryMB) {
            available = machine.PhysicalMemoryMB;
        }
        ULONG committed = machine.CommittedMemoryMB != 0 ? machine.CommittedMemoryMB : ZynRealCommittedMemoryMB();
        auto* performance = static_cast<SYSTEM_PERFORMANCE_INFORMATION*>(information);
        performance->AvailablePages = available * 256;
        performance->CommittedPages = committed * 256;
        performance->CommitLimit = machine.PhysicalMemoryMB * 256;
        performance->PeakCommitment = performance->CommittedPages;
        break;
    }
    case SystemProcessorPerformanceInformation: {
        // One entry per emulated processor, so 8 processors need 8 entries.
        needed = sizeof(SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION) * machine.Processors;
        if (length < needed) {
            break;
        }
        std::vector<CpuTimes> host = ReadCpuTimes();
        auto* out = static_cast<SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION*>(information);
        for (ULONG i = 0; i < machine.Processors; ++i) {
            // Host entries are reused in turn when there are fewer of them: with 4 host entries
            // processor 5 gets entry 1; no host data gives zero times.
            CpuTimes t = host.empty() ? CpuTimes{} : host[i % host.size()];
            std::memset(&out[i], 0, sizeof(out[i]));
            out[i].IdleTime.QuadPart = TicksTo100ns(t.Idle + t.IoWait);
            // Kernel time includes the idle ticks, so idle time is counted inside it as well.
            out[i].KernelTime.QuadPart = TicksTo100ns(t.System + t.Irq + t.SoftIrq + t.Idle + t.IoWait);
            out[i].UserTime.QuadPart = TicksTo100ns(t.User + t.Nice);
            out[i].DpcTime.QuadPart = TicksTo100ns(t.SoftIrq);
            out[i].InterruptTime.QuadPart = TicksTo100ns(t.Irq);
        }
        break;
    }
    default:
        return STATUS_INVALID_INFO_CLASS;
    }
    // needed is written even when the buffer is too short, so a caller can size a retry; an
    // unknown class returns before this and writes nothing.
    if (returnLength != nullptr) {
        *returnLength = needed;
    }
    return length < needed ? STATUS_INFO_LENGTH_MISMATCH : STATUS_SUCCESS;
}

BOOLEAN PsGetVersion(PULONG majorVersion, PULONG minorVersion, PULONG buildNumber, PUNICODE_STRING csdVersion)
{
    const ZynMachineConfig& machine = ZynMachine();
    if (majorVersion != nullptr) {
        *majorVersion = machine.OsMajorVersion;
    }
    if (minorVersion != nullptr) {
        *minorVersion = machine.OsMinorVersion;
    }
    if (buildNumber != nullptr) {
        *buildNumber = machine.OsBuildNumber;
    }
    // Only the length is set, giving an empty service-pack string whose buffer is left untouched.
    if (csdVersion != nullptr) {
        csdVersion->Length = 0;
    }
    // TRUE reports a checked build.
    return machine.OsCheckedBuild;
}

NTSTATUS RtlGetVersion(RTL_OSVERSIONINFOEXW* versionInformation)
{
    const ZynMachineConfig& machine = ZynMachine();
    // The service-pack string is cleared to all NULs.
    std::memset(versionInformation->szCSDVersion, 0, sizeof(versionInformation->szCSDVersion));
    versionInformation->dwMajorVersion = machine.OsMajorVersion;
    versionInformation->dwMinorVersion = machine.OsMinorVersion;
    versionInformation->dwBuildNumber = machine.OsBuildNumber;
    versionInformation->dwPlatformId = 2;
    versionInformation->wServicePackMajor = 0;
    versionInformation->wServicePackMinor = 0;
    versionInformation->wSuiteMask = 0;
    versionInformation->wProductType = machine.OsIsServer ? VER_NT_SERVER : VER_NT_WORKSTATION;
    return STATUS_SUCCESS;
}

void ZynCpuid(ULONG leaf, ULONG registers[4])
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    // Subleaf 0 is queried whatever the leaf.
    __cpuid_count(leaf, 0, a, b, c, d);
    registers[0] = a;
    registers[1] = b;
    registers[2] = c;
    registers[3] = d;
    // Leaf 1 EDX bit 6 is the PAE flag and bit 4 the TSC flag; each is cleared when the machine
    // config turns it off.
    if (leaf == 1) {
        const ZynMachineConfig& machine = ZynMachine();
        if (!machine.CpuHasPae) {
            registers[3] &= ~(1u << 6);
        }
        if (!machine.CpuHasTsc) {
            registers[3] &= ~(1u << 4);
        }
    }
}
