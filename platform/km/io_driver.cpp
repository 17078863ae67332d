// Driver objects: the host creates them, runs their entry routine and unloads them.
#include <cstring>
#include <string>

#include "io_objects.h"
#include "zyn/text.h"

namespace {

// ZynIoCreateDriver adds this to every driver name, and ZynIoObjectDriverName strips it off.
const std::u16string kDriverPrefix = u"\\Driver\\";

// The dispatch entry of every major function a driver does not serve.
NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT deviceObject, PIRP irp)
{
    // The request is completed here with zero Information, and the same status is returned to the
    // caller.
    UNREFERENCED_PARAMETER(deviceObject);
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

void DeleteDevicesOf(PDRIVER_OBJECT driverObject)
{
    while (driverObject->DeviceObject != nullptr) {
        // Each IoDeleteDevice unlinks the head of this list, so the loop moves on and ends when
        // the list is empty.
        IoDeleteDevice(driverObject->DeviceObject);
    }
}

void FreeDriver(PDRIVER_OBJECT driverObject)
{
    // The name buffer and the object share one tag and are freed separately.
    ExFreePoolWithTag(driverObject->DriverName.Buffer, ZYN_TAG_IO_DRIVER);
    driverObject->Type = 0;
    ExFreePoolWithTag(driverObject, ZYN_TAG_IO_DRIVER);
}

}  // namespace

NTSTATUS ZynIoCreateDriver(PCWSTR name, PDRIVER_OBJECT* driverObject)
{
    *driverObject = nullptr;
    // A null name gives just the prefix.
    const std::u16string fullName = kDriverPrefix + (name != nullptr ? std::u16string(name) : std::u16string());
    const SIZE_T nameBytes = fullName.size() * sizeof(WCHAR);
    // The buffer holds the name plus a terminator and its size must fit a USHORT. So 32766
    // characters gives 65532 + 2 and passes, while 32767 is rejected.
    if (nameBytes + sizeof(WCHAR) > 0xFFFF) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    auto* driver = static_cast<PDRIVER_OBJECT>(ExAllocatePoolWithTag(NonPagedPool, sizeof(DRIVER_OBJECT), ZYN_TAG_IO_DRIVER));
    // Both allocations are made before either is checked, so one failure path frees whichever
    // succeeded.
    auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPool, nameBytes + sizeof(WCHAR), ZYN_TAG_IO_DRIVER));
    if (driver == nullptr || buffer == nullptr) {
        if (driver != nullptr) {
            ExFreePoolWithTag(driver, ZYN_TAG_IO_DRIVER);
        }
        if (buffer != nullptr) {
            ExFreePoolWithTag(buffer, ZYN_TAG_IO_DRIVER);
        }
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(driver, 0, sizeof(DRIVER_OBJECT));
    // Copies the terminator along with the name.
    std::memcpy(buffer, fullName.c_str(), nameBytes + sizeof(WCHAR));
    driver->Type = IO_TYPE_DRIVER;
    driver->Size = static_cast<CSHORT>(sizeof(DRIVER_OBJECT));
    driver->DriverName.Buffer = buffer;
    driver->DriverName.Length = static_cast<USHORT>(nameBytes);
    driver->DriverName.MaximumLength = static_cast<USHORT>(nameBytes + sizeof(WCHAR));
    // Every major function starts at InvalidDeviceRequest, and the entry routine replaces the ones
    // it serves.
    for (PDRIVER_DISPATCH& dispatch : driver->MajorFunction) {
        dispatch = InvalidDeviceRequest;
    }
    *driverObject = driver;
    return STATUS_SUCCESS;
}

// On success the out parameter gets the driver. On failure it gets null and the status from
// creation or from the entry routine.
NTSTATUS ZynIoLoadDriver(PCWSTR name, PDRIVER_INITIALIZE initialize, PUNICODE_STRING registryPath,
                         PDRIVER_OBJECT* driverObject)
{
    PDRIVER_OBJECT driver = nullptr;
    NTSTATUS status = ZynIoCreateDriver(name, &driver);
    if (NT_SUCCESS(status)) {
        status = initialize(driver, registryPath);
        if (!NT_SUCCESS(status)) {
            // A failed entry routine is not unloaded; whatever devices it left are removed.
            DeleteDevicesOf(driver);
            FreeDriver(driver);
            driver = nullptr;
        }
    }
    *driverObject = driver;
    return status;
}

void ZynIoUnloadDriver(PDRIVER_OBJECT driverObject)
{
    if (driverObject == nullptr) {
        return;
    }
    // The unload routine runs first; devices it did not delete are removed after it.
    if (driverObject->DriverUnload != nullptr) {
        driverObject->DriverUnload(driverObject);
    }
    DeleteDevicesOf(driverObject);
    FreeDriver(driverObject);
}

const char* ZynIoObjectDriverName(PVOID ioObject, char* buffer, SIZE_T bufferSize)
{
    // Returns buffer in every case, as an empty string when no driver name can be found.
    if (buffer == nullptr || bufferSize == 0) {
        return buffer;
    }
    buffer[0] = '\0';
    // Objects a test lays out by hand count too: only the type field is trusted.
    PDRIVER_OBJECT driver = nullptr;
    if (ioObject != nullptr && static_cast<PDRIVER_OBJECT>(ioObject)->Type == IO_TYPE_DRIVER) {
        driver = static_cast<PDRIVER_OBJECT>(ioObject);
    } else if (ioObject != nullptr && static_cast<PDEVICE_OBJECT>(ioObject)->Type == IO_TYPE_DEVICE) {
        driver = static_cast<PDEVICE_OBJECT>(ioObject)->DriverObject;
    }
    if (driver == nullptr || driver->DriverName.Buffer == nullptr) {
        return buffer;
    }
    std::u16string_view name(driver->DriverName.Buffer, driver->DriverName.Length / sizeof(WCHAR));
    if (name.size() >= kDriverPrefix.size() && name.substr(0, kDriverPrefix.size()) == kDriverPrefix) {
        name.remove_prefix(kDriverPrefix.size());
    }
    const std::string text = zyn::Utf16ToUtf8(name);
    // The text is cut to fit with its terminator. For example, a bufferSize of 4 and text disk0
    // copies dis.
    const SIZE_T bytes = text.size() < bufferSize ? text.size() : bufferSize - 1;
    std::memcpy(buffer, text.data(), bytes);
    buffer[bytes] = '\0';
    return buffer;
}
