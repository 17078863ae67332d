// Devices, names, opens, shutdown notification, driver objects and built requests.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "km/kernel.h"

namespace {

// Every caller passes a string literal, which lives for the whole program, so the returned string
// stays usable.
UNICODE_STRING Name(const char16_t* text)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, text);
    return name;
}

// What the test driver's devices saw, kept in their extensions.
struct DeviceLog {
    // Every major function the device received, in order, including cleanup and close.
    std::vector<UCHAR> Majors;
    PFILE_OBJECT LastFile = nullptr;
    // When false, only IRP_MJ_CREATE is refused, with STATUS_ACCESS_DENIED. Cleanup and close
    // still succeed.
    bool AcceptCreate = true;
    bool CompleteLater = false;  // device control completes from another thread
    // Becomes IoStatus.Information, which decides how many output bytes a buffered control copies
    // back.
    ULONG ReportedInformation = 0;
    NTSTATUS ControlStatus = STATUS_SUCCESS;
    bool DeleteOnShutdown = false;
    // Points at the test's vector. Shutdown dereferences it without a check, so it must be set on
    // every device registered for shutdown.
    std::vector<PDEVICE_OBJECT>* ShutdownOrder = nullptr;
};

// The extension holds a DeviceLog built with placement new in MakeDevice, or points at a local in
// the hand-made test.
DeviceLog* LogOf(PDEVICE_OBJECT device) { return static_cast<DeviceLog*>(device->DeviceExtension); }

// The status is returned from the parameter rather than read back from the request, because the
// request must not be touched after IoCompleteRequest.
NTSTATUS Finish(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS OpenClose(PDEVICE_OBJECT device, PIRP irp)
{
    // Every major routed here is recorded, but only a create can be refused.
    DeviceLog* log = LogOf(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    log->Majors.push_back(stack->MajorFunction);
    log->LastFile = stack->FileObject;
    const bool refuse = stack->MajorFunction == IRP_MJ_CREATE && !log->AcceptCreate;
    return Finish(irp, refuse ? STATUS_ACCESS_DENIED : STATUS_SUCCESS, 0);
}

// Echoes the input reversed into the output and reports ReportedInformation bytes.
NTSTATUS Control(PDEVICE_OBJECT device, PIRP irp)
{
    DeviceLog* log = LogOf(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    log->Majors.push_back(stack->MajorFunction);
    const ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    // The input is copied out first because in METHOD_BUFFERED the input and output share
    // SystemBuffer. Reversing in place would overwrite bytes not yet read. For input 1,2,3,4 and
    // an output length of 8, the result is 4,3,2,1 followed by four 0xEE.
    std::vector<UCHAR> input(buffer, buffer + in);
    for (ULONG i = 0; i < stack->Parameters.DeviceIoControl.OutputBufferLength; ++i) {
        buffer[i] = static_cast<UCHAR>(i < in ? input[in - 1 - i] : 0xEE);
    }
    if (!log->CompleteLater) {
        return Finish(irp, log->ControlStatus, log->ReportedInformation);
    }
    // The mark has to come before the request is handed to the thread: that thread may complete it
    // before STATUS_PENDING is returned. The thread completes at DISPATCH_LEVEL from a thread
    // other than the caller's, and the test waits on the request's event.
    IoMarkIrpPending(irp);
    std::thread([irp, log] {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        Finish(irp, log->ControlStatus, log->ReportedInformation);
        KeLowerIrql(old);
    }).detach();
    return STATUS_PENDING;
}

NTSTATUS Shutdown(PDEVICE_OBJECT device, PIRP irp)
{
    DeviceLog* log = LogOf(device);
    // The order is recorded first, because the log is destroyed at 264.
    log->ShutdownOrder->push_back(device);
    if (log->DeleteOnShutdown) {
        // As the cache driver's handler does: withdraw and delete itself while handling it.
        IoUnregisterShutdownNotification(device);
        // The log was built with placement new, so it is destroyed by hand before the extension's
        // storage goes away with the device. A deleted device leaves the driver's device list
        // (checked in ADeletedDeviceLivesUntilItsLastReference), so TearDown does not destroy it a
        // second time.
        log->~DeviceLog();
        IoDeleteDevice(device);
    }
    return Finish(irp, STATUS_SUCCESS, 0);
}

class IoDeviceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A snapshot of the live-device count, so TearDown can check that every device made in the
        // test was freed.
        liveBefore_ = ZynIoLiveDevices();
        ASSERT_EQ(ZynIoCreateDriver(u"DeviceTest", &driver_), STATUS_SUCCESS);
        driver_->MajorFunction[IRP_MJ_CREATE] = OpenClose;
        driver_->MajorFunction[IRP_MJ_CLEANUP] = OpenClose;
        driver_->MajorFunction[IRP_MJ_CLOSE] = OpenClose;
        driver_->MajorFunction[IRP_MJ_DEVICE_CONTROL] = Control;
        driver_->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = Control;
        driver_->MajorFunction[IRP_MJ_SHUTDOWN] = Shutdown;
    }
    void TearDown() override
    {
        // Logs of devices still on the driver's list are destroyed before unloading. The checks
        // after the unload require every request, buffer, MDL, file and shutdown record allocated
        // in the test to have been freed.
        for (PDEVICE_OBJECT device = driver_->DeviceObject; device != nullptr; device = device->NextDevice) {
            LogOf(device)->~DeviceLog();
        }
        ZynIoUnloadDriver(driver_);
        EXPECT_EQ(ZynIoLiveDevices(), liveBefore_);
        for (ULONG tag : {ZYN_TAG_IO_IRP, ZYN_TAG_IO_BUFFER, ZYN_TAG_IO_MDL, ZYN_TAG_IO_FILE, ZYN_TAG_IO_SHUTDOWN}) {
            EXPECT_EQ(ZynPoolQueryTag(tag).Allocations, 0) << std::hex << tag;
        }
    }

    PDEVICE_OBJECT MakeDevice(const char16_t* name)
    {
        // A null name makes an unnamed device. The empty string built here is then not passed on.
        UNICODE_STRING text = Name(name != nullptr ? name : u"");
        PDEVICE_OBJECT device = nullptr;
        EXPECT_EQ(IoCreateDevice(driver_, sizeof(DeviceLog), name != nullptr ? &text : nullptr, FILE_DEVICE_UNKNOWN,
                                 0, FALSE, &device),
                  STATUS_SUCCESS);
        // The extension is raw storage of sizeof(DeviceLog) bytes, so the log is constructed in
        // place.
        new (device->DeviceExtension) DeviceLog();
        return device;
    }

    PDRIVER_OBJECT driver_ = nullptr;
    LONG liveBefore_ = 0;
};

TEST_F(IoDeviceTest, NamesAndLinksFindTheirDeviceWhateverTheSpelling)
{
    PDEVICE_OBJECT device = MakeDevice(u"\\Device\\ZynTest");
    UNICODE_STRING deviceName = Name(u"\\Device\\ZynTest");
    UNICODE_STRING link = Name(u"\\DosDevices\\ZynTest");
    ASSERT_EQ(IoCreateSymbolicLink(&link, &deviceName), STATUS_SUCCESS);
    // A second link with the same name is refused as a collision.
    EXPECT_EQ(IoCreateSymbolicLink(&link, &deviceName), STATUS_OBJECT_NAME_COLLISION);

    for (const char16_t* spelling : {u"\\Device\\ZynTest", u"\\device\\zyntest", u"\\DosDevices\\ZynTest",
                                     u"\\??\\ZYNTEST", u"\\\\.\\ZynTest"}) {
        PDEVICE_OBJECT found = ZynIoReferenceDeviceByName(spelling);
        // The spelling's length is streamed so that a failure message tells the spellings apart.
        EXPECT_EQ(found, device) << std::u16string(spelling).size();
        if (found != nullptr) {
            ObDereferenceObject(found);
        }
    }
    EXPECT_EQ(ZynIoReferenceDeviceByName(u"\\Device\\Other"), nullptr);

    PDEVICE_OBJECT twin = nullptr;
    // A second device with a name already in use fails, and its output pointer is left null.
    EXPECT_EQ(IoCreateDevice(driver_, 0, &deviceName, FILE_DEVICE_UNKNOWN, 0, FALSE, &twin),
              STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(twin, nullptr);

    EXPECT_EQ(IoDeleteSymbolicLink(&link), STATUS_SUCCESS);
    EXPECT_EQ(ZynIoReferenceDeviceByName(u"\\??\\ZynTest"), nullptr);
    // Deleting the link removes every alias form, and deleting it again reports not found.
    EXPECT_EQ(IoDeleteSymbolicLink(&link), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(IoDeviceTest, AnOpenGoesToTheTopOfTheStackAndItsLastReferenceClosesIt)
{
    PDEVICE_OBJECT bottom = MakeDevice(u"\\Device\\ZynBottom");
    PDEVICE_OBJECT filter = MakeDevice(nullptr);
    // Attaching returns the device attached to, the stack's previous top. StackSize becomes the
    // bottom's 1 plus 1.
    ASSERT_EQ(IoAttachDeviceToDeviceStack(filter, bottom), bottom);
    EXPECT_EQ(filter->StackSize, 2);

    UNICODE_STRING name = Name(u"\\Device\\ZynBottom");
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT top = nullptr;
    // An open by the bottom's name sends the create to the filter at the top, while the file
    // records the bottom. The open holds one reference on the bottom.
    ASSERT_EQ(IoGetDeviceObjectPointer(&name, FILE_ALL_ACCESS, &file, &top), STATUS_SUCCESS);
    EXPECT_EQ(top, filter);
    EXPECT_EQ(file->DeviceObject, bottom);
    EXPECT_EQ(LogOf(filter)->Majors, std::vector<UCHAR>{IRP_MJ_CREATE});
    EXPECT_EQ(LogOf(filter)->LastFile, file);
    EXPECT_EQ(bottom->ReferenceCount, 1);

    // A balanced extra reference leaves the file open. Only the last dereference sends cleanup
    // then close, and releases the bottom.
    ObReferenceObject(file);
    ObDereferenceObject(file);
    EXPECT_EQ(LogOf(filter)->Majors.size(), 1u);  // still open
    ObDereferenceObject(file);
    EXPECT_EQ(LogOf(filter)->Majors, (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));
    EXPECT_EQ(bottom->ReferenceCount, 0);

    IoDetachDevice(bottom);
    // After the bottom is detached, nothing sits above it, so the bottom is its own top.
    EXPECT_EQ(IoGetAttachedDevice(bottom), bottom);
}

TEST_F(IoDeviceTest, TheLastReferenceDroppedAtDispatchLevelClosesLater)
{
    PDEVICE_OBJECT device = MakeDevice(u"\\Device\\ZynLate");
    UNICODE_STRING name = Name(u"\\Device\\ZynLate");
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT top = nullptr;
    ASSERT_EQ(IoGetDeviceObjectPointer(&name, FILE_ALL_ACCESS, &file, &top), STATUS_SUCCESS);
    KIRQL old;
    // Dropping the last reference at DISPATCH_LEVEL does not close the file on this thread. The
    // close is deferred, so the test polls for it below, for about two seconds at most.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    ObDereferenceObject(file);
    KeLowerIrql(old);
    // The close runs on another thread: wait for the device's reference to go, read as the
    // closing thread writes it (atomically), so what it did before is seen here.
    for (int i = 0; i < 2000 && (ZynPoolQueryTag(ZYN_TAG_IO_FILE).Allocations != 0 ||
                                 __atomic_load_n(&device->ReferenceCount, __ATOMIC_ACQUIRE) != 0);
         ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(__atomic_load_n(&device->ReferenceCount, __ATOMIC_ACQUIRE), 0);
    EXPECT_EQ(LogOf(device)->Majors, (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));
}

TEST_F(IoDeviceTest, ADeviceDeletedInsideAStackLeavesIt)
{
    PDEVICE_OBJECT bottom = MakeDevice(nullptr);
    PDEVICE_OBJECT middle = MakeDevice(nullptr);
    PDEVICE_OBJECT top = MakeDevice(nullptr);
    ASSERT_EQ(IoAttachDeviceToDeviceStack(middle, bottom), bottom);
    // The second attach lands on top of the middle, so it returns the middle and StackSize becomes
    // 3.
    ASSERT_EQ(IoAttachDeviceToDeviceStack(top, bottom), middle);
    EXPECT_EQ(top->StackSize, 3);
    LogOf(middle)->~DeviceLog();
    // Deleting the middle unlinks it from both sides: the bottom has nothing above it, and the top
    // has nothing above it either.
    IoDeleteDevice(middle);
    EXPECT_EQ(IoGetAttachedDevice(bottom), bottom);
    EXPECT_EQ(IoGetAttachedDevice(top), top);
    // The top can join the stack again.
    EXPECT_EQ(IoAttachDeviceToDeviceStack(top, bottom), bottom);
}

// Device and file objects that a test lays out by hand take requests, join stacks and take
// references like ours; they are just never counted or freed.
TEST_F(IoDeviceTest, HandMadeObjectsAreAcceptedAndNotCounted)
{
    // The log is a local, so it is destroyed when the test ends and not by TearDown. Only the
    // fields that requests and stacks read are filled in.
    DeviceLog log;
    DEVICE_OBJECT device{};
    device.Type = IO_TYPE_DEVICE;
    device.DriverObject = driver_;
    device.DeviceExtension = &log;
    device.StackSize = 1;
    FILE_OBJECT file{};
    file.Type = IO_TYPE_FILE;
    file.DeviceObject = &device;

    PIRP irp = IoAllocateIrp(1, FALSE);
    // A close request carrying the hand-made file. The handler records it as LastFile.
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_CLOSE;
    IoGetNextIrpStackLocation(irp)->FileObject = &file;
    EXPECT_EQ(ZynIoCallDriverAndWait(&device, irp, nullptr), STATUS_SUCCESS);
    IoFreeIrp(irp);
    EXPECT_EQ(log.LastFile, &file);

    PDEVICE_OBJECT filter = MakeDevice(nullptr);
    EXPECT_EQ(IoAttachDeviceToDeviceStack(filter, &device), &device);
    EXPECT_EQ(IoGetAttachedDeviceReference(&device), filter);
    ObDereferenceObject(filter);
    // Balanced references on hand-made objects must leave their stack memory alone.
    ObReferenceObject(&device);
    ObDereferenceObject(&device);
    ObReferenceObject(&file);
    ObDereferenceObject(&file);
    IoDetachDevice(&device);
    EXPECT_EQ(IoGetAttachedDevice(&device), &device);
}

TEST_F(IoDeviceTest, AnOpenFailsWithTheDriversStatusOrForAMissingName)
{
    PDEVICE_OBJECT device = MakeDevice(u"\\Device\\ZynShy");
    LogOf(device)->AcceptCreate = false;
    UNICODE_STRING shy = Name(u"\\Device\\ZynShy");
    UNICODE_STRING missing = Name(u"\\Device\\ZynMissing");
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT top = nullptr;
    // The driver's refusal becomes the open's status, and no file is returned.
    EXPECT_EQ(IoGetDeviceObjectPointer(&shy, FILE_ALL_ACCESS, &file, &top), STATUS_ACCESS_DENIED);
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(LogOf(device)->Majors, std::vector<UCHAR>{IRP_MJ_CREATE});  // no close for a failed open
    // A name that nothing answers to fails before any driver is called.
    EXPECT_EQ(IoGetDeviceObjectPointer(&missing, FILE_ALL_ACCESS, &file, &top), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(IoDeviceTest, ADeletedDeviceLivesUntilItsLastReference)
{
    PDEVICE_OBJECT device = MakeDevice(u"\\Device\\ZynHeld");
    // This reference keeps the device's memory after IoDeleteDevice. Only the last
    // ObDereferenceObject frees it, which drops the live count by one.
    PDEVICE_OBJECT held = IoGetAttachedDeviceReference(device);
    EXPECT_EQ(held, device);
    const LONG live = ZynIoLiveDevices();
    LogOf(device)->~DeviceLog();
    IoDeleteDevice(device);
    EXPECT_EQ(ZynIoLiveDevices(), live);
    EXPECT_EQ(ZynIoReferenceDeviceByName(u"\\Device\\ZynHeld"), nullptr);  // the name is gone at once
    // The device leaves the driver's list at once, even while it is still referenced.
    EXPECT_EQ(driver_->DeviceObject, nullptr);
    ObDereferenceObject(held);
    EXPECT_EQ(ZynIoLiveDevices(), live - 1);
}

TEST_F(IoDeviceTest, ShutdownReachesRegisteredDevicesLastRegisteredFirst)
{
    std::vector<PDEVICE_OBJECT> order;
    PDEVICE_OBJECT first = MakeDevice(nullptr);
    PDEVICE_OBJECT second = MakeDevice(nullptr);
    PDEVICE_OBJECT withdrawn = MakeDevice(nullptr);
    // The devices register in the order first, second, withdrawn. Every device is given the order
    // vector, because Shutdown writes to it unconditionally.
    for (PDEVICE_OBJECT device : {first, second, withdrawn}) {
        LogOf(device)->ShutdownOrder = &order;
        ASSERT_EQ(IoRegisterShutdownNotification(device), STATUS_SUCCESS);
    }
    LogOf(second)->DeleteOnShutdown = true;
    IoUnregisterShutdownNotification(withdrawn);
    ZynPoolFailNth(ZYN_TAG_IO_SHUTDOWN, 1);
    // The armed fault makes re-registration fail, so withdrawn stays unregistered. Its handler
    // therefore never runs.
    EXPECT_EQ(IoRegisterShutdownNotification(withdrawn), STATUS_INSUFFICIENT_RESOURCES);
    ZynPoolClearFaults();

    // The count is the number of devices served, here 2. They run last-registered first, so second
    // runs before first and deletes itself on the way.
    EXPECT_EQ(ZynIoShutdownSystem(), 2u);
    EXPECT_EQ(order, (std::vector<PDEVICE_OBJECT>{second, first}));
    EXPECT_EQ(ZynIoShutdownSystem(), 0u);  // each registration is served once
}

struct ControlCase {
    const char* Name;
    bool Internal;
    bool CompleteLater;
    NTSTATUS Status;
    ULONG ReportedInformation;
    ULONG OutputLength;
    // In the cases, AtOnce reports 6 of 8 and gets 6. ClaimsTooMuch reports 64 but is capped at
    // the 8-byte output. The warning STATUS_BUFFER_OVERFLOW still copies its 2 bytes. The error
    // copies nothing.
    ULONG CopiedBack;  // bytes of the caller's output that change
};

class IoControlTest : public IoDeviceTest, public ::testing::WithParamInterface<ControlCase> {};

// METHOD_BUFFERED: the input arrives in the system buffer, the output is copied back up to the
// information length (never past the caller's buffer, never for an error), and the event and
// status block tell the caller when it is done.
TEST_P(IoControlTest, BufferedRoundTrip)
{
    const ControlCase& c = GetParam();
    PDEVICE_OBJECT device = MakeDevice(nullptr);
    LogOf(device)->CompleteLater = c.CompleteLater;
    LogOf(device)->ControlStatus = c.Status;
    LogOf(device)->ReportedInformation = c.ReportedInformation;

    UCHAR input[4] = {1, 2, 3, 4};
    // Bytes that are not copied back keep this 0x55 fill.
    std::vector<UCHAR> output(16, 0x55);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    const ULONG code = ZynCtlCode(0xD917, 9, METHOD_BUFFERED, FILE_ANY_ACCESS);
    PIRP irp = IoBuildDeviceIoControlRequest(code, device, input, sizeof(input), output.data(), c.OutputLength,
                                             c.Internal, &event, &iosb);
    ASSERT_NE(irp, nullptr);
    NTSTATUS status = IoCallDriver(device, irp);
    // A request that completes later returns STATUS_PENDING. The status is then read from the
    // status block once the event is signalled.
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = iosb.Status;
    }
    EXPECT_EQ(status, c.Status);
    EXPECT_EQ(iosb.Status, c.Status);
    EXPECT_EQ(iosb.Information, c.ReportedInformation);
    EXPECT_EQ(LogOf(device)->Majors,
              std::vector<UCHAR>{c.Internal ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL});
    const UCHAR expected[] = {4, 3, 2, 1, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    for (ULONG i = 0; i < output.size(); ++i) {
        EXPECT_EQ(output[i], i < c.CopiedBack ? expected[i] : 0x55) << c.Name << " byte " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IoControlTest,
    ::testing::Values(ControlCase{"AtOnce", false, false, STATUS_SUCCESS, 6, 8, 6},
                      ControlCase{"Later", true, true, STATUS_SUCCESS, 8, 8, 8},
                      ControlCase{"ClaimsTooMuch", false, false, STATUS_SUCCESS, 64, 8, 8},
                      ControlCase{"Warning", false, true, STATUS_BUFFER_OVERFLOW, 2, 8, 2},
                      ControlCase{"Error", true, false, STATUS_INVALID_BUFFER_SIZE, 4, 8, 0}),
    [](const ::testing::TestParamInfo<ControlCase>& info) { return std::string(info.param.Name); });

// A read device that fills what it is given: the system buffer of a buffered device, or the
// MDL's buffer of a direct one.
NTSTATUS FillRead(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG length = stack->Parameters.Read.Length;
    // On a buffered device, the data reaches the caller only through the copy-back of Information
    // bytes. On a direct device, the MDL maps the caller's buffer, so all of Length is written in
    // place.
    void* target = (device->Flags & DO_BUFFERED_IO) != 0
                       ? irp->AssociatedIrp.SystemBuffer
                       : MmGetSystemAddressForMdlSafe(irp->MdlAddress, HighPagePriority);
    // The fill byte is the read offset's low byte. With offset 0x42 and length 64, the device
    // reports 32.
    std::memset(target, static_cast<int>(stack->Parameters.Read.ByteOffset.QuadPart), length);
    return Finish(irp, STATUS_SUCCESS, length / 2);  // a short read
}

TEST_F(IoDeviceTest, AsynchronousReadsReachTheCallersBufferAsTheDeviceAsks)
{
    driver_->MajorFunction[IRP_MJ_READ] = FillRead;
    // The same device routine is used for both I/O kinds, and one device is made per kind.
    for (ULONG flags : {DO_BUFFERED_IO, DO_DIRECT_IO}) {
        PDEVICE_OBJECT device = MakeDevice(nullptr);
        device->Flags |= flags;
        std::vector<UCHAR> buffer(64, 0);
        IO_STATUS_BLOCK iosb{};
        LARGE_INTEGER offset;
        offset.QuadPart = 0x42;
        PIRP irp = IoBuildAsynchronousFsdRequest(IRP_MJ_READ, device, buffer.data(), 64, &offset, &iosb);
        ASSERT_NE(irp, nullptr);
        EXPECT_EQ(IoCallDriver(device, irp), STATUS_SUCCESS);
        EXPECT_EQ(iosb.Information, 32u);
        // A buffered read copies back what the device reported; a direct read wrote in place.
        const size_t filled = flags == DO_BUFFERED_IO ? 32 : 64;
        for (size_t i = 0; i < buffer.size(); ++i) {
            EXPECT_EQ(buffer[i], i < filled ? 0x42 : 0) << flags << " byte " << i;
        }
    }
}

TEST_F(IoDeviceTest, ARequestNobodyServesFailsAsAnInvalidRequest)
{
    PDEVICE_OBJECT device = MakeDevice(nullptr);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    UCHAR data[512] = {};
    LARGE_INTEGER offset{};
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_READ, device, data, sizeof(data), &offset, &event, &iosb);
    ASSERT_NE(irp, nullptr);
    // SetUp installs no IRP_MJ_READ handler, so the request fails as invalid. It is still
    // completed: the event is signalled and the status block filled.
    EXPECT_EQ(IoCallDriver(device, irp), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(iosb.Status, STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(IoDeviceTest, BuildingFailsCleanlyWhenMemoryRunsOut)
{
    PDEVICE_OBJECT device = MakeDevice(nullptr);
    device->Flags |= DO_DIRECT_IO;
    UCHAR data[64] = {};
    IO_STATUS_BLOCK iosb{};
    // A METHOD_BUFFERED control needs a system buffer, so a buffer fault makes the build return
    // null. A direct write needs an MDL, so an MDL fault does the same. TearDown's checks that
    // every tag's count is zero show that partial builds leave nothing behind.
    ZynPoolFailNth(ZYN_TAG_IO_BUFFER, 1);
    EXPECT_EQ(IoBuildDeviceIoControlRequest(ZynCtlCode(0xD917, 1, METHOD_BUFFERED, 0), device, data, 4, data, 4,
                                            TRUE, nullptr, &iosb),
              nullptr);
    ZynPoolFailNth(ZYN_TAG_IO_MDL, 1);
    EXPECT_EQ(IoBuildAsynchronousFsdRequest(IRP_MJ_WRITE, device, data, sizeof(data), nullptr, &iosb), nullptr);
    ZynPoolClearFaults();
}

NTSTATUS FailingEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    PDEVICE_OBJECT device = nullptr;
    // The device made here must be deleted by the loader when the entry fails, which is why the
    // live count is unchanged at 632.
    IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    return STATUS_NOT_SUPPORTED;
}

int g_unloads = 0;
void CountUnload(PDRIVER_OBJECT) { ++g_unloads; }

NTSTATUS GoodEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->DriverUnload = CountUnload;
    PDEVICE_OBJECT device = nullptr;
    return IoCreateDevice(driver, 16, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
}

TEST_F(IoDeviceTest, LoadingRunsTheEntryAndUnloadingTheUnloadRoutine)
{
    const LONG live = ZynIoLiveDevices();
    PDRIVER_OBJECT driver = nullptr;
    // A failed entry returns its status and hands back no driver.
    EXPECT_EQ(ZynIoLoadDriver(u"Failing", FailingEntry, nullptr, &driver), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(driver, nullptr);
    EXPECT_EQ(ZynIoLiveDevices(), live);

    ASSERT_EQ(ZynIoLoadDriver(u"ZynGood", GoodEntry, nullptr, &driver), STATUS_SUCCESS);
    char name[32];
    EXPECT_STREQ(ZynIoObjectDriverName(driver->DeviceObject, name, sizeof(name)), "ZynGood");
    EXPECT_STREQ(ZynIoObjectDriverName(driver, name, 4), "Zyn");
    // The counter is reset just before the unload, so the check counts only this unload.
    g_unloads = 0;
    ZynIoUnloadDriver(driver);
    EXPECT_EQ(g_unloads, 1);
    EXPECT_EQ(ZynIoLiveDevices(), live);
    // Both loaded drivers' allocations under this tag have been released by this point.
    EXPECT_EQ(ZynPoolQueryTag(ZYN_TAG_IO_DRIVER).Allocations, 2);  // the fixture's own driver and its name
}

}  // namespace
