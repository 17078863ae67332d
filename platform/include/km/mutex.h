// Kernel mutexes (recursive, owned by a thread, acquired with KeWaitForSingleObject) and fast
// mutexes (not recursive, acquired at APC_LEVEL).
#pragma once

#include "km/dispatcher.h"
#include "km/irql.h"

struct KMUTEX {
    DISPATCHER_HEADER Header;  // SignalState: 0 free, 1 held, 2 held with waiters
    std::atomic<void*> Owner;
    LONG Recursion;
};
using PKMUTEX = KMUTEX*;

void KeInitializeMutex(PKMUTEX mutex, ULONG level);
// Releases one level of ownership; the caller must own the mutex (bug check otherwise).
LONG KeReleaseMutex(PKMUTEX mutex, BOOLEAN wait);
LONG KeReadStateMutex(PKMUTEX mutex);

struct FAST_MUTEX {
    KMUTEX Mutex;
    KIRQL OldIrql;
};
using PFAST_MUTEX = FAST_MUTEX*;

void ExInitializeFastMutex(PFAST_MUTEX mutex);
void ExAcquireFastMutex(PFAST_MUTEX mutex);
BOOLEAN ExTryToAcquireFastMutex(PFAST_MUTEX mutex);
void ExReleaseFastMutex(PFAST_MUTEX mutex);
