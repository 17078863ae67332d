// NT status to Win32 error, as the system translates the statuses the driver answers.
#include "um/windows.h"

// Matches on the raw 32-bit pattern of the status; the cast lets negative NTSTATUS values compare
// against the unsigned case labels. Several statuses share one error: 0xC000000E, 0xC000000F and
// 0xC0000034 all give ERROR_FILE_NOT_FOUND.
DWORD RtlNtStatusToDosError(NTSTATUS_CODE status)
{
    switch (static_cast<std::uint32_t>(status)) {
    case 0x00000000: return ERROR_SUCCESS;
    case 0x00000103: return 997;  // ERROR_IO_PENDING
    case 0x80000005: return ERROR_MORE_DATA;
    case 0x8000001A: return ERROR_NO_MORE_ITEMS;
    case 0xC0000001: return ERROR_GEN_FAILURE;
    case 0xC0000002: return ERROR_INVALID_FUNCTION;
    case 0xC0000005: return ERROR_NOACCESS;
    case 0xC0000008: return ERROR_INVALID_HANDLE;
    case 0xC000000D: return ERROR_INVALID_PARAMETER;
    case 0xC000000E: return ERROR_FILE_NOT_FOUND;
    case 0xC000000F: return ERROR_FILE_NOT_FOUND;
    case 0xC0000010: return ERROR_INVALID_FUNCTION;
    case 0xC0000011: return ERROR_HANDLE_EOF;
    case 0xC0000017: return ERROR_NOT_ENOUGH_MEMORY;
    case 0xC0000022: return ERROR_ACCESS_DENIED;
    case 0xC0000023: return ERROR_INSUFFICIENT_BUFFER;
    case 0xC0000034: return ERROR_FILE_NOT_FOUND;
    case 0xC000003A: return ERROR_PATH_NOT_FOUND;
    case 0xC0000043: return ERROR_SHARING_VIOLATION;
    case 0xC000009A: return ERROR_NO_SYSTEM_RESOURCES;
    case 0xC00000A3: return ERROR_NOT_READY;
    case 0xC00000BB: return ERROR_NOT_SUPPORTED;
    case 0xC0000184: return ERROR_BAD_COMMAND;
    case 0xC0000185: return ERROR_IO_DEVICE;
    case 0xC0000206: return ERROR_INVALID_USER_BUFFER;
    case 0xC0000225: return ERROR_NOT_FOUND;
    // Any status not listed falls here, including success and warning codes other than the four
    // above; the tests expect 0xC0FFEE00 to give ERROR_MR_MID_NOT_FOUND.
    default: return ERROR_MR_MID_NOT_FOUND;
    }
}
