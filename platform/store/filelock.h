// File helpers shared by the stores: advisory locks, whole-file reads, full writes.
#pragma once

#include <string>

namespace zyn {

// The error text ReadWholeFile answers for a file that does not exist.
inline constexpr const char* kFileAbsent = "absent";

// An flock held on a file for the lifetime of the object (the file is created when absent).
// Locks of different objects conflict even within one process, so the lock also orders
// threads.
class FileLock {
public:
    enum Mode { Shared, Exclusive };

    // Opens (creating) path and waits for the lock; error() tells when that failed.
    FileLock(const std::string& path, Mode mode);
    // Takes the lock on an already open descriptor, which the caller keeps owning.
    FileLock(int fd, Mode mode, const std::string& path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // "" when the lock is held, else what went wrong (naming the file).
    const std::string& error() const { return error_; }

private:
    int fd_ = -1;
    bool ownsFd_ = false;
    std::string error_;
};

// Reads a whole file into text: "" on success, kFileAbsent when it does not exist, or an error
// text naming the file.
std::string ReadWholeFile(const std::string& path, std::string* text);
// Writes all of data to fd (retrying short writes and EINTR): "" or an error text naming path.
std::string WriteAll(int fd, const void* data, size_t size, const std::string& path);
// Syncs the directory that holds path, so a rename or creation in it is durable.
void SyncDirectoryOf(const std::string& path);
// Creates the directories above path that do not exist yet (mode 0770): "" or an error text.
std::string MakeParentDirectories(const std::string& path);

}  // namespace zyn
