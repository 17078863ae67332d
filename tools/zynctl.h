// zynctl: the administrator's command line over every ZynIfc export: the cache's state,
// statistics and parameters, flushes, tracked files (Linux paths accepted), open files,
// exclusion lists and the event log.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace zyn::ctl {

// Exit codes of zynctl.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;       // the driver refused or failed a request
inline constexpr int kExitUsage = 2;        // bad command line: unknown command, bad value
inline constexpr int kExitNoDriver = 3;     // \\.\ZynCache cannot be opened
inline constexpr int kExitFile = 4;         // a file named on the command line cannot be read
inline constexpr int kExitExcluded = 5;     // check: at least one name is excluded

// Runs one command line (without the program name), printing results to out and errors to err;
// answers the exit code. --root DIR sets the machine root for this process.
int RunZynCtl(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

// The usage text.
const char* UsageText();

}  // namespace zyn::ctl
