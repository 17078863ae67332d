// The control handler of \Device\ZynCache: every control code of the driver, answered at once at
// PASSIVE_LEVEL on the caller's thread.
#pragma once

#include "km/kernel.h"
#include "km/io.h"

// IRP_MJ_DEVICE_CONTROL and IRP_MJ_INTERNAL_DEVICE_CONTROL: answers and completes the request;
// returns the status stored in it.
DRIVER_DISPATCH ControlDispatch;

// The answer to one control request, apart from the request packet: buffer is the buffered
// system buffer (input on entry, output on return). *information receives the output bytes.
NTSTATUS AnswerControl(ULONG code, BOOLEAN internalFromKernel, PVOID buffer, ULONG inputLength, ULONG outputLength,
                       PULONG_PTR information);
