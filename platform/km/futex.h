// Futex waits on 32-bit words, for the dispatcher objects of the kernel layer.
#pragma once

#include <atomic>
#include <cstdint>

namespace zynkm {

// Sleeps while *word == expected, at most timeoutNs nanoseconds (negative: no limit).
// Answers false when the time ran out.
bool FutexWait(std::atomic<int32_t>* word, int32_t expected, int64_t timeoutNs);
void FutexWake(std::atomic<int32_t>* word, int count);

// Monotonic nanoseconds.
int64_t MonotonicNs();
// Nanoseconds to wait for a kernel timeout (null: forever, -1 here; negative relative 100 ns
// units; positive absolute system time; zero: no wait).
int64_t TimeoutToNs(const void* largeIntegerTimeout);

}  // namespace zynkm
