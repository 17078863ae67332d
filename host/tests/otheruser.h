// Clients of other users in tests that run as root: a forked child takes the other user's
// credentials and runs a few system calls. The parent has threads, so nothing else (no
// allocation, no test macro) may run in the child.
#pragma once

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace zyn::test {

// The exit status of a child that could not take the credentials or did not exit normally.
inline constexpr int kOtherUserFailed = 30;

// Forks a child that takes uid, gid and the supplementary groups, runs body and exits with what
// it answers; answers that exit status.
template <typename Body>
int RunAsOtherUser(uid_t uid, gid_t gid, const std::vector<gid_t>& groups, Body body)
{
    const pid_t child = fork();
    if (child == 0) {
        if (setgroups(groups.size(), groups.data()) != 0 || setresgid(gid, gid, gid) != 0 ||
            setresuid(uid, uid, uid) != 0) {
            _exit(kOtherUserFailed);
        }
        _exit(body());
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return kOtherUserFailed;
    }
    return WEXITSTATUS(status);
}

}  // namespace zyn::test
