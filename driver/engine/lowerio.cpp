// Building and sending the engine's disk requests, and finishing incoming requests.
#include "engine/irplist.h"

namespace {

// Makes the context's IRP fresh with the engine's own location current and fills the location
// the disk receives; answers it.
PIO_STACK_LOCATION PrepareIrp(IrpContext* context, UCHAR majorFunction, ULONG length, PIO_COMPLETION_ROUTINE completion)
{
    PIRP irp = context->Irp;
    // IoReuseIrp clears the IRP left by the context's last request. Advancing one location then
    // makes the engine's own location current. The next location, filled below, is the one the
    // disk receives, and it also holds the completion routine.
    IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
    IoSetNextIrpStackLocation(irp);
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    irp->Flags = 0;
    irp->UserBuffer = nullptr;
    irp->MdlAddress = nullptr;
    irp->Tail.Overlay.OriginalFileObject = nullptr;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = majorFunction;
    next->MinorFunction = 0;
    next->Flags = 0;
    next->Parameters.Read.Length = length;
    next->Parameters.Read.Key = 0;
    next->Parameters.Read.ByteOffset.QuadPart = static_cast<LONGLONG>(context->RunDiskOffset);
    next->FileObject = nullptr;
    // The routine runs on success, error and cancel alike. Every engine completion answers
    // STATUS_MORE_PROCESSING_REQUIRED, so the IRP stays with the context and is used again.
    IoSetCompletionRoutine(irp, completion, context, TRUE, TRUE, TRUE);
    return next;
}

// Takes a count for the request the context works for, then sends the IRP. A disk whose stack
// is deeper than the IRP's locations cannot take it: the request then fails as a disk error
// would, through its completion routine.
NTSTATUS Send(IrpContext* context, PIO_COMPLETION_ROUTINE completion)
{
    // Each send takes one count on the request's piece counter. The completion routine gives it
    // back through DropPending, including when the disk is never called.
    if (context->PendingCount != nullptr) {
        InterlockedIncrement(context->PendingCount);
    }
    PDEVICE_OBJECT target = context->Disk->TargetDevice;
    // The engine keeps one location for itself, so the disk below can use at most StackCount - 1
    // of them. For example, with the 8 locations of a preallocated IRP, a disk with StackSize 7 is
    // called, while StackSize 8 takes the failure path.
    if (target == nullptr || target->StackSize >= context->Irp->StackCount) {
        context->Irp->IoStatus.Status = STATUS_INVALID_DEVICE_STATE;
        context->Irp->IoStatus.Information = 0;
        // The completion runs at once on this thread with the failure status. The caller then sees
        // STATUS_PENDING, just as it would for a real send.
        completion(target, context->Irp, context);
        return STATUS_PENDING;
    }
    IoCallDriver(target, context->Irp);
    return STATUS_PENDING;
}

}  // namespace

NTSTATUS IssueRun(BlockCache* cache, IrpContext* context, UCHAR majorFunction, PIO_COMPLETION_ROUTINE completion)
{
    UNREFERENCED_PARAMETER(cache);
    if (context->RunLength == 0) {
        return STATUS_UNSUCCESSFUL;
    }
    PIRP incoming = context->Incoming;
    // The MDL is sized for the run only; IoBuildPartialMdl below maps it onto the run's bytes
    // inside the incoming request's own MDL. If the allocation fails, nothing is sent and no count
    // is taken.
    PMDL mdl = IoAllocateMdl(context->RunBuffer, context->RunLength, FALSE, FALSE, nullptr);
    if (mdl == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PIO_STACK_LOCATION next = PrepareIrp(context, majorFunction, context->RunLength, completion);
    PIRP irp = context->Irp;
    irp->Tail.Overlay.Thread = incoming->Tail.Overlay.Thread;
    // The run's bytes start RunBufferOffset bytes into the incoming buffer. For example, with
    // offset 0x2000 and RunLength 0x1000, the partial MDL covers the incoming buffer's third
    // 4096-byte stretch.
    PUCHAR source = static_cast<PUCHAR>(MmGetMdlVirtualAddress(incoming->MdlAddress)) + context->RunBufferOffset;
    IoBuildPartialMdl(incoming->MdlAddress, mdl, source, context->RunLength);
    irp->MdlAddress = mdl;
    // The disk receives the incoming request's stack-location flags, so options such as
    // write-through carry over to the engine's request.
    next->Flags = IoGetCurrentIrpStackLocation(incoming)->Flags;
    // A context with no counter of its own counts against the incoming request's counter, so that
    // request completes only after this run finishes.
    if (context->PendingCount == nullptr) {
        context->PendingCount = PendingCountOf(incoming);
    }
    return Send(context, completion);
}

NTSTATUS IssueBlockRead(BlockCache* cache, IrpContext* context, PIO_COMPLETION_ROUTINE completion)
{
    UNREFERENCED_PARAMETER(cache);
    // An empty run reads nothing and answers success, while the two other senders answer an error
    // for it. The whole 4096-byte page is read whatever RunLength is.
    if (context->RunLength == 0) {
        return STATUS_SUCCESS;
    }
    PrepareIrp(context, IRP_MJ_READ, ENGINE_PAGE_SIZE, completion);
    context->Irp->Tail.Overlay.Thread = nullptr;
    MmInitializeMdl(context->EmbeddedMdl, context->Buffer, ENGINE_PAGE_SIZE);
    MmBuildMdlForNonPagedPool(context->EmbeddedMdl);
    context->Irp->MdlAddress = context->EmbeddedMdl;
    return Send(context, completion);
}

NTSTATUS IssueBlockWrite(BlockCache* cache, IrpContext* context, PIO_COMPLETION_ROUTINE completion)
{
    UNREFERENCED_PARAMETER(cache);
    if (context->RunLength == 0) {
        return STATUS_UNSUCCESSFUL;
    }
    PrepareIrp(context, IRP_MJ_WRITE, context->RunLength, completion);
    context->Irp->Tail.Overlay.Thread = nullptr;
    // The MDL spans the whole own buffer, but the request length is RunLength. The bytes written
    // are therefore the first RunLength bytes of the buffer, starting at RunDiskOffset.
    MmInitializeMdl(context->EmbeddedMdl, context->Buffer, ENGINE_PAGE_SIZE);
    MmBuildMdlForNonPagedPool(context->EmbeddedMdl);
    context->Irp->MdlAddress = context->EmbeddedMdl;
    return Send(context, completion);
}

volatile LONG* PendingCountOf(PIRP incoming)
{
    // The counter lives in the first parameter word of the incoming IRP's next location. Every
    // context that works for the same request therefore finds the same counter.
    PIO_STACK_LOCATION below = IoGetNextIrpStackLocation(incoming);
    return reinterpret_cast<volatile LONG*>(&below->Parameters.Others.Argument1);
}

VOID DropPending(BlockCache* cache, volatile LONG* pendingCount, PIRP incoming)
{
    if (pendingCount == nullptr) {
        return;
    }
    // Only the decrement that reaches 0 completes the request, with whatever IoStatus earlier
    // steps left in it, such as a failure written by FailIncoming.
    if (InterlockedDecrement(pendingCount) == 0) {
        IoCompleteRequest(incoming, IO_NO_INCREMENT);
        InterlockedDecrement(&cache->OutstandingIoIrps);
    }
}

VOID FailIncoming(IrpContext* context, NTSTATUS status)
{
    // A later failure overwrites an earlier one. The status in place when the last count drops is
    // the one the request completes with.
    if (context->Incoming != nullptr) {
        context->Incoming->IoStatus.Status = status;
        context->Incoming->IoStatus.Information = 0;
    }
}
