// Keeping a machine root private to its owner and group.
//
// The driver host serves the control device to whoever can reach <root>/run/ZynCache.sock, and
// reads its parameters from the root's registry file. Both are only as private as the root:
// the root directory, run/ and the files the driver reads must belong to the host's user and be
// writable by nobody outside the owner and the group, and the directories above the root must
// not let anyone else put another directory in its place. A root that fails this is refused,
// with the reason, before the driver loads.
#pragma once

#include <string>

namespace zyn::host {

// Checks the root in force (the root directory, run/, the registry and event-log files when
// present, and the directories above the root) and sets run/ to mode 0770. Answers an empty
// string, or why the root cannot be secured (naming the path, its owner and mode).
std::string SecureRoot();

}  // namespace zyn::host
