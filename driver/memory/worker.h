// Worker threads: a system thread that runs one function each time it is woken or its interval
// passes. All background work of the driver runs on workers.
#pragma once

#include <atomic>

#include "km/event.h"
#include "km/thread.h"

// The routine a worker runs, with the context given at creation. It may leave with
// ExRaiseStatus; the raise is caught and the worker goes on.
using WORKER_FUNCTION = void(PVOID context);
using PWORKER_FUNCTION = WORKER_FUNCTION*;

// Interval that means "run only when woken".
inline constexpr ULONG WORKER_NO_INTERVAL = 0xFFFFFFFF;

// One worker (non-paged pool, tag kzHT). Fields without a lock are written by any thread and
// read by the worker thread at its next loop; they are atomic.
struct Worker {
    PETHREAD Thread;                  // referenced thread object; fixed until StopWorker
    PKEVENT WakeEvent;                // auto-reset, initially clear (tag kzEK); fixed
    PWORKER_FUNCTION Function;        // fixed
    PVOID Context;                    // fixed
    std::atomic<ULONG> Interval;      // ms between runs; WORKER_NO_INTERVAL waits for a wake-up
    std::atomic<UCHAR> Stop;          // 1: the thread ends at its next loop
    const char* Name;                 // short constant name, for identification only
    std::atomic<UCHAR> Enabled;       // 0: the thread only waits; 1 at creation
};

// Starts a worker whose thread runs function at once and then after each wake-up or interval;
// null when memory or the thread cannot be had.
Worker* CreateWorker(PWORKER_FUNCTION function, ULONG intervalMs, PVOID context, const char* name);
// Wakes the worker if it exists and is enabled; IRQL <= DISPATCH_LEVEL.
void SignalWorker(Worker* worker);
// Sets the longest wait between runs, in force from the thread's next wait.
void SetWorkerInterval(Worker* worker, ULONG intervalMs);
// Enables or disables the worker; enabling also wakes it, so its function runs at once.
void EnableWorker(Worker* worker, BOOLEAN on);
// Ends the worker: waits for a running function to return, then frees everything; accepts
// null; PASSIVE_LEVEL, never from the worker's own function.
void StopWorker(Worker* worker);
