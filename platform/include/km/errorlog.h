// The error log: entries that a driver writes to the system event log.
//
// An entry is an IO_ERROR_LOG_PACKET followed by its insertion strings. The event log records it
// with the name of the driver it was allocated for (%1 of the message text).
#pragma once

#include "km/ntstatus.h"
#include "km/pool.h"

struct IO_ERROR_LOG_PACKET {
    UCHAR MajorFunctionCode;
    UCHAR RetryCount;
    USHORT DumpDataSize;
    USHORT NumberOfStrings;
    USHORT StringOffset;
    USHORT EventCategory;
    NTSTATUS ErrorCode;
    ULONG UniqueErrorValue;
    NTSTATUS FinalStatus;
    ULONG SequenceNumber;
    ULONG IoControlCode;
    LARGE_INTEGER DeviceOffset;
    ULONG DumpData[1];
};
using PIO_ERROR_LOG_PACKET = IO_ERROR_LOG_PACKET*;

static_assert(offsetof(IO_ERROR_LOG_PACKET, ErrorCode) == 12);
static_assert(offsetof(IO_ERROR_LOG_PACKET, DeviceOffset) == 32);
static_assert(offsetof(IO_ERROR_LOG_PACKET, DumpData) == 40);

inline constexpr ULONG ERROR_LOG_MAXIMUM_SIZE = 152;

// The pool tag error-log entries are allocated under (tests make it fail to see events dropped).
inline constexpr ULONG ZYN_ERROR_LOG_TAG = PoolTag("IoEl");

// ioObject: the DRIVER_OBJECT or DEVICE_OBJECT the entry is for. Answers a zeroed entry of
// entrySize bytes (at most ERROR_LOG_MAXIMUM_SIZE), or null when none is available.
PVOID IoAllocateErrorLogEntry(PVOID ioObject, UCHAR entrySize);
// Hands the entry to the event log; the entry is freed.
void IoWriteErrorLogEntry(PVOID elEntry);
void IoFreeErrorLogEntry(PVOID elEntry);
