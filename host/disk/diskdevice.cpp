// The parts every disk shares: its device and driver objects, the checks on each request, opens,
// the length query and completion at DISPATCH_LEVEL.
#include "disk/diskdevice.h"

namespace zyn::disk {

// Completes with no priority boost and answers the status, so a dispatch routine can return its
// result in one statement.
NTSTATUS CompleteNow(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

void DiskDevice::CompleteAtDispatch(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    KIRQL old;
    // Completion runs at DISPATCH_LEVEL and the caller's IRQL is restored after.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    CompleteNow(irp, status, information);
    KeLowerIrql(old);
}

DiskDevice::~DiskDevice() { DeleteDevice(); }

NTSTATUS DiskDevice::CreateDevice(const char16_t* driverName, const char16_t* deviceName, ULONGLONG length)
{
    NTSTATUS status = ZynIoCreateDriver(driverName, &driver_);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    driver_->MajorFunction[IRP_MJ_READ] = DispatchTransfer;
    driver_->MajorFunction[IRP_MJ_WRITE] = DispatchTransfer;
    driver_->MajorFunction[IRP_MJ_FLUSH_BUFFERS] = DispatchFlush;
    driver_->MajorFunction[IRP_MJ_CREATE] = DispatchOpenClose;
    driver_->MajorFunction[IRP_MJ_CLEANUP] = DispatchOpenClose;
    driver_->MajorFunction[IRP_MJ_CLOSE] = DispatchOpenClose;
    driver_->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;

    UNICODE_STRING name;
    if (deviceName != nullptr) {
        RtlInitUnicodeString(&name, deviceName);
    }
    // The extension holds one pointer, back to this disk, which Of reads; if creation fails the
    // driver object is unloaded so neither object is left behind.
    status = IoCreateDevice(driver_, sizeof(DiskDevice*), deviceName != nullptr ? &name : nullptr, FILE_DEVICE_DISK,
                            0, FALSE, &device_);
    if (!NT_SUCCESS(status)) {
        ZynIoUnloadDriver(driver_);
        driver_ = nullptr;
        return status;
    }
    *static_cast<DiskDevice**>(device_->DeviceExtension) = this;
    // DO_DIRECT_IO makes reads and writes carry the MDL that DispatchTransfer requires; clearing
    // DO_DEVICE_INITIALIZING lets the device be opened.
    device_->Flags |= DO_DIRECT_IO;
    device_->Flags &= ~DO_DEVICE_INITIALIZING;
    device_->SectorSize = 512;
    length_ = length;
    return STATUS_SUCCESS;
}

void DiskDevice::DeleteDevice()
{
    // A null driver means never created or already deleted, so the destructor after an explicit
    // DeleteDevice does nothing.
    if (driver_ != nullptr) {
        ZynIoUnloadDriver(driver_);  // deletes the device too
        driver_ = nullptr;
        device_ = nullptr;
    }
}

DiskDevice* DiskDevice::Of(PDEVICE_OBJECT device) { return *static_cast<DiskDevice**>(device->DeviceExtension); }

NTSTATUS DiskDevice::DispatchTransfer(PDEVICE_OBJECT device, PIRP irp)
{
    DiskDevice* disk = Of(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // Reads and writes share the parameter layout, so Parameters.Read serves both majors.
    Transfer transfer{stack->MajorFunction, 0, stack->Parameters.Read.Length, nullptr};
    const LONGLONG offset = stack->Parameters.Read.ByteOffset.QuadPart;
    // Bounds are checked without adding offset and length: offset must lie in [0, length], then
    // the length must fit in what remains. On a 1048576-byte disk at offset 1048064, 512 bytes
    // pass and 513 fail.
    if (offset < 0 || static_cast<ULONGLONG>(offset) > disk->length_ ||
        transfer.Length > disk->length_ - static_cast<ULONGLONG>(offset)) {
        return CompleteNow(irp, STATUS_INVALID_PARAMETER, 0);
    }
    // Zero-length transfers succeed before the MDL check, so they need no buffer.
    if (transfer.Length == 0) {
        return CompleteNow(irp, STATUS_SUCCESS, 0);
    }
    // The MDL must describe at least the requested bytes.
    if (irp->MdlAddress == nullptr || MmGetMdlByteCount(irp->MdlAddress) < transfer.Length) {
        return CompleteNow(irp, STATUS_INVALID_PARAMETER, 0);
    }
    transfer.Buffer = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, HighPagePriority));
    if (transfer.Buffer == nullptr) {
        return CompleteNow(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    }
    transfer.Offset = static_cast<ULONGLONG>(offset);
    return disk->StartTransfer(irp, transfer);
}

NTSTATUS DiskDevice::DispatchFlush(PDEVICE_OBJECT device, PIRP irp) { return Of(device)->StartFlush(irp); }

NTSTATUS DiskDevice::DispatchOpenClose(PDEVICE_OBJECT device, PIRP irp)
{
    UNREFERENCED_PARAMETER(device);
    return CompleteNow(irp, STATUS_SUCCESS, 0);
}

NTSTATUS DiskDevice::DispatchControl(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_DISK_GET_LENGTH_INFO) {
        return CompleteNow(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
    // The length query is buffered: the answer is written into SystemBuffer and the information
    // field tells how many bytes go back to the caller.
    if (stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(GET_LENGTH_INFORMATION)) {
        return CompleteNow(irp, STATUS_BUFFER_TOO_SMALL, 0);
    }
    auto* info = static_cast<GET_LENGTH_INFORMATION*>(irp->AssociatedIrp.SystemBuffer);
    info->Length.QuadPart = static_cast<LONGLONG>(Of(device)->length_);
    return CompleteNow(irp, STATUS_SUCCESS, sizeof(GET_LENGTH_INFORMATION));
}

}  // namespace zyn::disk
