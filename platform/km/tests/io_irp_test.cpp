// Requests: the completion walk, pending marks, reuse, and completion from another thread.
#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "km/kernel.h"

namespace {

// A device whose dispatch is a test lambda, held in its extension.
using Dispatch = std::function<NTSTATUS(PDEVICE_OBJECT, PIRP)>;

// The extension stores a Dispatch pointer, hence the double dereference. The Dispatch object
// belongs to the test and must outlive every request sent to the device.
NTSTATUS DispatchThroughExtension(PDEVICE_OBJECT device, PIRP irp)
{
    return (**static_cast<Dispatch**>(device->DeviceExtension))(device, irp);
}

class IrpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(ZynIoCreateDriver(u"IrpTest", &driver_), STATUS_SUCCESS);
        // Every major function goes through the extension, so any request type reaches the test's
        // lambda.
        for (UCHAR major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; ++major) {
            driver_->MajorFunction[major] = DispatchThroughExtension;
        }
        // TearDown compares against this count: every request a test allocates must be freed,
        // either by the test or, for associated requests, by themselves.
        irpsBefore_ = ZynPoolQueryTag(ZYN_TAG_IO_IRP).Allocations;
    }
    void TearDown() override
    {
        ZynIoUnloadDriver(driver_);
        EXPECT_EQ(ZynPoolQueryTag(ZYN_TAG_IO_IRP).Allocations, irpsBefore_);
    }

    PDEVICE_OBJECT MakeDevice(Dispatch* dispatch)
    {
        PDEVICE_OBJECT device = nullptr;
        // The extension holds just one pointer.
        EXPECT_EQ(IoCreateDevice(driver_, sizeof(Dispatch*), nullptr, FILE_DEVICE_DISK, 0, FALSE, &device),
                  STATUS_SUCCESS);
        *static_cast<Dispatch**>(device->DeviceExtension) = dispatch;
        return device;
    }

    // An upper device that forwards every request to lower with routine as its completion.
    PDEVICE_OBJECT MakeForwarder(Dispatch* storage, PDEVICE_OBJECT lower, PIO_COMPLETION_ROUTINE routine, PVOID context)
    {
        *storage = [=](PDEVICE_OBJECT, PIRP irp) {
            IoCopyCurrentIrpStackLocationToNext(irp);
            if (routine != nullptr) {
                // The routine is set after the copy, so it lands on the location just prepared for
                // lower.
                IoSetCompletionRoutine(irp, routine, context, TRUE, TRUE, TRUE);
            }
            return IoCallDriver(lower, irp);
        };
        PDEVICE_OBJECT upper = MakeDevice(storage);
        // Attaching above lower makes upper's StackSize one more than lower's.
        EXPECT_EQ(IoAttachDeviceToDeviceStack(upper, lower), lower);
        return upper;
    }

    PDRIVER_OBJECT driver_ = nullptr;
    LONGLONG irpsBefore_ = 0;
};

// What a completion routine saw.
struct Seen {
    const char* Name;
    PDEVICE_OBJECT Device;
    BOOLEAN PendingReturned;
    NTSTATUS Status;
};

// Answer is what the routine returns: STATUS_MORE_PROCESSING_REQUIRED stops the completion walk.
// PropagatePending makes the routine re-mark the request when it sees PendingReturned.
struct Recorder {
    std::vector<Seen> Calls;
    NTSTATUS Answer = STATUS_SUCCESS;
    bool PropagatePending = false;
    const char* Name = "";
};

NTSTATUS RecordingRoutine(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    auto* recorder = static_cast<Recorder*>(context);
    recorder->Calls.push_back({recorder->Name, device, irp->PendingReturned, irp->IoStatus.Status});
    // The mark is copied up only on request, so the tests can compare a routine that passes the
    // pending mark on with one that hides it.
    if (recorder->PropagatePending && irp->PendingReturned) {
        IoMarkIrpPending(irp);
    }
    return recorder->Answer;
}

// Completes with status at once, without a pending mark.
Dispatch CompleteAtOnce(NTSTATUS status)
{
    // The status is captured and returned rather than read from the request after completion.
    // Information 7 lets a test see the lower device's result reach the caller.
    return [status](PDEVICE_OBJECT, PIRP irp) {
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = 7;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    };
}

// Marks the request pending and completes it from another thread at DISPATCH_LEVEL, joined
// before the dispatch returns: the routines have run before IoCallDriver returns.
Dispatch CompleteOnAnotherThread(NTSTATUS status, std::thread::id* completer)
{
    return [status, completer](PDEVICE_OBJECT, PIRP irp) {
        IoMarkIrpPending(irp);
        // The reference captures stay valid because the thread is joined before the lambda
        // returns.
        std::thread([&] {
            *completer = std::this_thread::get_id();
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            irp->IoStatus.Status = status;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            KeLowerIrql(old);
        }).join();
        // The request has already completed by now, but STATUS_PENDING is returned to match the
        // mark.
        return STATUS_PENDING;
    };
}

TEST_F(IrpTest, RoutinesRunBottomUpWithTheDeviceOfTheLocationAbove)
{
    Dispatch lowerDispatch = CompleteAtOnce(STATUS_SUCCESS);
    PDEVICE_OBJECT lower = MakeDevice(&lowerDispatch);
    Recorder middle;
    middle.Name = "middle";
    Dispatch upperDispatch;
    PDEVICE_OBJECT upper = MakeForwarder(&upperDispatch, lower, RecordingRoutine, &middle);
    Recorder top;
    top.Name = "top";

    PIRP irp = IoAllocateIrp(upper->StackSize, FALSE);
    ASSERT_NE(irp, nullptr);
    // The request has two locations: one for upper and one for lower.
    ASSERT_EQ(irp->StackCount, 2);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
    // The originator's routine goes on upper's location. When it runs, it is given no device, as
    // the Device check below shows.
    IoSetCompletionRoutine(irp, RecordingRoutine, &top, TRUE, TRUE, TRUE);
    EXPECT_EQ(IoCallDriver(upper, irp), STATUS_SUCCESS);

    ASSERT_EQ(middle.Calls.size(), 1u);
    // The routine upper set on lower's location is called with upper, the device of the location
    // above.
    EXPECT_EQ(middle.Calls[0].Device, upper);
    ASSERT_EQ(top.Calls.size(), 1u);
    EXPECT_EQ(top.Calls[0].Device, nullptr);  // no location above the originator's routine
    EXPECT_EQ(irp->IoStatus.Information, 7u);
    IoFreeIrp(irp);
}

TEST_F(IrpTest, MoreProcessingRequiredStopsTheWalkUntilTheDriverCompletesAgain)
{
    Dispatch lowerDispatch = CompleteAtOnce(STATUS_DEVICE_DATA_ERROR);
    PDEVICE_OBJECT lower = MakeDevice(&lowerDispatch);
    Recorder middle;
    middle.Answer = STATUS_MORE_PROCESSING_REQUIRED;
    Dispatch upperDispatch;
    PDEVICE_OBJECT upper = MakeForwarder(&upperDispatch, lower, RecordingRoutine, &middle);
    Recorder top;

    PIRP irp = IoAllocateIrp(upper->StackSize, FALSE);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_WRITE;
    IoSetCompletionRoutine(irp, RecordingRoutine, &top, TRUE, TRUE, TRUE);
    // The middle routine's STATUS_MORE_PROCESSING_REQUIRED stops the walk before the top routine
    // runs.
    IoCallDriver(upper, irp);
    EXPECT_EQ(middle.Calls.size(), 1u);
    EXPECT_TRUE(top.Calls.empty());
    // The stopped request is the middle driver's again, at its own location.
    EXPECT_EQ(IoGetCurrentIrpStackLocation(irp)->DeviceObject, upper);

    irp->IoStatus.Status = STATUS_CRC_ERROR;
    // Completing again resumes the walk from the middle's location. The top routine sees the new
    // status.
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    ASSERT_EQ(top.Calls.size(), 1u);
    EXPECT_EQ(top.Calls[0].Status, STATUS_CRC_ERROR);
    IoFreeIrp(irp);
}

TEST_F(IrpTest, InvokeFlagsChooseWhenARoutineRuns)
{
    struct Case {
        NTSTATUS Status;
        bool Cancelled;
        BOOLEAN OnSuccess, OnError, OnCancel;
        bool Runs;
    };
    // A warning such as STATUS_BUFFER_OVERFLOW counts as an error. When Cancel is set, OnCancel
    // alone makes the routine run, even with STATUS_SUCCESS.
    const Case cases[] = {
        {STATUS_SUCCESS, false, TRUE, FALSE, FALSE, true},
        {STATUS_SUCCESS, false, FALSE, TRUE, TRUE, false},
        {STATUS_BUFFER_OVERFLOW, false, TRUE, FALSE, FALSE, false},  // a warning is no success
        {STATUS_BUFFER_OVERFLOW, false, FALSE, TRUE, FALSE, true},
        {STATUS_IO_DEVICE_ERROR, false, FALSE, TRUE, FALSE, true},
        {STATUS_IO_DEVICE_ERROR, false, TRUE, FALSE, TRUE, false},
        {STATUS_CANCELLED, true, FALSE, FALSE, TRUE, true},
        {STATUS_SUCCESS, true, FALSE, FALSE, TRUE, true},
    };
    for (const Case& c : cases) {
        Dispatch lowerDispatch = CompleteAtOnce(c.Status);
        PDEVICE_OBJECT lower = MakeDevice(&lowerDispatch);
        Recorder recorder;
        PIRP irp = IoAllocateIrp(1, FALSE);
        irp->Cancel = c.Cancelled;
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
        IoSetCompletionRoutine(irp, RecordingRoutine, &recorder, c.OnSuccess, c.OnError, c.OnCancel);
        IoCallDriver(lower, irp);
        EXPECT_EQ(recorder.Calls.size(), c.Runs ? 1u : 0u) << std::hex << c.Status << " cancel " << c.Cancelled;
        IoFreeIrp(irp);
        // Each case deletes its device, so devices do not pile up across cases.
        IoDeleteDevice(lower);
    }
}

// A pending mark travels up through locations without a routine; a routine that does not
// propagate it hides it from the locations above, as in a kernel.
TEST_F(IrpTest, PendingMarksPropagateAsTheKernelPropagatesThem)
{
    struct Case {
        bool LowerPends;
        bool MiddleHasRoutine;
        bool MiddlePropagates;
        BOOLEAN TopSeesPending;
    };
    // In the cases: with no pending, the top routine sees FALSE. A pending lower with no middle
    // routine lets the mark climb, so the top sees TRUE. A middle routine that does not propagate
    // hides it, and one that propagates passes it on. The middle routine itself always sees
    // whether lower pended.
    const Case cases[] = {
        {false, false, false, FALSE},
        {true, false, false, TRUE},
        {true, true, false, FALSE},
        {true, true, true, TRUE},
    };
    for (const Case& c : cases) {
        std::thread::id completer;
        Dispatch lowerDispatch = c.LowerPends ? CompleteOnAnotherThread(STATUS_SUCCESS, &completer)
                                              : CompleteAtOnce(STATUS_SUCCESS);
        PDEVICE_OBJECT lower = MakeDevice(&lowerDispatch);
        Recorder middle;
        middle.PropagatePending = c.MiddlePropagates;
        Dispatch upperDispatch;
        PDEVICE_OBJECT upper =
            MakeForwarder(&upperDispatch, lower, c.MiddleHasRoutine ? RecordingRoutine : nullptr, &middle);
        Recorder top;
        PIRP irp = IoAllocateIrp(upper->StackSize, FALSE);
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
        IoSetCompletionRoutine(irp, RecordingRoutine, &top, TRUE, TRUE, TRUE);
        const NTSTATUS returned = IoCallDriver(upper, irp);
        // Upper's forwarder returns lower's result unchanged.
        EXPECT_EQ(returned, c.LowerPends ? STATUS_PENDING : STATUS_SUCCESS);
        ASSERT_EQ(top.Calls.size(), 1u);
        EXPECT_EQ(top.Calls[0].PendingReturned, c.TopSeesPending)
            << c.LowerPends << c.MiddleHasRoutine << c.MiddlePropagates;
        if (c.MiddleHasRoutine) {
            ASSERT_EQ(middle.Calls.size(), 1u);
            EXPECT_EQ(middle.Calls[0].PendingReturned, c.LowerPends);
        }
        IoFreeIrp(irp);
        // Upper is detached before either device is deleted.
        IoDetachDevice(lower);
        IoDeleteDevice(upper);
        IoDeleteDevice(lower);
    }
}

struct ThreadSeen {
    std::thread::id Thread;
    KIRQL Irql;
};

NTSTATUS NoteThread(PDEVICE_OBJECT, PIRP, PVOID context)
{
    auto* seen = static_cast<ThreadSeen*>(context);
    seen->Thread = std::this_thread::get_id();
    // The routine runs on the completing thread at the raised level, not on the caller's thread.
    seen->Irql = KeGetCurrentIrql();
    return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST_F(IrpTest, ARoutineMayRunInAnotherThreadBeforeTheCallReturns)
{
    std::thread::id completer;
    Dispatch lowerDispatch = CompleteOnAnotherThread(STATUS_SUCCESS, &completer);
    PDEVICE_OBJECT lower = MakeDevice(&lowerDispatch);
    ThreadSeen seen{};
    PIRP irp = IoAllocateIrp(1, FALSE);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
    IoSetCompletionRoutine(irp, NoteThread, &seen, TRUE, TRUE, TRUE);
    // STATUS_PENDING is returned, yet the routine has already run, because the completing thread
    // was joined.
    EXPECT_EQ(IoCallDriver(lower, irp), STATUS_PENDING);
    EXPECT_EQ(seen.Thread, completer);
    EXPECT_NE(seen.Thread, std::this_thread::get_id());
    EXPECT_EQ(seen.Irql, DISPATCH_LEVEL);
    IoFreeIrp(irp);
}

struct ReuseCount {
    int Completions = 0;
    NTSTATUS LastStatus = 0;
};

NTSTATUS CountCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto* count = static_cast<ReuseCount*>(context);
    ++count->Completions;
    count->LastStatus = irp->IoStatus.Status;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// One request serves many sends, as the engine's pooled requests do: reuse makes it fresh.
TEST_F(IrpTest, ReuseMakesAStoppedRequestFreshForTheNextSend)
{
    int sends = 0;
    Dispatch lowerDispatch = [&](PDEVICE_OBJECT, PIRP irp) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        EXPECT_EQ(stack->Flags, 0);  // nothing left over from the previous send
        stack->Flags = SL_WRITE_THROUGH;
        // Each send carries 512 times its number. Odd-numbered sends fail, so the fifth send
        // leaves STATUS_IO_DEVICE_ERROR as the last status.
        EXPECT_EQ(stack->Parameters.Read.Length, 512u * (sends + 1));
        ++sends;
        irp->IoStatus.Status = sends % 2 == 0 ? STATUS_SUCCESS : STATUS_IO_DEVICE_ERROR;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return irp->IoStatus.Status;
    };
    PDEVICE_OBJECT lower = MakeDevice(&lowerDispatch);
    PIRP irp = IoAllocateIrp(8, FALSE);
    PIO_STACK_LOCATION fresh = IoGetCurrentIrpStackLocation(irp);
    ReuseCount count;
    for (int i = 0; i < 5; ++i) {
        // Reuse sets the given status, puts CurrentLocation back to StackCount plus one (here 9)
        // at the original current location, and keeps the fixed-size flag.
        IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
        EXPECT_EQ(irp->IoStatus.Status, STATUS_NOT_SUPPORTED);
        EXPECT_EQ(irp->CurrentLocation, 9);
        EXPECT_EQ(IoGetCurrentIrpStackLocation(irp), fresh);
        EXPECT_EQ(irp->AllocationFlags & IRP_ALLOCATED_FIXED_SIZE, IRP_ALLOCATED_FIXED_SIZE);
        IoSetNextIrpStackLocation(irp);  // the sender's own location becomes current
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_READ;
        next->Parameters.Read.Length = 512u * (i + 1);
        // CountCompletion returns STATUS_MORE_PROCESSING_REQUIRED, which stops the walk, so the
        // request stays with the loop for the next reuse.
        IoSetCompletionRoutine(irp, CountCompletion, &count, TRUE, TRUE, TRUE);
        IoCallDriver(lower, irp);
    }
    EXPECT_EQ(count.Completions, 5);
    EXPECT_EQ(count.LastStatus, STATUS_IO_DEVICE_ERROR);
    IoFreeIrp(irp);
}

// A master request completes when the last of its associated requests does; they free
// themselves.
TEST_F(IrpTest, AMasterCompletesWithItsLastAssociatedRequest)
{
    std::thread::id completer;
    Dispatch later = CompleteOnAnotherThread(STATUS_SUCCESS, &completer);
    Dispatch atOnce = CompleteAtOnce(STATUS_SUCCESS);
    PDEVICE_OBJECT slow = MakeDevice(&later);
    PDEVICE_OBJECT fast = MakeDevice(&atOnce);
    Recorder top;
    PIRP master = IoAllocateIrp(2, FALSE);
    IoSetCompletionRoutine(master, RecordingRoutine, &top, TRUE, TRUE, TRUE);
    IoSetNextIrpStackLocation(master);  // the master stays with its originator
    master->IoStatus.Status = STATUS_SUCCESS;
    // The count of associated requests the master waits for, one per device in the loop.
    master->AssociatedIrp.IrpCount = 2;
    for (PDEVICE_OBJECT device : {fast, slow}) {
        PIRP associated = IoMakeAssociatedIrp(master, 1);
        ASSERT_NE(associated, nullptr);
        EXPECT_EQ(associated->AssociatedIrp.MasterIrp, master);
        IoGetNextIrpStackLocation(associated)->MajorFunction = IRP_MJ_READ;
        // On the second pass, the fast request has already completed, but the master still has
        // not.
        EXPECT_TRUE(top.Calls.empty());
        IoCallDriver(device, associated);
    }
    // The slow request's completion, joined inside its dispatch, was the last one, so the master's
    // routine has run exactly once.
    ASSERT_EQ(top.Calls.size(), 1u);
    IoFreeIrp(master);
}

// The location below the bottom one is addressable (a driver may keep a word there).
TEST_F(IrpTest, TheLocationBelowTheBottomIsAddressable)
{
    PIRP irp = IoAllocateIrp(1, FALSE);
    // The only location becomes current, so the next location is the one below the bottom.
    IoSetNextIrpStackLocation(irp);
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = reinterpret_cast<PVOID>(5);
    EXPECT_EQ(IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1, reinterpret_cast<PVOID>(5));
    IoFreeIrp(irp);
}

TEST_F(IrpTest, AllocationFailsOnDemand)
{
    ZynPoolFailNth(ZYN_TAG_IO_IRP, 1);
    // Only the first allocation after arming fails. The next one succeeds.
    EXPECT_EQ(IoAllocateIrp(4, FALSE), nullptr);
    PIRP irp = IoAllocateIrp(4, FALSE);
    EXPECT_NE(irp, nullptr);
    IoFreeIrp(irp);
    ZynPoolClearFaults();
}

using IrpDeathTest = IrpTest;

TEST_F(IrpDeathTest, CompletingTwiceStopsTheMachine)
{
    // The threadsafe style runs the statement in a newly started child process, which gtest
    // advises when the process runs threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Dispatch lowerDispatch = CompleteAtOnce(STATUS_SUCCESS);
    PDEVICE_OBJECT lower = MakeDevice(&lowerDispatch);
    EXPECT_DEATH(
        {
            PIRP irp = IoAllocateIrp(1, FALSE);
            IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
            IoCallDriver(lower, irp);
            IoCompleteRequest(irp, IO_NO_INCREMENT);
        },
        "STOP: 0x00000044");
}

TEST_F(IrpDeathTest, CallingPastTheLastLocationStopsTheMachine)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Dispatch lowerDispatch = CompleteAtOnce(STATUS_SUCCESS);
    PDEVICE_OBJECT lower = MakeDevice(&lowerDispatch);
    EXPECT_DEATH(
        {
            PIRP irp = IoAllocateIrp(1, FALSE);
            IoSetNextIrpStackLocation(irp);
            IoCallDriver(lower, irp);
        },
        "STOP: 0x00000035");
}

}  // namespace
