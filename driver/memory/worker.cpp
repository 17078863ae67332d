// Worker threads.
//
// The thread loops until told to stop: while enabled it runs the function and then waits for a
// wake-up or the interval; while disabled it waits for a wake-up alone. The wake event is
// auto-reset, so wake-ups that arrive while the function runs leave it set and cause exactly one
// further run.
#include "memory/worker.h"

#include <new>

#include "drv/pooltags.h"
#include "km/kernel.h"

namespace {

// Bug check of StopWorker called from the worker's own function (it would wait for itself).
constexpr ULONG WORKER_STOPPED_FROM_ITSELF = 0x5A590001;

// One wait of the worker thread: the interval while enabled, no timeout otherwise.
void WaitForWake(Worker* worker, bool timed)
{
    const ULONG interval = worker->Interval.load();
    if (timed && interval != WORKER_NO_INTERVAL) {
        LARGE_INTEGER timeout;
        timeout.QuadPart = -static_cast<LONGLONG>(interval) * 10000;
        KeWaitForSingleObject(worker->WakeEvent, Executive, KernelMode, FALSE, &timeout);
    } else {
        KeWaitForSingleObject(worker->WakeEvent, Executive, KernelMode, FALSE, nullptr);
    }
}

void WorkerThread(PVOID context)
{
    auto* worker = static_cast<Worker*>(context);
    while (worker->Stop.load() == 0) {
        if (worker->Enabled.load() != 0) {
            // A raise from the function is dropped; the worker goes on.
            KeCatchRaisedStatus([worker] { worker->Function(worker->Context); });
            WaitForWake(worker, true);
        } else {
            WaitForWake(worker, false);
        }
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

void FreeWorker(Worker* worker)
{
    if (worker->WakeEvent != nullptr) {
        ExFreePoolWithTag(worker->WakeEvent, TAG_WORKER_EVENT);
    }
    worker->~Worker();
    ExFreePoolWithTag(worker, TAG_WORKER);
}

}  // namespace

Worker* CreateWorker(PWORKER_FUNCTION function, ULONG intervalMs, PVOID context, const char* name)
{
    void* memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(Worker), TAG_WORKER);
    if (memory == nullptr) {
        return nullptr;
    }
    auto* worker = new (memory) Worker{};
    worker->Function = function;
    worker->Context = context;
    worker->Interval.store(intervalMs);
    worker->Name = name;
    worker->Enabled.store(1);
    worker->WakeEvent = static_cast<PKEVENT>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KEVENT), TAG_WORKER_EVENT));
    if (worker->WakeEvent == nullptr) {
        FreeWorker(worker);
        return nullptr;
    }
    KeInitializeEvent(worker->WakeEvent, SynchronizationEvent, FALSE);

    HANDLE handle = nullptr;
    NTSTATUS status =
        PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, WorkerThread, worker);
    if (!NT_SUCCESS(status)) {
        FreeWorker(worker);
        return nullptr;
    }
    PVOID thread = nullptr;
    status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, nullptr, KernelMode, &thread, nullptr);
    ZwClose(handle);
    if (!NT_SUCCESS(status)) {
        // The thread runs already and holds the worker, and without its object there is nothing
        // to wait on: tell it to end and leave the worker to it (a small leak on a path that a
        // handle just made cannot take).
        worker->Stop.store(1);
        KeSetEvent(worker->WakeEvent, IO_NO_INCREMENT, FALSE);
        return nullptr;
    }
    worker->Thread = static_cast<PETHREAD>(thread);
    return worker;
}

void SignalWorker(Worker* worker)
{
    if (worker != nullptr && worker->Enabled.load() != 0) {
        KeSetEvent(worker->WakeEvent, IO_NO_INCREMENT, FALSE);
    }
}

void SetWorkerInterval(Worker* worker, ULONG intervalMs)
{
    if (worker != nullptr) {
        worker->Interval.store(intervalMs);
    }
}

void EnableWorker(Worker* worker, BOOLEAN on)
{
    if (worker == nullptr) {
        return;
    }
    worker->Enabled.store(on ? 1 : 0);
    if (on) {
        KeSetEvent(worker->WakeEvent, IO_NO_INCREMENT, FALSE);
    }
}

void StopWorker(Worker* worker)
{
    if (worker == nullptr) {
        return;
    }
    if (PsGetCurrentThread() == worker->Thread) {
        KeBugCheckEx(WORKER_STOPPED_FROM_ITSELF, reinterpret_cast<ULONG_PTR>(worker), 0, 0, 0);
    }
    worker->Stop.store(1);
    worker->Enabled.store(1);
    KeSetEvent(worker->WakeEvent, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(worker->Thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(worker->Thread);
    FreeWorker(worker);
}
