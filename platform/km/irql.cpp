// IRQL per thread, and the binding of a raised thread to one processor.
//
// A processor is a slot that at most one thread at DISPATCH_LEVEL or above owns. A thread that
// raises takes a free slot, preferring the host processor it runs on; when all are taken it
// sleeps on a sequence word that every release bumps.
#include <sched.h>

#include <atomic>

#include "km/irql.h"
#include "km/machine.h"

namespace {

constexpr ULONG kMaxProcessors = 64;

struct ThreadIrqlState {
    KIRQL Irql = PASSIVE_LEVEL;
    LONG Processor = -1;
    LONG CriticalRegion = 0;
};

thread_local ThreadIrqlState t_state;

std::atomic<bool> g_slots[kMaxProcessors];
std::atomic<ULONG> g_releaseSequence{0};

ULONG ProcessorCount() { return ZynMachineProcessors(); }

LONG TakeProcessor()
{
    ULONG count = ProcessorCount();
    int cpu = sched_getcpu();
    ULONG start = cpu >= 0 ? static_cast<ULONG>(cpu) % count : 0;
    for (;;) {
        ULONG sequence = g_releaseSequence.load(std::memory_order_acquire);
        for (ULONG i = 0; i < count; ++i) {
            ULONG slot = (start + i) % count;
            bool expected = false;
            if (!g_slots[slot].load(std::memory_order_relaxed) &&
                g_slots[slot].compare_exchange_strong(expected, true, std::memory_order_acquire)) {
                return static_cast<LONG>(slot);
            }
        }
        g_releaseSequence.wait(sequence, std::memory_order_acquire);
    }
}

void GiveProcessor(LONG slot)
{
    g_slots[slot].store(false, std::memory_order_release);
    g_releaseSequence.fetch_add(1, std::memory_order_release);
    g_releaseSequence.notify_all();
}

}  // namespace

KIRQL KeGetCurrentIrql() { return t_state.Irql; }

void KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql)
{
    KIRQL old = t_state.Irql;
    if (newIrql < old) {
        KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, old, newIrql, 0, 1);
    }
    if (old < DISPATCH_LEVEL && newIrql >= DISPATCH_LEVEL) {
        t_state.Processor = TakeProcessor();
    }
    t_state.Irql = newIrql;
    *oldIrql = old;
}

KIRQL KeRaiseIrqlToDpcLevel()
{
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

void KeLowerIrql(KIRQL newIrql)
{
    KIRQL old = t_state.Irql;
    if (newIrql > old) {
        KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, old, newIrql, 0, 2);
    }
    t_state.Irql = newIrql;
    if (old >= DISPATCH_LEVEL && newIrql < DISPATCH_LEVEL) {
        LONG slot = t_state.Processor;
        t_state.Processor = -1;
        GiveProcessor(slot);
    }
}

ULONG KeGetCurrentProcessorNumber()
{
    if (t_state.Processor >= 0) {
        return static_cast<ULONG>(t_state.Processor);
    }
    int cpu = sched_getcpu();
    return cpu >= 0 ? static_cast<ULONG>(cpu) % ProcessorCount() : 0;
}

ULONG KeQueryActiveProcessorCount(PULONG_PTR activeProcessors)
{
    ULONG count = ProcessorCount();
    if (activeProcessors != nullptr) {
        *activeProcessors = count >= sizeof(ULONG_PTR) * 8 ? ~ULONG_PTR{0} : (ULONG_PTR{1} << count) - 1;
    }
    return count;
}

void KeEnterCriticalRegion() { ++t_state.CriticalRegion; }

void KeLeaveCriticalRegion()
{
    if (--t_state.CriticalRegion < 0) {
        KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, 0, 0, 0, 3);
    }
}
