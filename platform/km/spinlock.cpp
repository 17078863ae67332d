// Spin locks: a word set to 1 by an atomic exchange while held.
//
// The waiting side spins on plain reads with a pause, then yields to the host scheduler, since
// the holder's thread may have been descheduled.
#include <sched.h>

#include <atomic>

#include "km/spinlock.h"

namespace {

inline void CpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Test and test-and-set: after a failed exchange it waits on relaxed reads, which do not write the
// word, and tries the exchange again only once it reads 0. spins is not reset between rounds, so
// after 63 pauses in one acquire every further wait yields.
void SpinAcquire(PKSPIN_LOCK lock)
{
    unsigned spins = 0;
    for (;;) {
        if (__atomic_exchange_n(lock, ULONG_PTR{1}, __ATOMIC_ACQUIRE) == 0) {
            return;
        }
        while (__atomic_load_n(lock, __ATOMIC_RELAXED) != 0) {
            if (++spins < 64) {
                CpuRelax();
            } else {
                sched_yield();
            }
        }
    }
}

// caller goes in the last bug check parameter to tell which function found IRQL below
// DISPATCH_LEVEL.
void CheckDispatch(ULONG caller)
{
    if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
        KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, KeGetCurrentIrql(), DISPATCH_LEVEL, 0, caller);
    }
}

}  // namespace

void KeInitializeSpinLock(PKSPIN_LOCK lock) { __atomic_store_n(lock, ULONG_PTR{0}, __ATOMIC_RELEASE); }

void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL oldIrql)
{
    // IRQL is raised before spinning, and the old level goes back to the caller for
    // KeReleaseSpinLock.
    KeRaiseIrql(DISPATCH_LEVEL, oldIrql);
    SpinAcquire(lock);
}

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK lock)
{
    KIRQL old;
    KeAcquireSpinLock(lock, &old);
    return old;
}

void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL newIrql)
{
    // The lock is released before IRQL drops.
    KeReleaseSpinLockFromDpcLevel(lock);
    KeLowerIrql(newIrql);
}

void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock)
{
    CheckDispatch(0x10);
    SpinAcquire(lock);
}

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock)
{
    // Exchanging in 0 both releases and shows whether the lock was held; releasing a free lock is
    // a bug check.
    if (__atomic_exchange_n(lock, ULONG_PTR{0}, __ATOMIC_RELEASE) == 0) {
        KeBugCheckEx(SPIN_LOCK_NOT_OWNED, reinterpret_cast<ULONG_PTR>(lock), 0, 0, 0);
    }
}

BOOLEAN KeTryToAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock)
{
    CheckDispatch(0x11);
    // A relaxed read first, so a held lock is reported without writing its word.
    if (__atomic_load_n(lock, __ATOMIC_RELAXED) != 0) {
        return FALSE;
    }
    return __atomic_exchange_n(lock, ULONG_PTR{1}, __ATOMIC_ACQUIRE) == 0 ? TRUE : FALSE;
}

BOOLEAN KeTestSpinLock(PKSPIN_LOCK lock) { return __atomic_load_n(lock, __ATOMIC_RELAXED) != 0 ? TRUE : FALSE; }
