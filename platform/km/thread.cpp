// System threads on host threads.
//
// A KTHREAD is reference counted: one reference for the running thread, one per handle, one per
// ObReferenceObjectByHandle. Its header is signalled when the thread has ended. Threads that the
// kernel layer did not create (the host's own, I/O completion threads) get a KTHREAD of their
// own on first use, so mutex ownership works everywhere.
#include <atomic>
#include <thread>

#include "futex.h"
#include "km/io.h"
#include "km/irql.h"
#include "km/thread.h"

// Waits observe Header, whose SignalState goes from 0 to 1 when the thread ends. Magic marks a
// live object for FromHandle and is zeroed just before deletion. System is true only for threads
// started by PsCreateSystemThread.
struct KTHREAD {
    DISPATCHER_HEADER Header;
    ULONG Magic;
    std::atomic<LONG> References;
    NTSTATUS ExitStatus;
    PKSTART_ROUTINE StartRoutine;
    PVOID StartContext;
    bool System;
};

namespace {

constexpr ULONG kThreadMagic = 0x54485244;  // "THRD"

// Thrown by PsTerminateSystemThread and caught in SystemThreadMain, so the start routine's stack
// unwinds with destructors run and the status reaches the thread object.
struct ThreadExit {
    NTSTATUS Status;
};

// Set only while a created system thread runs its start routine; adopted host threads keep it
// null.
thread_local PKTHREAD t_current = nullptr;
// Incremented before the host thread is spawned, so the thread can never finish and decrement it
// first.
std::atomic<LONG> g_liveSystemThreads{0};

PKTHREAD NewThreadObject(bool system)
{
    auto* thread = new KTHREAD;
    thread->Header.Type = DispatcherType::Thread;
    thread->Header.SignalState.store(0);
    thread->Header.Waiters.store(0);
    thread->Magic = kThreadMagic;
    // A new object holds one reference; PsCreateSystemThread raises this to 2.
    thread->References.store(1);
    thread->ExitStatus = STATUS_PENDING;
    thread->StartRoutine = nullptr;
    thread->StartContext = nullptr;
    thread->System = system;
    return thread;
}

void Dereference(PKTHREAD thread)
{
    // The caller that drops the last reference deletes the object; clearing Magic first makes
    // stale pointers fail FromHandle while the memory is still unreused.
    if (thread->References.fetch_sub(1) == 1) {
        thread->Magic = 0;
        delete thread;
    }
}

// Owns the KTHREAD of a host thread that the kernel layer did not create.
struct AdoptedThread {
    PKTHREAD Thread = nullptr;
    // Runs when the host thread exits; it signals the object for any waiter and drops the single
    // reference created on adoption.
    ~AdoptedThread()
    {
        if (Thread != nullptr) {
            Thread->Header.SignalState.store(1);
            Dereference(Thread);
        }
    }
};
thread_local AdoptedThread t_adopted;

void SystemThreadMain(PKTHREAD thread)
{
    t_current = thread;
    NTSTATUS status = STATUS_SUCCESS;
    try {
        thread->StartRoutine(thread->StartContext);
    } catch (const ThreadExit& exit) {
        status = exit.Status;
    }
    // Returning at raised IRQL is fatal; an exception other than ThreadExit escapes the thread
    // function and ends the process through std::terminate.
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, KeGetCurrentIrql(), 0, 0, 0x30);
    }
    // The exit status is stored before the signal so that a woken waiter reads the final status,
    // not STATUS_PENDING.
    thread->ExitStatus = status;
    t_current = nullptr;
    g_liveSystemThreads.fetch_sub(1);
    thread->Header.SignalState.store(1);
    // Skips the futex wake when no waiter has registered on the header.
    if (thread->Header.Waiters.load() != 0) {
        zynkm::FutexWake(&thread->Header.SignalState, INT32_MAX);
    }
    // The running thread's reference goes last, after signalling, so a waiter that holds its own
    // reference still has a valid object.
    Dereference(thread);
}

PKTHREAD FromHandle(HANDLE handle)
{
    auto* thread = static_cast<PKTHREAD>(handle);
    return thread != nullptr && thread->Magic == kThreadMagic ? thread : nullptr;
}

}  // namespace

NTSTATUS PsCreateSystemThread(PHANDLE threadHandle, ACCESS_MASK access, PVOID objectAttributes, HANDLE process,
                              PVOID clientId, PKSTART_ROUTINE startRoutine, PVOID context)
{
    UNREFERENCED_PARAMETER(access);
    UNREFERENCED_PARAMETER(objectAttributes);
    UNREFERENCED_PARAMETER(process);
    UNREFERENCED_PARAMETER(clientId);
    PKTHREAD thread = NewThreadObject(true);
    thread->StartRoutine = startRoutine;
    thread->StartContext = context;
    // The handle is the KTHREAD pointer itself, so ZwClose and ObReferenceObjectByHandle take this
    // same value.
    thread->References.store(2);  // the running thread and the handle
    g_liveSystemThreads.fetch_add(1);
    try {
        std::thread(SystemThreadMain, thread).detach();
    } catch (...) {
        // The thread never started and the handle was never returned, so the object is deleted
        // directly.
        g_liveSystemThreads.fetch_sub(1);
        delete thread;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *threadHandle = thread;
    return STATUS_SUCCESS;
}

void PsTerminateSystemThread(NTSTATUS status)
{
    // Only a thread started by PsCreateSystemThread has a SystemThreadMain frame to catch the
    // throw, so any other caller bugchecks.
    if (t_current == nullptr) {
        KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, 0, 0, 0, 0x31);
    }
    throw ThreadExit{status};
}

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK access, PVOID objectType, KPROCESSOR_MODE mode,
                                   PVOID* object, PVOID handleInformation)
{
    UNREFERENCED_PARAMETER(access);
    UNREFERENCED_PARAMETER(objectType);
    UNREFERENCED_PARAMETER(mode);
    UNREFERENCED_PARAMETER(handleInformation);
    PKTHREAD thread = FromHandle(handle);
    if (thread == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    // Adds a reference that the caller pairs with ObDereferenceObject.
    thread->References.fetch_add(1);
    *object = thread;
    return STATUS_SUCCESS;
}

void ObDereferenceObject(PVOID object)
{
    // Device and file objects are the I/O manager's.
    if (ZynIoDereferenceObject(object)) {
        return;
    }
    // Anything the I/O manager did not claim must be a live thread object, or the call bugchecks.
    PKTHREAD thread = FromHandle(object);
    if (thread == nullptr) {
        KeBugCheckEx(BAD_POOL_CALLER, reinterpret_cast<ULONG_PTR>(object), 0, 0, 0x32);
    }
    Dereference(thread);
}

NTSTATUS ZwClose(HANDLE handle)
{
    PKTHREAD thread = FromHandle(handle);
    if (thread == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    // Drops the handle's reference; the handle must not be used afterwards.
    Dereference(thread);
    return STATUS_SUCCESS;
}

PKTHREAD KeGetCurrentThread()
{
    if (t_current != nullptr) {
        return t_current;
    }
    // Adopts the host thread on first use and returns the same object for the rest of that
    // thread's life.
    if (t_adopted.Thread == nullptr) {
        t_adopted.Thread = NewThreadObject(false);
    }
    return t_adopted.Thread;
}

PETHREAD PsGetCurrentThread() { return KeGetCurrentThread(); }

// Reads the field without checking Magic; before the thread ends it is STATUS_PENDING.
NTSTATUS PsGetThreadExitStatus(PETHREAD thread) { return thread->ExitStatus; }

LONG ZynLiveSystemThreads() { return g_liveSystemThreads.load(); }
