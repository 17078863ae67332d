/*
 * Exercises the emulated kernel's synchronization primitives from ordinary host threads. It covers
 * spin locks and raised IRQL, synchronization and notification events, timed and zero-timeout
 * waits, recursive mutexes, ERESOURCE ownership, system thread lifetime and the delay observer.
 * Most tests start std::thread workers that share locals by reference and are joined before the
 * final assertions, so the counters read at the end are stable. Counts that the primitive under
 * test does not guard are std::atomic. Counts that only the primitive guards are plain LONGs, so a
 * broken lock shows up as a lost update.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "km/kernel.h"

namespace {

// A negative count of 100-ns units asks for a relative wait; for example 20 ms gives -20 * 10000 =
// -200000.
LARGE_INTEGER RelativeMs(LONGLONG ms)
{
    LARGE_INTEGER timeout;
    timeout.QuadPart = -ms * 10000;
    return timeout;
}

// Many threads raise to DISPATCH_LEVEL at once: never do two of them hold one processor, and a
// spin lock never has two holders.
TEST(ProcessorBinding, RaisedThreadsOwnTheirProcessorExclusively)
{
    // One occupancy counter per processor index; the test relies on KeGetCurrentProcessorNumber
    // staying below the active count.
    const ULONG processors = KeQueryActiveProcessorCount(nullptr);
    std::vector<std::atomic<int>> occupants(processors);
    std::atomic<int> violations{0};
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    // Both are plain LONGs touched only under the spin lock; inside must read exactly 1 after each
    // increment, and counter's unsynchronized ++ would lose updates if two threads ever held the
    // lock together.
    LONG inside = 0;
    LONG counter = 0;

    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                KIRQL old;
                KeAcquireSpinLock(&lock, &old);
                ULONG cpu = KeGetCurrentProcessorNumber();
                // fetch_add returns the previous value, so anything but 0 means another thread is
                // already counted on this processor.
                if (occupants[cpu].fetch_add(1) != 0) {
                    violations.fetch_add(1);
                }
                if (InterlockedIncrement(&inside) != 1) {
                    violations.fetch_add(1);
                }
                ++counter;
                InterlockedDecrement(&inside);
                occupants[cpu].fetch_sub(1);
                KeReleaseSpinLock(&lock, old);

                // Raised without a lock: still alone on the processor.
                old = KeRaiseIrqlToDpcLevel();
                cpu = KeGetCurrentProcessorNumber();
                if (occupants[cpu].fetch_add(1) != 0) {
                    violations.fetch_add(1);
                }
                occupants[cpu].fetch_sub(1);
                KeLowerIrql(old);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(violations.load(), 0);
    // 6 threads times 2000 iterations must give 12000 increments, with none lost.
    EXPECT_EQ(counter, 6 * 2000);
}

TEST(SpinLock, TryAcquireFailsWhileHeldAndTheWordShowsIt)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    EXPECT_NE(lock, 0u) << "the lock word is nonzero while held";
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    // The other thread raises first because the try-acquire variant is meant for callers already
    // at DISPATCH_LEVEL.
    std::thread other([&] {
        KIRQL otherOld = KeRaiseIrqlToDpcLevel();
        EXPECT_FALSE(KeTryToAcquireSpinLockAtDpcLevel(&lock));
        KeLowerIrql(otherOld);
    });
    // Joined before release, so the failed try is observed while the main thread still holds the
    // lock.
    other.join();
    KeReleaseSpinLock(&lock, old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    old = KeRaiseIrqlToDpcLevel();
    // Once released, the same try-acquire path succeeds, so the earlier failure came from the
    // holder and not from the call itself.
    EXPECT_TRUE(KeTryToAcquireSpinLockAtDpcLevel(&lock));
    KeReleaseSpinLockFromDpcLevel(&lock);
    KeLowerIrql(old);
}

TEST(Event, SynchronizationEventWakesOneWaiterAndResets)
{
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    // Each waiter uses a 2-second timeout and counts only STATUS_SUCCESS, so a missing wake shows
    // up as a short count instead of a hang.
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            LARGE_INTEGER timeout = RelativeMs(2000);
            if (KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS) {
                woken.fetch_add(1);
            }
        });
    }
    for (int i = 0; i < 3; ++i) {
        // If no waiter has blocked yet, the synchronization event stays set until one wait
        // consumes it, so each set still releases exactly one thread.
        KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
        // Spins until exactly the i+1-th waiter has counted itself, so the event state is read
        // only after that wait was satisfied.
        while (woken.load() != i + 1) {
            std::this_thread::yield();
        }
        EXPECT_EQ(KeReadStateEvent(&event), 0) << "a satisfied wait resets the event";
    }
    for (auto& waiter : waiters) {
        waiter.join();
    }
    EXPECT_EQ(woken.load(), 3);
}

TEST(Event, NotificationEventReleasesEveryWaiterAndStaysSet)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&] {
            // These waits have no timeout; a waiter that arrives after the set still returns at
            // once because a notification event stays set.
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
            woken.fetch_add(1);
        });
    }
    // KeSetEvent returns the previous state, which is 0 because the event started unsignalled.
    EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 0);
    for (auto& waiter : waiters) {
        waiter.join();
    }
    EXPECT_EQ(woken.load(), 4);
    EXPECT_EQ(KeReadStateEvent(&event), 1);
}

TEST(Event, TimedWaitTimesOutAndZeroTimeoutOnlyTests)
{
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    LARGE_INTEGER timeout = RelativeMs(20);
    LARGE_INTEGER before, after;
    KeQuerySystemTime(&before);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
    KeQuerySystemTime(&after);
    // 19 * 10000 = 190000 units of 100 ns is 19 ms, which leaves 1 ms of slack below the requested
    // 20 ms for clock granularity.
    EXPECT_GE(after.QuadPart - before.QuadPart, 19 * 10000);
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    // A zero timeout only polls: it fails on the unsignalled event and, after the set, succeeds
    // without blocking.
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
}

TEST(Mutex, IsRecursiveForItsOwnerAndExcludesOthers)
{
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    ASSERT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    // The owner acquires the mutex a second time without blocking, so it now holds two
    // acquisitions.
    ASSERT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    std::thread other([&] {
        LARGE_INTEGER timeout = RelativeMs(10);
        EXPECT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
    });
    other.join();
    // Only one of the two acquisitions is released, so the mutex is still owned and the
    // zero-timeout poll below must fail.
    KeReleaseMutex(&mutex, FALSE);
    std::thread stillHeld([&] {
        LARGE_INTEGER zero;
        zero.QuadPart = 0;
        EXPECT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
    });
    stillHeld.join();
    // The second release frees the mutex before the contention phase.
    KeReleaseMutex(&mutex, FALSE);

    LONG counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
                ++counter;
                KeReleaseMutex(&mutex, FALSE);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Four threads each do 1000 increments under the mutex, which gives exactly 4000.
    EXPECT_EQ(counter, 4000);
}

TEST(Resource, ExclusiveExcludesSharersAndOwnerMayReenter)
{
    ERESOURCE resource;
    ASSERT_EQ(ExInitializeResourceLite(&resource), STATUS_SUCCESS);
    // ERESOURCE acquisition is done inside a critical region, which is left only after the last
    // release.
    KeEnterCriticalRegion();
    ASSERT_TRUE(ExAcquireResourceExclusiveLite(&resource, TRUE));
    EXPECT_TRUE(ExAcquireResourceSharedLite(&resource, TRUE)) << "an exclusive owner may acquire shared";
    EXPECT_TRUE(ExIsResourceAcquiredExclusiveLite(&resource));
    // Passing FALSE means the call fails at once instead of blocking while another thread holds
    // the resource exclusively.
    std::thread other([&] { EXPECT_FALSE(ExAcquireResourceSharedLite(&resource, FALSE)); });
    other.join();
    // Two releases match the exclusive and the shared acquisition above.
    ExReleaseResourceLite(&resource);
    ExReleaseResourceLite(&resource);

    ASSERT_TRUE(ExAcquireResourceSharedLite(&resource, TRUE));
    std::thread sharer([&] {
        EXPECT_TRUE(ExAcquireResourceSharedLite(&resource, FALSE));
        ExReleaseResourceLite(&resource);
        // The sharer released its own shared hold, but the main thread still shares, so an
        // immediate exclusive request must fail.
        EXPECT_FALSE(ExAcquireResourceExclusiveLite(&resource, FALSE));
    });
    sharer.join();
    ExReleaseResourceLite(&resource);
    KeLeaveCriticalRegion();
    ExDeleteResourceLite(&resource);
}

void CountingThread(PVOID context)
{
    InterlockedIncrement(static_cast<LONG*>(context));
    // PsTerminateSystemThread does not return; its status becomes the exit status that the test
    // reads back.
    PsTerminateSystemThread(STATUS_UNSUCCESSFUL);
}

TEST(SystemThread, RunsAndSignalsItsObjectWhenDone)
{
    LONG runs = 0;
    HANDLE handle;
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, CountingThread, &runs),
              STATUS_SUCCESS);
    PVOID thread;
    // Reference counts traced through thread.cpp: creation sets 2, this reference makes 3, ZwClose
    // drops to 2, the thread's exit drops to 1, and ObDereferenceObject below frees it.
    ASSERT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, nullptr, KernelMode, &thread, nullptr),
              STATUS_SUCCESS);
    ZwClose(handle);
    // Waiting on the thread object returns once SystemThreadMain has stored the exit status and
    // signalled the header.
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(PsGetThreadExitStatus(static_cast<PETHREAD>(thread)), STATUS_UNSUCCESSFUL);
    ObDereferenceObject(thread);
}

TEST(Delay, ObserverSeesRelativeDelaysAndMaySkipThem)
{
    struct Seen {
        ULONG Ms = 0;
        int Calls = 0;
    } seen;
    // A captureless lambda converts to the observer function pointer; returning true makes
    // KeDelayExecutionThread skip the real 4-second sleep.
    ZynSetDelayObserver(
        [](ULONG ms, PVOID context) {
            auto* s = static_cast<Seen*>(context);
            s->Ms = ms;
            ++s->Calls;
            return true;
        },
        &seen);
    LARGE_INTEGER interval = RelativeMs(4000);
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
    // Cleared before the assertions so that delays in later tests sleep for real.
    ZynSetDelayObserver(nullptr, nullptr);
    EXPECT_EQ(seen.Calls, 1);
    EXPECT_EQ(seen.Ms, 4000u);
}

}  // namespace
