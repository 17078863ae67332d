// Handles, the last error, and files.
#include "handles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "zyn/controlwire.h"
#include "zyn/text.h"
#include "um/drives.h"

namespace zynwin {
namespace {

// Every live HandleObject carries this tag, and CloseHandle clears it before freeing the object.
constexpr std::uint32_t kHandleMagic = 0x484E444C;  // "HNDL"
// Kept per thread, so GetLastError on one thread never sees another thread's failure.
thread_local DWORD t_lastError = ERROR_SUCCESS;

// Needs a non-null, NUL-terminated string; callers test for null before calling it.
std::u16string_view View(LPCWSTR text)
{
    std::size_t length = 0;
    while (text[length] != 0) {
        ++length;
    }
    return {text, length};
}

}  // namespace

// The new handle takes ownership of fd and closes it when the allocation fails. The HANDLE value
// is the object's own address.
HANDLE NewHandle(HandleKind kind, int fd, std::string name)
{
    auto* object = new (std::nothrow) HandleObject;
    if (object == nullptr) {
        close(fd);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    object->Magic = kHandleMagic;
    object->Kind = kind;
    object->Fd = fd;
    object->Name = std::move(name);
    return object;
}

HandleObject* FromHandle(HANDLE handle, HandleKind kind)
{
    auto* object = static_cast<HandleObject*>(handle);
    // A handle of the wrong kind is rejected like an invalid one, so a file handle given to
    // DeviceIoControl fails with ERROR_INVALID_HANDLE.
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE || object->Magic != kHandleMagic || object->Kind != kind) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return object;
}

// A refused control-socket connection reports ERROR_FILE_NOT_FOUND, the same as a missing file.
// Any errno not listed here becomes ERROR_GEN_FAILURE.
void SetLastErrorFromErrno(int error)
{
    switch (error) {
    case ENOENT:
    case ECONNREFUSED:
        SetLastError(ERROR_FILE_NOT_FOUND);
        break;
    case ENOTDIR:
        SetLastError(ERROR_PATH_NOT_FOUND);
        break;
    case EACCES:
    case EPERM:
        SetLastError(ERROR_ACCESS_DENIED);
        break;
    case EEXIST:
        SetLastError(ERROR_FILE_EXISTS);
        break;
    case ENOMEM:
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        break;
    case ENAMETOOLONG:
        SetLastError(ERROR_INVALID_NAME);
        break;
    case EPIPE:
    case ECONNRESET:
        SetLastError(ERROR_BROKEN_PIPE);
        break;
    default:
        SetLastError(ERROR_GEN_FAILURE);
        break;
    }
}

// Drive paths go through the volume table, and other names pass through unchanged before being
// converted to UTF-8.
std::string LinuxPath(LPCWSTR fileName) { return zyn::Utf16ToUtf8(DriveToLinuxPath(View(fileName))); }

}  // namespace zynwin

using namespace zynwin;

DWORD GetLastError() { return t_lastError; }

void SetLastError(DWORD error) { t_lastError = error; }

HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, LPVOID securityAttributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile)
{
    (void)shareMode;
    (void)securityAttributes;
    (void)flagsAndAttributes;
    (void)templateFile;
    if (fileName == nullptr || fileName[0] == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::u16string name(View(fileName));
    // A "\\.\" prefix opens a device: the rest of the name is the link name for the control
    // socket. Access and disposition are ignored on this path.
    if (name.rfind(u"\\\\.\\", 0) == 0) {
        std::string link = zyn::Utf16ToUtf8(name.substr(4));
        int fd = zyn::ConnectControlSocket(link);
        if (fd < 0) {
            SetLastErrorFromErrno(errno);
            return INVALID_HANDLE_VALUE;
        }
        SetLastError(ERROR_SUCCESS);
        return NewHandle(HandleKind::Device, fd, link);
    }

    // Asking for neither read nor write access still opens the file read-only.
    int flags = O_CLOEXEC;
    bool read = (desiredAccess & GENERIC_READ) != 0;
    bool write = (desiredAccess & GENERIC_WRITE) != 0;
    flags |= read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
    // CREATE_NEW fails on an existing file through O_EXCL, and OPEN_EXISTING creates nothing, so a
    // missing file maps to ERROR_FILE_NOT_FOUND.
    switch (creationDisposition) {
    case CREATE_NEW:
        flags |= O_CREAT | O_EXCL;
        break;
    case CREATE_ALWAYS:
        flags |= O_CREAT | O_TRUNC;
        break;
    case OPEN_ALWAYS:
        flags |= O_CREAT;
        break;
    case TRUNCATE_EXISTING:
        flags |= O_TRUNC;
        break;
    case OPEN_EXISTING:
        break;
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::string path = LinuxPath(fileName);
    int fd = open(path.c_str(), flags, 0666);
    if (fd < 0) {
        SetLastErrorFromErrno(errno);
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    return NewHandle(HandleKind::File, fd, path);
}

BOOL CloseHandle(HANDLE handle)
{
    auto* object = static_cast<HandleObject*>(handle);
    // CloseHandle accepts either kind. Clearing the tag before deleting the object makes later
    // lookups through the same value fail their tag check.
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE || object->Magic != kHandleMagic) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    object->Magic = 0;
    close(object->Fd);
    delete object;
    return TRUE;
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPVOID overlapped)
{
    (void)overlapped;
    HandleObject* object = FromHandle(file, HandleKind::File);
    if (object == nullptr) {
        return FALSE;
    }
    DWORD done = 0;
    // Reads repeat until the full count is read or end of file is reached, and EINTR is retried. A
    // short count at end of file still returns TRUE, while an error returns FALSE without
    // reporting the bytes already read.
    while (done < bytesToRead) {
        ssize_t n = read(object->Fd, static_cast<char*>(buffer) + done, bytesToRead - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            SetLastErrorFromErrno(errno);
            return FALSE;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<DWORD>(n);
    }
    if (bytesRead != nullptr) {
        *bytesRead = done;
    }
    return TRUE;
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten, LPVOID overlapped)
{
    (void)overlapped;
    HandleObject* object = FromHandle(file, HandleKind::File);
    if (object == nullptr) {
        return FALSE;
    }
    // bytesWritten is set to the full count, and only when every byte was written.
    if (!zyn::WriteFull(object->Fd, buffer, bytesToWrite)) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    if (bytesWritten != nullptr) {
        *bytesWritten = bytesToWrite;
    }
    return TRUE;
}

DWORD GetFileSize(HANDLE file, LPDWORD fileSizeHigh)
{
    HandleObject* object = FromHandle(file, HandleKind::File);
    struct stat info;
    if (object == nullptr || fstat(object->Fd, &info) != 0) {
        // FromHandle has already set ERROR_INVALID_HANDLE, so errno is used only for a failed
        // fstat.
        if (object != nullptr) {
            SetLastErrorFromErrno(errno);
        }
        return INVALID_FILE_SIZE;
    }
    if (fileSizeHigh != nullptr) {
        *fileSizeHigh = static_cast<DWORD>(static_cast<std::uint64_t>(info.st_size) >> 32);
    }
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(info.st_size);
}
