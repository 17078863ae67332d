// Tick count, default language and the system's error texts.
#include <time.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "um/windows.h"
#include "zyn/text.h"

namespace {

// Returns a static English text for a Win32 error code, or nullptr when the code has none, which
// FormatMessageW reports as message not found. The pointers are string literals, so callers copy
// them and never free them.
const char* SystemText(DWORD code)
{
    switch (code) {
    case ERROR_SUCCESS: return "The operation completed successfully.";
    case ERROR_INVALID_FUNCTION: return "Incorrect function.";
    case ERROR_FILE_NOT_FOUND: return "The system cannot find the file specified.";
    case ERROR_PATH_NOT_FOUND: return "The system cannot find the path specified.";
    case ERROR_ACCESS_DENIED: return "Access is denied.";
    case ERROR_INVALID_HANDLE: return "The handle is invalid.";
    case ERROR_NOT_ENOUGH_MEMORY: return "Not enough storage is available to process this command.";
    case ERROR_INVALID_DATA: return "The data is invalid.";
    case ERROR_OUTOFMEMORY: return "Not enough storage is available to complete this operation.";
    case ERROR_NOT_READY: return "The device is not ready.";
    case ERROR_BAD_COMMAND: return "The device does not recognize the command.";
    case ERROR_GEN_FAILURE: return "A device attached to the system is not functioning.";
    case ERROR_SHARING_VIOLATION:
        return "The process cannot access the file because it is being used by another process.";
    case ERROR_NOT_SUPPORTED: return "The request is not supported.";
    case ERROR_FILE_EXISTS: return "The file exists.";
    case ERROR_INVALID_PARAMETER: return "The parameter is incorrect.";
    case ERROR_INSUFFICIENT_BUFFER: return "The data area passed to a system call is too small.";
    case ERROR_INVALID_NAME: return "The filename, directory name, or volume label syntax is incorrect.";
    case ERROR_ALREADY_EXISTS: return "Cannot create a file when that file already exists.";
    case ERROR_MORE_DATA: return "More data is available.";
    case ERROR_NO_MORE_ITEMS: return "No more data is available.";
    case ERROR_NOACCESS: return "Invalid access to memory location.";
    case ERROR_SERVICE_REQUEST_TIMEOUT:
        return "The service did not respond to the start or control request in a timely fashion.";
    case ERROR_SERVICE_ALREADY_RUNNING: return "An instance of the service is already running.";
    case ERROR_SERVICE_DISABLED:
        return "The service cannot be started, either because it is disabled or because it has no enabled devices "
               "associated with it.";
    case ERROR_SERVICE_DOES_NOT_EXIST: return "The specified service does not exist as an installed service.";
    case ERROR_SERVICE_CANNOT_ACCEPT_CTRL: return "The service cannot accept control messages at this time.";
    case ERROR_SERVICE_NOT_ACTIVE: return "The service has not been started.";
    case ERROR_IO_DEVICE: return "The request could not be performed because of an I/O device error.";
    case ERROR_NOT_FOUND: return "Element not found.";
    case ERROR_NO_SYSTEM_RESOURCES: return "Insufficient system resources exist to complete the requested service.";
    case ERROR_INVALID_USER_BUFFER: return "The supplied user buffer is not valid for the requested operation.";
    default: return nullptr;
    }
}

}  // namespace

// Milliseconds from the monotonic clock, so changes to the wall clock do not move it. The 64-bit
// sum is cut to 32 bits and wraps after about 49.7 days; for example, 5 s and 250000000 ns give
// 5250.
DWORD GetTickCount()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<DWORD>(static_cast<std::uint64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000);
}

LANGID GetSystemDefaultLangID()
{
    // The variables are checked with LC_ALL first. The first one that is set and non-empty
    // decides, even if it is not Japanese, so LC_ALL=C wins over LANG=ja_JP.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') {
            // Only the first two characters count: "ja_JP.UTF-8" gives Japanese, and any other
            // value gives US English.
            return std::strncmp(value, "ja", 2) == 0 ? LANG_ID_JAPANESE : LANG_ID_ENGLISH_US;
        }
    }
    return LANG_ID_ENGLISH_US;
}

// The user language always equals the system language.
LANGID GetUserDefaultLangID() { return GetSystemDefaultLangID(); }

// Serves only FORMAT_MESSAGE_FROM_SYSTEM lookups in language 0 or 1033. source and arguments are
// ignored, so no inserts are expanded. Returns the count of UTF-16 units without the terminator,
// or 0 with the last error set.
DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPWSTR buffer, DWORD size,
                     void* arguments)
{
    (void)source;
    (void)arguments;
    // A languageId other than 0 or 1033, or a call without FORMAT_MESSAGE_FROM_SYSTEM, is answered
    // as not found even when the code is known.
    const char* text = (flags & FORMAT_MESSAGE_FROM_SYSTEM) != 0 && (languageId == 0 || languageId == 1033)
                           ? SystemText(messageId)
                           : nullptr;
    if (text == nullptr) {
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return 0;
    }
    // The text gets a trailing CR LF, so "Access is denied." comes back as 19 units.
    std::u16string message = zyn::Utf8ToUtf16(std::string(text) + "\r\n");
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER, buffer is the address of an LPWSTR that receives a
    // calloc block, which the caller releases with LocalFree. size is not checked on this path.
    if ((flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) != 0) {
        // calloc zeroes the block, so copying message.size() units leaves the terminator already
        // in place.
        auto* block = static_cast<LPWSTR>(std::calloc(message.size() + 1, sizeof(WCHAR)));
        if (block == nullptr) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        std::memcpy(block, message.c_str(), message.size() * sizeof(WCHAR));
        *reinterpret_cast<LPWSTR*>(buffer) = block;
        return static_cast<DWORD>(message.size());
    }
    // size counts WCHARs and must also hold the terminator: the 19-unit access-denied text needs a
    // size of at least 20.
    if (buffer == nullptr || message.size() + 1 > size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(buffer, message.c_str(), (message.size() + 1) * sizeof(WCHAR));
    return static_cast<DWORD>(message.size());
}

// Always returns nullptr, the success result, because free reports no failure.
void* LocalFree(void* memory)
{
    std::free(memory);
    return nullptr;
}
