// Updates of the statistics record by the cache memory.
//
// The record's counters are plain additions without a lock, and its readers accept a value
// that is a little behind or torn between its halves. Each 32-bit word is read and written
// whole here (relaxed atomic accesses): a concurrent update may still be lost, exactly as with
// plain code, but the compiler may not tear or cache a word, and race detectors see the
// accesses for what they are.
#pragma once

#include "control/zyncontrol.h"
#include "km/ntdef.h"

// Adds amount to a 64-bit counter, carrying into the high half.
inline void StatAdd(Counter64* counter, ULONG amount)
{
    const ULONG low = __atomic_load_n(&counter->Low, __ATOMIC_RELAXED);
    const ULONG next = low + amount;
    __atomic_store_n(&counter->Low, next, __ATOMIC_RELAXED);
    if (next < low) {
        __atomic_store_n(&counter->High, __atomic_load_n(&counter->High, __ATOMIC_RELAXED) + 1, __ATOMIC_RELAXED);
    }
}

// Sets a 64-bit gauge.
inline void StatSet(Counter64* counter, ULONGLONG value)
{
    __atomic_store_n(&counter->Low, static_cast<ULONG>(value), __ATOMIC_RELAXED);
    __atomic_store_n(&counter->High, static_cast<ULONG>(value >> 32), __ATOMIC_RELAXED);
}

// Reads a 64-bit counter (the halves may come from two different moments).
inline ULONGLONG StatGet(const Counter64* counter)
{
    return static_cast<ULONGLONG>(__atomic_load_n(&counter->High, __ATOMIC_RELAXED)) << 32 |
           __atomic_load_n(&counter->Low, __ATOMIC_RELAXED);
}

// Adds 1 to a 32-bit counter.
inline void StatIncrement(std::uint32_t* counter)
{
    __atomic_store_n(counter, __atomic_load_n(counter, __ATOMIC_RELAXED) + 1, __ATOMIC_RELAXED);
}

// Sets a 32-bit gauge.
inline void StatStore(std::uint32_t* gauge, ULONG value) { __atomic_store_n(gauge, value, __ATOMIC_RELAXED); }
