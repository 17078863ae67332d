// System time, performance counter, relative delays and stalls.
#include <time.h>

#include <atomic>

#include "futex.h"
#include "km/irql.h"
#include "km/time.h"

namespace {

// Seconds from 1601-01-01 to 1970-01-01.
constexpr LONGLONG kEpochDifference = 11644473600LL;

std::atomic<ZynDelayObserver> g_observer{nullptr};
std::atomic<PVOID> g_observerContext{nullptr};
const int64_t g_startNs = zynkm::MonotonicNs();

}  // namespace

void KeQuerySystemTime(PLARGE_INTEGER currentTime)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // Converts Unix seconds and nanoseconds to 100-ns units since 1601; tv_sec 0 gives 11644473600
    // * 10000000.
    currentTime->QuadPart = (static_cast<LONGLONG>(now.tv_sec) + kEpochDifference) * 10000000LL + now.tv_nsec / 100;
}

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER frequency)
{
    if (frequency != nullptr) {
        // The frequency is fixed at 10 MHz because the counter is monotonic nanoseconds divided by
        // 100.
        frequency->QuadPart = 10000000;
    }
    LARGE_INTEGER counter;
    counter.QuadPart = zynkm::MonotonicNs() / 100;
    return counter;
}

// Milliseconds since this file's statics were initialized; the ULONG cast wraps after 2^32 ms.
ULONG ZynTickCountMs() { return static_cast<ULONG>((zynkm::MonotonicNs() - g_startNs) / 1000000); }

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE mode, BOOLEAN alertable, PLARGE_INTEGER interval)
{
    UNREFERENCED_PARAMETER(mode);
    UNREFERENCED_PARAMETER(alertable);
    if (KeGetCurrentIrql() > APC_LEVEL) {
        KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, KeGetCurrentIrql(), APC_LEVEL, 0, 0x50);
    }
    int64_t ns = zynkm::TimeoutToNs(interval);
    if (ns < 0) {
        ns = 0;
    }
    if (ZynDelayObserver observer = g_observer.load(); observer != nullptr) {
        // Rounds up to whole milliseconds, so 1 ns reports 1 ms and 4000 ms reports exactly 4000.
        ULONG ms = static_cast<ULONG>((ns + 999999) / 1000000);
        if (observer(ms, g_observerContext.load())) {
            return STATUS_SUCCESS;
        }
    }
    struct timespec duration;
    duration.tv_sec = ns / 1000000000;
    duration.tv_nsec = ns % 1000000000;
    // nanosleep writes the time remaining back into duration, so an interrupted sleep resumes with
    // only the remainder.
    while (nanosleep(&duration, &duration) != 0) {
    }
    return STATUS_SUCCESS;
}

void KeStallExecutionProcessor(ULONG microseconds)
{
    int64_t until = zynkm::MonotonicNs() + static_cast<int64_t>(microseconds) * 1000;
    // Busy-waits without yielding, so it can be used at any IRQL; the pause hint eases the spin on
    // x86.
    while (zynkm::MonotonicNs() < until) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
}

void ZynSetDelayObserver(ZynDelayObserver observer, PVOID context)
{
    // The context is stored before the observer, so a delay that loads the new observer also sees
    // its context.
    g_observerContext.store(context);
    g_observer.store(observer);
}
