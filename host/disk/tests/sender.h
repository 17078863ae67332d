// Sends reads, writes and flushes to a disk device as the cache does: its own request with an
// MDL over the caller's buffer and a completion routine that stops completion.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "km/kernel.h"

namespace zyn::disk::testing {

struct Sent {
    PIRP Irp = nullptr;
    KEVENT Done;
    std::atomic<bool> CallReturned{false};
    NTSTATUS Returned = STATUS_PENDING;   // what IoCallDriver answered
    NTSTATUS Status = STATUS_PENDING;     // final status
    ULONG_PTR Information = 0;
    std::thread::id Thread;               // where the completion routine ran
    KIRQL Irql = PASSIVE_LEVEL;
    bool BeforeReturn = false;            // the routine ran before IoCallDriver returned
    BOOLEAN PendingReturned = FALSE;
    int Order = -1;                       // rank among completions counted by a shared counter
    std::atomic<int>* Counter = nullptr;

    ~Sent()
    {
        if (Irp != nullptr) {
            if (Irp->MdlAddress != nullptr) {
                IoFreeMdl(Irp->MdlAddress);
            }
            IoFreeIrp(Irp);
        }
    }

    // Waits for the completion; answers the final status.
    NTSTATUS Wait()
    {
        KeWaitForSingleObject(&Done, Executive, KernelMode, FALSE, nullptr);
        return Status;
    }
};

inline NTSTATUS OnCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto* sent = static_cast<Sent*>(context);
    sent->Status = irp->IoStatus.Status;
    sent->Information = irp->IoStatus.Information;
    sent->Thread = std::this_thread::get_id();
    sent->Irql = KeGetCurrentIrql();
    sent->BeforeReturn = !sent->CallReturned.load();
    sent->PendingReturned = irp->PendingReturned;
    if (sent->Counter != nullptr) {
        sent->Order = sent->Counter->fetch_add(1);
    }
    KeSetEvent(&sent->Done, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends major (read, write or flush) for length bytes at offset on buffer to device.
inline std::unique_ptr<Sent> Send(PDEVICE_OBJECT device, UCHAR major, ULONGLONG offset, void* buffer, ULONG length,
                                  std::atomic<int>* counter = nullptr)
{
    auto sent = std::make_unique<Sent>();
    KeInitializeEvent(&sent->Done, NotificationEvent, FALSE);
    sent->Counter = counter;
    sent->Irp = IoAllocateIrp(device->StackSize, FALSE);
    if (length != 0) {
        PMDL mdl = IoAllocateMdl(buffer, length, FALSE, FALSE, sent->Irp);
        MmBuildMdlForNonPagedPool(mdl);
    }
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(sent->Irp);
    next->MajorFunction = major;
    next->Parameters.Read.Length = length;
    next->Parameters.Read.ByteOffset.QuadPart = static_cast<LONGLONG>(offset);
    IoSetCompletionRoutine(sent->Irp, OnCompletion, sent.get(), TRUE, TRUE, TRUE);
    sent->Returned = IoCallDriver(device, sent->Irp);
    sent->CallReturned.store(true);
    return sent;
}

}  // namespace zyn::disk::testing
