/*
 * Works out the directory where the store keeps its files, and creates it when asked. RootPath
 * checks three sources in order: a path set through SetRootPath, then the ZYN_ROOT environment
 * variable, then a default. The default depends on the effective user and on XDG_STATE_HOME and
 * HOME. The override is shared by the whole process and guarded by g_rootLock, and an empty
 * override counts as unset. EnsureRoot creates the root, each of its parents and a run
 * subdirectory. It returns an error text, or an empty string on success.
 */
#include "zyn/root.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace zyn {
namespace {

std::mutex g_rootLock;
std::string g_rootOverride;

std::string DefaultRoot()
{
    if (geteuid() == 0) {
        return "/var/lib/zyn";
    }
    if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && *state != '\0') {
        return std::string(state) + "/zyn";
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return std::string(home) + "/.local/state/zyn";
    }
    // The last fallback adds the effective user ID, so different users get different directories.
    return "/tmp/zyn-" + std::to_string(geteuid());
}

std::string MakeDirectory(const std::string& path)
{
    // EEXIST counts as success, so calling this again on an existing tree is harmless.
    if (mkdir(path.c_str(), 0770) != 0 && errno != EEXIST) {
        return "cannot create directory " + path + ": " + std::strerror(errno);
    }
    return {};
}

}  // namespace

std::string RootPath()
{
    {
        std::lock_guard<std::mutex> guard(g_rootLock);
        if (!g_rootOverride.empty()) {
            return g_rootOverride;
        }
    }
    if (const char* root = std::getenv("ZYN_ROOT"); root != nullptr && *root != '\0') {
        return root;
    }
    return DefaultRoot();
}

void SetRootPath(const std::string& path)
{
    std::lock_guard<std::mutex> guard(g_rootLock);
    g_rootOverride = path;
}

std::string RootFile(const std::string& relative) { return RootPath() + "/" + relative; }

std::string EnsureRoot()
{
    std::string root = RootPath();
    // Create the parents one by one, as mkdir -p does.
    for (size_t slash = root.find('/', 1); slash != std::string::npos; slash = root.find('/', slash + 1)) {
        std::string parent = root.substr(0, slash);
        if (mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) {
            return "cannot create directory " + parent + ": " + std::strerror(errno);
        }
    }
    if (std::string error = MakeDirectory(root); !error.empty()) {
        return error;
    }
    return MakeDirectory(root + "/run");
}

}  // namespace zyn
