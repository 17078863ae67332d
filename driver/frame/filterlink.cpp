// The filter link: tables out at start-up, tables back to filters that link later, unlink.
#include "frame/filterlink.h"

#include <cstring>

#include "control/zyncontrol.h"
#include "engine/blockcache.h"
#include "engine/engine.h"
#include "frame/disktable.h"
#include "frame/globals.h"
#include "tracking/policy.h"
#include "tracking/trackeddb.h"

DiskFilterLinkTable ZynDiskFilterTable;
FsFilterLinkTable ZynFsFilterTable;
// Each flag is set to 1 whenever StoreRoutine stores a routine of its kind and goes back to 0 only
// in ClearFilterLinkFlags; UnlinkFilters leaves it set.
volatile UCHAR ZynDiskFilterLinked = 0;
volatile UCHAR ZynFsFilterLinked = 0;

namespace {

// The file-system filter's control routine; the disk filter's is the engine's
// ZynDiskFilterControl, which EngineSuspend and EngineResume call.
FilterControlRoutineType volatile ZynFsFilterControl = nullptr;

ULONG AnswerOne(PVOID) { return 1; }
ULONG AnswerTwo(PVOID, PVOID) { return 2; }

// Stores a filter's routine and sets its flag.
VOID StoreRoutine(FilterKind kind, FilterControlRoutineType routine)
{
    if (kind == FilterKind::Disk) {
        ZynDiskFilterControl = routine;
        ZynDiskFilterLinked = 1;
    } else {
        ZynFsFilterControl = routine;
        ZynFsFilterLinked = 1;
    }
}

// Sends one filter its table through an internal device-control request and waits for the
// answer: the filter's control routine.
NTSTATUS LinkOneFilter(PCWSTR deviceName, ULONG code, PVOID table, ULONG tableLength, FilterKind kind)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, deviceName);
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT device = nullptr;
    // A failed lookup returns its status with nothing to release; on success, the file object
    // reference is dropped at the end on every path.
    NTSTATUS status = IoGetDeviceObjectPointer(&name, 0x1F01FF, &file, &device);
    if (!NT_SUCCESS(status)) {
        return status;  // the filter is not there: not an error
    }
    FilterControlRoutineType routine = nullptr;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus{};
    // The IRP is an internal device-control request carrying the table as input and the routine
    // pointer as output. Its event and status block live on this stack, so a pending call is
    // waited for before they go out of scope.
    PIRP irp = IoBuildDeviceIoControlRequest(code, device, table, tableLength, &routine, sizeof(routine), TRUE, &done,
                                             &ioStatus);
    if (irp == nullptr) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        status = IoCallDriver(device, irp);
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
            status = ioStatus.Status;
        }
        // An answer of any length other than one pointer fails the link, so a partly written
        // routine is never stored.
        if (NT_SUCCESS(status) && ioStatus.Information != sizeof(routine)) {
            status = STATUS_INVALID_BUFFER_SIZE;
        }
        // A successful answer with a null routine stores nothing and leaves the filter's flag
        // clear.
        if (NT_SUCCESS(status) && routine != nullptr) {
            StoreRoutine(kind, routine);
        }
    }
    ObDereferenceObject(file);
    return status;
}

}  // namespace

VOID FilterLinkInit(VOID)
{
    // Zeroing first makes every member not assigned below read as zero.
    std::memset(&ZynDiskFilterTable, 0, sizeof(ZynDiskFilterTable));
    ZynDiskFilterTable.Version = 2;
    ZynDiskFilterTable.Revision = 3;
    ZynDiskFilterTable.ReadEntry = ReadEntry;
    ZynDiskFilterTable.WriteEntry = WriteEntry;
    ZynDiskFilterTable.FlushDeviceEntry = FlushDeviceEntry;
    ZynDiskFilterTable.RegisterDiskEntry = RegisterDiskEntry;
    ZynDiskFilterTable.UnregisterDiskEntry = UnregisterDiskEntry;
    ZynDiskFilterTable.Parameters = &ZynParameters;
    ZynDiskFilterTable.Statistics = &ZynStatistics;

    std::memset(&ZynFsFilterTable, 0, sizeof(ZynFsFilterTable));
    ZynFsFilterTable.Version = 1;
    ZynFsFilterTable.Revision = 2;
    ZynFsFilterTable.CreateNotify = CreateNotify;
    ZynFsFilterTable.CloseNotify = CloseNotify;
    ZynFsFilterTable.AnswerOne = AnswerOne;
    ZynFsFilterTable.FlushNotify = FlushNotify;
    ZynFsFilterTable.AnswerTwo = AnswerTwo;
    ZynFsFilterTable.FlushDeviceEntry = FlushDeviceEntry;
    ZynFsFilterTable.Parameters = &ZynParameters;
    ZynFsFilterTable.Statistics = &ZynStatistics;
}

VOID LinkFilters(VOID)
{
    // Both statuses are dropped: a filter that is absent here can still link later through
    // AcceptFilterLink, which hands out the same table.
    LinkOneFilter(u"\\Device\\ZynDf", IOCTL_ZYN_LINK_DISK_FILTER, &ZynDiskFilterTable, sizeof(ZynDiskFilterTable),
                  FilterKind::Disk);
    LinkOneFilter(u"\\Device\\ZynFsf", IOCTL_ZYN_LINK_FS_FILTER, &ZynFsFilterTable, sizeof(ZynFsFilterTable),
                  FilterKind::FileSystem);
}

NTSTATUS AcceptFilterLink(FilterKind kind, const VOID* input, ULONG inputLength, PVOID output, ULONG outputLength,
                          PULONG_PTR information)
{
    *information = 0;
    // An input that is not exactly one routine pointer succeeds with no bytes returned and stores
    // nothing.
    if (inputLength != sizeof(FilterControlRoutineType)) {
        return STATUS_SUCCESS;
    }
    const VOID* table = kind == FilterKind::Disk ? static_cast<const VOID*>(&ZynDiskFilterTable)
                                                 : static_cast<const VOID*>(&ZynFsFilterTable);
    ULONG tableLength = kind == FilterKind::Disk ? sizeof(ZynDiskFilterTable) : sizeof(ZynFsFilterTable);
    // The table is never written beyond the output: a short output links nothing and says so.
    if (output == nullptr || outputLength < tableLength) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    FilterControlRoutineType routine;
    // The output length is already checked here, so a routine is stored only when the whole table
    // can be handed back.
    std::memcpy(&routine, input, sizeof(routine));
    StoreRoutine(kind, routine);
    std::memcpy(output, table, tableLength);
    *information = tableLength;
    return STATUS_SUCCESS;
}

VOID UnlinkFilters(VOID)
{
    // Each routine is read once into a local, called with 1 and 0, then cleared, and its table is
    // filled with the byte 0xEF; a kind with no stored routine keeps its table as it was.
    FilterControlRoutineType disk = ZynDiskFilterControl;
    if (disk != nullptr) {
        disk(1, 0);
        ZynDiskFilterControl = nullptr;
        std::memset(&ZynDiskFilterTable, 0xEF, sizeof(ZynDiskFilterTable));
    }
    FilterControlRoutineType fileSystem = ZynFsFilterControl;
    if (fileSystem != nullptr) {
        fileSystem(1, 0);
        ZynFsFilterControl = nullptr;
        std::memset(&ZynFsFilterTable, 0xEF, sizeof(ZynFsFilterTable));
    }
}

VOID ClearFilterLinkFlags(VOID)
{
    // Clears both flags without touching the stored routines or tables.
    ZynDiskFilterLinked = 0;
    ZynFsFilterLinked = 0;
}
