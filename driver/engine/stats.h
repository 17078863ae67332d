// Updates of the engine's fields of the statistics record.
#pragma once

#include "control/zyncontrol.h"
#include "km/kernel.h"

// Adds delta to a 32-bit counter or gauge shared between paths (interlocked).
inline VOID StatAdd(std::uint32_t* field, LONG delta)
{
    InterlockedExchangeAdd(reinterpret_cast<volatile LONG*>(field), delta);
}
// Adds delta to a signed 32-bit gauge shared between paths (interlocked).
inline VOID StatAdd(std::int32_t* field, LONG delta)
{
    InterlockedExchangeAdd(reinterpret_cast<volatile LONG*>(field), delta);
}
// Adds bytes to a 64-bit counter (two halves with carry, no lock; readers accept a torn value).
inline VOID StatBytes(Counter64* field, ULONG bytes) { Counter64Add(field, bytes); }
