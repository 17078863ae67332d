// A disk device: the device object the cache sends its disk requests to, with the parts every
// kind of disk shares.
//
// The device serves IRP_MJ_READ and IRP_MJ_WRITE at Parameters.Read.ByteOffset for
// Parameters.Read.Length bytes on the buffer of the request's MDL, IRP_MJ_FLUSH_BUFFERS, opens
// and closes (IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE succeed), and IOCTL_DISK_GET_LENGTH_INFO
// as device control. A transfer that reaches past the end of the disk, has a negative offset or
// has no buffer fails with STATUS_INVALID_PARAMETER; a transfer of 0 bytes succeeds at once.
// Everything else fails with STATUS_INVALID_DEVICE_REQUEST. Each kind of disk decides how it
// carries out the transfers and flushes that pass these checks.
#pragma once

#include "km/kernel.h"

namespace zyn::disk {

// One read or write that passed the checks.
struct Transfer {
    UCHAR Major;       // IRP_MJ_READ or IRP_MJ_WRITE
    ULONGLONG Offset;  // byte offset on the disk
    ULONG Length;      // bytes, not 0
    UCHAR* Buffer;     // system address of the request's data
};

class DiskDevice {
public:
    DiskDevice(const DiskDevice&) = delete;
    DiskDevice& operator=(const DiskDevice&) = delete;
    virtual ~DiskDevice();

    // The disk's device object; requests go to it with IoCallDriver.
    PDEVICE_OBJECT Device() const { return device_; }
    // The disk's length in bytes.
    ULONGLONG Length() const { return length_; }

    // Completes a request at DISPATCH_LEVEL, as an interrupt's deferred routine would.
    static void CompleteAtDispatch(PIRP irp, NTSTATUS status, ULONG_PTR information);

protected:
    DiskDevice() = default;
    // Makes the driver object (\Driver\<driverName>) and the device, named deviceName when given.
    NTSTATUS CreateDevice(const char16_t* driverName, const char16_t* deviceName, ULONGLONG length);
    // Deletes the device and its driver object; no request may be in flight.
    void DeleteDevice();

    // Carries out a checked transfer: completes the request now or later and answers what the
    // dispatch routine returns (STATUS_PENDING after IoMarkIrpPending, or the final status).
    virtual NTSTATUS StartTransfer(PIRP irp, const Transfer& transfer) = 0;
    // Carries out a flush, with the same contract.
    virtual NTSTATUS StartFlush(PIRP irp) = 0;

private:
    // The disk a device belongs to (kept in its extension).
    static DiskDevice* Of(PDEVICE_OBJECT device);
    // IRP_MJ_READ and IRP_MJ_WRITE: the checks, then StartTransfer.
    static NTSTATUS DispatchTransfer(PDEVICE_OBJECT device, PIRP irp);
    // IRP_MJ_FLUSH_BUFFERS: StartFlush.
    static NTSTATUS DispatchFlush(PDEVICE_OBJECT device, PIRP irp);
    // IRP_MJ_CREATE, IRP_MJ_CLEANUP and IRP_MJ_CLOSE: success.
    static NTSTATUS DispatchOpenClose(PDEVICE_OBJECT device, PIRP irp);
    // IRP_MJ_DEVICE_CONTROL: the length query.
    static NTSTATUS DispatchControl(PDEVICE_OBJECT device, PIRP irp);

    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT device_ = nullptr;
    ULONGLONG length_ = 0;
};

// Completes a request with status and information at the caller's IRQL; answers status.
NTSTATUS CompleteNow(PIRP irp, NTSTATUS status, ULONG_PTR information);

}  // namespace zyn::disk
