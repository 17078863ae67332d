// System threads. A thread runs its start routine at PASSIVE_LEVEL; it ends when the routine
// returns or calls PsTerminateSystemThread. A referenced thread object is a dispatcher object
// that is signalled when the thread has ended.
#pragma once

#include "km/dispatcher.h"

using KSTART_ROUTINE = void(PVOID context);
using PKSTART_ROUTINE = KSTART_ROUTINE*;

struct KTHREAD;
using PKTHREAD = KTHREAD*;
using PETHREAD = KTHREAD*;

inline constexpr ACCESS_MASK THREAD_ALL_ACCESS = 0x1F03FF;

NTSTATUS PsCreateSystemThread(PHANDLE threadHandle, ACCESS_MASK access, PVOID objectAttributes, HANDLE process,
                              PVOID clientId, PKSTART_ROUTINE startRoutine, PVOID context);
[[noreturn]] void PsTerminateSystemThread(NTSTATUS status);
// Takes a reference to the thread object behind a thread handle.
NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK access, PVOID objectType, KPROCESSOR_MODE mode,
                                   PVOID* object, PVOID handleInformation);
void ObDereferenceObject(PVOID object);
NTSTATUS ZwClose(HANDLE handle);
PKTHREAD KeGetCurrentThread();
PETHREAD PsGetCurrentThread();
// Exit status of an ended thread.
NTSTATUS PsGetThreadExitStatus(PETHREAD thread);
// Number of system threads that have not ended yet (for leak checks in tests).
LONG ZynLiveSystemThreads();
