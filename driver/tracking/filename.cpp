// QueryFileName: a hand-built FileNameInformation request to the file system.
#include "tracking/filename.h"

#include <cstring>

#include "drv/pooltags.h"

namespace {

// What the completion routine hands back to the waiting sender.
struct NameQueryContext {
    KEVENT Done;              // signalled when the request has finished
    IO_STATUS_BLOCK Result;   // the request's final status block
};

// Completion of the name query: keeps the status, frees the request and stops completion.
NTSTATUS NameQueryCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    UNREFERENCED_PARAMETER(device);
    auto* query = static_cast<NameQueryContext*>(context);
    query->Result = irp->IoStatus;
    IoFreeIrp(irp);
    KeSetEvent(&query->Done, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the query for fileObject to device and waits for it; the reply lands in buffer.
NTSTATUS SendNameQuery(PFILE_OBJECT fileObject, PDEVICE_OBJECT device, PVOID buffer)
{
    NameQueryContext query;
    KeInitializeEvent(&query.Done, NotificationEvent, FALSE);
    query.Result.Status = STATUS_UNSUCCESSFUL;
    query.Result.Information = 0;

    PIRP irp = IoAllocateIrp(static_cast<CCHAR>(device->StackSize + 1), FALSE);
    if (irp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    irp->AssociatedIrp.SystemBuffer = buffer;
    irp->Flags = IRP_BUFFERED_IO;
    irp->RequestorMode = KernelMode;
    irp->UserIosb = nullptr;
    irp->UserEvent = nullptr;
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    irp->Tail.Overlay.OriginalFileObject = fileObject;

    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_QUERY_INFORMATION;
    stack->MinorFunction = 0;
    stack->FileObject = fileObject;
    stack->DeviceObject = device;
    stack->Parameters.QueryFile.Length = NameQueryBytes;
    stack->Parameters.QueryFile.FileInformationClass = FileNameInformation;
    IoSetCompletionRoutine(irp, NameQueryCompletion, &query, TRUE, TRUE, TRUE);

    // The completion routine always runs and signals, pending or not; until it has, the
    // status block is not ours to read.
    IoCallDriver(device, irp);
    KeWaitForSingleObject(&query.Done, Executive, KernelMode, FALSE, nullptr);
    return query.Result.Status;
}

}  // namespace

BOOLEAN QueryFileName(PFILE_OBJECT fileObject, PDEVICE_OBJECT device, PCUNICODE_STRING driveName,
                      PUNICODE_STRING name)
{
    name->Length = 0;
    name->MaximumLength = 0;
    name->Buffer = nullptr;
    if (fileObject == nullptr || device == nullptr) {
        return FALSE;
    }

    auto* block = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, NameQueryBytes, TAG_NAME_QUERY));
    if (block == nullptr) {
        return FALSE;
    }
    std::memset(block, 0, NameQueryBytes);

    if (!NT_SUCCESS(SendNameQuery(fileObject, device, block))) {
        ExFreePoolWithTag(block, TAG_NAME_QUERY);
        return FALSE;
    }

    // The two characters over the reply's length field become the drive: C:\dir\file.ext.
    ULONG nameBytes = 0;
    std::memcpy(&nameBytes, block, sizeof(nameBytes));
    ULONG length = nameBytes + sizeof(ULONG);
    if (nameBytes > NameQueryMaxLength || length > NameQueryMaxLength) {
        length = NameQueryMaxLength;
    }
    length &= ~1u;

    auto* characters = reinterpret_cast<PWSTR>(block);
    const BOOLEAN haveDrive = driveName != nullptr && driveName->Buffer != nullptr && driveName->Length >= sizeof(WCHAR);
    characters[0] = haveDrive ? driveName->Buffer[0] : u'?';
    characters[1] = u':';
    characters[length / sizeof(WCHAR)] = 0;

    name->Buffer = characters;
    name->Length = static_cast<USHORT>(length);
    name->MaximumLength = static_cast<USHORT>(NameQueryBytes);
    return TRUE;
}

VOID FreeQueriedName(PUNICODE_STRING name)
{
    if (name->Buffer != nullptr) {
        ExFreePoolWithTag(name->Buffer, TAG_NAME_QUERY);
    }
    name->Buffer = nullptr;
    name->Length = 0;
    name->MaximumLength = 0;
}
