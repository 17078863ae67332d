// Handle objects behind the Win32 HANDLE values of this layer (internal).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "um/windows.h"

namespace zynwin {

enum class HandleKind : std::uint32_t { Device = 1, File = 2 };

struct HandleObject {
    std::uint32_t Magic;
    HandleKind Kind;
    int Fd;
    std::string Name;   // device link name or file path, for messages
    std::mutex Lock;    // one device request at a time on a handle
};

// A new handle over an open descriptor.
HANDLE NewHandle(HandleKind kind, int fd, std::string name);
// The object behind a handle, or null (last error ERROR_INVALID_HANDLE) when it is not one.
HandleObject* FromHandle(HANDLE handle, HandleKind kind);
// Sets the last error from an errno value.
void SetLastErrorFromErrno(int error);
// A Linux path for a Win32 path: drive paths through the volume table, other paths as given.
std::string LinuxPath(LPCWSTR fileName);

}  // namespace zynwin
