/*
 * Provides the store's POSIX file helpers; each reports failure as an error string and success as
 * an empty one. FileLock is an RAII flock that either opens its own lock file or borrows a
 * descriptor the caller keeps open and closes after the lock ends. The read and write helpers
 * retry on EINTR and loop over partial transfers. MakeParentDirectories and SyncDirectoryOf
 * prepare and flush the directory around a file path.
 */
#include "filelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zyn {
namespace {

std::string ErrorText(const std::string& what, const std::string& path, int error)
{
    return what + " " + path + ": " + std::strerror(error);
}

std::string TakeLock(int fd, FileLock::Mode mode, const std::string& path)
{
    while (flock(fd, mode == FileLock::Exclusive ? LOCK_EX : LOCK_SH) != 0) {
        if (errno != EINTR) {
            return ErrorText("cannot lock", path, errno);
        }
    }
    return {};
}

}  // namespace

FileLock::FileLock(const std::string& path, Mode mode)
{
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
    // Only a shared lock falls back to read-only, so a reader can still lock a file it cannot
    // write; an exclusive lock with no write access fails.
    if (fd_ < 0 && mode == Shared) {
        fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (fd_ < 0) {
        error_ = ErrorText("cannot open lock file", path, errno);
        return;
    }
    ownsFd_ = true;
    error_ = TakeLock(fd_, mode, path);
}

// ownsFd_ is not set here, so the destructor leaves closing the borrowed descriptor to the caller.
FileLock::FileLock(int fd, Mode mode, const std::string& path) : fd_(fd)
{
    error_ = TakeLock(fd_, mode, path);
}

FileLock::~FileLock()
{
    if (fd_ >= 0) {
        // Unlocks only after a successful flock; the descriptor is still closed if this object
        // opened it.
        if (error_.empty()) {
            flock(fd_, LOCK_UN);
        }
        if (ownsFd_) {
            close(fd_);
        }
    }
}

std::string ReadWholeFile(const std::string& path, std::string* text)
{
    text->clear();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A missing file returns kFileAbsent instead of an error text, so callers can tell absence
        // from failure.
        return errno == ENOENT ? kFileAbsent : ErrorText("cannot open", path, errno);
    }
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            // errno is saved before close, which may overwrite it.
            const int error = errno;
            close(fd);
            return ErrorText("cannot read", path, error);
        }
        if (got == 0) {
            break;
        }
        text->append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    return {};
}

std::string WriteAll(int fd, const void* data, size_t size, const std::string& path)
{
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t wrote = write(fd, bytes, size);
        if (wrote < 0) {
            if (errno == EINTR) {
                continue;
            }
            return ErrorText("cannot write", path, errno);
        }
        bytes += wrote;
        size -= static_cast<size_t>(wrote);
    }
    return {};
}

void SyncDirectoryOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    // For example "a/b" gives "a", "/x" gives "/", and "x" with no slash gives "."; failure to
    // open or sync is ignored.
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

std::string MakeParentDirectories(const std::string& path)
{
    // The search starts at index 1 so the leading slash of an absolute path is never passed to
    // mkdir as an empty name. "/var/zyn/log/events" creates "/var", "/var/zyn" and "/var/zyn/log",
    // but never the final component.
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string directory = path.substr(0, slash);
        if (mkdir(directory.c_str(), 0770) != 0 && errno != EEXIST) {
            return ErrorText("cannot create directory", directory, errno);
        }
    }
    return {};
}

}  // namespace zyn
