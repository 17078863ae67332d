// Recording the paging files that were opened before the database existed.
#include "tracking/pagingfiles.h"

#include <cstring>

#include "control/zyncontrol.h"
#include "tracking/trackeddb.h"

namespace {

// Access asked of the filter's device.
constexpr ACCESS_MASK FsFilterAccess = 0x1F01FF;

// Sends the paging-file query to the filter's device; FALSE when the filter is absent or does
// not answer with a whole list.
BOOLEAN QueryPagingFiles(PagingFileList* list)
{
    UNICODE_STRING deviceName;
    RtlInitUnicodeString(&deviceName, FsFilterDeviceName);
    PFILE_OBJECT fileObject = nullptr;
    PDEVICE_OBJECT device = nullptr;
    if (!NT_SUCCESS(IoGetDeviceObjectPointer(&deviceName, FsFilterAccess, &fileObject, &device))) {
        return FALSE;
    }

    BOOLEAN answered = FALSE;
    KEVENT done;
    IO_STATUS_BLOCK result{};
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_ZYN_QUERY_PAGING_FILES, device, nullptr, 0, list,
                                             sizeof(*list), TRUE, &done, &result);
    if (irp != nullptr) {
        NTSTATUS status = IoCallDriver(device, irp);
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
            status = result.Status;
        }
        answered = NT_SUCCESS(status) && result.Information == sizeof(*list);
    }
    ObDereferenceObject(fileObject);
    return answered;
}

}  // namespace

VOID RegisterPagingFiles(VOID)
{
    PagingFileList list{};
    if (!QueryPagingFiles(&list) || list.Entries == nullptr) {
        return;
    }
    for (ULONG i = 0; i < list.Count; i++) {
        const PagingFileEntry& entry = list.Entries[i];
        if (entry.InUse == 0 || entry.FileObject == nullptr) {
            continue;
        }
        IO_STACK_LOCATION stack;
        std::memset(&stack, 0, sizeof(stack));
        stack.MajorFunction = IRP_MJ_CREATE;
        stack.Flags = SL_OPEN_PAGING_FILE;
        stack.Parameters.Create.Options = 0;
        stack.FileObject = entry.FileObject;
        CreateNotify(&stack, nullptr, nullptr);
    }
}
