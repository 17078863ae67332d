// Events, kernel mutexes, fast mutexes and the wait on any dispatcher object.
//
// SignalState is the futex word. Events: 0 clear, 1 set. Mutexes: 0 free, 1 held, 2 held with
// sleepers. Threads: 0 running, 1 ended. Waiters counts sleepers so that a set wakes only when
// somebody may sleep.
#include "futex.h"
#include "km/event.h"
#include "km/irql.h"
#include "km/mutex.h"
#include "km/thread.h"

using zynkm::FutexWait;
using zynkm::FutexWake;
using zynkm::MonotonicNs;

namespace {

// Sleeps until the word leaves `value` or the deadline passes; false when the deadline passed.
bool SleepWhile(DISPATCHER_HEADER* header, LONG value, int64_t deadline)
{
    int64_t remaining = -1;
    if (deadline >= 0) {
        remaining = deadline - MonotonicNs();
        if (remaining <= 0) {
            return false;
        }
    }
    header->Waiters.fetch_add(1);
    FutexWait(&header->SignalState, value, remaining);
    header->Waiters.fetch_sub(1);
    return true;
}

NTSTATUS WaitEvent(DISPATCHER_HEADER* header, int64_t deadline)
{
    for (;;) {
        if (header->Type == DispatcherType::SynchronizationEvent) {
            LONG expected = 1;
            if (header->SignalState.compare_exchange_strong(expected, 0)) {
                return STATUS_SUCCESS;
            }
        } else if (header->SignalState.load() != 0) {
            return STATUS_SUCCESS;
        }
        if (!SleepWhile(header, 0, deadline)) {
            return STATUS_TIMEOUT;
        }
    }
}

NTSTATUS WaitMutex(KMUTEX* mutex, int64_t deadline)
{
    PKTHREAD self = KeGetCurrentThread();
    if (mutex->Owner.load(std::memory_order_relaxed) == self) {
        ++mutex->Recursion;
        return STATUS_SUCCESS;
    }
    LONG expected = 0;
    if (!mutex->Header.SignalState.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
        while (mutex->Header.SignalState.exchange(2, std::memory_order_acquire) != 0) {
            if (!SleepWhile(&mutex->Header, 2, deadline)) {
                return STATUS_TIMEOUT;
            }
        }
    }
    mutex->Owner.store(self, std::memory_order_relaxed);
    mutex->Recursion = 1;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode, BOOLEAN alertable,
                               PLARGE_INTEGER timeout)
{
    UNREFERENCED_PARAMETER(reason);
    UNREFERENCED_PARAMETER(mode);
    UNREFERENCED_PARAMETER(alertable);
    int64_t waitNs = zynkm::TimeoutToNs(timeout);
    if (waitNs != 0 && KeGetCurrentIrql() >= DISPATCH_LEVEL) {
        KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, KeGetCurrentIrql(), reinterpret_cast<ULONG_PTR>(object), 0, 0x20);
    }
    int64_t deadline = waitNs < 0 ? -1 : MonotonicNs() + waitNs;
    auto* header = static_cast<DISPATCHER_HEADER*>(object);
    switch (header->Type) {
    case DispatcherType::NotificationEvent:
    case DispatcherType::SynchronizationEvent:
    case DispatcherType::Thread:
        return WaitEvent(header, deadline);
    case DispatcherType::Mutex:
        return WaitMutex(static_cast<KMUTEX*>(object), deadline);
    }
    KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, reinterpret_cast<ULONG_PTR>(object), 0, 0, 0x21);
}

void KeInitializeEvent(PKEVENT event, EVENT_TYPE type, BOOLEAN state)
{
    event->Header.Type = type == NotificationEvent ? DispatcherType::NotificationEvent : DispatcherType::SynchronizationEvent;
    event->Header.SignalState.store(state != 0 ? 1 : 0);
    event->Header.Waiters.store(0);
}

LONG KeSetEvent(PKEVENT event, LONG increment, BOOLEAN wait)
{
    UNREFERENCED_PARAMETER(increment);
    UNREFERENCED_PARAMETER(wait);
    // Once the state is set, a waiter may return and free the event (an event on its stack that
    // a completion routine sets): nothing of the event is read after the exchange. Waking an
    // address whose event is gone wakes nobody, or costs a waiter a spurious wake-up it rechecks.
    const int wakeCount = event->Header.Type == DispatcherType::SynchronizationEvent ? 1 : INT32_MAX;
    LONG previous = event->Header.SignalState.exchange(1);
    FutexWake(&event->Header.SignalState, wakeCount);
    return previous;
}

LONG KeResetEvent(PKEVENT event) { return event->Header.SignalState.exchange(0); }

void KeClearEvent(PKEVENT event) { event->Header.SignalState.store(0); }

LONG KeReadStateEvent(PKEVENT event) { return event->Header.SignalState.load(); }

void KeInitializeMutex(PKMUTEX mutex, ULONG level)
{
    UNREFERENCED_PARAMETER(level);
    mutex->Header.Type = DispatcherType::Mutex;
    mutex->Header.SignalState.store(0);
    mutex->Header.Waiters.store(0);
    mutex->Owner.store(nullptr);
    mutex->Recursion = 0;
}

LONG KeReleaseMutex(PKMUTEX mutex, BOOLEAN wait)
{
    UNREFERENCED_PARAMETER(wait);
    if (mutex->Owner.load(std::memory_order_relaxed) != KeGetCurrentThread()) {
        KeBugCheckEx(MUTEX_NOT_OWNED, reinterpret_cast<ULONG_PTR>(mutex), 0, 0, 0);
    }
    if (--mutex->Recursion > 0) {
        return 0;
    }
    mutex->Owner.store(nullptr, std::memory_order_relaxed);
    if (mutex->Header.SignalState.exchange(0, std::memory_order_release) == 2) {
        FutexWake(&mutex->Header.SignalState, 1);
    }
    return 0;
}

LONG KeReadStateMutex(PKMUTEX mutex) { return mutex->Header.SignalState.load() == 0 ? 1 : 0; }

void ExInitializeFastMutex(PFAST_MUTEX mutex)
{
    KeInitializeMutex(&mutex->Mutex, 0);
    mutex->OldIrql = PASSIVE_LEVEL;
}

void ExAcquireFastMutex(PFAST_MUTEX mutex)
{
    KIRQL old;
    KeRaiseIrql(APC_LEVEL, &old);
    KeWaitForSingleObject(&mutex->Mutex, Executive, KernelMode, FALSE, nullptr);
    mutex->OldIrql = old;
}

BOOLEAN ExTryToAcquireFastMutex(PFAST_MUTEX mutex)
{
    KIRQL old;
    KeRaiseIrql(APC_LEVEL, &old);
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    if (KeWaitForSingleObject(&mutex->Mutex, Executive, KernelMode, FALSE, &zero) != STATUS_SUCCESS) {
        KeLowerIrql(old);
        return FALSE;
    }
    mutex->OldIrql = old;
    return TRUE;
}

void ExReleaseFastMutex(PFAST_MUTEX mutex)
{
    KIRQL old = mutex->OldIrql;
    KeReleaseMutex(&mutex->Mutex, FALSE);
    KeLowerIrql(old);
}
