// The entry routine: the spin-lock probe, the control device, start-up, the processor check and
// the filter link.
#include "driver.h"

#include "control/controldispatch.h"
#include "frame/events.h"
#include "frame/filterlink.h"
#include "frame/globals.h"
#include "frame/messages.h"

PDEVICE_OBJECT ZynControlDevice = nullptr;
BOOLEAN ZynSpinLockTryWorks = FALSE;

namespace {

// A spin lock whose word shows it is held can be tested by a try-acquire; on a system whose spin
// locks only raise the IRQL a try-acquire must simply acquire.
VOID ProbeSpinLockKind(VOID)
{
    KSPIN_LOCK probe = 0;
    KIRQL old;
    KeAcquireSpinLock(&probe, &old);
    BOOLEAN held = probe != 0;
    KeReleaseSpinLock(&probe, old);
    ZynSpinLockTryWorks = held || PsGetVersion(nullptr, nullptr, nullptr, nullptr) ? TRUE : FALSE;
}

NTSTATUS CompleteAtOnce(PDEVICE_OBJECT deviceObject, PIRP irp)
{
    UNREFERENCED_PARAMETER(deviceObject);
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

// The control device \Device\ZynCache with its link \DosDevices\ZynCache; raises on failure.
VOID CreateControlDevice(PDRIVER_OBJECT driverObject)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\ZynCache");
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driverObject, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) {
        ExRaiseStatus(status);
    }
    ZynControlDevice = device;
    device->Flags |= DO_BUFFERED_IO | DO_POWER_PAGABLE;
    status = IoRegisterShutdownNotification(device);
    if (!NT_SUCCESS(status)) {
        ExRaiseStatus(status);
    }
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, u"\\DosDevices\\ZynCache");
    status = IoCreateSymbolicLink(&link, &name);
    if (!NT_SUCCESS(status)) {
        ExRaiseStatus(status);
    }
    device->Flags &= ~DO_DEVICE_INITIALIZING;
}

// The cache needs PAE and the time-stamp counter (cpuid leaf 1, EDX bits 6 and 4).
VOID CheckProcessor(VOID)
{
    ULONG registers[4];
    ZynCpuid(1, registers);
    constexpr ULONG pae = 1u << 6;
    constexpr ULONG tsc = 1u << 4;
    if ((registers[3] & pae) == 0 || (registers[3] & tsc) == 0) {
        ReportCode(ZYN_MSG_CPU_UNSUPPORTED);
        ExRaiseStatus(STATUS_NOT_SUPPORTED);
    }
}

}  // namespace

NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath)
{
    ZynDriverObject = driverObject;
    ProbeSpinLockKind();
    FilterLinkInit();

    driverObject->MajorFunction[IRP_MJ_CREATE] = CompleteAtOnce;
    driverObject->MajorFunction[IRP_MJ_CLOSE] = CompleteAtOnce;
    driverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = ControlDispatch;
    driverObject->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = ControlDispatch;
    driverObject->MajorFunction[IRP_MJ_SHUTDOWN] = ShutdownHandler;
    driverObject->DriverUnload = DriverUnload;

    NTSTATUS status = KeCatchRaisedStatus([&] {
        CreateControlDevice(driverObject);
        StartUp(registryPath);
        CheckProcessor();
    });
    if (!NT_SUCCESS(status)) {
        Teardown(TRUE);
        DeleteControlDevice();
        InterlockedExchange(&ZynEngineState, 0);
        return status;
    }
    LinkFilters();
    return STATUS_SUCCESS;
}
