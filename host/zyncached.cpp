// zyncached: the driver host. It plays the kernel for ZynCache in one machine root: sizes the
// emulated machine, makes the driver object, runs the driver's start-up, and reports what the
// driver wrote to the event log.
#include <getopt.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "emulated_machine.h"
#include "eventtext.h"
#include "frame/events.h"
#include "frame/globals.h"
#include "frame/parameters.h"
#include "km/io.h"
#include "km/kernel.h"
#include "zyn/eventlog.h"
#include "zyn/root.h"

namespace {

void Usage(FILE* out)
{
    std::fprintf(out,
                 "usage: zyncached [--root DIR] [--memory-mb N] [--help]\n"
                 "Runs the ZynCache driver in a machine root and prints the events it reported.\n"
                 "  --root DIR      the machine root (default: $ZYN_ROOT, else the standard root)\n"
                 "  --memory-mb N   installed memory of the emulated machine, MB (default: the\n"
                 "                  root's HARDWARE\\EmulatedMachine PhysicalMemoryMB, else the real\n"
                 "                  machine's)\n"
                 "  --help          this text\n"
                 "Exits 0 when the driver started, 1 with its status when it did not, 2 on bad usage.\n");
}

// Parses a positive number of megabytes; false when the text is not one.
bool ParseMegabytes(const char* text, ULONG* megabytes)
{
    char* end = nullptr;
    errno = 0;
    unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value == 0 || value > 0xFFFFFFFFull / 256) {
        return false;
    }
    *megabytes = static_cast<ULONG>(value);
    return true;
}

// The driver's start-up as far as the frame goes: the records, the OS version, the parameters.
NTSTATUS StartDriver()
{
    return KeCatchRaisedStatus([] {
        std::fprintf(stderr, "zyncached: start-up step 1: statistics and parameters records zeroed\n");
        ZynResetRecords();
        RecordOsVersion();
        std::fprintf(stderr, "zyncached: start-up step 3: reading the registry parameters\n");
        ReadRegistryParameters();
        std::fprintf(stderr,
                     "zyncached: parameters: %u MB installed, cache %u pages, %u blocks per chunk, "
                     "at most %u chunks, HashSize %u\n",
                     ZynParameters.PhysicalMemoryMB, ZynParameters.MaxCacheSizePages, ZynParameters.BlocksPerChunk,
                     ZynParameters.MaxNumChunks, ZynParameters.HashSize);
    });
}

}  // namespace

int main(int argc, char** argv)
{
    static const option options[] = {
        {"root", required_argument, nullptr, 'r'},
        {"memory-mb", required_argument, nullptr, 'm'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    ULONG memoryMB = 0;
    int option;
    while ((option = getopt_long(argc, argv, "", options, nullptr)) != -1) {
        switch (option) {
        case 'r':
            zyn::SetRootPath(optarg);
            break;
        case 'm':
            if (!ParseMegabytes(optarg, &memoryMB)) {
                std::fprintf(stderr, "zyncached: not a memory size in MB: %s\n", optarg);
                return 2;
            }
            break;
        case 'h':
            Usage(stdout);
            return 0;
        default:
            Usage(stderr);
            return 2;
        }
    }
    if (optind < argc) {
        std::fprintf(stderr, "zyncached: unexpected argument: %s\n", argv[optind]);
        Usage(stderr);
        return 2;
    }

    std::string error = zyn::EnsureRoot();
    if (!error.empty()) {
        std::fprintf(stderr, "zyncached: %s\n", error.c_str());
        return 1;
    }
    std::fprintf(stderr, "zyncached: machine root %s\n", zyn::RootPath().c_str());

    ZynMachineConfig machine = ZynMachine();
    error = zyn::host::LoadEmulatedMachine(&machine);
    if (!error.empty()) {
        std::fprintf(stderr, "zyncached: %s\n", error.c_str());
        return 1;
    }
    if (memoryMB != 0) {
        machine.PhysicalMemoryMB = memoryMB;
    }
    ZynMachineConfigure(machine);
    std::fprintf(stderr, "zyncached: emulated machine: %u MB, %u processors\n", ZynMachine().PhysicalMemoryMB,
                 ZynMachine().Processors);

    // Where this run's events begin in the log.
    zyn::EventLog log = zyn::EventLog::ForRoot();
    std::vector<zyn::EventRecord> earlier;
    std::uint64_t firstEvent = 0;
    error = log.ReadFrom(0, &earlier, &firstEvent);
    if (!error.empty()) {
        std::fprintf(stderr, "zyncached: %s\n", error.c_str());
        return 1;
    }

    PDRIVER_OBJECT driver = nullptr;
    NTSTATUS status = ZynIoCreateDriver(u"ZynCache", &driver);
    if (!NT_SUCCESS(status)) {
        std::fprintf(stderr, "zyncached: cannot make the driver object \\Driver\\ZynCache: status 0x%08X\n",
                     static_cast<unsigned>(status));
        return 1;
    }
    ZynDriverObject = driver;
    std::fprintf(stderr, "zyncached: driver object \\Driver\\ZynCache made; starting the driver\n");

    status = StartDriver();

    std::vector<zyn::EventRecord> reported;
    std::uint64_t next = 0;
    error = log.ReadFrom(firstEvent, &reported, &next);
    if (!error.empty()) {
        std::fprintf(stderr, "zyncached: %s\n", error.c_str());
    }
    std::fprintf(stderr, "zyncached: the driver reported %zu event(s)\n", reported.size());
    for (std::size_t i = 0; i < reported.size(); i++) {
        if (i != 0) {
            std::fputs("\n", stdout);
        }
        std::fputs(zyn::tools::FormatEventBlock(reported[i]).c_str(), stdout);
    }
    std::fflush(stdout);

    ZynDriverObject = nullptr;
    ZynIoUnloadDriver(driver);

    if (!NT_SUCCESS(status)) {
        std::fprintf(stderr, "zyncached: the driver failed to start: status 0x%08X\n", static_cast<unsigned>(status));
        return 1;
    }
    std::fprintf(stderr, "zyncached: the driver started\n");
    return 0;
}
