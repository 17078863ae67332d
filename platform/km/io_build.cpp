// Requests the I/O manager builds for a caller: device control, and reads, writes, flushes and
// shutdowns for a file system or a driver. The I/O manager owns them and finishes them when
// their completion runs to the end.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "io_private.h"

namespace {

// Frees every MDL of the request's chain, unlocking locked ones first.
void FreeRequestMdls(PIRP irp)
{
    PMDL mdl = irp->MdlAddress;
    // MdlAddress is cleared first so the request never points at freed MDLs, and each next link is
    // read before IoFreeMdl releases the current MDL.
    irp->MdlAddress = nullptr;
    while (mdl != nullptr) {
        PMDL next = mdl->Next;
        if ((mdl->MdlFlags & MDL_PAGES_LOCKED) != 0) {
            MmUnlockPages(mdl);
        }
        IoFreeMdl(mdl);
        mdl = next;
    }
}

// Gives the request a copy of length bytes of input in a new system buffer of size bytes.
bool AttachSystemBuffer(PIRP irp, ULONG size, const void* input, ULONG inputLength)
{
    PVOID buffer = ExAllocatePoolWithTag(NonPagedPool, size, ZYN_TAG_IO_BUFFER);
    if (buffer == nullptr) {
        return false;
    }
    // The whole buffer is zeroed, so when size exceeds inputLength the extra part carries no
    // leftover pool bytes to the driver or back to the caller.
    std::memset(buffer, 0, size);
    if (input != nullptr && inputLength != 0) {
        std::memcpy(buffer, input, inputLength);
    }
    irp->AssociatedIrp.SystemBuffer = buffer;
    // IRP_DEALLOCATE_BUFFER is what lets IopFinishBuiltRequest and DiscardRequest free this buffer
    // with the same tag.
    irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
    return true;
}

// Describes buffer with a locked MDL that becomes the request's MdlAddress.
bool AttachLockedMdl(PIRP irp, PVOID buffer, ULONG length, LOCK_OPERATION operation)
{
    // Passing irp hangs the MDL on the request, so FreeRequestMdls finds it whether or not the
    // rest of the build succeeds.
    PMDL mdl = IoAllocateMdl(buffer, length, FALSE, FALSE, irp);
    if (mdl == nullptr) {
        return false;
    }
    MmProbeAndLockPages(mdl, KernelMode, operation);
    return true;
}

// Releases a request that was being built and never sent.
void DiscardRequest(PIRP irp)
{
    FreeRequestMdls(irp);
    // The system buffer is freed only when IRP_DEALLOCATE_BUFFER shows this module allocated it.
    if ((irp->Flags & IRP_DEALLOCATE_BUFFER) != 0 && irp->AssociatedIrp.SystemBuffer != nullptr) {
        ExFreePoolWithTag(irp->AssociatedIrp.SystemBuffer, ZYN_TAG_IO_BUFFER);
    }
    IoFreeIrp(irp);
}

NTSTATUS SignalOnCompletion(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context)
{
    UNREFERENCED_PARAMETER(deviceObject);
    UNREFERENCED_PARAMETER(irp);
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    // Returning STATUS_MORE_PROCESSING_REQUIRED stops completion here, so the request is not
    // finished or freed and ZynIoCallDriverAndWait can still read IoStatus after its wait.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

PIRP IopAllocateBuiltRequest(PDEVICE_OBJECT deviceObject)
{
    PIRP irp = IoAllocateIrp(deviceObject->StackSize, FALSE);
    if (irp == nullptr) {
        return nullptr;
    }
    irp->AllocationFlags |= IRP_BUILT_BY_IO_MANAGER;
    irp->RequestorMode = KernelMode;
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    return irp;
}

void IopFinishBuiltRequest(PIRP irp)
{
    PVOID systemBuffer = irp->AssociatedIrp.SystemBuffer;
    const bool buffered = (irp->Flags & IRP_BUFFERED_IO) != 0 && systemBuffer != nullptr;
    // Copies back only for buffered requests with output; the builders set IRP_INPUT_OPERATION
    // only when there is output to return, and an error status copies nothing.
    if (buffered && (irp->Flags & IRP_INPUT_OPERATION) != 0 && !IopIsError(irp->IoStatus.Status) &&
        irp->UserBuffer != nullptr) {
        // The output never runs past the caller's buffer, whatever the driver reported.
        const SIZE_T bytes = std::min<ULONG_PTR>(irp->IoStatus.Information, irp->UserBufferLength);
        // If the driver reports 300 bytes for a 200-byte caller buffer, 200 bytes are copied.
        std::memcpy(irp->UserBuffer, systemBuffer, bytes);
    }
    if (buffered && (irp->Flags & IRP_DEALLOCATE_BUFFER) != 0) {
        ExFreePoolWithTag(systemBuffer, ZYN_TAG_IO_BUFFER);
    }
    // The status block and the event are handled only after every buffer and MDL has been
    // released.
    FreeRequestMdls(irp);
    if (irp->UserIosb != nullptr) {
        *irp->UserIosb = irp->IoStatus;
    }
    // The event is read before IoFreeIrp and set last, so a waiter it wakes finds the status block
    // already written.
    PKEVENT event = irp->UserEvent;
    IoFreeIrp(irp);
    if (event != nullptr) {
        KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    }
}

PIRP IoMakeAssociatedIrp(PIRP irp, CCHAR stackSize)
{
    PIRP associated = IoAllocateIrp(stackSize, FALSE);
    if (associated == nullptr) {
        return nullptr;
    }
    // Flags are assigned, not ORed: the associated request takes the master's mode, thread and
    // file object but none of its buffers.
    associated->Flags = IRP_ASSOCIATED_IRP;
    associated->AssociatedIrp.MasterIrp = irp;
    associated->RequestorMode = irp->RequestorMode;
    associated->Tail.Overlay.Thread = irp->Tail.Overlay.Thread;
    associated->Tail.Overlay.OriginalFileObject = irp->Tail.Overlay.OriginalFileObject;
    return associated;
}

void IopFinishAssociatedRequest(PIRP irp)
{
    PIRP master = irp->AssociatedIrp.MasterIrp;
    FreeRequestMdls(irp);
    IoFreeIrp(irp);
    // IrpCount counts outstanding associated requests; only the decrement from 1 to 0 completes
    // the master.
    if (std::atomic_ref<LONG>(master->AssociatedIrp.IrpCount).fetch_sub(1) == 1) {
        IofCompleteRequest(master, IO_NO_INCREMENT);
    }
}

PIRP IoBuildDeviceIoControlRequest(ULONG ioControlCode, PDEVICE_OBJECT deviceObject, PVOID inputBuffer,
                                   ULONG inputBufferLength, PVOID outputBuffer, ULONG outputBufferLength,
                                   BOOLEAN internalDeviceIoControl, PKEVENT event, PIO_STATUS_BLOCK ioStatusBlock)
{
    PIRP irp = IopAllocateBuiltRequest(deviceObject);
    if (irp == nullptr) {
        return nullptr;
    }
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = internalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.OutputBufferLength = outputBufferLength;
    next->Parameters.DeviceIoControl.InputBufferLength = inputBufferLength;
    next->Parameters.DeviceIoControl.IoControlCode = ioControlCode;

    bool built = true;
    // For example, METHOD_BUFFERED with 16 bytes in and 64 out gives one zeroed 64-byte system
    // buffer that holds the 16 input bytes and is copied back to outputBuffer on completion.
    switch (ZynCtlMethod(ioControlCode)) {
    case METHOD_BUFFERED:
        // With neither input nor output, no buffer is attached.
        if (inputBufferLength != 0 || outputBufferLength != 0) {
            built = AttachSystemBuffer(irp, std::max(inputBufferLength, outputBufferLength), inputBuffer,
                                       inputBufferLength);
            if (built && outputBufferLength != 0) {
                irp->Flags |= IRP_INPUT_OPERATION;
                irp->UserBuffer = outputBuffer;
                irp->UserBufferLength = outputBufferLength;
            }
        }
        break;
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
        if (inputBufferLength != 0) {
            built = AttachSystemBuffer(irp, inputBufferLength, inputBuffer, inputBufferLength);
        }
        if (built && outputBufferLength != 0) {
            // IN_DIRECT locks the output buffer so the driver can read it, and OUT_DIRECT so the
            // driver can write it.
            const LOCK_OPERATION operation =
                ZynCtlMethod(ioControlCode) == METHOD_IN_DIRECT ? IoReadAccess : IoWriteAccess;
            built = AttachLockedMdl(irp, outputBuffer, outputBufferLength, operation);
        }
        break;
    default:  // METHOD_NEITHER
        // The caller's pointers pass through untouched; nothing is copied or locked.
        next->Parameters.DeviceIoControl.Type3InputBuffer = inputBuffer;
        irp->UserBuffer = outputBuffer;
        irp->UserBufferLength = outputBufferLength;
        break;
    }
    // On any failed attach, whatever was attached so far is released together with the request.
    if (!built) {
        DiscardRequest(irp);
        return nullptr;
    }
    // The status block and the event are recorded last, and only for a request that was fully
    // built.
    irp->UserIosb = ioStatusBlock;
    irp->UserEvent = event;
    return irp;
}

PIRP IoBuildAsynchronousFsdRequest(ULONG majorFunction, PDEVICE_OBJECT deviceObject, PVOID buffer, ULONG length,
                                   PLARGE_INTEGER startingOffset, PIO_STATUS_BLOCK ioStatusBlock)
{
    PIRP irp = IopAllocateBuiltRequest(deviceObject);
    if (irp == nullptr) {
        return nullptr;
    }
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = static_cast<UCHAR>(majorFunction);
    bool built = true;
    // Only reads and writes carry a buffer; every other major function gets just its code and the
    // status block.
    if (majorFunction == IRP_MJ_READ || majorFunction == IRP_MJ_WRITE) {
        const bool read = majorFunction == IRP_MJ_READ;
        // Parameters.Read is filled for writes too, since Read and Write share the same layout.
        next->Parameters.Read.Length = length;
        next->Parameters.Read.ByteOffset.QuadPart = startingOffset != nullptr ? startingOffset->QuadPart : 0;
        irp->Flags |= read ? IRP_READ_OPERATION : IRP_WRITE_OPERATION;
        if ((deviceObject->Flags & DO_BUFFERED_IO) != 0) {
            // A zero-length buffered transfer still gets a 1-byte buffer, so SystemBuffer is never
            // null; a write copies the caller's bytes in now, while a read copies back at
            // completion.
            built = AttachSystemBuffer(irp, std::max<ULONG>(length, 1), read ? nullptr : buffer, read ? 0 : length);
            if (built && read) {
                irp->Flags |= IRP_INPUT_OPERATION;
                irp->UserBuffer = buffer;
                irp->UserBufferLength = length;
            }
        } else if ((deviceObject->Flags & DO_DIRECT_IO) != 0) {
            if (length != 0) {
                // A read locks for IoWriteAccess because the device writes into the caller's
                // pages, while a write only reads them.
                built = AttachLockedMdl(irp, buffer, length, read ? IoWriteAccess : IoReadAccess);
            }
        } else {
            // With neither buffered nor direct I/O, the driver gets the caller's pointer itself.
            irp->UserBuffer = buffer;
            irp->UserBufferLength = length;
        }
    }
    if (!built) {
        DiscardRequest(irp);
        return nullptr;
    }
    irp->UserIosb = ioStatusBlock;
    return irp;
}

PIRP IoBuildSynchronousFsdRequest(ULONG majorFunction, PDEVICE_OBJECT deviceObject, PVOID buffer, ULONG length,
                                  PLARGE_INTEGER startingOffset, PKEVENT event, PIO_STATUS_BLOCK ioStatusBlock)
{
    PIRP irp = IoBuildAsynchronousFsdRequest(majorFunction, deviceObject, buffer, length, startingOffset,
                                             ioStatusBlock);
    if (irp != nullptr) {
        // The synchronous form differs only by IRP_SYNCHRONOUS_API and the event, which
        // IopFinishBuiltRequest sets after writing the status block.
        irp->Flags |= IRP_SYNCHRONOUS_API;
        irp->UserEvent = event;
    }
    return irp;
}

NTSTATUS ZynIoCallDriverAndWait(PDEVICE_OBJECT deviceObject, PIRP irp, ULONG_PTR* information)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // The routine is registered for success, error and cancel, so the event is set whatever the
    // outcome.
    IoSetCompletionRoutine(irp, SignalOnCompletion, &done, TRUE, TRUE, TRUE);
    IofCallDriver(deviceObject, irp);
    // The wait has no limit; since completion stops at SignalOnCompletion, irp is still valid for
    // the reads below and is not freed here.
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    if (information != nullptr) {
        *information = irp->IoStatus.Information;
    }
    return irp->IoStatus.Status;
}
