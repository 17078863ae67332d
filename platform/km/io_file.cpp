// File objects: opens of a device, their references, and the open that IoGetDeviceObjectPointer
// makes. An open file object holds a reference on its device and counts in the device's
// ReferenceCount; its last reference sends IRP_MJ_CLEANUP and IRP_MJ_CLOSE down the stack.
#include <atomic>
#include <cstring>
#include <new>
#include <thread>

#include "io_objects.h"

namespace {

inline constexpr ULONG kFileMagic = 0x454C6946;  // "FilE"

// The I/O manager's record of a file object, behind FILE_OBJECT::PlatformContext.
struct FileBook {
    ULONG Magic;
    std::atomic<LONG> References;
    bool Opened;  // IRP_MJ_CREATE succeeded: the last reference closes it
};

SIZE_T BookOffset() { return (sizeof(FILE_OBJECT) + 15) & ~SIZE_T{15}; }

FileBook* BookOf(PFILE_OBJECT file) { return static_cast<FileBook*>(file->PlatformContext); }

bool IsFile(PVOID object)
{
    auto* file = static_cast<PFILE_OBJECT>(object);
    return file != nullptr && file->Type == IO_TYPE_FILE && file->PlatformContext != nullptr &&
           BookOf(file)->Magic == kFileMagic;
}

// Sends a create, cleanup or close for file to the top of its device's stack and waits.
NTSTATUS SendFileRequest(PFILE_OBJECT file, UCHAR majorFunction)
{
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(file->DeviceObject);
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (irp != nullptr) {
        irp->RequestorMode = KernelMode;
        irp->Tail.Overlay.OriginalFileObject = file;
        irp->Tail.Overlay.Thread = PsGetCurrentThread();
        irp->Flags = IRP_SYNCHRONOUS_API |
                     (majorFunction == IRP_MJ_CREATE ? IRP_CREATE_OPERATION
                                                     : majorFunction == IRP_MJ_CLOSE ? IRP_CLOSE_OPERATION : 0);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = majorFunction;
        next->FileObject = file;
        if (majorFunction == IRP_MJ_CREATE) {
            next->Parameters.Create.Options = 1u << 24;  // open an existing object
        }
        status = ZynIoCallDriverAndWait(top, irp, nullptr);
        IoFreeIrp(irp);
    }
    IopDereferenceDevice(top);
    return status;
}

void CloseAndFree(PFILE_OBJECT file)
{
    PDEVICE_OBJECT device = file->DeviceObject;
    if (BookOf(file)->Opened) {
        SendFileRequest(file, IRP_MJ_CLEANUP);
        file->Flags |= FO_CLEANUP_COMPLETE;
        SendFileRequest(file, IRP_MJ_CLOSE);
        std::atomic_ref<LONG>(device->ReferenceCount).fetch_sub(1);
    }
    if (file->FileName.Buffer != nullptr) {
        ExFreePoolWithTag(file->FileName.Buffer, ZYN_TAG_IO_FILE);
    }
    IopDereferenceDevice(device);
    BookOf(file)->~FileBook();
    file->Type = 0;
    ExFreePoolWithTag(file, ZYN_TAG_IO_FILE);  // last: a waiter for the pool sees everything done
}

}  // namespace

PFILE_OBJECT ZynIoCreateFileObject(PDEVICE_OBJECT deviceObject, PCUNICODE_STRING fileName)
{
    const SIZE_T bytes = BookOffset() + sizeof(FileBook);
    auto* block = static_cast<char*>(ExAllocatePoolWithTag(NonPagedPool, bytes, ZYN_TAG_IO_FILE));
    if (block == nullptr) {
        return nullptr;
    }
    std::memset(block, 0, bytes);
    auto* file = reinterpret_cast<PFILE_OBJECT>(block);
    if (fileName != nullptr && fileName->Length != 0) {
        auto* name = static_cast<PWSTR>(
            ExAllocatePoolWithTag(NonPagedPool, fileName->Length + sizeof(WCHAR), ZYN_TAG_IO_FILE));
        if (name == nullptr) {
            ExFreePoolWithTag(block, ZYN_TAG_IO_FILE);
            return nullptr;
        }
        std::memcpy(name, fileName->Buffer, fileName->Length);
        name[fileName->Length / sizeof(WCHAR)] = 0;
        file->FileName.Buffer = name;
        file->FileName.Length = fileName->Length;
        file->FileName.MaximumLength = static_cast<USHORT>(fileName->Length + sizeof(WCHAR));
    }
    file->Type = IO_TYPE_FILE;
    file->Size = static_cast<CSHORT>(sizeof(FILE_OBJECT));
    file->DeviceObject = deviceObject;
    file->PlatformContext = new (block + BookOffset()) FileBook{kFileMagic, {1}, false};
    IopReferenceDevice(deviceObject);
    return file;
}

PDEVICE_OBJECT IoGetRelatedDeviceObject(PFILE_OBJECT fileObject) { return IoGetAttachedDevice(fileObject->DeviceObject); }

NTSTATUS IoGetDeviceObjectPointer(PUNICODE_STRING objectName, ACCESS_MASK desiredAccess, PFILE_OBJECT* fileObject,
                                  PDEVICE_OBJECT* deviceObject)
{
    UNREFERENCED_PARAMETER(desiredAccess);
    *fileObject = nullptr;
    *deviceObject = nullptr;
    if (objectName == nullptr || objectName->Length == 0) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    PDEVICE_OBJECT device =
        IopReferenceDeviceByKey(IopCanonicalName(objectName->Buffer, objectName->Length / sizeof(WCHAR)));
    if (device == nullptr) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    PFILE_OBJECT file = ZynIoCreateFileObject(device, nullptr);
    IopDereferenceDevice(device);  // the file object holds its own reference
    if (file == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    file->Flags = FO_DIRECT_DEVICE_OPEN;
    const NTSTATUS status = SendFileRequest(file, IRP_MJ_CREATE);
    if (!NT_SUCCESS(status)) {
        ZynIoDereferenceObject(file);
        return status;
    }
    BookOf(file)->Opened = true;
    file->Flags |= FO_FILE_OPEN;
    std::atomic_ref<LONG>(device->ReferenceCount).fetch_add(1);
    *fileObject = file;
    *deviceObject = IoGetRelatedDeviceObject(file);
    return STATUS_SUCCESS;
}

// Objects of the I/O types that a test laid out by hand are accepted and not counted.
void ObReferenceObject(PVOID object)
{
    if (IsFile(object)) {
        BookOf(static_cast<PFILE_OBJECT>(object))->References.fetch_add(1);
    } else if (object != nullptr && static_cast<PDEVICE_OBJECT>(object)->Type == IO_TYPE_DEVICE) {
        IopReferenceDevice(static_cast<PDEVICE_OBJECT>(object));
    } else if (object == nullptr || static_cast<PFILE_OBJECT>(object)->Type != IO_TYPE_FILE) {
        KeBugCheckEx(INVALID_DRIVER_OBJECT_USE, reinterpret_cast<ULONG_PTR>(object), 0, 0, 6);
    }
}

bool ZynIoDereferenceObject(PVOID object)
{
    if (object == nullptr) {
        return false;
    }
    if (IsFile(object)) {
        auto* file = static_cast<PFILE_OBJECT>(object);
        if (BookOf(file)->References.fetch_sub(1) == 1) {
            if (BookOf(file)->Opened && KeGetCurrentIrql() >= DISPATCH_LEVEL) {
                // Closing waits for the driver: at raised IRQL it is left to a thread of its own.
                std::thread([file] { CloseAndFree(file); }).detach();
            } else {
                CloseAndFree(file);
            }
        }
        return true;
    }
    const CSHORT type = static_cast<PDEVICE_OBJECT>(object)->Type;
    if (type == IO_TYPE_DEVICE) {
        IopDereferenceDevice(static_cast<PDEVICE_OBJECT>(object));
        return true;
    }
    return type == IO_TYPE_FILE;
}
