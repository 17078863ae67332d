// zyncached: the driver host. It plays the kernel for ZynCache in one machine root: sizes the
// emulated machine, makes the driver object, runs the driver's start-up, and reports what the
// driver wrote to the event log.
#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include "controlserver.h"
#include "filters/exportconfig.h"
#include "filters/filters.h"
#include "nbd/nbdserver.h"
#include "emulated_machine.h"
#include "rootsecurity.h"
#include "serviceinstall.h"
#include "frame/driver.h"
#include "eventtext.h"
#include "frame/events.h"
#include "frame/globals.h"
#include "frame/parameters.h"
#include "km/io.h"
#include "km/kernel.h"
#include "zyn/eventlog.h"
#include "zyn/controlwire.h"
#include "zyn/root.h"
#include "um/windows.h"
#include "um/winsvc.h"

namespace {

// Prints the usage to stdout for --help and to stderr after bad usage; it also documents exit
// statuses 0 to 3, which main answers.
void Usage(FILE* out)
{
    std::fprintf(out,
                 "usage: zyncached [--root DIR] [--memory-mb N] [--export NAME=PATH]...\n"
                 "                 [--nbd-socket PATH] [--nbd-tcp PORT] [--disk-faults NAME=PLAN]...\n"
                 "                 [--once] [--help]\n"
                 "Loads the ZynCache driver in a machine root and serves it: the control device\n"
                 "\\\\.\\ZynCache is reachable through <root>/run/ZynCache.sock.\n"
                 "  --root DIR      the machine root (default: $ZYN_ROOT, else the standard root)\n"
                 "  --memory-mb N   installed memory of the emulated machine, MB (default: the\n"
                 "                  root's HARDWARE\\EmulatedMachine PhysicalMemoryMB, else the real\n"
                 "                  machine's)\n"
                 "  --export NAME=PATH  serve the file or block device PATH as the NBD export\n"
                 "                  NAME, a disk of the cache (repeatable; more exports come from\n"
                 "                  the registry key SYSTEM\\CurrentControlSet\\Services\\ZynDf\\Exports)\n"
                 "  --nbd-socket PATH  the NBD server's Unix socket (default: <root>/run/nbd.sock)\n"
                 "  --nbd-tcp PORT  also listen for NBD clients on 127.0.0.1:PORT: loopback only,\n"
                 "                  but open to every local user, as TCP carries no credentials\n"
                 "                  (the Unix socket serves only the root's owner and group)\n"
                 "  --disk-faults NAME=PLAN  for tests: the disk below the cache of export NAME\n"
                 "                  fails, stalls and reorders requests as PLAN says, a comma-\n"
                 "                  separated list of:\n"
                 "                    read-fail=OFFSET+LENGTH  reads touching these bytes fail\n"
                 "                    write-fail=OFFSET+LENGTH writes touching these bytes fail\n"
                 "                    fail=OFFSET+LENGTH       both (each of the three repeatable)\n"
                 "                    flush-fail               every flush fails\n"
                 "                    read-fail-rate=P, write-fail-rate=P, flush-fail-rate=P\n"
                 "                                             each fails with probability P (0..1)\n"
                 "                    seed=N                   seed of the random failures (1)\n"
                 "                    delay-ms=N               each request waits N ms (<= 10000)\n"
                 "                    reorder=N                requests go down in groups of N,\n"
                 "                                             newest first (<= 1024)\n"
                 "                    while-file=PATH          all of it only while PATH exists\n"
                 "                  OFFSET and LENGTH are bytes (decimal or 0x hex, optional k, m,\n"
                 "                  g). A failed request moves no data and fails with an I/O error.\n"
                 "  --once          load the driver, print its events, unload it and exit\n"
                 "  --install       install the ZynCache service of the root, which zynmgr -start\n"
                 "                  runs as this command line without --root and --install; exit\n"
                 "  --uninstall     delete the root's ZynCache service (when stopped) and exit\n"
                 "  --help          this text\n"
                 "Signals: SIGTERM or SIGINT shut the system down (the driver's shutdown handler);\n"
                 "SIGUSR1 stops the service (the driver's unload routine). Either way the host exits.\n"
                 "The root must belong to this user and be writable by nobody outside its group;\n"
                 "one host serves a root. Exits 0 when the driver started and stopped cleanly, 1\n"
                 "when it did not start (its status is printed) or the root was refused, 2 on bad\n"
                 "usage, 3 when it stopped but the disks refused the flush of what the cache held.\n");
}

// Parses a positive number of megabytes; false when the text is not one.
bool ParseMegabytes(const char* text, ULONG* megabytes)
{
    char* end = nullptr;
    errno = 0;
    // The number is read in base 10 and must make up the whole text. 0 is refused, and the largest
    // accepted is 0xFFFFFFFF / 256, which is 16777215 MB; 8192 gives 8192, while 8k is refused.
    unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value == 0 || value > 0xFFFFFFFFull / 256) {
        return false;
    }
    *megabytes = static_cast<ULONG>(value);
    return true;
}

// Prints the events the driver reported since offset, rendered; answers the next offset.
std::uint64_t PrintEvents(const zyn::EventLog& log, std::uint64_t from)
{
    std::vector<zyn::EventRecord> reported;
    std::uint64_t next = from;
    // ReadFrom fills in the records after from and the offset just past them; on failure the
    // caller's offset comes back unchanged, so the next call reads the same place again.
    std::string error = log.ReadFrom(from, &reported, &next);
    if (!error.empty()) {
        std::fprintf(stderr, "zyncached: %s\n", error.c_str());
        return from;
    }
    std::fprintf(stderr, "zyncached: the driver reported %zu event(s)\n", reported.size());
    for (std::size_t i = 0; i < reported.size(); i++) {
        // Event blocks go to stdout with a blank line between them, while the count goes to
        // stderr.
        if (i != 0) {
            std::fputs("\n", stdout);
        }
        std::fputs(zyn::tools::FormatEventBlock(reported[i]).c_str(), stdout);
    }
    std::fflush(stdout);
    return next;
}

// One host per root: an exclusive lock on run/zyncached.lock, held until the process ends
// (a killed host releases it with its descriptors). Answers an empty string, or why not.
std::string LockRoot()
{
    std::string path = zyn::RootFile("run/zyncached.lock");
    // O_NOFOLLOW refuses a symbolic link at the lock path, and O_CLOEXEC keeps the descriptor out
    // of any program started later.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0660);
    if (fd < 0) {
        return "cannot open " + path + ": " + std::strerror(errno);
    }
    // LOCK_NB answers at once instead of waiting; only EWOULDBLOCK means another host holds the
    // lock.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        std::string error = errno == EWOULDBLOCK ? "another zyncached already serves this root (" + path + " is locked)"
                                                 : "cannot lock " + path + ": " + std::strerror(errno);
        close(fd);
        return error;
    }
    return {};  // fd stays open for the life of the process
}

// --install, --uninstall: the root's service, in a root already secured. Answers the exit status.
int ServiceCommand(bool install, const std::vector<std::string>& arguments)
{
    std::string error;
    if (!install) {
        error = zyn::host::UninstallService();
        if (error.empty()) {
            std::fprintf(stderr, "zyncached: deleted the service ZynCache of %s\n", zyn::RootPath().c_str());
        }
    } else if (std::find(arguments.begin(), arguments.end(), "--once") != arguments.end()) {
        // --once among the recorded arguments would make the service end right after it starts, so
        // it is refused as bad usage with status 2.
        std::fprintf(stderr, "zyncached: --once cannot be installed: the service would stop at once\n");
        return 2;
    } else {
        char program[4096];
        // readlink writes no terminating nul, so at most 4095 bytes are read and the string is
        // built from the length.
        const ssize_t length = readlink("/proc/self/exe", program, sizeof(program) - 1);
        std::string commandLine;
        if (length <= 0) {
            error = std::string("cannot find this program's path (/proc/self/exe): ") + std::strerror(errno);
        } else {
            error = zyn::host::ServiceCommandLine(std::string(program, static_cast<std::size_t>(length)), arguments,
                                                  &commandLine);
        }
        // The service is created only when the command line was built; any error from either step
        // is printed the same way below.
        if (error.empty()) {
            error = zyn::host::InstallService(commandLine);
        }
        if (error.empty()) {
            std::fprintf(stderr, "zyncached: installed the service ZynCache of %s: %s\n", zyn::RootPath().c_str(),
                         commandLine.c_str());
        }
    }
    if (!error.empty()) {
        std::fprintf(stderr, "zyncached: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

// Records the service state of ZynCache with this process's id and a Win32 error code;
// UninstallService and the service manager read the state recorded here.
void ReportState(DWORD state, DWORD error)
{
    WriteServiceState("ZynCache", state, static_cast<long>(getpid()), error);
}

}  // namespace

int main(int argc, char** argv)
{
    // There are no short options: the empty option string leaves only these long forms, and each
    // one answers its letter.
    static const option options[] = {
        {"root", required_argument, nullptr, 'r'},
        {"memory-mb", required_argument, nullptr, 'm'},
        {"once", no_argument, nullptr, 'o'},
        {"install", no_argument, nullptr, 'I'},
        {"uninstall", no_argument, nullptr, 'U'},
        {"export", required_argument, nullptr, 'e'},
        {"nbd-socket", required_argument, nullptr, 's'},
        {"nbd-tcp", required_argument, nullptr, 't'},
        {"disk-faults", required_argument, nullptr, 'f'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    // 0 means --memory-mb was not given; the -1 of nbdTcpPort likewise means no TCP port was
    // given.
    ULONG memoryMB = 0;
    NTSTATUS status = STATUS_SUCCESS;
    bool once = false;
    std::vector<zyn::filters::ExportEntry> exports;
    std::string nbdSocket;
    int nbdTcpPort = -1;
    std::vector<std::pair<std::string, zyn::disk::FaultPlan>> diskFaults;
    int serviceCommand = 0;  // 'I' or 'U'
    std::vector<std::string> serviceArguments;  // the options an installed service runs with
    int option;
    // first holds optind from before each option is parsed, so argv[first, optind) are that
    // option's words: one for --memory-mb=4096 and two for --memory-mb 4096, and both are kept as
    // typed.
    for (int first = optind; (option = getopt_long(argc, argv, "", options, nullptr)) != -1; first = optind) {
        // --root, --install and --uninstall are left out of the recorded arguments, so the
        // installed service runs with the remaining options only.
        if (option != 'r' && option != 'I' && option != 'U') {
            serviceArguments.insert(serviceArguments.end(), argv + first, argv + optind);
        }
        switch (option) {
        case 'I':
        case 'U':
            // Repeating the same option is accepted; giving both is bad usage.
            if (serviceCommand != 0 && serviceCommand != option) {
                std::fprintf(stderr, "zyncached: --install and --uninstall exclude each other\n");
                return 2;
            }
            serviceCommand = option;
            break;
        case 'r':
            // The root is set as soon as it is parsed, and a later --root replaces an earlier one.
            zyn::SetRootPath(optarg);
            break;
        case 'm':
            if (!ParseMegabytes(optarg, &memoryMB)) {
                std::fprintf(stderr, "zyncached: not a memory size in MB: %s\n", optarg);
                return 2;
            }
            break;
        case 'o':
            once = true;
            break;
        case 'e': {
            zyn::filters::ExportEntry entry;
            if (!zyn::filters::ParseExportArgument(optarg, &entry)) {
                std::fprintf(stderr, "zyncached: an export is NAME=/absolute/path: %s\n", optarg);
                return 2;
            }
            exports.push_back(entry);
            break;
        }
        case 's':
            nbdSocket = optarg;
            break;
        case 't': {
            char* end = nullptr;
            long port = std::strtol(optarg, &end, 10);
            if (end == optarg || *end != '\0' || port < 1 || port > 65535) {
                std::fprintf(stderr, "zyncached: not a TCP port: %s\n", optarg);
                return 2;
            }
            nbdTcpPort = static_cast<int>(port);
            break;
        }
        case 'f': {
            const std::string text = optarg;
            const std::size_t equals = text.find('=');
            zyn::disk::FaultPlan plan;
            // A missing = or an empty name before it is refused: =delay-ms=5 has its = at position
            // 0.
            if (equals == std::string::npos || equals == 0) {
                std::fprintf(stderr, "zyncached: --disk-faults takes NAME=PLAN: %s\n", optarg);
                return 2;
            }
            const std::string name = text.substr(0, equals);
            // Each export takes at most one plan, so a name may appear only once.
            for (const auto& given : diskFaults) {
                if (given.first == name) {
                    std::fprintf(stderr, "zyncached: --disk-faults given twice for export %s\n", name.c_str());
                    return 2;
                }
            }
            const std::string wrong = zyn::disk::ParseFaultPlan(text.substr(equals + 1), &plan);
            if (!wrong.empty()) {
                std::fprintf(stderr, "zyncached: --disk-faults %s: %s\n", name.c_str(), wrong.c_str());
                return 2;
            }
            diskFaults.emplace_back(name, plan);
            break;
        }
        case 'h':
            Usage(stdout);
            return 0;
        // Unknown options and missing arguments arrive here, and getopt_long has already printed
        // its own message.
        default:
            Usage(stderr);
            return 2;
        }
    }
    // Positional words are not accepted.
    if (optind < argc) {
        std::fprintf(stderr, "zyncached: unexpected argument: %s\n", argv[optind]);
        Usage(stderr);
        return 2;
    }

    // The root is made and checked before anything else. Service commands then run without the
    // lock, so they can run while a host holds it; only a serving host takes the lock.
    std::string error = zyn::EnsureRoot();
    if (error.empty()) {
        error = zyn::host::SecureRoot();
    }
    if (error.empty() && serviceCommand != 0) {
        return ServiceCommand(serviceCommand == 'I', serviceArguments);
    }
    if (error.empty()) {
        error = LockRoot();
    }
    if (!error.empty()) {
        std::fprintf(stderr, "zyncached: %s\n", error.c_str());
        return 1;
    }
    std::fprintf(stderr, "zyncached: machine root %s\n", zyn::RootPath().c_str());
    // With the root locked no other host listens here: a socket left by a killed host goes, so
    // a driver that fails to load leaves none behind.
    unlink(zyn::ControlSocketPath("ZynCache").c_str());

    // The built-in machine is overridden by the registry, and --memory-mb overrides that in turn;
    // the result is applied once through ZynMachineConfigure and read back for the message.
    ZynMachineConfig machine = ZynMachine();
    error = zyn::host::LoadEmulatedMachine(&machine);
    if (!error.empty()) {
        std::fprintf(stderr, "zyncached: %s\n", error.c_str());
        return 1;
    }
    // Only a given --memory-mb overrides, since ParseMegabytes never lets 0 through as a value.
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
    // Reading from offset 0 only finds the end of the existing log: earlier records are dropped,
    // and firstEvent is where this run's records will start.
    error = log.ReadFrom(0, &earlier, &firstEvent);
    if (!error.empty()) {
        std::fprintf(stderr, "zyncached: %s\n", error.c_str());
        return 1;
    }

    // Signals are taken by sigwait in this thread only: block them before any thread exists.
    sigset_t signals;
    sigemptyset(&signals);
    // SIGUSR2 is blocked and waited for too, so it is consumed and ignored below instead of ending
    // the process with its default action.
    for (int signal : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2}) {
        sigaddset(&signals, signal);
    }
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // From here on every exit reports SERVICE_STOPPED, so the recorded state never stays pending.
    ReportState(SERVICE_START_PENDING, 0);

    // The filter drivers come first: the cache links to them while it starts.
    status = zyn::filters::LoadFilters();
    if (NT_SUCCESS(status)) {
        error = zyn::filters::ReadExportsFromRegistry(&exports);
        // Every fault plan must name an export, and this is checked before any export is added, so
        // a bad name leaves no export set up.
        for (std::size_t i = 0; error.empty() && i < diskFaults.size(); i++) {
            if (std::none_of(exports.begin(), exports.end(), [&](const zyn::filters::ExportEntry& entry) {
                    return entry.Name == diskFaults[i].first;
                })) {
                error = "--disk-faults names no export: " + diskFaults[i].first;
            }
        }
        // Exports are added in order and the loop stops at the first failure; the unwinding below
        // then unloads the filters with whatever was added.
        for (std::size_t i = 0; error.empty() && i < exports.size(); i++) {
            const zyn::disk::FaultPlan* faults = nullptr;
            // Names in diskFaults are unique, so at most one plan matches; the pointer stays valid
            // because diskFaults no longer changes.
            for (const auto& given : diskFaults) {
                if (given.first == exports[i].Name) {
                    faults = &given.second;
                }
            }
            error = zyn::filters::AddExport(exports[i], faults);
            if (error.empty()) {
                std::fprintf(stderr, "zyncached: export %s: %s%s\n", exports[i].Name.c_str(), exports[i].Path.c_str(),
                             faults != nullptr ? " (through a fault disk, for tests)" : "");
            }
        }
    } else {
        error = "the filter drivers did not load";
    }
    // A failure here reports ERROR_GEN_FAILURE and exits 1, as the later start-up failures do.
    if (!error.empty()) {
        std::fprintf(stderr, "zyncached: %s\n", error.c_str());
        zyn::filters::UnloadFilters();
        ReportState(SERVICE_STOPPED, ERROR_GEN_FAILURE);
        return 1;
    }

    UNICODE_STRING registryPath;
    // The service key path handed to DriverEntry.
    RtlInitUnicodeString(&registryPath, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\ZynCache");
    PDRIVER_OBJECT driver = nullptr;
    std::fprintf(stderr, "zyncached: loading the driver \\Driver\\ZynCache\n");
    status = ZynIoLoadDriver(u"ZynCache", DriverEntry, &registryPath, &driver);
    // Events are printed whether or not the driver started, so a failed start shows what the
    // driver reported; nextEvent marks where the events of the stop will begin.
    std::uint64_t nextEvent = PrintEvents(log, firstEvent);
    if (!NT_SUCCESS(status)) {
        std::fprintf(stderr, "zyncached: the driver failed to start: status 0x%08X\n", static_cast<unsigned>(status));
        zyn::filters::UnloadFilters();
        // The driver's NTSTATUS is turned into a Win32 error code for the recorded state.
        ReportState(SERVICE_STOPPED, RtlNtStatusToDosError(status));
        return 1;
    }
    std::fprintf(stderr, "zyncached: the driver started\n");

    zyn::ControlServer control;
    // The device is found by its DOS name, which the driver must have made during its start-up.
    PDEVICE_OBJECT device = ZynIoReferenceDeviceByName(u"\\DosDevices\\ZynCache");
    if (device != nullptr) {
        error = control.Start("ZynCache", device);
        // The reference from the lookup is dropped once Start has answered, whether Start
        // succeeded or not.
        ObDereferenceObject(device);
    } else {
        error = "the driver made no \\DosDevices\\ZynCache";
    }
    // Each failure after the driver started unwinds in reverse order of start-up: first the
    // driver, then the filters.
    if (!error.empty()) {
        std::fprintf(stderr, "zyncached: %s; unloading the driver\n", error.c_str());
        ZynIoUnloadDriver(driver);
        zyn::filters::UnloadFilters();
        ReportState(SERVICE_STOPPED, ERROR_GEN_FAILURE);
        return 1;
    }
    std::fprintf(stderr, "zyncached: serving \\\\.\\ZynCache on %s\n", zyn::ControlSocketPath("ZynCache").c_str());

    // The NBD server object exists in every run, and nbd.Stop below is called even when it never
    // listened.
    zyn::nbd::Server nbd;
    // NBD is served only by a long-running host with at least one export; --once skips it.
    if (!once && !zyn::filters::Exports().empty()) {
        if (nbdSocket.empty()) {
            nbdSocket = zyn::RootFile("run/nbd.sock");
        }
        error = nbd.ListenUnix(nbdSocket);
        // TCP is opened only after the Unix socket succeeds, and only when a port was given.
        if (error.empty() && nbdTcpPort > 0) {
            error = nbd.ListenTcp(nbdTcpPort);
        }
        if (!error.empty()) {
            std::fprintf(stderr, "zyncached: %s; unloading the driver\n", error.c_str());
            // The control server is stopped first here because it was started before the NBD
            // listeners.
            control.Stop();
            ZynIoUnloadDriver(driver);
            zyn::filters::UnloadFilters();
            ReportState(SERVICE_STOPPED, ERROR_GEN_FAILURE);
            return 1;
        }
        nbd.Start();
        std::fprintf(stderr, "zyncached: serving NBD on %s", nbdSocket.c_str());
        if (nbd.TcpPort() != 0) {
            std::fprintf(stderr, " and 127.0.0.1:%d (open to every local user)", nbd.TcpPort());
        }
        std::fprintf(stderr, "\n");
    }
    ReportState(SERVICE_RUNNING, 0);

    // unload stays true with --once, so a one-shot run takes the service-stop path straight away.
    bool unload = true;
    if (!once) {
        for (;;) {
            int signal = 0;
            // sigwait takes only signals from the blocked set; SIGUSR2 loops back to waiting.
            sigwait(&signals, &signal);
            if (signal == SIGUSR2) {
                continue;  // user-defined service controls: none for the driver
            }
            // SIGUSR1 unloads the driver directly; SIGTERM and SIGINT send the shutdown
            // notification first and then unload as well.
            unload = signal == SIGUSR1;
            std::fprintf(stderr, "zyncached: %s\n",
                         unload ? "service stop: unloading the driver" : "shutdown: sending the shutdown notification");
            break;
        }
    }
    ReportState(SERVICE_STOP_PENDING, 0);
    // Clients first: every request taken is answered, then all the cache holds goes to the disks.
    nbd.Stop();
    // A disk that refuses the flush at the stop may lose what the cache held for it: the host
    // then ends with status 3 rather than 0, so whoever stopped it learns of it.
    bool flushFailed = false;
    // This flush runs while the driver is still loaded, and a second one follows its unload; a
    // failure of either one sets status 3.
    if (!NT_SUCCESS(zyn::filters::FlushAll())) {
        std::fprintf(stderr, "zyncached: a flush of the exports failed\n");
        flushFailed = true;
    }
    // The control socket closes before the driver goes, so no new control request reaches the
    // driver during unload.
    control.Stop();
    if (unload) {
        ZynIoUnloadDriver(driver);
    } else {
        // The shutdown path still unloads the driver after the notification.
        ZynIoShutdownSystem();
        ZynIoUnloadDriver(driver);
    }
    // The driver wrote back what it held on its way out; make it durable, then close the disks.
    if (!NT_SUCCESS(zyn::filters::FlushAll())) {
        std::fprintf(stderr, "zyncached: the last flush of the exports failed\n");
        flushFailed = true;
    }
    // Only fault summaries that are not empty are printed.
    for (zyn::filters::Export* exported : zyn::filters::Exports()) {
        const std::string faults = zyn::filters::ExportFaultSummary(exported);
        if (!faults.empty()) {
            std::fprintf(stderr, "zyncached: disk faults of export %s: %s\n",
                         zyn::filters::ExportName(exported).c_str(), faults.c_str());
        }
    }
    // The filters are unloaded only after the last flush and the fault summaries, both of which
    // still use the exports.
    zyn::filters::UnloadFilters();
    // These are the events from the driver's stop and unload, read on from where the start-up
    // events ended.
    PrintEvents(log, nextEvent);
    // Pool allocations still held after unload are counted; the report lists them itself, and only
    // the count is used here.
    ULONG leaks = ZynPoolReportLeaks();
    std::fprintf(stderr, "zyncached: stopped%s%s\n", leaks == 0 ? "" : " (pool allocations left, listed above)",
                 flushFailed ? "; data the cache held may not be on the disks (see the events)" : "");
    ReportState(SERVICE_STOPPED, 0);
    // Leaked allocations alone do not change the exit status; only a failed flush makes it 3.
    return flushFailed ? 3 : 0;
}
