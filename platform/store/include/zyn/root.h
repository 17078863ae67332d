// The machine root: the directory that holds what a machine holds for one running ZYN (its
// registry, its event log, run/ with the control sockets and service state).
//
// ZYN_ROOT names it; without it, /var/lib/zyn for root and $XDG_STATE_HOME/zyn (or
// ~/.local/state/zyn) otherwise.
#pragma once

#include <string>

namespace zyn {

// The root directory in force (not created).
std::string RootPath();
// Overrides ZYN_ROOT for this process (tests, programs with a --root option). Empty: back to
// the environment.
void SetRootPath(const std::string& path);
// A path inside the root: RootFile("registry.reg").
std::string RootFile(const std::string& relative);
// Creates the root and run/ when absent (mode 0770); answers an empty string or an error text
// naming the directory.
std::string EnsureRoot();

}  // namespace zyn
