// Spin locks. The lock word is nonzero while the lock is held.
//
// A thread raises to DISPATCH_LEVEL (and so takes a processor) before it spins, never while
// spinning. Spinning backs off to the scheduler, because the holder's thread may be descheduled
// by the host system.
#pragma once

#include "km/irql.h"

using KSPIN_LOCK = ULONG_PTR;
using PKSPIN_LOCK = KSPIN_LOCK*;

void KeInitializeSpinLock(PKSPIN_LOCK lock);
void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL oldIrql);
KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK lock);
void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL newIrql);
// At DISPATCH_LEVEL already.
void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock);
void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock);
// At DISPATCH_LEVEL already: takes the lock if it is free, without waiting.
BOOLEAN KeTryToAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock);
// True while some thread holds the lock.
BOOLEAN KeTestSpinLock(PKSPIN_LOCK lock);
