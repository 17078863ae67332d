// The disk-filter and file-system-filter stand-ins: devices, link, exports, requests, flushes.
//
// Lock order: the flush pass lock of FlushExport (one flush pass at a time), then an export's
// FlushState or the driver-wide FlushLock, then HandOffLock (the pause state, the held requests,
// the counters); ExportLock is taken alone. No lock is held while a request is handed to the
// cache or to the disk below, and the control routine never waits.
#include "filters/filters.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "control/zyncontrol.h"
#include "disk/faultdisk.h"
#include "disk/uringdisk.h"
#include "frame/filterlink.h"
#include "tracking/pagingfiles.h"
#include "um/drives.h"

namespace zyn::filters {

class Export {
public:
    std::string Name;
    std::string Path;
    std::u16string Drive;       // "C:"
    std::u16string VolumePath;  // \srv\vm1.img: the path from the volume root
    ULONG StreamKey = 0;        // the FsContext of every open of the export
    std::unique_ptr<disk::DiskDevice> Disk;  // the UringDisk, or a FaultDisk on top of it
    disk::FaultDisk* Faults = nullptr;        // that fault disk, if any
    DiskRecord Record{};
    bool Registered = false;

    std::mutex FlushState;            // guards the two generations
    ULONGLONG FlushesAsked = 0;       // flushes asked for so far
    ULONGLONG FlushesCovered = 0;     // flushes answered by a completed flush pass
    NTSTATUS LastFlushStatus = STATUS_SUCCESS;
};

class Attachment {
public:
    Export* Exported = nullptr;
    PFILE_OBJECT File = nullptr;
    bool Opened = false;  // CreateNotify was called
};

namespace {

// One request on its way: the IRP, the MDL over the client's buffer and the completion.
struct Request {
    PIRP Irp = nullptr;
    Attachment* Owner = nullptr;
    Completion Done;
};

// The filter devices, the link tables and the pause state.
struct FilterState {
    PDRIVER_OBJECT DiskDriver = nullptr;
    PDRIVER_OBJECT FsDriver = nullptr;
    PDEVICE_OBJECT DiskDevice = nullptr;  // \Device\ZynDf
    PDEVICE_OBJECT FsDevice = nullptr;    // \Device\ZynFsf

    std::mutex ExportLock;  // guards Exported and the Registered flags
    std::vector<std::unique_ptr<Export>> Exported;

    DiskFilterLinkTable DiskTable{};  // valid while DiskLinked
    FsFilterLinkTable FsTable{};      // valid while FsLinked

    std::mutex HandOffLock;  // guards the fields below
    bool DiskLinked = false;
    bool FsLinked = false;
    bool Paused = false;      // control (0, 0) came; (0, 1) ends it
    bool Unlinked = false;    // control (1, 0) came: requests go below from now on
    std::deque<Request*> Held;   // requests that came while paused
    std::deque<Request*> Ready;  // held requests released, for the delivery thread
    std::condition_variable ReadyChanged;
    std::thread Delivery;
    bool Stopping = false;
    FilterCounters Counts{};

    std::mutex FlushLock;  // one flush through the cache at a time
};

FilterState* State = nullptr;
ULONG NextStreamKey = 0x5A000010;

// Control routine of the disk filter: (0, 0) pause, (0, 1) resume, (1, 0) unlink.
VOID DiskFilterControl(ULONG unlink, ULONG deliver)
{
    std::lock_guard<std::mutex> guard(State->HandOffLock);
    if (unlink != 0) {
        State->Unlinked = true;
        State->DiskLinked = false;
        State->Paused = false;
    } else if (deliver == 0) {
        State->Paused = true;
        return;
    } else {
        State->Paused = false;
    }
    while (!State->Held.empty()) {
        State->Ready.push_back(State->Held.front());
        State->Held.pop_front();
    }
    State->ReadyChanged.notify_all();
}

// Control routine of the file-system filter: only the unlink matters to it.
VOID FsFilterControl(ULONG unlink, ULONG deliver)
{
    UNREFERENCED_PARAMETER(deliver);
    if (unlink != 0) {
        std::lock_guard<std::mutex> guard(State->HandOffLock);
        State->FsLinked = false;
    }
}

NTSTATUS CompleteIrp(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Registers every export's disk that is not registered yet; the disk filter is linked.
void RegisterDisks()
{
    std::lock_guard<std::mutex> guard(State->ExportLock);
    for (auto& exported : State->Exported) {
        if (!exported->Registered) {
            State->DiskTable.RegisterDiskEntry(&exported->Record);
            exported->Registered = true;
        }
    }
}

// Internal device control of both devices: the link requests and the paging-file query.
NTSTATUS DispatchInternal(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    const ULONG inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    PVOID buffer = irp->AssociatedIrp.SystemBuffer;
    const bool disk = device == State->DiskDevice;

    if (disk && code == IOCTL_ZYN_LINK_DISK_FILTER) {
        if (buffer == nullptr || inLength < sizeof(DiskFilterLinkTable) || outLength < sizeof(PVOID)) {
            return CompleteIrp(irp, STATUS_INVALID_PARAMETER, 0);
        }
        std::memcpy(&State->DiskTable, buffer, sizeof(DiskFilterLinkTable));
        FilterControlRoutineType routine = DiskFilterControl;
        std::memcpy(buffer, &routine, sizeof(routine));
        {
            std::lock_guard<std::mutex> guard(State->HandOffLock);
            State->DiskLinked = true;
            State->Unlinked = false;
        }
        RegisterDisks();
        return CompleteIrp(irp, STATUS_SUCCESS, sizeof(routine));
    }
    if (!disk && code == IOCTL_ZYN_LINK_FS_FILTER) {
        if (buffer == nullptr || inLength < sizeof(FsFilterLinkTable) || outLength < sizeof(PVOID)) {
            return CompleteIrp(irp, STATUS_INVALID_PARAMETER, 0);
        }
        std::memcpy(&State->FsTable, buffer, sizeof(FsFilterLinkTable));
        FilterControlRoutineType routine = FsFilterControl;
        std::memcpy(buffer, &routine, sizeof(routine));
        {
            std::lock_guard<std::mutex> guard(State->HandOffLock);
            State->FsLinked = true;
        }
        return CompleteIrp(irp, STATUS_SUCCESS, sizeof(routine));
    }
    if (!disk && code == IOCTL_ZYN_QUERY_PAGING_FILES) {
        if (buffer == nullptr || outLength < sizeof(PagingFileList)) {
            return CompleteIrp(irp, STATUS_BUFFER_TOO_SMALL, 0);
        }
        PagingFileList none{};  // no paging file lives on an export
        std::memcpy(buffer, &none, sizeof(none));
        return CompleteIrp(irp, STATUS_SUCCESS, sizeof(none));
    }
    return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}

// The file-system filter's name query: the path of the export from its volume root.
NTSTATUS DispatchQueryInformation(PDEVICE_OBJECT device, PIRP irp)
{
    UNREFERENCED_PARAMETER(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PFILE_OBJECT file = stack->FileObject;
    auto* reply = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    const ULONG length = stack->Parameters.QueryFile.Length;
    if (stack->Parameters.QueryFile.FileInformationClass != FileNameInformation || file == nullptr ||
        file->FsContext2 == nullptr || reply == nullptr || length < sizeof(ULONG)) {
        return CompleteIrp(irp, STATUS_INVALID_PARAMETER, 0);
    }
    const std::u16string& path = static_cast<Export*>(file->FsContext2)->VolumePath;
    const ULONG nameBytes = static_cast<ULONG>(path.size() * sizeof(char16_t));
    std::memcpy(reply, &nameBytes, sizeof(nameBytes));
    ULONG copied = length - sizeof(ULONG) < nameBytes ? length - sizeof(ULONG) : nameBytes;
    std::memcpy(reply + sizeof(ULONG), path.data(), copied);
    return CompleteIrp(irp, copied == nameBytes ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW, sizeof(ULONG) + copied);
}

// Opens and closes of the filter devices themselves succeed.
NTSTATUS DispatchOpenClose(PDEVICE_OBJECT device, PIRP irp)
{
    UNREFERENCED_PARAMETER(device);
    return CompleteIrp(irp, STATUS_SUCCESS, 0);
}

// Makes a filter driver and its named device.
NTSTATUS MakeFilter(const char16_t* driverName, const char16_t* deviceName, PDRIVER_OBJECT* driver,
                    PDEVICE_OBJECT* device)
{
    NTSTATUS status = ZynIoCreateDriver(driverName, driver);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    (*driver)->MajorFunction[IRP_MJ_CREATE] = DispatchOpenClose;
    (*driver)->MajorFunction[IRP_MJ_CLEANUP] = DispatchOpenClose;
    (*driver)->MajorFunction[IRP_MJ_CLOSE] = DispatchOpenClose;
    (*driver)->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchInternal;
    (*driver)->MajorFunction[IRP_MJ_QUERY_INFORMATION] = DispatchQueryInformation;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, deviceName);
    status = IoCreateDevice(*driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, device);
    if (!NT_SUCCESS(status)) {
        ZynIoUnloadDriver(*driver);
        *driver = nullptr;
        return status;
    }
    (*device)->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

// Completion of every request of the filter: frees the MDL and the IRP, then tells the client.
NTSTATUS RequestCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    UNREFERENCED_PARAMETER(device);
    auto* request = static_cast<Request*>(context);
    const NTSTATUS status = irp->IoStatus.Status;
    const ULONG_PTR information = irp->IoStatus.Information;
    if (irp->MdlAddress != nullptr) {
        IoFreeMdl(irp->MdlAddress);
        irp->MdlAddress = nullptr;
    }
    IoFreeIrp(irp);
    Completion done = std::move(request->Done);
    delete request;
    done(status, information);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the request to the disk below the filter, as a filter passes requests through.
void SendBelow(Request* request)
{
    PIRP irp = request->Irp;
    IoCopyCurrentIrpStackLocationToNext(irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->CompletionRoutine = nullptr;
    next->Context = nullptr;
    next->Control = 0;
    IoCallDriver(request->Owner->Exported->Disk->Device(), irp);
}

// Hands the request to the cache, or holds it while paused, or sends it below when unlinked or
// when the cache's engine is not running.
void HandOff(Request* request)
{
    bool below = false;
    ReadWriteEntryRoutine entry = nullptr;
    {
        std::lock_guard<std::mutex> guard(State->HandOffLock);
        if (State->Unlinked || !State->DiskLinked) {
            below = true;
            State->Counts.Below++;
        } else if (State->Paused) {
            State->Held.push_back(request);
            State->Counts.Held++;
            return;
        } else {
            const UCHAR major = IoGetCurrentIrpStackLocation(request->Irp)->MajorFunction;
            entry = major == IRP_MJ_READ ? State->DiskTable.ReadEntry : State->DiskTable.WriteEntry;
            State->Counts.ToCache++;
        }
    }
    if (below) {
        SendBelow(request);
        return;
    }
    const NTSTATUS status = entry(&request->Owner->Exported->Record, request->Irp);
    if (status == STATUS_PENDING) {
        return;  // the cache completes it
    }
    if (status == STATUS_INVALID_DEVICE_STATE) {
        {
            std::lock_guard<std::mutex> guard(State->HandOffLock);
            State->Counts.ToCache--;
            State->Counts.Below++;
        }
        SendBelow(request);
        return;
    }
    CompleteIrp(request->Irp, status, 0);  // the cache refused it without taking it
}

// The delivery thread: hands over the requests released by a resume or an unlink.
void DeliverReleased()
{
    std::unique_lock<std::mutex> guard(State->HandOffLock);
    for (;;) {
        State->ReadyChanged.wait(guard, [] { return State->Stopping || !State->Ready.empty(); });
        if (State->Ready.empty()) {
            return;
        }
        Request* request = State->Ready.front();
        State->Ready.pop_front();
        guard.unlock();
        HandOff(request);
        guard.lock();
    }
}

// Sends an IRP_MJ_FLUSH_BUFFERS to the disk below and waits for it.
NTSTATUS FlushBelow(PDEVICE_OBJECT device)
{
    PIRP irp = IoAllocateIrp(static_cast<CCHAR>(device->StackSize), FALSE);
    if (irp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_FLUSH_BUFFERS;
    const NTSTATUS status = ZynIoCallDriverAndWait(device, irp, nullptr);
    IoFreeIrp(irp);
    return status;
}

// Tag states as the statistics record counts them (SlotStateCounts).
constexpr int kSlotDirty = 3;  // newer than the disk
constexpr int kSlotBusy = 4;   // disk I/O in flight
// How long a flush waits for the cache's disk I/O to settle before it writes the disk back.
constexpr int kSettleMicroseconds = 20000;
// How long it waits for the writes of a whole-cache flush to complete.
constexpr int kWriteBackMicroseconds = 2000000;

// Asks the cache to write every dirty page back, keeping the pages (its flush-cache control
// request); answers once the writes are issued.
NTSTATUS RequestCacheWriteBack()
{
    PDEVICE_OBJECT device = ZynIoReferenceDeviceByName(u"\\DosDevices\\ZynCache");
    if (device == nullptr) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK result{};
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_ZYN_FLUSH_CACHE, device, nullptr, 0, nullptr, 0, FALSE, &done, &result);
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (irp != nullptr) {
        status = IoCallDriver(device, irp);
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
            status = result.Status;
        }
    }
    ObDereferenceObject(device);
    return status;
}

// True when the cache holds no page newer than its disk and has no disk I/O in flight: every
// write it acknowledged is then in the disk below. A page leaves the dirty count only after it
// joined the busy count, and leaves the busy count when its write has completed; so the dirty
// count is read first. Waits up to settleMicroseconds for busy pages to settle, and for dirty
// pages to be written back when waitForDirty is set (else a dirty page answers false at once).
bool CacheHoldsNothingNewer(const StatisticsRecord* statistics, int settleMicroseconds, bool waitForDirty)
{
    // The time is read from the clock: a sleep of 100 us often takes twice that or more.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(settleMicroseconds);
    for (;;) {
        const std::uint32_t dirty =
            __atomic_load_n(&statistics->SlotStateCounts[kSlotDirty], __ATOMIC_SEQ_CST);
        if (dirty != 0 && !waitForDirty) {
            return false;
        }
        const std::uint32_t busy = __atomic_load_n(&statistics->SlotStateCounts[kSlotBusy], __ATOMIC_SEQ_CST);
        if (dirty == 0 && busy == 0) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

// Writes the export's pages back through the cache: the file system's flush notice, then the
// flush of the export's disk. Without a linked cache there is nothing to write back. When the
// cache holds nothing newer than the disks (always so under write-through and pass-through), the
// disk flush is skipped: it would only drop the disk's clean pages and pause every disk.
NTSTATUS FlushThroughCache(Export* exported)
{
    std::lock_guard<std::mutex> flushGuard(State->FlushLock);
    FlushNotifyRoutine notify = nullptr;
    FlushDeviceEntryRoutine flushDevice = nullptr;
    {
        std::lock_guard<std::mutex> guard(State->HandOffLock);
        if (State->FsLinked) {
            notify = State->FsTable.FlushNotify;
        }
        if (State->DiskLinked && !State->Unlinked) {
            flushDevice = State->DiskTable.FlushDeviceEntry;
        }
    }
    if (notify != nullptr) {
        notify(State->FsDevice, nullptr);
    }
    if (flushDevice == nullptr) {
        return STATUS_SUCCESS;
    }
    const auto* statistics = static_cast<const StatisticsRecord*>(State->DiskTable.Statistics);
    // Nothing newer than the disks, or nothing newer once the cache wrote every dirty page back
    // and kept it: the cache stays warm. Otherwise (writers keep dirtying pages) the disk flush
    // writes the disk's pages back and drops them.
    if (statistics != nullptr &&
        (CacheHoldsNothingNewer(statistics, kSettleMicroseconds, false) ||
         (NT_SUCCESS(RequestCacheWriteBack()) && CacheHoldsNothingNewer(statistics, kWriteBackMicroseconds, true)))) {
        std::lock_guard<std::mutex> guard(State->HandOffLock);
        State->Counts.WarmFlushes++;
        return STATUS_SUCCESS;
    }
    {
        std::lock_guard<std::mutex> guard(State->HandOffLock);
        State->Counts.CacheFlushes++;
    }
    const NTSTATUS status = flushDevice(exported->Disk->Device());
    return status == STATUS_INVALID_DEVICE_STATE ? STATUS_SUCCESS : status;
}

}  // namespace

NTSTATUS LoadFilters()
{
    if (State != nullptr) {
        return STATUS_SUCCESS;
    }
    State = new FilterState();
    NTSTATUS status = MakeFilter(u"ZynDf", u"\\Device\\ZynDf", &State->DiskDriver, &State->DiskDevice);
    if (NT_SUCCESS(status)) {
        status = MakeFilter(u"ZynFsf", u"\\Device\\ZynFsf", &State->FsDriver, &State->FsDevice);
    }
    if (!NT_SUCCESS(status)) {
        if (State->DiskDriver != nullptr) {
            ZynIoUnloadDriver(State->DiskDriver);
        }
        delete State;
        State = nullptr;
        return status;
    }
    State->Delivery = std::thread(DeliverReleased);
    return STATUS_SUCCESS;
}

std::string AddExport(const ExportEntry& entry, const disk::FaultPlan* faults)
{
    if (State == nullptr) {
        return "the filters are not loaded";
    }
    if (entry.Name.empty() || entry.Path.empty() || entry.Path[0] != '/') {
        return "an export needs a name and an absolute path: " + entry.Name + "=" + entry.Path;
    }
    if (FindExport(entry.Name) != nullptr) {
        return "export " + entry.Name + " is configured twice";
    }
    auto exported = std::make_unique<Export>();
    exported->Name = entry.Name;
    exported->Path = entry.Path;
    std::u16string drivePath = LinuxToDrivePath(entry.Path);
    if (drivePath.size() < 3 || drivePath[1] != u':') {
        return "no volume holds " + entry.Path;
    }
    exported->Drive = drivePath.substr(0, 2);
    exported->VolumePath = drivePath.substr(2);

    disk::UringDiskOptions options;
    options.Path = entry.Path;
    std::unique_ptr<disk::UringDisk> store;
    NTSTATUS status = disk::UringDisk::Open(options, &store);
    std::unique_ptr<disk::FaultDisk> faulty;
    if (NT_SUCCESS(status) && faults != nullptr) {
        status = disk::FaultDisk::Wrap(std::move(store), *faults, &faulty);
        exported->Faults = faulty.get();
        exported->Disk = std::move(faulty);
    } else {
        exported->Disk = std::move(store);
    }
    if (!NT_SUCCESS(status)) {
        char text[32];
        std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(status));
        return "cannot open " + entry.Path + ": status " + text;
    }
    if (exported->Disk->Length() == 0) {
        return "export " + entry.Name + " is empty: " + entry.Path;
    }
    bool linked = false;
    {
        std::lock_guard<std::mutex> guard(State->ExportLock);
        exported->Record.DiskIndex = static_cast<ULONG>(State->Exported.size());
        if (exported->Record.DiskIndex >= DiskTableSize) {
            return "too many exports";
        }
        exported->Record.TargetDevice = exported->Disk->Device();
        exported->Record.DiskLength = exported->Disk->Length();
        exported->StreamKey = NextStreamKey;
        NextStreamKey += 0x10;
        State->Exported.push_back(std::move(exported));
    }
    {
        std::lock_guard<std::mutex> guard(State->HandOffLock);
        linked = State->DiskLinked && !State->Unlinked;
    }
    if (linked) {
        RegisterDisks();
    }
    return std::string();
}

std::vector<Export*> Exports()
{
    std::vector<Export*> all;
    if (State == nullptr) {
        return all;
    }
    std::lock_guard<std::mutex> guard(State->ExportLock);
    for (auto& exported : State->Exported) {
        all.push_back(exported.get());
    }
    return all;
}

Export* FindExport(const std::string& name)
{
    for (Export* exported : Exports()) {
        if (name.empty() || exported->Name == name) {
            return exported;
        }
    }
    return nullptr;
}

const std::string& ExportName(const Export* exported) { return exported->Name; }
const std::string& ExportPath(const Export* exported) { return exported->Path; }
ULONGLONG ExportLength(const Export* exported) { return exported->Disk->Length(); }

std::string ExportFaultSummary(const Export* exported)
{
    if (exported->Faults == nullptr) {
        return std::string();
    }
    const disk::FaultCounts counts = exported->Faults->Counts();
    char text[200];
    std::snprintf(text, sizeof(text), "%llu reads, %llu writes and %llu flushes failed; %llu requests held, %llu sent down",
                  static_cast<unsigned long long>(counts.FailedReads), static_cast<unsigned long long>(counts.FailedWrites),
                  static_cast<unsigned long long>(counts.FailedFlushes), static_cast<unsigned long long>(counts.Held),
                  static_cast<unsigned long long>(counts.Passed));
    return text;
}

bool DiskFilterLinked()
{
    std::lock_guard<std::mutex> guard(State->HandOffLock);
    return State->DiskLinked && !State->Unlinked;
}

Attachment* Attach(Export* exported)
{
    UNICODE_STRING name;
    name.Buffer = const_cast<PWSTR>(reinterpret_cast<PCWSTR>(exported->VolumePath.c_str()));
    name.Length = static_cast<USHORT>(exported->VolumePath.size() * sizeof(char16_t));
    name.MaximumLength = name.Length;
    PFILE_OBJECT file = ZynIoCreateFileObject(State->FsDevice, &name);
    if (file == nullptr) {
        return nullptr;
    }
    file->FsContext = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(exported->StreamKey));
    file->FsContext2 = exported;
    file->SectionObjectPointer = nullptr;
    file->ReadAccess = TRUE;
    file->WriteAccess = TRUE;

    auto* attachment = new Attachment();
    attachment->Exported = exported;
    attachment->File = file;
    CreateNotifyRoutine notify = nullptr;
    {
        std::lock_guard<std::mutex> guard(State->HandOffLock);
        if (State->FsLinked) {
            notify = State->FsTable.CreateNotify;
        }
    }
    if (notify != nullptr) {
        IO_STACK_LOCATION stack{};
        stack.MajorFunction = IRP_MJ_CREATE;
        stack.FileObject = file;
        stack.DeviceObject = State->FsDevice;
        UNICODE_STRING drive;
        drive.Buffer = const_cast<PWSTR>(reinterpret_cast<PCWSTR>(exported->Drive.c_str()));
        drive.Length = static_cast<USHORT>(exported->Drive.size() * sizeof(char16_t));
        drive.MaximumLength = drive.Length;
        notify(&stack, State->FsDevice, &drive);
        attachment->Opened = true;
    }
    return attachment;
}

void Detach(Attachment* attachment)
{
    if (attachment == nullptr) {
        return;
    }
    CloseNotifyRoutine notify = nullptr;
    {
        std::lock_guard<std::mutex> guard(State->HandOffLock);
        if (State->FsLinked && attachment->Opened) {
            notify = State->FsTable.CloseNotify;
        }
    }
    if (notify != nullptr) {
        IO_STACK_LOCATION stack{};
        stack.MajorFunction = IRP_MJ_CLOSE;
        stack.FileObject = attachment->File;
        stack.DeviceObject = State->FsDevice;
        notify(&stack);
    }
    ObDereferenceObject(attachment->File);
    delete attachment;
}

void Submit(Attachment* attachment, UCHAR major, ULONGLONG offset, ULONG length, UCHAR* buffer, Completion done)
{
    PDEVICE_OBJECT below = attachment->Exported->Disk->Device();
    PIRP irp = IoAllocateIrp(static_cast<CCHAR>(below->StackSize + 1), FALSE);
    if (irp == nullptr) {
        done(STATUS_INSUFFICIENT_RESOURCES, 0);
        return;
    }
    if (length != 0) {
        PMDL mdl = IoAllocateMdl(buffer, length, FALSE, FALSE, irp);
        if (mdl == nullptr) {
            IoFreeIrp(irp);
            done(STATUS_INSUFFICIENT_RESOURCES, 0);
            return;
        }
        MmBuildMdlForNonPagedPool(mdl);
    }
    auto* request = new Request();
    request->Irp = irp;
    request->Owner = attachment;
    request->Done = std::move(done);

    irp->RequestorMode = KernelMode;
    irp->Flags = major == IRP_MJ_READ ? IRP_READ_OPERATION : IRP_WRITE_OPERATION;
    irp->Tail.Overlay.OriginalFileObject = attachment->File;
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    IoSetCompletionRoutine(irp, RequestCompletion, request, TRUE, TRUE, TRUE);
    IoSetNextIrpStackLocation(irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    stack->MajorFunction = major;
    stack->Parameters.Read.Length = length;
    stack->Parameters.Read.ByteOffset.QuadPart = static_cast<LONGLONG>(offset);
    stack->FileObject = attachment->File;
    stack->DeviceObject = State->DiskDevice;
    HandOff(request);
}

NTSTATUS FlushExport(Export* exported)
{
    ULONGLONG mine = 0;
    {
        std::lock_guard<std::mutex> guard(exported->FlushState);
        mine = ++exported->FlushesAsked;
    }
    static std::mutex passLock;  // one flush pass at a time; later askers share the next pass
    std::lock_guard<std::mutex> pass(passLock);
    ULONGLONG covers = 0;
    {
        std::lock_guard<std::mutex> guard(exported->FlushState);
        if (exported->FlushesCovered >= mine) {
            return exported->LastFlushStatus;
        }
        covers = exported->FlushesAsked;
    }
    {
        std::lock_guard<std::mutex> guard(State->HandOffLock);
        State->Counts.FlushPasses++;
    }
    NTSTATUS status = FlushThroughCache(exported);
    if (NT_SUCCESS(status)) {
        status = FlushBelow(exported->Disk->Device());
    }
    std::lock_guard<std::mutex> guard(exported->FlushState);
    exported->FlushesCovered = covers;
    exported->LastFlushStatus = status;
    return status;
}

NTSTATUS FlushAll()
{
    NTSTATUS first = STATUS_SUCCESS;
    for (Export* exported : Exports()) {
        NTSTATUS status = FlushExport(exported);
        if (!NT_SUCCESS(status) && NT_SUCCESS(first)) {
            first = status;
        }
    }
    return first;
}

void UnloadFilters()
{
    if (State == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(State->HandOffLock);
        State->Stopping = true;
        State->Unlinked = true;
        while (!State->Held.empty()) {
            State->Ready.push_back(State->Held.front());
            State->Held.pop_front();
        }
        State->ReadyChanged.notify_all();
    }
    State->Delivery.join();
    // Anything still released goes below before the disks close.
    while (!State->Ready.empty()) {
        Request* request = State->Ready.front();
        State->Ready.pop_front();
        SendBelow(request);
    }
    {
        std::lock_guard<std::mutex> guard(State->ExportLock);
        State->Exported.clear();  // each UringDisk waits for its requests in flight and fsyncs nothing more
    }
    ZynIoUnloadDriver(State->FsDriver);
    ZynIoUnloadDriver(State->DiskDriver);
    delete State;
    State = nullptr;
}

FilterCounters Counters()
{
    std::lock_guard<std::mutex> guard(State->HandOffLock);
    return State->Counts;
}

}  // namespace zyn::filters
