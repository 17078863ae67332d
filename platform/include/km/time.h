// Time: system time, relative delays and processor stalls.
#pragma once

#include "km/ntstatus.h"

// 100 ns units since 1601-01-01 UTC.
void KeQuerySystemTime(PLARGE_INTEGER currentTime);
// Monotonic counter; frequency in counts per second.
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER frequency);
// Milliseconds since the host started (monotonic).
ULONG ZynTickCountMs();

// Sleeps for interval (negative: relative, 100 ns units; positive: absolute system time).
// PASSIVE_LEVEL or APC_LEVEL only.
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE mode, BOOLEAN alertable, PLARGE_INTEGER interval);
// Busy-waits for the given microseconds; any IRQL.
void KeStallExecutionProcessor(ULONG microseconds);

// Tests may observe relative delays: the observer sees each delay in milliseconds (rounded up)
// and answers true to skip the actual sleep. Null restores plain sleeping.
using ZynDelayObserver = bool (*)(ULONG milliseconds, PVOID context);
void ZynSetDelayObserver(ZynDelayObserver observer, PVOID context);
