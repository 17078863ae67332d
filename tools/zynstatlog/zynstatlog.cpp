// zynstatlog: the headless logger.
#include "zynstatlog.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "counters/proccounterquery.h"
#include "model/kzstatset.h"
#include "model/parameterslist.h"
#include "settings/statssettings.h"
#include "source/zynifcsource.h"
#include "zyn/root.h"

namespace zyn::statlog {

namespace {

// The text printed for --help and after a usage error; RunZynStatLog prints it directly and
// UsageText hands it to other callers.
const char kUsage[] =
    "Usage: zynstatlog [OPTIONS]\n"
    "\n"
    "Records the ZynCache driver's statistics of a machine root to CSV logs, one row per sample,\n"
    "as the monitor's log does, for machines without a display. Each run writes a new log\n"
    "BASE_NNNNNN.csv (the first number not taken) and the driver's parameters beside it in\n"
    "BASE_NNNNNN_parameters.txt. Without --count, --for or --until it runs until interrupted.\n"
    "\n"
    "Options:\n"
    "  --root DIR           the machine root (default: $ZYN_ROOT)\n"
    "  --dir DIR            write the logs in DIR, as DIR/ZynStatsLog_NNNNNN.csv (created when\n"
    "                       missing); default: the monitor's log file name of the settings\n"
    "  --interval SECONDS   sampling interval (default: the monitor's interval setting)\n"
    "  --count N            stop after N samples\n"
    "  --for DURATION       stop after DURATION: seconds, or a number with s, m, h or d\n"
    "  --until TIME         stop at a local time: HH:MM[:SS] (the next one) or\n"
    "                       \"YYYY-MM-DD HH:MM[:SS]\"\n"
    "  --counters           also log the performance counters of the settings' counter list\n"
    "  --no-counters        log only the driver's statistics\n"
    "                       (default for both: the monitor's performance counter switch)\n"
    "  --basic              the basic statistic list (default: the advanced list)\n"
    "  --schedule           run as the logging service: wait for the scheduled start time,\n"
    "                       stop at the scheduled end time, sample at the service interval\n"
    "                       into the service's logging directory (the monitor's \"Schedule\n"
    "                       Logging\" values); the options above win over them\n"
    "  --help               this text\n"
    "\n"
    "Exit status: 0 when the log was written, 1 when it cannot be created, 2 on bad usage.\n";

// The file name part of the logs' base.
constexpr char kLogBaseName[] = "ZynStatsLog";

// Sleeps the time out.
bool Sleep(double seconds)
{
    // A zero or negative delay returns at once; the loop below passes delays clamped to 0 when a
    // sample ran late.
    if (seconds > 0) {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
    // Always true, so a run that uses this default wait ends only by --count or an end time, never
    // through the wait.
    return true;
}

// Steady-clock seconds are unaffected by setting the system time, so the sample grid does not
// jump; the epoch is arbitrary, so only differences between two readings are used.
double MonotonicSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Returns the log base in a folder given as a drive path ("c:\logs") or a path of this machine.
std::string JoinLogBase(const std::string& directory)
{
    // A backslash anywhere marks a drive path, which is joined with a backslash, so "c:\logs"
    // gives "c:\logs\ZynStatsLog" and "/var/log" gives "/var/log/ZynStatsLog".
    const bool drivePath = directory.find('\\') != std::string::npos;
    // A trailing separator is kept as it is, and an empty directory gives the bare base name.
    if (directory.empty() || directory.back() == '\\' || directory.back() == '/') {
        return directory + kLogBaseName;
    }
    return directory + (drivePath ? "\\" : "/") + kLogBaseName;
}

}  // namespace

const char* UsageText()
{
    return kUsage;
}

bool ParseDuration(const std::string& text, double* seconds)
{
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    // strtod reads the longest number at the front, and the rest must be exactly a unit: "1.5h"
    // gives 5400 s and "90" gives 90 s, while "2 m" fails because its unit is " m".
    const double number = std::strtod(text.c_str(), &end);
    const std::string unit(end);
    double scale = 0;
    if (unit.empty() || unit == "s") {
        scale = 1;
    } else if (unit == "m") {
        scale = 60;
    } else if (unit == "h") {
        scale = 3600;
    } else if (unit == "d") {
        scale = 86400;
    }
    // If end equals the start, no number was read; "0", negative numbers, inf and nan are also
    // rejected.
    if (end == text.c_str() || scale == 0 || !std::isfinite(number) || number <= 0) {
        return false;
    }
    *seconds = number * scale;
    return true;
}

std::time_t ParseEndTime(const std::string& text, std::time_t now)
{
    std::tm when = {};
    // Each form must match the whole text, so any leftover character counts as no match; the
    // struct is cleared between tries because a failed strptime can leave fields partly filled.
    const char* end = strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &when);
    if (end == nullptr || *end != '\0') {
        when = {};
        end = strptime(text.c_str(), "%Y-%m-%d %H:%M", &when);
    }
    if (end != nullptr && *end == '\0') {
        // A value of -1 lets mktime decide whether daylight saving applies on that date.
        when.tm_isdst = -1;
        return std::mktime(&when);
    }
    // A time of day: today's, or tomorrow's when today's has passed.
    std::tm clock = {};
    end = strptime(text.c_str(), "%H:%M:%S", &clock);
    if (end == nullptr || *end != '\0') {
        clock = {};
        end = strptime(text.c_str(), "%H:%M", &clock);
    }
    if (end == nullptr || *end != '\0') {
        // -1 is never after now, so ParseOptions reports it as "needs a time to come".
        return -1;
    }
    // The local date comes from now, and the parsed clock fields are put into it.
    localtime_r(&now, &when);
    when.tm_hour = clock.tm_hour;
    when.tm_min = clock.tm_min;
    when.tm_sec = clock.tm_sec;
    when.tm_isdst = -1;
    std::time_t result = std::mktime(&when);
    // A time equal to now counts as passed. With now at 18:00, "17:30" becomes 17:30 tomorrow;
    // mktime carries a day past the month's end into the next month.
    if (result <= now) {
        when.tm_mday += 1;
        when.tm_isdst = -1;
        result = std::mktime(&when);
    }
    return result;
}

// The options are reset first, so nothing carries over from an earlier call. A later option
// overwrites an earlier one: "--counters --no-counters" leaves 0, and of --for and --until the
// last one sets endTime.
std::string ParseOptions(const std::vector<std::string>& args, std::time_t now, tOptions* options)
{
    *options = tOptions{};
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // The next argument is taken as the value even if it starts with "--", so "--dir --basic"
        // sets the directory to "--basic".
        const bool hasValue = i + 1 < args.size();
        if (arg == "--help" || arg == "-h") {
            options->help = true;
        } else if (arg == "--counters") {
            options->counters = 1;
        } else if (arg == "--no-counters") {
            options->counters = 0;
        } else if (arg == "--basic") {
            options->basic = true;
        } else if (arg == "--schedule") {
            options->schedule = true;
        } else if (arg == "--root" || arg == "--dir" || arg == "--interval" || arg == "--count" || arg == "--for" ||
                   arg == "--until") {
            if (!hasValue) {
                return arg + " needs a value";
            }
            const std::string& value = args[++i];
            if (arg == "--root") {
                options->root = value;
            } else if (arg == "--dir") {
                options->directory = value;
            } else if (arg == "--interval") {
                if (!ParseDuration(value, &options->intervalSeconds)) {
                    return "--interval needs a duration above 0: " + value;
                }
            } else if (arg == "--count") {
                char* end = nullptr;
                options->count = std::strtol(value.c_str(), &end, 10);
                if (end == value.c_str() || *end != '\0' || options->count <= 0) {
                    return "--count needs a number above 0: " + value;
                }
            } else if (arg == "--for") {
                double seconds = 0;
                if (!ParseDuration(value, &seconds)) {
                    return "--for needs a duration above 0: " + value;
                }
                // endTime is a whole second, so the duration is rounded up: "--for 1.2" stops at
                // now plus 2.
                options->endTime = now + static_cast<std::time_t>(std::ceil(seconds));
            } else {
                options->endTime = ParseEndTime(value, now);
                // This rejects both -1 from ParseEndTime and full dates that have already passed.
                if (options->endTime <= now) {
                    return "--until needs a time to come: " + value;
                }
            }
        } else {
            return "unknown option: " + arg;
        }
    }
    // --help does not stop parsing, so an error later on the command line is still reported as bad
    // usage.
    return {};
}

int RunZynStatLog(const std::vector<std::string>& args, std::FILE* out, std::FILE* err,
                  const tEnvironment& environment)
{
    // The clock is read at each use, so a test clock that advances is seen by the end-time check
    // in the loop.
    const auto now = [&] { return environment.now ? environment.now() : std::time(nullptr); };
    const tWait wait = environment.wait ? environment.wait : tWait(Sleep);
    tOptions options;
    const std::string error = ParseOptions(args, now(), &options);
    if (!error.empty()) {
        std::fprintf(err, "zynstatlog: %s\n%s", error.c_str(), kUsage);
        return kExitUsage;
    }
    if (options.help) {
        std::fputs(kUsage, out);
        return kExitOk;
    }
    // The root is set before the settings are loaded.
    if (!options.root.empty()) {
        zyn::SetRootPath(options.root);
    }

    StatsConfig config;
    LoadStatsConfig(&config);
    // Schedule values only fill what the command line left unset.
    if (options.schedule) {
        const std::time_t current = now();
        const tLogSchedule schedule = LoadLogSchedule(current);
        // The schedule interval is in milliseconds: 2500 gives 2.5 s.
        if (options.intervalSeconds <= 0 && schedule.intervalMs > 0) {
            options.intervalSeconds = schedule.intervalMs / 1000.0;
        }
        // With --count alone, the scheduled end is not applied, and the run stops on the count.
        if (options.endTime == 0 && options.count == 0) {
            options.endTime = LocalFromScheduleTime(schedule.end);
            if (options.endTime <= current) {
                std::fprintf(out, "zynstatlog: the scheduled end time has passed; nothing to log\n");
                return kExitOk;
            }
        }
        if (options.directory.empty()) {
            const tPathMapper mapper = MakeDrivePathMapper();
            std::error_code ignored;
            // The directory is created through the drive path mapper, but the log base keeps the
            // schedule's own form, and JoinLogBase picks its separator.
            std::filesystem::create_directories(mapper(schedule.directory), ignored);
            config.filename = JoinLogBase(schedule.directory);
        }
        const std::time_t start = LocalFromScheduleTime(schedule.start);
        if (start > current) {
            std::fprintf(out, "zynstatlog: waiting %lld s for the scheduled start\n",
                         static_cast<long long>(start - current));
            std::fflush(out);
            // The start wait comes before the log is created, so a stop during it exits 0 without
            // writing any file.
            if (!wait(static_cast<double>(start - current))) {
                return kExitOk;
            }
        }
    }
    if (options.intervalSeconds > 0) {
        // The settings keep milliseconds, with a minimum of 1: 0.0004 s would round to 0 and
        // becomes 1.
        config.interval = std::max(1, static_cast<int>(std::lround(options.intervalSeconds * 1000)));
    }
    // The loop's interval in seconds comes from the option, else from the settings' milliseconds,
    // else 500 ms.
    const double interval = options.intervalSeconds > 0 ? options.intervalSeconds
                                                        : (config.interval > 0 ? config.interval : 500) / 1000.0;
    if (options.counters >= 0) {
        config.enablePerfmon = static_cast<std::uint32_t>(options.counters);
    }
    // --dir wins over both the settings and the schedule's directory; a relative path is made
    // absolute against the current directory.
    if (!options.directory.empty()) {
        std::error_code ignored;
        const std::filesystem::path directory = std::filesystem::absolute(options.directory, ignored);
        std::filesystem::create_directories(directory, ignored);
        config.filename = (directory / kLogBaseName).string();
    }

    tZynIfcSource source;
    tMachineParameterEnvironment parameterEnvironment;
    tProcCounterQuery counters;
    // The set gets its config, path mapper, parameter environment and counter query before the
    // list is built; !basic selects the advanced list.
    tKzStatSet set(&source, nullptr);
    set.SetConfig(&config);
    set.SetPathMapper(MakeDrivePathMapper());
    set.SetParameterEnvironment(&parameterEnvironment);
    set.SetCounterQuery(&counters);
    set.BuildStatList(!options.basic);

    // If the log cannot be started, the program exits with 1 before any sample or parameters file
    // is written.
    if (!set.StartLog()) {
        std::fprintf(err, "zynstatlog: cannot create a log for %s\n", config.filename.c_str());
        return kExitLog;
    }
    const tPathMapper mapper = MakeDrivePathMapper();
    const std::string logPath = mapper(set.LogFileName());
    ParametersRecord parameters = {};
    // The parameters file is written even when the driver does not answer; the record then keeps
    // its zero initialisation.
    const bool driverAnswers = source.ReadParameters(&parameters);
    tParametersList list;
    list.Build(parameters, &parameterEnvironment);
    WriteParametersFile(mapper(ParametersFileNameFor(set.LogFileName())), list.Entries());
    std::fprintf(out, "zynstatlog: logging %d statistics every %g s to %s\n", set.GetCount(), interval,
                 logPath.c_str());
    // A silent driver is only a warning, and logging goes on.
    if (!driverAnswers) {
        std::fprintf(err, "zynstatlog: the driver does not answer under %s; its statistics read 0\n",
                     zyn::RootPath().c_str());
    }
    std::fflush(out);

    set.ReadParameters();
    long samples = 0;
    const double start = MonotonicSeconds();
    double slot = 0;  // grid slots since the start
    for (;;) {
        // A sample is taken before any check, so every started log gets at least one row.
        set.CollectSample();
        set.ProcessSample();
        ++samples;
        if (options.count > 0 && samples >= options.count) {
            break;
        }
        // Samples keep to the interval's grid, so a late one does not shift the ones after it;
        // slots missed altogether (a stalled machine) are skipped, not made up in a burst.
        const double elapsed = MonotonicSeconds() - start;
        // Trace with a 1 s interval: if a sample ends at 0.2 s, the slot is max(1, 0+1) = 1 and
        // the next sample is at 1.0 s. If a sample ends at 3.4 s with slot 1, the slot becomes
        // max(2, 4) = 4, so slots 2 and 3 are skipped.
        slot = std::max(slot + 1, std::floor(elapsed / interval) + 1);
        const double delay = std::max(0.0, start + slot * interval - MonotonicSeconds());
        // The run stops when the next sample would fall after the end: at endTime minus 0.2 s, a
        // 0.5 s delay stops it.
        if (options.endTime != 0 && static_cast<double>(now()) + delay > static_cast<double>(options.endTime)) {
            break;
        }
        // A false answer from the wait, given by a stop signal in the program's wait, ends the
        // loop the same way as the limits do.
        if (!wait(delay)) {
            break;
        }
    }
    // Every break from the loop reaches this point, so the log is closed on each stop.
    set.StopLog();
    std::fprintf(out, "zynstatlog: %ld samples written to %s\n", samples, logPath.c_str());
    return kExitOk;
}

}  // namespace zyn::statlog
