// Installing the driver host as the ZynCache service of a machine root: the service control
// manager keeps it under HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\ZynCache, and
// starts it (zynmgr -start) from its ImagePath, the command line recorded here.
#pragma once

#include <string>
#include <vector>

namespace zyn::host {

// The ImagePath that runs program with arguments: words split at spaces, so a word with a space
// (or an empty one) is put in double quotes. Answers an empty string, or why a word cannot be
// carried (a double quote in it), naming the word.
std::string ServiceCommandLine(const std::string& program, const std::vector<std::string>& arguments,
                               std::string* commandLine);

// Creates the ZynCache service of the root in force (a kernel driver, started automatically
// with the system, "Start" 2) running commandLine. Answers an empty string or why not, naming
// the root (an installed service is left as it is).
std::string InstallService(const std::string& commandLine);

// Deletes the ZynCache service of the root in force, unless it runs. Answers an empty string or
// why not.
std::string UninstallService();

}  // namespace zyn::host
