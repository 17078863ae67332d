// zynstatlog: records the driver's statistics of a machine root to CSV logs without a display,
// from the same live dataset, list and log writer as the monitor, so a log taken over SSH opens
// in the monitor later. Options are in UsageText().
#pragma once

#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace zyn::statlog {

// Exit codes of zynstatlog.
inline constexpr int kExitOk = 0;
inline constexpr int kExitLog = 1;    // the log file cannot be created
inline constexpr int kExitUsage = 2;  // bad command line

// Waits seconds (or less when told to stop); answers false when the run must stop.
using tWait = std::function<bool(double seconds)>;

// What a run reads from outside its command line; tests replace each part.
struct tEnvironment {
    tWait wait;                          // empty: sleeps the time out
    std::function<std::time_t()> now;    // empty: the system's clock
};

// The options of one run.
struct tOptions {
    bool help = false;
    std::string root;            // --root: the machine root ("" for the one in force)
    std::string directory;       // --dir: where logs go ("" for the settings' log file name)
    double intervalSeconds = 0;  // --interval: 0 for the settings' interval
    long count = 0;              // --count: samples to take, 0 for no limit
    std::time_t endTime = 0;     // --for or --until: when to stop, 0 for never
    int counters = -1;           // --counters 1, --no-counters 0, -1 for the settings' switch
    bool basic = false;          // --basic: the basic statistic list
    bool schedule = false;       // --schedule: the logging service's schedule
};

// Reads a command line (without the program name); answers an empty text or the error.
std::string ParseOptions(const std::vector<std::string>& args, std::time_t now, tOptions* options);
// Reads a duration: seconds, or a number followed by s, m, h or d; false when it is not one.
bool ParseDuration(const std::string& text, double* seconds);
// Reads an end time: "HH:MM[:SS]" (the next such local time after now) or
// "YYYY-MM-DD HH:MM[:SS]"; answers -1 when it is not one.
std::time_t ParseEndTime(const std::string& text, std::time_t now);

// Runs one command line, printing progress to out and errors to err; answers the exit code.
int RunZynStatLog(const std::vector<std::string>& args, std::FILE* out, std::FILE* err,
                  const tEnvironment& environment = {});

// The usage text.
const char* UsageText();

}  // namespace zyn::statlog
