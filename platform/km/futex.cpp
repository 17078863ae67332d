/*
 * Wraps the Linux futex system call and the monotonic clock for the dispatcher objects. It also
 * turns kernel-style LARGE_INTEGER timeouts into the nanosecond limits that FutexWait takes.
 */
#include "futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "km/time.h"

namespace zynkm {

bool FutexWait(std::atomic<int32_t>* word, int32_t expected, int64_t timeoutNs)
{
    struct timespec relative;
    struct timespec* limit = nullptr;
    // A negative timeout leaves limit null, which the futex call takes as no limit; 1,500,000,000
    // ns becomes 1 s and 500,000,000 ns.
    if (timeoutNs >= 0) {
        relative.tv_sec = timeoutNs / 1000000000;
        relative.tv_nsec = timeoutNs % 1000000000;
        limit = &relative;
    }
    long result = syscall(SYS_futex, reinterpret_cast<int32_t*>(word), FUTEX_WAIT_PRIVATE, expected, limit, nullptr, 0);
    // Only ETIMEDOUT counts as running out; a wake, a word that already differs from expected, or
    // an interrupt all answer true, so callers recheck the word in a loop.
    return !(result != 0 && errno == ETIMEDOUT);
}

void FutexWake(std::atomic<int32_t>* word, int count)
{
    syscall(SYS_futex, reinterpret_cast<int32_t*>(word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

int64_t MonotonicNs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

int64_t TimeoutToNs(const void* largeIntegerTimeout)
{
    if (largeIntegerTimeout == nullptr) {
        return -1;
    }
    LONGLONG value = static_cast<const LARGE_INTEGER*>(largeIntegerTimeout)->QuadPart;
    if (value < 0) {
        // A relative value of -10000 (1 ms in 100 ns units) gives 1,000,000 ns.
        return -value * 100;
    }
    if (value == 0) {
        return 0;
    }
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    // An absolute time that has already passed gives 0, the same as no wait.
    return value > now.QuadPart ? (value - now.QuadPart) * 100 : 0;
}

}  // namespace zynkm
