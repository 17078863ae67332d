// Requests: allocation, stack locations, sending to a driver and completion.
//
// A request is one block: the IRP, one hidden location, then StackCount locations. The hidden
// location lies below the lowest real one, so that "the location below the current one" is
// addressable memory even at the bottom of the stack (a driver may keep a word of its own
// there); IofCallDriver never hands it to a driver.
#include <atomic>
#include <cstring>

#include "io_private.h"

namespace {

// The first real stack location (location 1).
PIO_STACK_LOCATION StackBase(PIRP irp) { return reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + 1; }

void CheckRequest(PIRP irp)
{
    if (irp == nullptr || irp->Type != IO_TYPE_IRP) {
        KeBugCheckEx(INVALID_DRIVER_OBJECT_USE, reinterpret_cast<ULONG_PTR>(irp), 0, 0, 1);
    }
}

void CheckIrqlAtMostDispatch()
{
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
        KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, KeGetCurrentIrql(), DISPATCH_LEVEL, 0, 0);
    }
}

// Clears what a finished location carried, leaving its routine and context in place.
void ClearStackLocation(PIO_STACK_LOCATION stack)
{
    stack->MinorFunction = 0;
    stack->Flags = 0;
    stack->Control = 0;
    std::memset(&stack->Parameters, 0, sizeof(stack->Parameters));
    stack->FileObject = nullptr;
}

bool RoutineWanted(const IRP* irp, const IO_STACK_LOCATION* stack)
{
    if (stack->CompletionRoutine == nullptr) {
        return false;
    }
    if (NT_SUCCESS(irp->IoStatus.Status) && (stack->Control & SL_INVOKE_ON_SUCCESS) != 0) {
        return true;
    }
    if (!NT_SUCCESS(irp->IoStatus.Status) && (stack->Control & SL_INVOKE_ON_ERROR) != 0) {
        return true;
    }
    return irp->Cancel && (stack->Control & SL_INVOKE_ON_CANCEL) != 0;
}

}  // namespace

USHORT IoSizeOfIrp(CCHAR stackSize)
{
    const int locations = stackSize < 0 ? 0 : stackSize;
    return static_cast<USHORT>(sizeof(IRP) + (locations + 1) * sizeof(IO_STACK_LOCATION));
}

PIRP IoAllocateIrp(CCHAR stackSize, BOOLEAN chargeQuota)
{
    if (stackSize < 1 || stackSize > kIoMaximumStackSize) {
        return nullptr;
    }
    const USHORT size = IoSizeOfIrp(stackSize);
    auto* irp = static_cast<PIRP>(ExAllocatePoolWithTag(NonPagedPool, size, ZYN_TAG_IO_IRP));
    if (irp == nullptr) {
        return nullptr;
    }
    IoInitializeIrp(irp, size, stackSize);
    irp->AllocationFlags = IRP_ALLOCATED_FIXED_SIZE | (chargeQuota ? IRP_QUOTA_CHARGED : 0);
    return irp;
}

void IoFreeIrp(PIRP irp)
{
    CheckRequest(irp);
    if ((irp->AllocationFlags & IRP_ALLOCATED_FIXED_SIZE) == 0) {
        KeBugCheckEx(INVALID_DRIVER_OBJECT_USE, reinterpret_cast<ULONG_PTR>(irp), 0, 0, 2);
    }
    irp->Type = 0;  // a second free or a later use is caught by CheckRequest
    ExFreePoolWithTag(irp, ZYN_TAG_IO_IRP);
}

void IoInitializeIrp(PIRP irp, USHORT packetSize, CCHAR stackSize)
{
    std::memset(irp, 0, packetSize);
    irp->Type = IO_TYPE_IRP;
    irp->Size = packetSize;
    irp->StackCount = stackSize;
    irp->CurrentLocation = static_cast<CHAR>(stackSize + 1);
    InitializeListHead(&irp->ThreadListEntry);
    irp->Tail.Overlay.CurrentStackLocation = StackBase(irp) + stackSize;
}

void IoReuseIrp(PIRP irp, NTSTATUS status)
{
    CheckRequest(irp);
    const UCHAR allocationFlags = irp->AllocationFlags;
    IoInitializeIrp(irp, irp->Size, irp->StackCount);
    irp->AllocationFlags = allocationFlags;
    irp->IoStatus.Status = status;
}

void IoCopyCurrentIrpStackLocationToNext(PIRP irp)
{
    PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    std::memcpy(next, current, offsetof(IO_STACK_LOCATION, CompletionRoutine));
    next->Control = 0;
}

void IoSetCompletionRoutine(PIRP irp, PIO_COMPLETION_ROUTINE routine, PVOID context, BOOLEAN invokeOnSuccess,
                            BOOLEAN invokeOnError, BOOLEAN invokeOnCancel)
{
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->CompletionRoutine = routine;
    next->Context = context;
    next->Control = 0;
    if (invokeOnSuccess) {
        next->Control |= SL_INVOKE_ON_SUCCESS;
    }
    if (invokeOnError) {
        next->Control |= SL_INVOKE_ON_ERROR;
    }
    if (invokeOnCancel) {
        next->Control |= SL_INVOKE_ON_CANCEL;
    }
}

NTSTATUS IofCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp)
{
    CheckIrqlAtMostDispatch();
    CheckRequest(irp);
    if (deviceObject == nullptr || deviceObject->DriverObject == nullptr) {
        KeBugCheckEx(INVALID_DRIVER_OBJECT_USE, reinterpret_cast<ULONG_PTR>(deviceObject), 0, 0, 3);
    }
    irp->CurrentLocation--;
    if (irp->CurrentLocation <= 0) {
        KeBugCheckEx(NO_MORE_IRP_STACK_LOCATIONS, reinterpret_cast<ULONG_PTR>(irp), 0, 0, 0);
    }
    PIO_STACK_LOCATION stack = --irp->Tail.Overlay.CurrentStackLocation;
    stack->DeviceObject = deviceObject;
    PDRIVER_OBJECT driver = deviceObject->DriverObject;
    PDRIVER_DISPATCH dispatch =
        stack->MajorFunction <= IRP_MJ_MAXIMUM_FUNCTION ? driver->MajorFunction[stack->MajorFunction] : nullptr;
    if (dispatch == nullptr) {
        irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
        irp->IoStatus.Information = 0;
        IofCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    return dispatch(deviceObject, irp);
}

// The walk runs upward from the current location. At each location: PendingReturned takes the
// location's pending mark; if the location's routine is wanted it runs with the device of the
// location above (null above the top), and STATUS_MORE_PROCESSING_REQUIRED ends everything;
// otherwise a pending mark is carried up to the location above, as the driver there would
// have done in a routine of its own.
void IofCompleteRequest(PIRP irp, CCHAR priorityBoost)
{
    UNREFERENCED_PARAMETER(priorityBoost);
    CheckIrqlAtMostDispatch();
    CheckRequest(irp);
    if (irp->CurrentLocation > irp->StackCount + 1 || irp->IoStatus.Status == STATUS_PENDING) {
        KeBugCheckEx(MULTIPLE_IRP_COMPLETE_REQUESTS, reinterpret_cast<ULONG_PTR>(irp), irp->CurrentLocation,
                     static_cast<ULONG_PTR>(irp->IoStatus.Status), 0);
    }
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    for (IoSkipCurrentIrpStackLocation(irp); irp->CurrentLocation <= irp->StackCount + 1;
         ++stack, IoSkipCurrentIrpStackLocation(irp)) {
        irp->PendingReturned = (stack->Control & SL_PENDING_RETURNED) != 0;
        if (RoutineWanted(irp, stack)) {
            PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
            PVOID context = stack->Context;
            ClearStackLocation(stack);
            PDEVICE_OBJECT device = irp->CurrentLocation == irp->StackCount + 1
                                        ? nullptr
                                        : IoGetCurrentIrpStackLocation(irp)->DeviceObject;
            if (routine(device, irp, context) == STATUS_MORE_PROCESSING_REQUIRED) {
                return;
            }
        } else {
            if (irp->PendingReturned && irp->CurrentLocation <= irp->StackCount) {
                IoMarkIrpPending(irp);
            }
            ClearStackLocation(stack);
        }
    }
    if ((irp->Flags & IRP_ASSOCIATED_IRP) != 0) {
        IopFinishAssociatedRequest(irp);
    } else if ((irp->AllocationFlags & IRP_BUILT_BY_IO_MANAGER) != 0) {
        IopFinishBuiltRequest(irp);
    }
}

PDRIVER_CANCEL IoSetCancelRoutine(PIRP irp, PDRIVER_CANCEL cancelRoutine)
{
    return std::atomic_ref<PDRIVER_CANCEL>(irp->CancelRoutine).exchange(cancelRoutine);
}

// The cancel routine runs without a cancel spin lock: this I/O manager has none.
BOOLEAN IoCancelIrp(PIRP irp)
{
    CheckRequest(irp);
    irp->Cancel = TRUE;
    PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
    if (routine == nullptr) {
        return FALSE;
    }
    irp->CancelIrql = KeGetCurrentIrql();
    routine(IoGetCurrentIrpStackLocation(irp)->DeviceObject, irp);
    return TRUE;
}
