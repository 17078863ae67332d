// Interrupt request levels and processors.
//
// Each thread has an IRQL. A thread that raises to DISPATCH_LEVEL or above is bound to one of
// the machine's processors, exclusively, until it lowers below DISPATCH_LEVEL again: no other
// thread runs "on" that processor meanwhile, so per-processor data needs no lock. When every
// processor is taken, a raising thread waits for one to come free. Waiting on a dispatcher
// object with a nonzero timeout at DISPATCH_LEVEL is a bug check, as in a kernel.
#pragma once

#include "km/ntdef.h"

using KIRQL = UCHAR;
using PKIRQL = KIRQL*;

inline constexpr KIRQL PASSIVE_LEVEL = 0;
inline constexpr KIRQL APC_LEVEL = 1;
inline constexpr KIRQL DISPATCH_LEVEL = 2;
inline constexpr KIRQL HIGH_LEVEL = 31;

KIRQL KeGetCurrentIrql();
// Raises to newIrql (which must not be below the current level) and returns the old level.
void KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql);
KIRQL KeRaiseIrqlToDpcLevel();
// Lowers to newIrql (which must not be above the current level).
void KeLowerIrql(KIRQL newIrql);

// The processor the thread is bound to at DISPATCH_LEVEL; at lower levels, the processor the
// thread happens to run on (which may change at any moment).
ULONG KeGetCurrentProcessorNumber();
// Number of processors of the emulated machine.
ULONG KeQueryActiveProcessorCount(PULONG_PTR activeProcessors);

// Critical regions (normal kernel APCs disabled); counted per thread.
void KeEnterCriticalRegion();
void KeLeaveCriticalRegion();
