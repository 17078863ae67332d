// Dispatcher objects (events, mutexes, threads) and waiting on them.
//
// Every dispatcher object starts with a DISPATCHER_HEADER, so KeWaitForSingleObject takes any
// of them. Objects live in caller memory (pool or static) and need no destruction.
#pragma once

#include <atomic>

#include "km/ntstatus.h"

enum class DispatcherType : UCHAR { NotificationEvent = 0, SynchronizationEvent = 1, Mutex = 2, Thread = 6 };

struct DISPATCHER_HEADER {
    DispatcherType Type;
    // Signal state; also the futex word that waiters sleep on.
    std::atomic<LONG> SignalState;
    std::atomic<ULONG> Waiters;
};

enum KWAIT_REASON { Executive = 0, UserRequest = 6 };

// Waits until object is signalled (an event, a mutex it then owns, or a thread that has ended).
// timeout: null waits forever; negative is relative in 100 ns units; positive is an absolute
// system time (KeQuerySystemTime); zero only tests. Answers STATUS_SUCCESS or STATUS_TIMEOUT.
NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode, BOOLEAN alertable,
                               PLARGE_INTEGER timeout);
