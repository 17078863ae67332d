// What the I/O manager's source files share among themselves.
#pragma once

#include "km/io.h"

// Stack locations a request may have: CurrentLocation must stay representable after the walk
// of completion has run past the top location.
inline constexpr int kIoMaximumStackSize = 120;

// Finishes a request built by the I/O manager once its completion has run to the end: copies
// buffered output back, frees the buffers and MDLs made for it, copies the status block,
// signals the caller's event and frees the request.
void IopFinishBuiltRequest(PIRP irp);

// Finishes an associated request once its completion has run to the end: frees it with its MDLs
// and completes the master with the last of its associated requests.
void IopFinishAssociatedRequest(PIRP irp);

// Allocates a request for deviceObject marked as built by the I/O manager, with the current
// thread as its thread; null on failure.
PIRP IopAllocateBuiltRequest(PDEVICE_OBJECT deviceObject);

// True when the status is an error (severity 3), as opposed to success, information or warning.
inline bool IopIsError(NTSTATUS status) { return (static_cast<ULONG>(status) >> 30) == 3; }
