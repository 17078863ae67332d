#include "rootsecurity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zyn/eventlog.h"
#include "zyn/registry.h"
#include "zyn/root.h"

namespace zyn::host {
namespace {

std::string Octal(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// One path of the root: it must be of the kind asked (never a symbolic link), belong to this
// process's user and not be writable by others. A file that does not exist is fine when
// optional.
std::string CheckPath(const std::string& path, bool directory, bool optional)
{
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT && optional) {
            return {};
        }
        return "cannot check " + path + ": " + std::strerror(errno);
    }
    bool kindOk = directory ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode);
    if (!kindOk) {
        return path + " is not a " + (directory ? "directory" : "regular file") +
               (S_ISLNK(info.st_mode) ? " (a symbolic link)" : "");
    }
    if (info.st_uid != geteuid()) {
        return path + " belongs to uid " + std::to_string(info.st_uid) + ", not to this host's uid " +
               std::to_string(geteuid());
    }
    if ((info.st_mode & S_IWOTH) != 0) {
        return path + " is writable by others (mode " + Octal(info.st_mode) + ")";
    }
    return {};
}

// The directories above the root: whoever may rename an entry of one of them may put another
// root in the place of this one. Each must belong to the superuser or to this host's user, and
// be writable by others only with the sticky bit (as /tmp is), under which only an entry's
// owner may rename or remove it. The chain checked is the one the path resolves to.
std::string CheckAncestors(const std::string& root)
{
    char* resolved = realpath(root.c_str(), nullptr);
    if (resolved == nullptr) {
        return "cannot resolve " + root + ": " + std::strerror(errno);
    }
    std::string path(resolved);
    std::free(resolved);
    while (path != "/") {
        const std::size_t slash = path.find_last_of('/');
        path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
        struct stat info;
        if (stat(path.c_str(), &info) != 0) {
            return "cannot check " + path + ": " + std::strerror(errno);
        }
        if (info.st_uid != 0 && info.st_uid != geteuid()) {
            return path + " (above the root) belongs to uid " + std::to_string(info.st_uid) +
                   ", neither the superuser nor this host's uid " + std::to_string(geteuid());
        }
        if ((info.st_mode & S_IWOTH) != 0 && (info.st_mode & S_ISVTX) == 0) {
            return path + " (above the root) is writable by others without the sticky bit (mode " +
                   Octal(info.st_mode) + ")";
        }
    }
    return {};
}

}  // namespace

std::string SecureRoot()
{
    const std::string run = RootFile("run");
    const struct {
        std::string path;
        bool directory;
        bool optional;
    } paths[] = {
        {RootPath(), true, false},
        {run, true, false},
        {RootFile(kRegistryFileName), false, true},
        {RootFile(kEventLogFileName), false, true},
    };
    for (const auto& entry : paths) {
        if (std::string error = CheckPath(entry.path, entry.directory, entry.optional); !error.empty()) {
            return "the machine root cannot be kept private: " + error;
        }
    }
    if (std::string error = CheckAncestors(RootPath()); !error.empty()) {
        return "the machine root cannot be kept private: " + error;
    }
    // The control sockets live here: owner and group only.
    if (chmod(run.c_str(), 0770) != 0) {
        return "cannot set the mode of " + run + ": " + std::strerror(errno);
    }
    return {};
}

}  // namespace zyn::host
