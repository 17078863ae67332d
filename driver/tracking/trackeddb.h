// The tracked-file database: what the rest of the driver calls.
//
// Start-up creates the database before any filter is linked and unload destroys it after the
// filters are unlinked. The control handler changes and lists the names and lists the open
// files at PASSIVE_LEVEL; the file-system filter reports opens and closes through CreateNotify
// and CloseNotify (entries of its link table).
#pragma once

#include "km/kernel.h"
#include "km/io.h"

// Results of the file-system filter notifications.
inline constexpr ULONG CreateNotifyTracked = 1;     // the open was recorded
inline constexpr ULONG CloseNotifyDone = 2;         // the close was accounted
inline constexpr ULONG NotifyTrackingDisabled = 5;  // nothing done: no database, or no memory

// Builds the database (tables, name limit, special records), sets TrackingEnabled and records
// the paging files that the file-system filter reports. Does nothing when TrackingEnabled is
// already set. STATUS_INSUFFICIENT_RESOURCES or STATUS_DEVICE_NOT_READY on failure, with
// nothing left behind; start-up raises it.
NTSTATUS TrackedFileDatabaseCreate(PCUNICODE_STRING registryPath);

// Clears TrackingEnabled and frees every record, both tables and the root; safe to call twice.
VOID TrackedFileDatabaseDestroy(VOID);

// Tracks a name with a PolicyByte, or changes the policy of a tracked name. FALSE when
// tracking is off, the name is invalid or no memory is left.
BOOLEAN AddTrackedName(PCUNICODE_STRING name, UCHAR policy);

// Stops tracking a name: STATUS_INVALID_PARAMETER for an invalid name, STATUS_NO_SUCH_FILE
// when it is not tracked.
NTSTATUS RemoveTrackedName(PCUNICODE_STRING name);

// Forgets every tracked name; open files and the special records stay. Always TRUE.
BOOLEAN ResetTrackedNames(VOID);

// Writes the tracked-files buffer; *length is the buffer's size on entry and the bytes
// written (or needed, with STATUS_BUFFER_TOO_SMALL) on return.
NTSTATUS ListTrackedNames(PVOID buffer, PULONG length);

// Writes the open-file list, leaving out pass-through files when skip is nonzero; *length is
// the buffer's size on entry and the bytes written on return. STATUS_INVALID_BUFFER_SIZE
// without a buffer or a length.
NTSTATUS ListOpenFiles(ULONG skip, PVOID buffer, PULONG length);

// The file-system filter reports an open: records the stream and fixes its policy. driveName
// is the volume's drive ("C:" or "C"), absent or empty when unknown. Answers 1, or 5 when
// tracking is off or no record could be made.
ULONG CreateNotify(PIO_STACK_LOCATION stack, PDEVICE_OBJECT device, PCUNICODE_STRING driveName);

// The file-system filter reports a close: drops one open of the stream and frees its record
// when no open and no section is left. Answers 2, or 5 when tracking is off.
ULONG CloseNotify(PIO_STACK_LOCATION stack);
